#include "history_command.h"

#include <algorithm>
#include <unistd.h>
#include <vector>

#include "device_ids.h"
#include "hid_channel.h"
#include "history_import.h"
#include "history_query.h"
#include "record_rows.h"

namespace {

using Clock = std::chrono::steady_clock;

int fail(const ToolIo& io, int status, const std::string& message) {
    std::fprintf(io.err, "kx2740: %s\n", message.c_str());
    return status;
}

enum class HistoryFormat { Csv, Json, Table };

HistoryFormat format_for(const ToolOptions& opt, const ToolIo& io) {
    if (opt.formatGiven) {
        return opt.table                          ? HistoryFormat::Table
               : opt.format == OutputFormat::Json ? HistoryFormat::Json
                                                  : HistoryFormat::Csv;
    }
    const int fd = ::fileno(io.out);
    return fd >= 0 && ::isatty(fd) == 1 ? HistoryFormat::Table : HistoryFormat::Csv;
}

// A plain table: the CSV's cells in columns, numbers to the right.
struct Table {
    std::vector<std::vector<std::string>> rows;
    std::vector<bool> right;
};

std::vector<std::string> cells(const std::string& csvLine) {
    std::vector<std::string> out;
    std::string line = csvLine;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = line.find(',', from);
        out.push_back(line.substr(from, comma - from));
        if (comma == std::string::npos) {
            return out;
        }
        from = comma + 1;
    }
}

