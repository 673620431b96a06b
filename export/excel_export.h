// The workbook the records are read into: the references into the
// spreadsheet's object model, the header row and one row per record.
#pragma once

#include <cstdint>
#include <functional>

#include "automation.h"
#include "frames.h"

struct ExcelRefs {
    automation::Object application;
    automation::Object workbooks;
    automation::Object workbook;
    automation::Object worksheets;
    automation::Object worksheet;
    automation::Object cell;
    automation::Object font;
    automation::Object column;
};

extern ExcelRefs excelRefs;
// Worksheet row the next record goes to; records start in row 3.
extern std::int32_t sheetRow;
inline constexpr std::int32_t FIRST_RECORD_ROW = 3;

// The unit list's item index, read when a unit-dependent text is made:
// 1 means Fahrenheit, anything else Celsius.
using UnitIndexSource = std::function<int()>;

// Starts the spreadsheet application hidden and opens a new workbook's first
// worksheet. Raises automation::Error.
void start_workbook();
// Writes and formats the header row 2. Raises automation::Error.
void write_header_row(const UnitIndexSource& unitIndex);
// Makes the application visible; the workbook is the user's from then on.
void show_workbook();
// Closes the application without saving and releases every reference.
void end_workbook_on_failure();
// Decodes a record reply and writes it into row sheetRow. Catches every
// automation error itself: false means the row could not be written and
// sheetRow did not move.
bool write_record_row(int index, ReplyView reply, const UnitIndexSource& unitIndex);
// Drops every reference (at exit).
void release_excel_refs();
