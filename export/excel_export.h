// The workbook the records are read into: the references into the
// spreadsheet's object model, the header row and one row per record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/frames.h"
#include "spreadsheet/automation/automation.h"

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

// A workbook of its own for a reader other than the window (kx2740): the
// same header and rows, into references and a row counter it holds itself,
// never the window's excelRefs and sheetRow.
struct RecordsWorkbook {
    ExcelRefs refs;
    std::int32_t row = FIRST_RECORD_ROW;
};
// As start_workbook() and write_header_row(), into `book`. Raise
// automation::Error (what was started stays in `book`, for workbook_quit()).
void workbook_start(RecordsWorkbook& book);
void workbook_header(RecordsWorkbook& book, const UnitIndexSource& unitIndex);
// As write_record_row(), into `book`.
bool workbook_row(RecordsWorkbook& book, int index, ReplyView reply,
                  const UnitIndexSource& unitIndex);
// Shows it (the built-in workbook finishes its file) and lets go of it.
// Raises automation::Error.
void workbook_show(RecordsWorkbook& book);
// Ends what was started without saving. Never raises.
void workbook_quit(RecordsWorkbook& book);

// The same start and show, run off the calling thread so that a window
// never waits for the spreadsheet application: begin one, then look at it
// on later ticks. Only one runs at a time, and excelRefs are not touched
// while it runs.
// NotShown: the workbook is saved whole, but could not be shown; `error`
// says where it is.
enum class WorkbookJob { None, Running, Done, Failed, NotShown };
// Runs start_workbook() into a fresh set of references, and then
// write_header_row(headerUnits) when that is given (it is called on the
// worker: give a source that is safe there, such as a copied index). The
// references of an earlier workbook are released first.
void begin_start_workbook(UnitIndexSource headerUnits = {});
// Runs show_workbook() on the current references.
void begin_show_workbook();
// The state of the job begun last, without waiting. Done and Failed are
// told once (the state is None afterwards); with Failed, `error` gets the
// error's text. After a start, Done and Failed both hand over the references
// made so far: a failed start can leave an application to end.
WorkbookJob poll_workbook_job(std::string& error);
// True when excelRefs hold an application (a started workbook, or part of
// one after a failed start).
bool workbook_started();

// Where a job runs: the default (an empty runner) is a worker thread of the
// export's own; tests run jobs when they choose.
using WorkbookJobRunner = std::function<void(std::function<void()> job)>;
void set_workbook_job_runner(WorkbookJobRunner runner);

// Back to the state at program start: waits for a job that is running (a
// workbook it started is ended), releases every reference and sets sheetRow
// to FIRST_RECORD_ROW. The job runner stays as set.
void reset_export();
