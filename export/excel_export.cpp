#include "export/excel_export.h"

#include <condition_variable>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/record.h"
#include "protocol/record_columns.h"
#include "worker/worker.h"

ExcelRefs excelRefs;
std::int32_t sheetRow = FIRST_RECORD_ROW;

namespace {

constexpr std::int32_t HEADER_ROW = 2;
constexpr std::int32_t FIRST_COLUMN = 2;
constexpr std::int32_t LAST_COLUMN =
    FIRST_COLUMN + static_cast<std::int32_t>(std::size(RECORD_COLUMNS)) - 1;
constexpr std::int32_t INDEX_COLUMN_WIDTH = 10;
constexpr std::int32_t COLUMN_WIDTH = 20;
constexpr std::int32_t ALIGN_RIGHT = 4;

bool fahrenheit(const UnitIndexSource& unitIndex) {
    return unitIndex && unitIndex() == 1;
}

std::string header_text(std::int32_t column, const UnitIndexSource& unitIndex) {
    const RecordColumn& c = RECORD_COLUMNS[static_cast<std::size_t>(column - FIRST_COLUMN)];
    return column_heading(c, c.headingHasUnit && fahrenheit(unitIndex));
}

// Writes the cells of one record row, column by column of the record's
// table: the number format first where the column has one, then the value
// (the Index as a number, every other field as the worksheet's text), then
// the alignment. The unit list is asked for each temperature, right after
// its cell is looked up. Any spreadsheet call may raise.
void write_row_cells(ExcelRefs& refs, std::int32_t row, int index, const _TEMP_RECORD& r,
                     const UnitIndexSource& unitIndex) {
    const automation::Object& sheet = refs.worksheet;
    automation::Object& cell = refs.cell;
    std::int32_t col = FIRST_COLUMN;
    for (const RecordColumn& c : RECORD_COLUMNS) {
        cell = sheet.get("Cells", {row, col++});
        // The unit is read right after the cell is looked up.
        const bool inFahrenheit = c.headingHasUnit && fahrenheit(unitIndex);
        if (*c.numberFormat != '\0') {
            cell.put("NumberFormatLocal", c.numberFormat);
        }
        if (c.field == RecordField::Index) {
            cell.put("Value", static_cast<std::int32_t>(index + 1));
        } else {
            cell.put("Value", cell_text(c.field, r, inFahrenheit));
        }
        if (c.alignRight) {
            cell.put("HorizontalAlignment", ALIGN_RIGHT);
        }
    }
}

} // namespace

namespace {

// The steps of start_workbook() into `refs`.
void start_into(ExcelRefs& refs) {
    refs.application = automation::create_object("Excel.Application");
    refs.application.put("Visible", false);
    refs.workbooks = refs.application.get("Workbooks");
    refs.workbook = refs.workbooks.call("Add");
    refs.worksheets = refs.workbook.get("Worksheets");
    refs.worksheet = refs.worksheets.get("Item", {1});
}

void write_header_into(ExcelRefs& refs, const UnitIndexSource& unitIndex) {
    for (std::int32_t c = FIRST_COLUMN; c <= LAST_COLUMN; ++c) {
        refs.column = refs.worksheet.get("Columns", {c});
        refs.column.put("ColumnWidth", c == FIRST_COLUMN ? INDEX_COLUMN_WIDTH : COLUMN_WIDTH);
        refs.cell = refs.worksheet.get("Cells", {HEADER_ROW, c});
        refs.cell.put("Value", header_text(c, unitIndex));
        refs.font = refs.cell.get("Font");
        refs.font.put("Bold", true);
    }
}

void release_refs(ExcelRefs& refs) {
    // The narrowest objects go first, the application last.
    refs.column.release();
    refs.font.release();
    refs.cell.release();
    refs.worksheet.release();
    refs.worksheets.release();
    refs.workbook.release();
    refs.workbooks.release();
    refs.application.release();
}

void quit_into(ExcelRefs& refs) {
    try {
        refs.application.put("DisplayAlerts", false);
        refs.application.call("Quit");
    } catch (...) {
        release_refs(refs);
        throw;
    }
    release_refs(refs);
}

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The spreadsheet application failed with an unknown error.";
    }
}

// A start or a show running off the window thread.
struct Job {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool isStart = false;
    bool abandoned = false; // reset_export() gave up on its result
    ExcelRefs refs;         // a start's references
    std::string error;      // "" when it succeeded
    bool notShown = false;  // the error is a saved workbook that was not shown
};

std::shared_ptr<Job> currentJob;
Worker jobWorker;
WorkbookJobRunner jobRunner;

