// Chooses the provider behind "Excel.Application" once, at start-up.
#pragma once

#include <functional>
#include <string>

struct WorkbookOutput {
    // Folder where finished workbooks are written (created if missing).
    std::string folder;
    // Opens a finished workbook file in the desktop's default application;
    // false when no launcher could be started.
    std::function<bool(const std::string& path)> openFile;
};

// The built-in workbook: always available, streams to an .xlsx file.
void register_builtin_workbook(WorkbookOutput output);

// Registers the live spreadsheet when it is installed, else the built-in
// workbook. Returns a short name of the provider chosen ("calc" or "builtin").
std::string register_spreadsheet_provider(WorkbookOutput output, const std::string& cacheFolder);