// Display width of a UTF-8 text (the headings hold ℃ and ℉).
std::size_t width(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void print_table(std::FILE* out, const Table& t) {
    std::vector<std::size_t> widths;
    for (const auto& row : t.rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], width(row[i]));
        }
    }
    for (const auto& row : t.rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string pad(widths[i] - width(row[i]), ' ');
            const bool right = i < t.right.size() && t.right[i];
            line +=
                (i ? "  " : "") + (right ? pad + row[i] : row[i] + (i + 1 < row.size() ? pad : ""));
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

bool make_filter(const ToolOptions& opt, HistoryFilter& filter, std::string& error) {
    if (!opt.tolerance.empty()) {
        const std::optional<double> t = parse_tolerance(opt.tolerance, opt.fahrenheit);
        if (!t) {
            error = "--tolerance takes a plain decimal such as 0.3, not '" + opt.tolerance + "'";
            return false;
        }
        filter.toleranceCelsius = *t;
    }
    if (!opt.serial.empty()) {
        filter.serial = opt.serial;
        std::transform(filter.serial.begin(), filter.serial.end(), filter.serial.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (filter.serial.size() != 16 ||
            filter.serial.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
            error = "--serial takes the 16 hexadecimal digits of a thermometer's serial, not '" +
                    opt.serial + "'";
            return false;
        }
    }
    if (!opt.since.empty()) {
        filter.since = parse_since(opt.since);
        if (!filter.since) {
            error = "--since takes a date as YYYY-MM-DD, not '" + opt.since + "'";
            return false;
        }
    }
    return true;
}

// The history could not be read (`error`): a damaged one is moved aside,
// and the one line says where to.
int unreadable(const ToolIo& io, HistoryDb& db, const std::string& error) {
    std::string note;
    std::string problem;
    if (db.fault() != HistoryFault::Damaged) {
        return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be read: " + error);
    }
    if (!db.recover_from_damage(note, problem)) {
        return fail(io, EXIT_OUTPUT_FAILED,
                    "the history cannot be read: " + error + "; " + problem);
    }
    return fail(io, EXIT_OUTPUT_FAILED,
                note.empty() ? "the history cannot be read: " + error : note);
}

// Opens the history to read; `empty` when there is none yet.
int open_to_read(const ToolOptions& opt, const ToolIo& io, HistoryDb& db, bool& empty) {
    const std::string file = tool_history_file();
    std::string error;
    empty = false;
    if (file.empty()) {
        return fail(io, EXIT_OUTPUT_FAILED,
                    "no data folder: neither XDG_DATA_HOME nor HOME is set");
    }
    if (!open_history_for_reading(db, file, error)) {
        if (!error.empty()) {
            return unreadable(io, db, error);
        }
        empty = true;
        if (!opt.quiet) {
            std::fprintf(io.err, "kx2740: no history yet (%s)\n", file.c_str());
        }
    }
    return EXIT_DONE;
}

int history_summary_command(const ToolOptions& opt, const ToolIo& io, const HistoryFilter& filter) {
    HistoryDb db;
    bool empty = false;
    if (const int status = open_to_read(opt, io, db, empty); status != EXIT_DONE) {
        return status;
    }
    std::vector<ThermometerSummary> rows;
    std::string error;
    if (!empty && !history_summary(db.handle(), filter, rows, error)) {
        db.note_failure();
        return unreadable(io, db, error);
    }
    const HistoryFormat format = format_for(opt, io);
    if (format == HistoryFormat::Json) {
        for (const ThermometerSummary& s : rows) {
            std::fputs(summary_json_line(s, opt.fahrenheit).c_str(), io.out);
        }
    } else if (format == HistoryFormat::Table) {
        Table t;
        t.right = {false, true, false, false, true, true, true, true, false};
        t.rows.push_back(cells(summary_csv_header()));
        for (const ThermometerSummary& s : rows) {
            t.rows.push_back(cells(summary_csv_line(s, opt.fahrenheit)));
        }
        print_table(io.out, t);
    } else {
        std::fputs(summary_csv_header().c_str(), io.out);
        for (const ThermometerSummary& s : rows) {
            std::fputs(summary_csv_line(s, opt.fahrenheit).c_str(), io.out);
        }
    }
    return EXIT_DONE; // run_kx2740 checks that stdout took it all
}

int history_records_command(const ToolOptions& opt, const ToolIo& io, const HistoryFilter& filter) {
    HistoryDb db;
    bool empty = false;
    if (const int status = open_to_read(opt, io, db, empty); status != EXIT_DONE) {
        return status;
    }
    const HistoryFormat format = format_for(opt, io);
    Table t;
    t.right = {true, false, false, false, true, true, true, false, false};
    if (format == HistoryFormat::Csv) {
        std::fputs(history_csv_header(opt.fahrenheit).c_str(), io.out);
    } else if (format == HistoryFormat::Table) {
        t.rows.push_back(cells(history_csv_header(opt.fahrenheit)));
    }
    constexpr long PAGE = 4096;
    std::vector<KeptRecord> page;
    for (long offset = 0; !empty; offset += PAGE) {
        page.clear();
        std::string error;
        if (!history_records(db.handle(), filter, offset, PAGE, page, error)) {
            db.note_failure();
            if (format == HistoryFormat::Table) {
                print_table(io.out, t);
            }
            return unreadable(io, db, error);
        }
        for (const KeptRecord& r : page) {
            if (format == HistoryFormat::Json) {
                std::fputs(history_json_line(r, opt.fahrenheit).c_str(), io.out);
            } else if (format == HistoryFormat::Table) {
                t.rows.push_back(cells(history_csv_line(r, opt.fahrenheit)));
            } else {
                std::fputs(history_csv_line(r, opt.fahrenheit).c_str(), io.out);
            }
        }
        // Nobody is reading what is left: stdout failed.
        if (static_cast<long>(page.size()) < PAGE || std::ferror(io.out) != 0) {
            break;
        }
    }
    if (format == HistoryFormat::Table) {
        print_table(io.out, t);
    }
    return EXIT_DONE; // run_kx2740 checks that stdout took it all
}

int history_import_command(const ToolOptions& opt, const ToolIo& io,
                           const std::vector<std::string>& files) {
    if (files.empty()) {
        return fail(io, EXIT_USAGE, "history import needs at least one FILE");
    }
    const std::string file = tool_history_file();
    HistoryDb db;
    std::string error;
    std::string note;
    if (file.empty() || !open_history_for_writing(db, file, error, note)) {
        return fail(io, EXIT_OUTPUT_FAILED,
                    "the history cannot be written: " +
                        (file.empty() ? std::string("no data folder") : error));
    }
    if (!note.empty()) {
        std::fprintf(io.err, "kx2740: %s\n", note.c_str());
    }
    int status = EXIT_DONE;
    bool recovered = false;
    std::vector<std::string> done;
    for (const std::string& csv : files) {
        ImportResult result;
        bool imported = import_csv_file(db, csv, result, error);
        if (!imported && !recovered && db.fault() == HistoryFault::Damaged) {
            // Once: the damaged file goes aside, and this file goes into a new one.
            recovered = true;
            std::string problem;
            const bool reopened = db.recover_from_damage(note, problem);
            if (!note.empty()) {
                std::fprintf(io.err, "kx2740: %s\n", note.c_str());
            }
            if (!reopened) {
                return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be written: " + problem);
            }
            // The files imported before it go into the new one too.
            for (const std::string& earlier : done) {
                ImportResult again;
                if (!import_csv_file(db, earlier, again, error)) {
                    status = fail(io, EXIT_OUTPUT_FAILED, error);
                }
            }
            imported = import_csv_file(db, csv, result, error);
        }
        if (!imported) {
            status = fail(io, EXIT_OUTPUT_FAILED, error);
            continue;
        }
        done.push_back(csv);
        if (!opt.quiet) {
            std::fprintf(io.err, "kx2740: %s: %ld records", csv.c_str(), result.records);
            if (result.skipped > 0) {
                std::fprintf(io.err, " (%ld lines that are no records left out)", result.skipped);
            }
            std::fputc('\n', io.err);
        }
        if (result.longLines > 0) {
            std::fprintf(io.err, "kx2740: %s: line %ld", csv.c_str(), result.firstLongLine);
            if (result.longLines > 1) {
                std::fprintf(io.err, " and %ld more", result.longLines - 1);
            }
            std::fprintf(io.err, " longer than %zu KiB, skipped\n", MAX_CSV_LINE / 1024);
        }
    }
    return status;
}

} // namespace

std::string tool_history_file() {
    const std::string folder = default_data_folder();
    return folder.empty() ? std::string() : folder + "/" + HISTORY_FILE_NAME;
}

int command_history(const ToolOptions& opt, const ToolIo& io) {
    HistoryFilter filter;
    std::string error;
    if (!make_filter(opt, filter, error)) {
        std::fprintf(io.err, "kx2740: %s\nTry 'kx2740 --help'.\n", error.c_str());
        return EXIT_USAGE;
    }
    const std::vector<std::string>& args = opt.historyArgs;
    const std::string what = args.empty() ? "summary" : args.front();
    if (what == "import") {
        return history_import_command(opt, io, {args.begin() + 1, args.end()});
    }
    if (args.size() > 1 || (what != "summary" && what != "records")) {
        std::fprintf(io.err,
                     "kx2740: history takes summary, records or import FILE..., not '%s'\n"
                     "Try 'kx2740 --help'.\n",
                     args.back().c_str());
        return EXIT_USAGE;
    }
    return what == "records" ? history_records_command(opt, io, filter)
                             : history_summary_command(opt, io, filter);
}

bool HistorySink::failed(const std::string& why, std::string& error) {
    if (!failed_ && !recovered_ && db_.is_open() && db_.fault() == HistoryFault::Damaged) {
        recovered_ = true;
        std::string note;
        std::string problem;
        const bool reopened = db_.recover_from_damage(note, problem);
        if (!note.empty()) {
            std::fprintf(io_.err, "kx2740: %s\n", note.c_str());
        }
        if (reopened && (readId_ = add_read_again(db_, read_, records_, problem)) >= 0 &&
            db_.begin_batch(problem)) {
            nextCommit_ = Clock::now() + std::chrono::milliseconds(500);
            return true;
        }
        return failed(problem, error);
    }
    error = "this read is not kept in the history: " + why;
    failed_ = true;
    db_.rollback();
    db_.close();
    return false;
}

bool HistorySink::begin(const ReadStart& read, std::string& error) {
    const std::string file = tool_history_file();
    std::string problem;
    std::string note;
    begun_ = true;
    if (file.empty()) {
        return failed("no data folder (neither XDG_DATA_HOME nor HOME is set)", error);
    }
    if (!open_history_for_writing(db_, file, problem, note)) {
        return failed(problem, error);
    }
    if (!note.empty()) {
        std::fprintf(io_.err, "kx2740: %s\n", note.c_str());
    }
    read_.started = history_time_now();
    read_.usbSerial = opened_device_serial();
    read_.programVersion = ProgramVersion;
    read_.fahrenheit = read.fahrenheit;
    read_.source = "kx2740";
    if (!db_.begin_batch(problem) || (readId_ = db_.add_read(read_, problem)) < 0) {
        return failed(problem, error);
    }
    nextCommit_ = Clock::now() + std::chrono::milliseconds(500);
    return true;
}

bool HistorySink::record(std::uint32_t index, ReplyView reply, std::string& error) {
    std::string problem;
    if (!recovered_) {
        records_.push_back({index, record_fields(reply), raw_record(reply)});
    }
    if (!db_.add_record(readId_, {index, record_fields(reply), raw_record(reply)}, problem)) {
        return failed(problem, error);
    }
    if (Clock::now() >= nextCommit_) {
        if (!db_.commit(problem) || !db_.begin_batch(problem)) {
            return failed(problem, error);
        }
        nextCommit_ = Clock::now() + std::chrono::milliseconds(500);
    }
    return true;
}

bool HistorySink::finish(std::string& error) {
    std::string problem;
    if (!db_.commit(problem) && !failed(problem, error)) {
        return false;
    }
    db_.close();
    return true;
}

void HistorySink::abandon() {
    if (!begun_ || failed_) {
        return; // nothing begun, or rolled back and closed already
    }
    std::string problem;
    std::string error;
    if (!db_.commit(problem) && !failed(problem, error)) {
        // Nobody reads the list's report after a failed read: told here.
        std::fprintf(io_.err, "kx2740: %s\n", error.c_str());
        return;
    }
    db_.close();
}