void run_job(const std::shared_ptr<Job>& job, std::function<void(ExcelRefs&)> work) {
    auto body = [job, work = std::move(work)] {
        ExcelRefs refs;
        std::string error;
        bool notShown = false;
        try {
            work(refs);
        } catch (const automation::NotShownError& e) {
            error = e.what();
            notShown = true;
        } catch (...) {
            error = error_text(std::current_exception());
        }
        std::unique_lock lock(job->mutex);
        if (job->abandoned && job->isStart && !refs.application.empty()) {
            // Nobody takes this workbook any more: it must not stay behind.
            lock.unlock();
            try {
                refs.application.put("DisplayAlerts", false);
                refs.application.call("Quit");
            } catch (...) {
            }
            release_refs(refs);
            lock.lock();
        }
        job->refs = std::move(refs);
        job->error = std::move(error);
        job->notShown = notShown;
        job->done = true;
        job->finished.notify_all();
    };
    if (jobRunner) {
        jobRunner(std::move(body));
        return;
    }
    jobWorker.start(std::move(body)); // the job before it has finished: its result was taken
}

} // namespace

void start_workbook() {
    ExcelRefs refs;
    try {
        start_into(refs);
    } catch (...) {
        if (refs.application.empty()) {
            throw;
        }
        // What was started is this read's to end.
        release_excel_refs();
        excelRefs = std::move(refs);
        throw;
    }
    release_excel_refs();
    excelRefs = std::move(refs);
}

void begin_start_workbook(UnitIndexSource headerUnits) {
    release_excel_refs();
    currentJob = std::make_shared<Job>();
    currentJob->isStart = true;
    run_job(currentJob, [headerUnits = std::move(headerUnits)](ExcelRefs& refs) {
        start_into(refs);
        if (headerUnits) {
            write_header_into(refs, headerUnits);
        }
    });
}

void begin_show_workbook() {
    currentJob = std::make_shared<Job>();
    run_job(currentJob, [application = excelRefs.application](ExcelRefs&) {
        application.put("Visible", true);
    });
}

WorkbookJob poll_workbook_job(std::string& error) {
    if (!currentJob) {
        return WorkbookJob::None;
    }
    std::shared_ptr<Job> job = currentJob;
    {
        std::lock_guard lock(job->mutex);
        if (!job->done) {
            return WorkbookJob::Running;
        }
    }
    currentJob.reset();
    if (job->isStart) {
        release_excel_refs();
        excelRefs = std::move(job->refs);
    }
    if (!job->error.empty()) {
        error = job->error;
        return job->notShown ? WorkbookJob::NotShown : WorkbookJob::Failed;
    }
    return WorkbookJob::Done;
}

bool workbook_started() {
    return !excelRefs.application.empty();
}

void set_workbook_job_runner(WorkbookJobRunner runner) {
    jobRunner = std::move(runner);
}

void reset_export() {
    if (std::shared_ptr<Job> job = std::move(currentJob)) {
        std::unique_lock lock(job->mutex);
        job->abandoned = true;
        if (!jobRunner) {
            job->finished.wait(lock, [&job] { return job->done; });
        }
        // A start that finished before it was abandoned: its workbook is ended
        // here (one that finishes later ends its own).
        ExcelRefs refs = std::move(job->refs);
        lock.unlock();
        if (!refs.application.empty()) {
            try {
                refs.application.put("DisplayAlerts", false);
                refs.application.call("Quit");
            } catch (...) {
            }
            release_refs(refs);
        }
    }
    jobWorker.wait();
    release_excel_refs();
    sheetRow = FIRST_RECORD_ROW;
}

void write_header_row(const UnitIndexSource& unitIndex) {
    write_header_into(excelRefs, unitIndex);
}

void show_workbook() {
    excelRefs.application.put("Visible", true);
}

void end_workbook_on_failure() {
    quit_into(excelRefs);
}

namespace {

bool write_row_into(ExcelRefs& refs, std::int32_t& row, int index, ReplyView reply,
                    const UnitIndexSource& unitIndex) {
    try {
        // The record's fields and its serial text come from the reply before
        // the first spreadsheet call.
        const _TEMP_RECORD r = decode_record(static_cast<std::uint16_t>(index), reply);
        write_row_cells(refs, row, index, r, unitIndex);
    } catch (...) {
        return false;
    }
    row += 1;
    return true;
}

} // namespace

bool write_record_row(int index, ReplyView reply, const UnitIndexSource& unitIndex) {
    return write_row_into(excelRefs, sheetRow, index, reply, unitIndex);
}

void workbook_start(RecordsWorkbook& book) {
    book.row = FIRST_RECORD_ROW;
    start_into(book.refs);
}

void workbook_header(RecordsWorkbook& book, const UnitIndexSource& unitIndex) {
    write_header_into(book.refs, unitIndex);
}

bool workbook_row(RecordsWorkbook& book, int index, ReplyView reply,
                  const UnitIndexSource& unitIndex) {
    return write_row_into(book.refs, book.row, index, reply, unitIndex);
}

void workbook_show(RecordsWorkbook& book) {
    try {
        book.refs.application.put("Visible", true);
    } catch (...) {
        release_refs(book.refs);
        throw;
    }
    release_refs(book.refs);
}

void workbook_quit(RecordsWorkbook& book) {
    try {
        if (!book.refs.application.empty()) {
            quit_into(book.refs);
        }
    } catch (...) {
    }
}

void release_excel_refs() {
    release_refs(excelRefs);
}
