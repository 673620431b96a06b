// The built-in workbook: the spreadsheet object model that the export speaks
// (see object_model.h), served in process and streamed row by row into an
// .xlsx file (row_buffer.h).
//
// Making the application visible finishes every open workbook into a new
// private file (mode 0600) in WorkbookOutput::folder, reads it back, and
// hands it over with WorkbookOutput::handOver; quitting discards what was
// not finished. A finished file belongs to the user and is never removed.
//
// Besides the object model's own rules: a cell takes a Value as the user
// would enter it (entered_text.h), Worksheets has only Item(1), and rows are
// filled from top to bottom. Numbers are written with "." whatever the
// process's locale.
#pragma once

#include <functional>
#include <string>

#include "spreadsheet/automation/automation.h"

struct WorkbookOutput {
    // Folder where finished workbooks are written (created if missing).
    std::string folder;
    // What becomes of a finished, checked workbook file: the window opens
    // it in the desktop's default application, kx2740 puts it in place of
    // its -o file. False when that failed. May be called on a worker thread.
    std::function<bool(const std::string& path)> handOver;
};

// A new application object of the built-in workbook, writing finished
// workbooks as `output` says.
automation::DispatchPtr new_builtin_application(const WorkbookOutput& output);
