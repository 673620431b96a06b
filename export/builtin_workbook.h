// The built-in workbook: the spreadsheet object model that the export speaks
// (Application, Workbooks, Workbook, Worksheets, Worksheet, Column, Cell,
// Font), served in process and streamed row by row into an .xlsx file.
//
// Rows are kept in memory only while they are being written: looking up a
// cell of a later row writes out every buffered row before it, so a worksheet
// is filled from top to bottom and memory does not grow with the number of
// rows. Making the application visible finishes every open workbook into a
// new private file (mode 0600) in WorkbookOutput::folder and opens it with
// WorkbookOutput::openFile; quitting discards what was not finished. A
// finished file belongs to the user and is never removed.
//
// Members (anything else raises automation::Error(UNKNOWN_NAME)):
//   Application: put Visible, DisplayAlerts (bool); get Workbooks; call Quit
//   Workbooks:   call Add
//   Workbook:    get Worksheets
//   Worksheets:  get Item(1)
//   Worksheet:   get Columns(column), Cells(row, column)
//   Column:      put ColumnWidth (int, 0..255 characters)
//   Cell:        put Value (bool, int or text, a text read as entered text),
//                put HorizontalAlignment (int: 1 general, 2 left, 3 centre,
//                4 right, 5 fill, 6 justify, 7 centre across),
//                put NumberFormatLocal (text, a number format code); get Font
//   Font:        put Bold (bool)
//
// Numbers are written with "." whatever the process's locale.
#pragma once

#include "automation.h"
#include "spreadsheet_provider.h"

// A new application object of the built-in workbook, writing finished
// workbooks as `output` says.
automation::DispatchPtr new_builtin_application(const WorkbookOutput& output);
