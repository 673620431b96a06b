// The rows of one built-in workbook on their way into libxlsxwriter: kept in
// memory only while they are written, and written out from top to bottom
// (libxlsxwriter's constant-memory mode), so that memory does not grow with
// the number of rows.
#pragma once

// Private to spreadsheet/builtin/ and its tests; the rest of the program goes through the
// folder's other headers.
#if !defined(KX_INSIDE_BUILTIN) && !defined(KX_WHITE_BOX)
#error "spreadsheet/builtin/row_buffer.h is private to spreadsheet/builtin/"
#endif

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <xlsxwriter.h>

#include "spreadsheet/builtin/builtin_files.h"
#include "spreadsheet/builtin/builtin_workbook.h"

struct CellFormat {
    bool bold = false;
    std::uint8_t align = LXW_ALIGN_NONE;
    std::string numberFormat;
    auto operator<=>(const CellFormat&) const = default;
};

enum class CellKind { Empty, Boolean, Number, Text };

struct BufferedCell {
    CellKind kind = CellKind::Empty;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    CellFormat format;
};

struct WorkbookState {
    WorkbookOutput output;
    lxw_workbook* book = nullptr;
    lxw_worksheet* sheet = nullptr;
    TempPlace temp;
    // Rows not written out yet, by row number, each by column number.
    std::map<std::int32_t, std::map<std::int32_t, BufferedCell>> rows;
    std::int32_t lastWrittenRow = 0; // rows up to this one are written out
    std::int32_t lastRowInFile = 0;  // the last row that has a cell in the file
    std::map<std::int32_t, std::int32_t> columnWidths;
    std::map<CellFormat, lxw_format*> formats;
    // Empty while the workbook takes changes; afterwards why it does not.
    std::string closedReason;
    bool applicationQuit = false;

    WorkbookState() = default;
    WorkbookState(const WorkbookState&) = delete;
    WorkbookState& operator=(const WorkbookState&) = delete;
    ~WorkbookState();
};

using WorkbookPtr = std::shared_ptr<WorkbookState>;

// A new workbook with one worksheet, its files in a private temporary folder
// inside output.folder. Raises automation::Error.
WorkbookPtr new_workbook(const WorkbookOutput& output);

// Raises when the application has quit or the workbook takes no changes.
void check_writable(const WorkbookState& wb);
// A cell lookup: every buffered row above `row` is written out, so rows are
// filled from top to bottom. Raises for a row already written out.
void touch_row(WorkbookState& wb, std::int32_t row);
// The buffered cell, created empty. Raises like check_writable and for a
// row already written out.
BufferedCell& buffered_cell(WorkbookState& wb, std::int32_t row, std::int32_t column);

// Writes every row and the column widths, finishes the file, reads it back
// (finished_sheet_problem) and gives it its place in the output folder;
// returns its path. When this fails the workbook takes no more changes and
// no unfinished file is left. Raises automation::Error.
std::string finish_workbook(WorkbookState& wb);
// Drops an unfinished workbook with everything it wrote to disk. Never raises.
void discard(WorkbookState& wb);
