/*
 * Buffers cell writes per row in WorkbookState and streams them into a libxlsxwriter workbook
 * opened in constant_memory mode, so rows go out from top to bottom only. Getting a cell writes
 * out every buffered row above it, and lastWrittenRow then refuses any row at or above that point.
 * finish_workbook writes the remaining rows and column widths, closes the library's workbook,
 * checks the file against lastRowInFile and moves it to the output folder, while discard drops the
 * buffer and the temporary folder. Once closedReason is set, every further change fails with its
 * text.
 */
#include "spreadsheet/builtin/row_buffer.h"

#include <clocale>
#include <locale.h>

#include "spreadsheet/automation/automation.h"
#include "spreadsheet/automation/entered_text.h"
#include "spreadsheet/automation/object_model.h"
#include "spreadsheet/builtin/sheet_check.h"

namespace {

using automation::Error;

// Turns a libxlsxwriter error into an Error naming the step and the library's text.
void check(lxw_error err, const char* what) {
    if (err != LXW_NO_ERROR) {
        throw Error(std::string("The workbook could not be written (") + what +
                    "): " + lxw_strerror(err) + ".");
    }
}

// A null result from the library is reported the same way.
template <typename T> T* check_ptr(T* ptr, const char* what) {
    if (!ptr) {
        throw Error(std::string("The workbook could not be written (") + what +
                    "): out of memory or no temporary space.");
    }
    return ptr;
}

// libxlsxwriter formats numbers through the C library's locale; this keeps
// the "C" rules on the calling thread while it writes.
class CNumericScope {
  public:
    // The "C" locale is made once per process and reused. uselocale affects only this thread; if
    // newlocale failed, no switch happens and previous_ stays null, so the destructor restores
    // nothing.
    CNumericScope() {
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        if (cLocale) {
            previous_ = uselocale(cLocale);
        }
    }
    ~CNumericScope() {
        if (previous_) {
            uselocale(previous_);
        }
    }
    CNumericScope(const CNumericScope&) = delete;
    CNumericScope& operator=(const CNumericScope&) = delete;

  private:
    locale_t previous_ = locale_t(0);
};

[[noreturn]] void written_out_already(std::int32_t row) {
    throw Error("Row " + std::to_string(row) +
                " has been written out already; the workbook takes its rows from top to bottom.");
}

// Returns null for the plain format (not bold, no alignment, general number format), so such cells
// carry no format. Other formats are cached by the whole CellFormat, so each distinct combination
// is added to wb.book once.
lxw_format* format_for(WorkbookState& wb, const CellFormat& format) {
    if (!format.bold && format.align == LXW_ALIGN_NONE &&
        is_general_number_format(format.numberFormat)) {
        return nullptr;
    }
    auto it = wb.formats.find(format);
    if (it != wb.formats.end()) {
        return it->second;
    }
    lxw_format* f = check_ptr(workbook_add_format(wb.book), "format");
    if (format.bold) {
        format_set_bold(f);
    }
    if (format.align != LXW_ALIGN_NONE) {
        format_set_align(f, format.align);
    }
    if (!is_general_number_format(format.numberFormat)) {
        format_set_num_format(f, format.numberFormat.c_str());
    }
    wb.formats.emplace(format, f);
    return f;
}

// True when the cell went into the file.
bool write_cell(WorkbookState& wb, std::int32_t row, std::int32_t column,
                const BufferedCell& cell) {
    lxw_format* format = format_for(wb, cell.format);
    // The model counts rows and columns from 1, the library from 0: cell (1, 1) is written at (0,
    // 0).
    const auto r = static_cast<lxw_row_t>(row - 1);
    const auto c = static_cast<lxw_col_t>(column - 1);
    switch (cell.kind) {
    case CellKind::Empty:
        // An empty cell with the plain format is not written and does not count towards
        // lastRowInFile.
        if (!format) {
            return false;
        }
        check(worksheet_write_blank(wb.sheet, r, c, format), "blank cell");
        return true;
    case CellKind::Boolean:
        check(worksheet_write_boolean(wb.sheet, r, c, cell.boolean, format), "boolean cell");
        return true;
    case CellKind::Number:
        check(worksheet_write_number(wb.sheet, r, c, cell.number, format), "number cell");
        return true;
    case CellKind::Text:
        check(worksheet_write_string(wb.sheet, r, c, cell.text.c_str(), format), "text cell");
        return true;
    }
    return false;
}

void write_rows_before(WorkbookState& wb, std::int32_t row) {
    const CNumericScope cNumeric;
    // wb.rows is ordered by row, so begin() is the lowest buffered row. Each row is extracted,
    // freeing its cells as they are written.
    while (!wb.rows.empty() && wb.rows.begin()->first < row) {
        auto node = wb.rows.extract(wb.rows.begin());
        // Set even when no cell of the row was written, so buffered_cell refuses that row
        // afterwards.
        wb.lastWrittenRow = node.key();
        for (const auto& [column, cell] : node.mapped()) {
            if (write_cell(wb, node.key(), column, cell)) {
                // Only rows that put a cell into the file count; finish_workbook checks the
                // finished sheet against this row.
                wb.lastRowInFile = node.key();
            }
        }
    }
}

// Ends the library's workbook; its result tells whether the file was
// written. The library frees the workbook either way.
lxw_error close_book(WorkbookState& wb) {
    // A null book was already closed, which makes closing safe to repeat.
    if (!wb.book) {
        return LXW_NO_ERROR;
    }
    const CNumericScope cNumeric;
    const lxw_error err = workbook_close(wb.book);
    wb.book = nullptr;
    wb.sheet = nullptr;
    return err;
}

} // namespace

// A workbook dropped without being finished leaves no temporary folder; a finished one has an
// empty temp place, so its file stays.
WorkbookState::~WorkbookState() {
    discard(*this);
}

WorkbookPtr new_workbook(const WorkbookOutput& output) {
    auto wb = std::make_shared<WorkbookState>();
    wb->output = output;
    // If anything below raises, the destructor's discard removes this temporary folder again.
    wb->temp = create_temp_place(output.folder);
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    // The library's own temporary files go beside the workbook: on the file
    // system that the finished file needs room on, not into TMPDIR.
    options.tmpdir = wb->temp.dir.data();
    wb->book = check_ptr(workbook_new_opt(wb->temp.file.c_str(), &options), "workbook");
    wb->sheet = check_ptr(workbook_add_worksheet(wb->book, nullptr), "worksheet");
    return wb;
}

void check_writable(const WorkbookState& wb) {
    if (wb.applicationQuit) {
        throw Error(model::APPLICATION_QUIT);
    }
    if (!wb.closedReason.empty()) {
        throw Error(wb.closedReason);
    }
}

void touch_row(WorkbookState& wb, std::int32_t row) {
    // On a closed workbook getting a cell still works; writing through it then fails in
    // buffered_cell.
    if (!wb.closedReason.empty()) {
        return;
    }
    if (row <= wb.lastWrittenRow) {
        written_out_already(row);
    }
    write_rows_before(wb, row);
}

BufferedCell& buffered_cell(WorkbookState& wb, std::int32_t row, std::int32_t column) {
    check_writable(wb);
    if (row <= wb.lastWrittenRow) {
        written_out_already(row);
    }
    // Adds an empty cell entry when none exists.
    return wb.rows[row][column];
}

std::string finish_workbook(WorkbookState& wb) {
    check_writable(wb);
    try {
        // MAX_ROW + 1 is past every row, so all buffered rows are written.
        write_rows_before(wb, model::MAX_ROW + 1);
        const CNumericScope cNumeric;
        for (const auto& [column, width] : wb.columnWidths) {
            const auto c = static_cast<lxw_col_t>(column - 1);
            check(worksheet_set_column(wb.sheet, c, c, width, nullptr), "column width");
        }
        check(close_book(wb), "file");
        const std::string problem = finished_sheet_problem(wb.temp.file, wb.lastRowInFile);
        if (!problem.empty()) {
            throw Error("The finished file was checked and " + problem + " (is the disk full?).");
        }
    } catch (const Error& e) {
        // Any failure before placing drops the temporary files and closes the workbook, so later
        // calls raise this same text.
        discard(wb);
        wb.closedReason = std::string("The workbook could not be saved. ") + e.what();
        throw Error(wb.closedReason);
    }
    std::string path;
    try {
        path = place_finished_file(wb.temp.file, wb.output.folder);
    } catch (const Error& e) {
        // The records are written and checked: leave the file where it is.
        const std::string kept = wb.temp.file;
        // Emptying the temp place keeps discard and the destructor from removing the kept file.
        wb.temp = TempPlace{};
        wb.closedReason = "The workbook has been saved to " + kept + " and takes no more changes.";
        throw Error(std::string(e.what()) + " The records were saved to " + kept + ".");
    }
    // The file has been moved out, so only the folder is removed.
    remove_temp_place(wb.temp);
    wb.closedReason = "The workbook has been saved to " + path + " and takes no more changes.";
    return path;
}

void discard(WorkbookState& wb) {
    // The library closes its temporary row file only when it writes the
    // workbook out: the unfinished file is written and then removed.
    wb.rows.clear();
    close_book(wb);
    remove_temp_place(wb.temp);
}
