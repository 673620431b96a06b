/*
 * Implements the history, config, thermometers and due commands of a command-line tool, plus
 * helpers the read path calls (record_clear, sync_after_read, tool_history_sink,
 * warn_reference_expired). Each command checks its option combinations, then opens a source: the
 * local history database for reading, for writing or for issuing documents, or, with
 * --all-stations, a server connection named by the history's server setting. Rows are printed as
 * CSV, JSON lines or an aligned table, and format_for picks the format the same way for every
 * command. Writes go through in_history_batch, which runs the work in one batch and retries it
 * once in a new file if the old one is found damaged and moved aside. Failures print one prefixed
 * line on the error stream and return a distinct exit status rather than throwing.
 */
#include "tool/history_command.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "auth/account_password.h"
#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "files/private_files.h"
#include "history/history_documents.h"
#include "history/history_import.h"
#include "history/history_query.h"
#include "history/history_register.h"
#include "history/history_settings.h"
#include "history/history_verify.h"
#include "output/record_output.h"
#include "protocol/record_rows.h"
#include "protocol/shown_text.h"
#include "sync/server_answers.h"
#include "sync/server_connection.h"
#include "sync/server_sync.h"
#include "tool/terminal_password.h"

namespace {

// Prints the message as one prefixed line on the error stream and hands back `status` unchanged,
// so a caller can write `return fail(...)` as a single statement.
int fail(const ToolIo& io, int status, const std::string& message) {
    std::fprintf(io.err, "kx2740: %s\n", message.c_str());
    return status;
}

enum class HistoryFormat { Csv, Json, Table };

// An explicit format option wins: the table flag beats JSON, and anything else is CSV. Without
// one, a terminal on stdout gets the table, while a pipe or file gets CSV for scripts. A stream
// with no descriptor (fileno -1) also falls to CSV.
HistoryFormat format_for(const ToolOptions& opt, const ToolIo& io) {
    if (opt.formatGiven) {
        return opt.table                          ? HistoryFormat::Table
               : opt.format == OutputFormat::Json ? HistoryFormat::Json
                                                  : HistoryFormat::Csv;
    }
    const int fd = ::fileno(io.out);
    return fd >= 0 && ::isatty(fd) == 1 ? HistoryFormat::Table : HistoryFormat::Csv;
}

// A plain table: the cells in columns, numbers to the right.
struct Table {
    // The heading is pushed as rows[0] by callers that want one, and rows may differ in length.
    std::vector<std::vector<std::string>> rows;
    // One flag per column; a column past the end of this vector is left-aligned.
    std::vector<bool> right;
};

// Display width of a UTF-8 text (the headings hold ℃ and ℉).
std::size_t width(const std::string& text) {
    // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so a multi-byte character
    // counts as one column. For example, "12℃" is five bytes but has width 3. Characters that take
    // two terminal columns are still counted as one.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Every cell as shown_text() gives it: nothing a cell holds (from the
// history, the register or the lab's server) can move the cursor, colour
// the terminal or split a row.
void print_table(std::FILE* out, const Table& given) {
    // Works on a copy so the caller's cells stay as given, while every printed cell has passed
    // through shown_text() before its width is measured.
    Table t = given;
    for (auto& row : t.rows) {
        for (std::string& cell : row) {
            cell = shown_text(cell);
        }
    }
    // The width list grows to the longest row, so a data row with more cells than the heading
    // still gets widths for its extra columns.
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
            // The subtraction cannot go below zero because widths[i] is the maximum over all rows,
            // including this one.
            const std::string pad(widths[i] - width(row[i]), ' ');
            // Right-aligned cells get the padding in front. Left-aligned cells get it after,
            // except the last cell of a row, so lines carry no trailing spaces. For widths {5,3}
            // and right {false,true}, the row {"ab","7"} becomes "ab" plus three spaces, the
            // two-space separator, then "  7".
            const bool right = i < t.right.size() && t.right[i];
            line +=
                (i ? "  " : "") + (right ? pad + row[i] : row[i] + (i + 1 < row.size() ? pad : ""));
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

// The heading of a "what if" table.
void print_what_if(std::FILE* out, const HistoryFilter& filter) {
    // Prints nothing without a what-if rule. With one, the rule is named once here, because the
    // table's own headings and cells are built without it.
    if (filter.whatIf) {
        std::fprintf(out,
                     "What if: every check judged by %s, not by its kept verdict (nothing is "
                     "written)\n",
                     rule_text(*filter.whatIf).c_str());
    }
}

// Fills `filter` from the options and stops at the first bad one, leaving the reason in `error`.
// Filter fields whose options were not given stay as they were. The since/until order is checked
// only when both are given.
bool make_filter(const ToolOptions& opt, HistoryFilter& filter, std::string& error) {
    // A guard band alone has no tolerance to widen, so it is refused rather than ignored.
    if (!opt.guardBand.empty() && opt.tolerance.empty()) {
        error = "--guard-band goes with --tolerance (a \"what if\" of both)";
        return false;
    }
    if (!opt.tolerance.empty()) {
        std::string fault;
        // A missing guard band is passed as "0". The fault make_rule reports gets "--" in front so
        // that it reads as an option message.
        filter.whatIf = make_rule(opt.tolerance, opt.guardBand.empty() ? "0" : opt.guardBand,
                                  opt.fahrenheit, fault);
        if (!filter.whatIf) {
            error = "--" + fault;
            return false;
        }
    }
    if (!opt.serial.empty()) {
        // Upper-cased before the check, so "00a1…" is accepted and kept as "00A1…". After that it
        // must be exactly 16 characters from 0-9 and A-F.
        filter.serial = opt.serial;
        std::transform(filter.serial.begin(), filter.serial.end(), filter.serial.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (filter.serial.size() != 16 ||
            filter.serial.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
            error = "--serial takes the 16 hexadecimal digits of a thermometer's serial, not '" +
                    shown_text(opt.serial) + "'";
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
    if (!opt.until.empty()) {
        filter.until = parse_until(opt.until);
        if (!filter.until) {
            error = "--until takes a date as YYYY-MM-DD, not '" + opt.until + "'";
            return false;
        }
        // Only compared when both dates parsed. A range whose end equals its start is accepted.
        if (filter.since && *filter.until < *filter.since) {
            error = "--until " + opt.until + " is before --since " + opt.since;
            return false;
        }
    }
    return true;
}

// An event's details as kept (a JSON object), for a JSON line: in UTF-8 and
// without a raw control character whatever the history or the server holds.
std::string kept_json(const std::string& details) {
    std::string out;
    for (const char c : valid_utf8(details)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// --all-stations: the server named by this station's server.service, with
// a schema this program knows; else status 8 and one line.
int open_server(const ToolIo& io, AnswerConnection& server) {
    const std::string file = tool_history_file();
    HistoryDb db;
    Settings settings;
    std::string error;
    const bool opened = !file.empty() && open_history_for_reading(db, file, error);
    // Fails if the history opened but its settings cannot be read, or if opening failed with an
    // error. Opening failed with an empty error means there is no history yet, which is not a
    // failure here.
    if ((opened && !read_settings(db.handle(), settings, error)) || (!opened && !error.empty())) {
        return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be read: " + error);
    }
    db.close();
    if (!server.open(setting_value(settings, SERVER_SETTING), error)) {
        return fail(io, EXIT_SYNC_FAILED, "history --all-stations: " + error);
    }
    return EXIT_DONE;
}

// The one message for a server query that fails after the connection is already open. It always
// maps to EXIT_SYNC_FAILED.
int server_failed(const ToolIo& io, const std::string& error) {
    return fail(io, EXIT_SYNC_FAILED, "history --all-stations: the server cannot answer: " + error);
}

// --all-stations: each row's station (host name and id) before its own
// columns; a table shows the host name.
constexpr const char* STATION_HEADING = "station,station_id,";
std::string station_csv(const Station& s, const std::string& line) {
    // The host goes through csv_field; the id is inserted as it stands.
    return csv_field(s.host) + "," + s.id + "," + line;
}
std::string station_json(const Station& s, const std::string& line) {
    // Expects `line` to begin with "{": substr(1) drops that brace so the two station fields open
    // the same object. For example, {"serial":"X"} becomes
    // {"station":"h","station_id":"i","serial":"X"}.
    return "{\"station\":" + json_string(s.host) + ",\"station_id\":" + json_string(s.id) + "," +
           line.substr(1);
}
void station_cell(std::vector<std::string>& row, const std::string& cell) {
    // Puts the cell at column 0. Callers also insert a false at the front of Table::right so the
    // alignment flags keep matching their columns.
    row.insert(row.begin(), cell);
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
    // An empty path from tool_history_file() means no data folder could be derived.
    if (file.empty()) {
        return fail(io, EXIT_OUTPUT_FAILED,
                    "no data folder: neither XDG_DATA_HOME nor HOME is set");
    }
    // Opening failed with an empty error is taken as "no history file yet". That is a success with
    // `empty` set, so list commands print just their header or heading.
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

// open_to_read() without its note when there is no history yet.
int open_to_read_quietly(const ToolIo& io, HistoryDb& db, bool& empty) {
    // A default ToolOptions with only `quiet` set. open_to_read reads no other field.
    ToolOptions quiet;
    quiet.quiet = true;
    return open_to_read(quiet, io, db, empty);
}

// Collects every summary row, from the server with --all-stations or from the local history, then
// prints them in one of the three formats. With --all-stations, `stations` runs parallel to
// `rows`: server_summary fills both and rows[i] pairs with stations[i]. With an empty local
// history, only the CSV header or the table heading is printed.
int history_summary_command(const ToolOptions& opt, const ToolIo& io, const HistoryFilter& filter) {
    std::vector<ThermometerSummary> rows;
    std::vector<Station> stations; // --all-stations: the station of each line's last check
    std::string error;
    if (opt.allStations) {
        AnswerConnection server;
        if (const int status = open_server(io, server); status != EXIT_DONE) {
            return status;
        }
        if (!server_summary(server.get(), filter, rows, stations, error)) {
            return server_failed(io, error);
        }
    } else {
        HistoryDb db;
        bool empty = false;
        if (const int status = open_to_read(opt, io, db, empty); status != EXIT_DONE) {
            return status;
        }
        // Skipped on an empty history, where db was never opened.
        if (!empty && !history_summary(db.handle(), filter, rows, error)) {
            db.note_failure();
            return unreadable(io, db, error);
        }
    }
    const bool across = opt.allStations;
    const HistoryFormat format = format_for(opt, io);
    if (format == HistoryFormat::Json) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string line = summary_json_line(rows[i], opt.fahrenheit, filter);
            // station_json splices the station into each JSON line from the parallel vector.
            std::fputs((across ? station_json(stations[i], line) : line).c_str(), io.out);
        }
    } else if (format == HistoryFormat::Table) {
        // The table says the rule in its heading instead of on every line.
        HistoryFilter shown = filter;
        // `shown` lacks the rule, so the headings and cells carry no rule text. print_what_if
        // below takes the original filter and names the rule once above the table.
        shown.whatIf.reset();
        Table t;
        // Eleven flags, one per summary column. They must change together with summary_headings
        // and summary_cells.
        t.right = {false, true, false, false, true, true, true, true, true, true, false};
        t.rows.push_back(summary_headings(shown));
        for (const ThermometerSummary& s : rows) {
            t.rows.push_back(summary_cells(s, opt.fahrenheit, shown));
        }
        if (across) {
            // The station column is inserted only after all rows exist, so one pass can prefix the
            // heading and every data row alike.
            t.right.insert(t.right.begin(), false);
            for (std::size_t i = 0; i < t.rows.size(); ++i) {
                // Row 0 is the heading, so data row i takes stations[i - 1].
                station_cell(t.rows[i], i == 0 ? "station" : stations[i - 1].host);
            }
        }
        print_what_if(io.out, filter);
        print_table(io.out, t);
    } else {
        const LineEnd end = opt.crlf ? LineEnd::Crlf : LineEnd::Lf;
        // The CSV header is built from the full filter, unlike the table heading above.
        std::fputs(((across ? STATION_HEADING : "") + summary_csv_header(filter, end)).c_str(),
                   io.out);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string line = summary_csv_line(rows[i], opt.fahrenheit, filter, end);
            std::fputs((across ? station_csv(stations[i], line) : line).c_str(), io.out);
        }
    }
    return EXIT_DONE; // run_kx2740 checks that stdout took it all
}

// Opens either the server or the local history, never both. Unlike summary, it hands records one
// at a time to `print` as they are read, so CSV and JSON lines go out as they come. The table has
// to hold every row until the end to size its columns.
int history_records_command(const ToolOptions& opt, const ToolIo& io, const HistoryFilter& filter) {
    HistoryDb db;
    AnswerConnection server;
    bool empty = false;
    const bool across = opt.allStations;
    if (const int status = across ? open_server(io, server) : open_to_read(opt, io, db, empty);
        status != EXIT_DONE) {
        return status;
    }
    const HistoryFormat format = format_for(opt, io);
    Table t;
    // Fourteen flags for the record columns, one more than the station column inserted below.
    t.right = {true,  false, false, false, true, true,  true,
               false, false, true,  true,  true, false, false};
    const LineEnd end = opt.crlf ? LineEnd::Crlf : LineEnd::Lf;
    // Only the table branch clears the rule from `shown`. CSV and JSON keep the rule in their
    // header and lines.
    HistoryFilter shown = filter;
    if (format == HistoryFormat::Csv) {
        std::fputs(
            ((across ? STATION_HEADING : "") + history_csv_header(opt.fahrenheit, filter, end))
                .c_str(),
            io.out);
    } else if (format == HistoryFormat::Table) {
        shown.whatIf.reset();
        print_what_if(io.out, filter);
        t.rows.push_back(history_headings(opt.fahrenheit, shown));
        if (across) {
            t.right.insert(t.right.begin(), false);
            station_cell(t.rows.back(), "station");
        }
    }
    std::string error;
    // One statement stepped to the end; nobody is reading what is left
    // when stdout failed.
    auto print = [&](const Station* station, KeptRecord&& r) {
        if (format == HistoryFormat::Json) {
            const std::string line = history_json_line(r, opt.fahrenheit, filter);
            std::fputs((station ? station_json(*station, line) : line).c_str(), io.out);
        } else if (format == HistoryFormat::Table) {
            // the verdict of the rule, without its text
            t.rows.push_back(history_cells(r, opt.fahrenheit, filter));
            if (filter.whatIf) {
                t.rows.back().pop_back();
            }
            if (station) {
                station_cell(t.rows.back(), station->host);
            }
        } else {
            const std::string line = history_csv_line(r, opt.fahrenheit, filter, end);
            std::fputs((station ? station_csv(*station, line) : line).c_str(), io.out);
        }
        return std::ferror(io.out) == 0;
    };
    // An empty history counts as a successful read of zero records.
    const bool read =
        across
            ? server_each_record(
                  server.get(), filter,
                  [&](const Station& s, KeptRecord&& r) { return print(&s, std::move(r)); }, error)
            : empty || history_each_record(
                           db.handle(), filter,
                           [&](KeptRecord&& r) { return print(nullptr, std::move(r)); }, error);
    // Printed even when reading failed part way, so the rows gathered before the failure still
    // appear above the error line.
    if (format == HistoryFormat::Table) {
        print_table(io.out, t);
    }
    if (!read) {
        if (across) {
            return server_failed(io, error);
        }
        db.note_failure();
        return unreadable(io, db, error);
    }
    return EXIT_DONE; // run_kx2740 checks that stdout took it all
}

// Imports each FILE into the local history, opened for writing. Each file succeeds or fails on its
// own. `status` collects the worst outcome, and a later success does not reset it. Recovery from a
// damaged history happens at most once per run.
int history_import_command(const ToolOptions& opt, const ToolIo& io,
                           const std::vector<std::string>& files) {
    // At least one FILE is required; no files is a usage error.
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
        // Recovers only when this import failed because of the history, not the input file, no
        // recovery has been done yet, and the database reports it is damaged.
        if (!imported && !result.badInput && !recovered && db.fault() == HistoryFault::Damaged) {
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
            // `result` is filled again by this second attempt, so the counts printed below come
            // from the new file.
            imported = import_csv_file(db, csv, result, error);
        }
        if (!imported) {
            // A file that is not there, not readable or not ours is 6 (the
            // others still go in); a history that cannot be written, 4.
            const bool historyFailed = !result.badInput || status == EXIT_OUTPUT_FAILED;
            status = fail(io, historyFailed ? EXIT_OUTPUT_FAILED : EXIT_NO_INPUT, error);
            continue;
        }
        // `done` holds only the files imported so far, for re-import after a recovery.
        done.push_back(csv);
        if (!opt.quiet) {
            std::fprintf(io.err,
                         "kx2740: %s: %ld new records, %ld already kept, %ld lines left out\n",
                         shown_text(csv).c_str(), result.added, result.already, result.skipped);
        }
        // The first overlong line is named by number and any others are counted. MAX_CSV_LINE is
        // in bytes and printed in KiB.
        if (result.longLines > 0) {
            std::fprintf(io.err, "kx2740: %s: line %ld", shown_text(csv).c_str(),
                         result.firstLongLine);
            if (result.longLines > 1) {
                std::fprintf(io.err, " and %ld more", result.longLines - 1);
            }
            std::fprintf(io.err, " longer than %zu KiB, skipped\n", MAX_CSV_LINE / 1024);
        }
    }
    return status;
}

// Lists the audit events from the local history or, with --all-stations, from every station on the
// server. --since is passed as text to both sources. With --all-stations, the server's (station,
// event) pairs are split into two parallel vectors so that the printing below indexes both by i.
int history_audit_command(const ToolOptions& opt, const ToolIo& io) {
    std::vector<AuditEvent> events;
    std::vector<Station> stations; // --all-stations: each event's
    std::string error;
    const bool across = opt.allStations;
    if (across) {
        AnswerConnection server;
        std::vector<std::pair<Station, AuditEvent>> all;
        if (const int status = open_server(io, server); status != EXIT_DONE) {
            return status;
        }
        if (!server_audit_events(server.get(), opt.since, all, error)) {
            return server_failed(io, error);
        }
        for (auto& [station, event] : all) {
            stations.push_back(std::move(station));
            events.push_back(std::move(event));
        }
    } else {
        HistoryDb db;
        bool empty = false;
        if (const int status = open_to_read(opt, io, db, empty); status != EXIT_DONE) {
            return status;
        }
        if (!empty && !audit_events(db.handle(), opt.since, events, error)) {
            db.note_failure();
            return unreadable(io, db, error);
        }
    }
    const HistoryFormat format = format_for(opt, io);
    // One name per column, in the order of both the JSON keys and the row vector built below.
    const char* const columns[] = {"id",   "time_utc",        "utc_offset", "account", "full_name",
                                   "host", "program_version", "kind",       "details"};
    if (format == HistoryFormat::Json) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            const AuditEvent& e = events[i];
            char* text = nullptr;
            // asprintf allocates the text and returns its length. `details` goes through
            // kept_json, not json_string, because it is already a JSON object and is embedded as
            // is.
            const int n =
                ::asprintf(&text,
                           "{\"id\":%lld,\"time_utc\":%s,\"utc_offset\":%s,\"account\":%s,"
                           "\"full_name\":%s,\"host\":%s,\"program_version\":%lld,\"kind\":%s,"
                           "\"details\":%s}\n",
                           static_cast<long long>(e.id), json_string(e.timeUtc).c_str(),
                           json_string(e.utcOffset).c_str(), json_string(e.account).c_str(),
                           json_string(e.fullName).c_str(), json_string(e.host).c_str(),
                           static_cast<long long>(e.programVersion), json_string(e.kind).c_str(),
                           kept_json(e.details).c_str());
            const std::string line = n >= 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
            std::free(text);
            std::fputs((across ? station_json(stations[i], line) : line).c_str(), io.out);
        }
        // JSON returns before any table or CSV setup.
        return EXIT_DONE;
    }
    Table t;
    // Nine flags for the nine columns: id and program_version are right-aligned.
    t.right = {true, false, false, false, false, false, true, false, false};
    std::vector<std::string> heading(std::begin(columns), std::end(columns));
    // Both the CSV header and the table heading use `columns`, so the two formats name the same
    // fields.
    if (format == HistoryFormat::Csv) {
        std::fputs(((across ? STATION_HEADING : "") +
                    csv_row(heading, opt.crlf ? LineEnd::Crlf : LineEnd::Lf))
                       .c_str(),
                   io.out);
    } else {
        t.rows.push_back(heading);
        if (across) {
            t.right.insert(t.right.begin(), false);
            station_cell(t.rows.back(), "station");
        }
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        const AuditEvent& e = events[i];
        std::vector<std::string> row = {std::to_string(e.id),
                                        e.timeUtc,
                                        e.utcOffset,
                                        e.account,
                                        e.fullName,
                                        e.host,
                                        std::to_string(e.programVersion),
                                        e.kind,
                                        e.details};
        if (format == HistoryFormat::Csv) {
            const std::string line = csv_row(row, opt.crlf ? LineEnd::Crlf : LineEnd::Lf);
            std::fputs((across ? station_csv(stations[i], line) : line).c_str(), io.out);
        } else {
            for (std::string& c : row) {
                // Empty cells become "-" so a table column never looks shifted; CSV keeps them
                // empty.
                c = c.empty() ? "-" : c;
            }
            if (across) {
                station_cell(row, stations[i].host);
            }
            t.rows.push_back(std::move(row));
        }
    }
    if (format == HistoryFormat::Table) {
        print_table(io.out, t);
    }
    return EXIT_DONE;
}

// Each station's chain as the server holds it.
int verify_all_stations(const ToolIo& io) {
    AnswerConnection server;
    if (const int status = open_server(io, server); status != EXIT_DONE) {
        return status;
    }
    std::vector<std::pair<Station, ChainCheck>> checks;
    std::vector<ChainHead> heads;
    std::string error;
    if (!server_verify(server.get(), checks, error, &heads)) {
        return server_failed(io, error);
    }
    int status = EXIT_DONE;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const auto& [station, check] = checks[i];
        // The host and id come from the server, so they pass through shown_text before being
        // printed.
        const std::string who = shown_text(station.host) + " (" + shown_text(station.id) + ")";
        if (!check.intact) {
            std::fprintf(io.out, "%s: %s does not match: %s\n", who.c_str(), check.where.c_str(),
                         check.why.c_str());
            status = EXIT_CHAIN_BROKEN;
        } else {
            // The station's head on the server, to hold against its own
            // (history verify there).
            std::fprintf(io.out, "%s: %ld record%s and %ld event%s, chain intact, head %lld:%s\n",
                         who.c_str(), check.records, check.records == 1 ? "" : "s", check.events,
                         check.events == 1 ? "" : "s", static_cast<long long>(heads[i].seq),
                         heads[i].hash.c_str());
        }
    }
    // A server with no stations prints this line and still returns EXIT_DONE.
    if (checks.empty()) {
        std::fprintf(io.out, "no station has sent its history to the server yet\n");
    }
    return status;
}

// Verifies the local history's chain and, with --head, checks that the chain reaches the given
// anchor. It prints JSON or text lines, and the exit status depends only on whether the chain is
// intact. The anchor is parsed before the history is opened, so a bad --head is a usage error
// without touching the file. With an empty history, verify_history is skipped and `check` keeps
// its defaults.
int history_verify_command(const ToolOptions& opt, const ToolIo& io) {
    // --all-stations goes its own way; --head only makes sense for this station's own history.
    if (opt.allStations) {
        if (!opt.head.empty()) {
            std::fprintf(io.err, "kx2740: --head goes with the history of this station, not "
                                 "--all-stations\nTry 'kx2740 help history'.\n");
            return EXIT_USAGE;
        }
        return verify_all_stations(io);
    }
    std::optional<ChainAnchor> anchor;
    if (!opt.head.empty()) {
        std::string problem;
        anchor = parse_chain_anchor(opt.head, problem);
        if (!anchor) {
            std::fprintf(io.err, "kx2740: %s\nTry 'kx2740 help history'.\n", problem.c_str());
            return EXIT_USAGE;
        }
    }
    HistoryDb db;
    bool empty = false;
    if (const int status = open_to_read(opt, io, db, empty); status != EXIT_DONE) {
        return status;
    }
    HistoryCheck check;
    std::string error;
    if (!empty && !verify_history(db.handle(), check, error)) {
        db.note_failure();
        return unreadable(io, db, error);
    }
    if (anchor && !check_chain_anchor(db.handle(), *anchor, check, error)) {
        db.note_failure();
        return unreadable(io, db, error);
    }
    const ChainCheck& c = check.chain;
    // `more` counts the non-matching rows beyond the findings listed. The text is built only when
    // there are some.
    const std::string more =
        c.more > 0 ? "and " + std::to_string(c.more) + " more rows that do not match" : "";
    if (format_for(opt, io) == HistoryFormat::Json) {
        // The JSON object is built by hand: counts as numbers, the head's hash under "link", each
        // finding as a row/finding pair, then `more` and the unchecked names.
        std::string text = "{\"records\":" + std::to_string(c.records) +
                           ",\"events\":" + std::to_string(c.events) +
                           ",\"head\":{\"seq\":" + std::to_string(check.head.seq) +
                           ",\"link\":" + json_string(check.head.hash) + "},\"findings\":[";
        for (std::size_t i = 0; i < c.findings.size(); ++i) {
            text += std::string(i > 0 ? "," : "") + "{\"row\":" + json_string(c.findings[i].where) +
                    ",\"finding\":" + json_string(c.findings[i].why) + "}";
        }
        text += "],\"more\":" + std::to_string(c.more) + ",\"unchecked\":[";
        for (std::size_t i = 0; i < check.unchecked.size(); ++i) {
            text += std::string(i > 0 ? "," : "") + json_string(check.unchecked[i]);
        }
        text += "]}\n";
        std::fputs(text.c_str(), io.out);
        return c.intact ? EXIT_DONE : EXIT_CHAIN_BROKEN;
    }
    // Each line printed as text: a finding holds what a row was made to
    // hold, control characters included.
    auto line = [&](std::string text) {
        for (char& ch : text) {
            // Control bytes are turned into spaces, not escaped, so each finding stays one line
            // and cannot act on the terminal. For example, ESC followed by "[2J" prints as " [2J".
            ch = static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F ? ' ' : ch;
        }
        std::fprintf(io.out, "%s\n", text.c_str());
    };
    for (const ChainFinding& f : c.findings) {
        line(f.where + " does not match: " + f.why);
    }
    if (!more.empty()) {
        line(more);
    }
    if (c.intact) {
        // The summary line is printed only for an intact chain; a broken one is known by its
        // findings and the exit status.
        line(std::to_string(c.records) + " record" + (c.records == 1 ? "" : "s") + " and " +
             std::to_string(c.events) + " event" + (c.events == 1 ? "" : "s") + ", chain intact" +
             (anchor ? ", through the head given" : ""));
    }
    for (const std::string& u : check.unchecked) {
        line("not checked: " + u);
    }
    line("chain head: seq " + std::to_string(check.head.seq) + ", link " +
         (check.head.hash.empty() ? std::string("none") : check.head.hash));
    return c.intact ? EXIT_DONE : EXIT_CHAIN_BROKEN;
}

// Sends the lab's server what it lacks; the local history is only read
// (and given its station id once).
int history_sync_command(const ToolOptions&, const ToolIo& io) {
    const std::string file = tool_history_file();
    if (file.empty()) {
        return fail(io, EXIT_OUTPUT_FAILED,
                    "no data folder: neither XDG_DATA_HOME nor HOME is set");
    }
    HistoryDb db;
    std::string error;
    std::string note;
    if (!open_history_for_writing(db, file, error, note)) {
        return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be opened: " + error);
    }
    if (!note.empty()) {
        std::fprintf(io.err, "kx2740: %s\n", note.c_str());
    }
    Settings settings;
    if (!read_settings(db.handle(), settings, error)) {
        return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be read: " + error);
    }
    SyncCounts counts;
    if (!sync_with_server(db.handle(), setting_value(settings, SERVER_SETTING), counts, error)) {
        if (counts.differs) {
            return fail(io, EXIT_CHAIN_BROKEN, "history sync: " + error);
        }
        // A non-zero sum means part of the work went through before the failure, and the message
        // says how much.
        if (counts.recordsSent + counts.recordsThere + counts.events > 0) {
            error += " (" + sync_summary(counts) + " before it; the next sync sends the rest)";
        }
        return fail(io, EXIT_SYNC_FAILED, "history sync: " + error);
    }
    std::fprintf(io.out, "%s\n", sync_summary(counts).c_str());
    return EXIT_DONE;
}

// The administrator's once: the server's schema and the stations' rights.
int history_server_init_command(const ToolOptions& opt, const ToolIo& io) {
    if (opt.service.empty() || (opt.stationRole.empty() && !opt.stationId.empty())) {
        std::fprintf(io.err, "kx2740: history server-init needs %s\nTry 'kx2740 help history'.\n",
                     opt.service.empty() ? "--service NAME (the administrator's connection)"
                                         : "--add-station ROLE with --station-id");
        return EXIT_USAGE;
    }
    if (const std::string problem = server_setting_problem(opt.service); !problem.empty()) {
        std::fprintf(io.err, "kx2740: --service: %s\nTry 'kx2740 help history'.\n",
                     problem.substr(problem.find(": ") + 2).c_str());
        return EXIT_USAGE;
    }
    std::string done;
    std::string error;
    std::vector<StationLogin> logins;
    if (!opt.stationRole.empty()) {
        // At most one station login is added per run.
        logins.push_back({opt.stationRole, opt.stationId});
    }
    if (!server_init(opt.service, logins, done, error)) {
        return fail(io, EXIT_SYNC_FAILED, "history server-init: " + error);
    }
    std::fprintf(io.out, "%s\n", done.c_str());
    return EXIT_DONE;
}

// The history to issue a document from: it must be there already.
int open_to_issue(const ToolIo& io, HistoryDb& db) {
    const std::string file = tool_history_file();
    std::string error;
    if (file.empty()) {
        return fail(io, EXIT_OUTPUT_FAILED,
                    "no data folder: neither XDG_DATA_HOME nor HOME is set");
    }
    // A planted folder is named, never taken for "no history yet".
    files::Folder folder;
    files::FolderProblem problem;
    if (!files::open_private_folder(files::folder_of(file), false, folder, problem) &&
        !problem.missing) {
        return fail(io, EXIT_OUTPUT_FAILED,
                    "the history cannot be written: the folder " + problem.folder +
                        " cannot be trusted: " + problem.reason);
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the history's path counts as present
    // here.
    if (::lstat(file.c_str(), &st) != 0) {
        return fail(io, EXIT_NO_INPUT, "no history yet (" + file + ")");
    }
    std::string note;
    if (!open_history_for_writing(db, file, error, note)) {
        return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be written: " + error);
    }
    if (!note.empty()) {
        std::fprintf(io.err, "kx2740: %s\n", note.c_str());
    }
    return EXIT_DONE;
}

// Turns a document outcome into a message and an exit status. Incomplete, NoDocument and NoChecks
// give 6; NotAllowed and Refused give the refused status; BadPaper is a usage error naming the
// paper setting; Exists and Failed give 4; Broken gives the broken-chain status. Only Yes returns
// EXIT_DONE.
int issued_status(const ToolOptions& opt, const ToolIo& io, const IssuedDocument& issued,
                  const char* what) {
    switch (issued.outcome) {
    case Issued::Yes:
        if (!opt.quiet) {
            // The path shown is -o when given, else the path the issuer chose. The SHA-256 lets
            // the file be checked later.
            std::fprintf(io.err, "kx2740: %s %s, %ld check%s \u2192 %s (SHA-256 %s)\n", what,
                         issued.number.c_str(), issued.checks, issued.checks == 1 ? "" : "s",
                         (opt.output.empty() ? issued.path : opt.output).c_str(),
                         issued.sha256.c_str());
        }
        return EXIT_DONE;
    case Issued::Incomplete:
    case Issued::NoDocument:
        return fail(io, EXIT_NO_INPUT, issued.error);
    case Issued::NotAllowed:
    case Issued::Refused:
        return fail(io, EXIT_REFUSED, "not approved: " + issued.error);
    case Issued::BadPaper:
        std::fprintf(io.err,
                     "kx2740: %s (kx2740 config report.paper a4)\nTry 'kx2740 help config'.\n",
                     issued.error.c_str());
        return EXIT_USAGE;
    case Issued::NoChecks:
        return fail(io, EXIT_NO_INPUT, issued.error);
    case Issued::Exists:
        return fail(io, EXIT_OUTPUT_FAILED, issued.error + " (--force replaces it)");
    case Issued::Broken:
        return fail(io, EXIT_CHAIN_BROKEN, std::string(what) + " not issued: " + issued.error);
    case Issued::Failed:
        // Failed, and any outcome outside this switch, end at the return below.
        break;
    }
    return fail(io, EXIT_OUTPUT_FAILED, issued.error);
}

// A document's road: -o checked before the history is opened, the history
// opened to issue it, `issue` writes it, and the outcome told.
int issue_document(const ToolOptions& opt, const ToolIo& io, const char* what,
                   const std::function<IssuedDocument(HistoryDb&)>& issue) {
    std::string error;
    bool stream = false;
    if (!output_target_free(opt.output, opt.force, TargetKind::Document, stream, error)) {
        return fail(io, EXIT_OUTPUT_FAILED, error);
    }
    HistoryDb db;
    if (const int status = open_to_issue(io, db); status != EXIT_DONE) {
        return status;
    }
    return issued_status(opt, io, issue(db), what);
}

// Copies the parsed filter fields, and also the raw --since/--until texts, into the request.
int history_certificate_command(const ToolOptions& opt, const ToolIo& io,
                                const HistoryFilter& filter) {
    CertificateRequest request;
    request.serial = filter.serial;
    request.since = filter.since;
    request.until = filter.until;
    request.sinceText = opt.since;
    request.untilText = opt.until;
    request.fahrenheit = opt.fahrenheit;
    request.path = opt.output;
    request.replace = opt.force;
    request.replaces = opt.replaces;
    request.reason = opt.reason;
    // Declared outside the if, so the connection stays alive, and the lambda's reference to it
    // valid, until issue_document has returned.
    AnswerConnection server;
    if (opt.allStations) {
        // The checks from the server; the number and the event are this
        // station's, as for any certificate it issues.
        if (const int status = open_server(io, server); status != EXIT_DONE) {
            return status;
        }
        request.checksFrom = [&server](const HistoryFilter& f, std::vector<report::Check>& checks,
                                       std::string& meters, std::string& why) {
            return server_document_checks(server.get(), f, checks, meters, why);
        };
    }
    return issue_document(opt, io, "certificate",
                          [&](HistoryDb& db) { return issue_certificate(db, request); });
}

// `read` is a read id already checked to be at least 1 by command_history.
int history_report_command(const ToolOptions& opt, const ToolIo& io, std::int64_t read) {
    ReadReportRequest request;
    request.read = read;
    request.fahrenheit = opt.fahrenheit;
    request.path = opt.output;
    request.replace = opt.force;
    return issue_document(opt, io, "report",
                          [&](HistoryDb& db) { return issue_read_report(db, request); });
}

// history documents: every document with its state.
int history_documents_command(const ToolOptions& opt, const ToolIo& io) {
    HistoryDb db;
    bool empty = false;
    if (const int status = open_to_read(opt, io, db, empty); status != EXIT_DONE) {
        return status;
    }
    std::vector<DocumentListing> documents;
    std::string error;
    if (!empty && !history_documents(db.handle(), documents, error)) {
        return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be read: " + error);
    }
    const HistoryFormat format = format_for(opt, io);
    const LineEnd end = opt.crlf ? LineEnd::Crlf : LineEnd::Lf;
    const std::vector<std::string> heading = {"number", "kind",          "subject",        "issued",
                                              "state",  "reason",        "approved_by",    "file",
                                              "sha256", "approved_file", "approved_sha256"};
    Table t;
    if (format == HistoryFormat::Csv) {
        std::fputs(csv_row(heading, end).c_str(), io.out);
    } else if (format == HistoryFormat::Table) {
        // The file names and hashes are for CSV and JSON.
        t.rows.push_back({heading.begin(), heading.begin() + 8});
    }
    for (const DocumentListing& d : documents) {
        std::vector<std::string> row = {d.number, d.kind,         d.subject,       d.issued,
                                        d.state,  d.reason,       d.approvedBy,    d.file,
                                        d.sha256, d.approvedFile, d.approvedSha256};
        if (format == HistoryFormat::Json) {
            std::string line;
            for (std::size_t i = 0; i < heading.size(); ++i) {
                // Pairs each heading with the row value of the same index, every value as a JSON
                // string.
                line += (i == 0 ? "{" : ",") + json_string(heading[i]) + ":" + json_string(row[i]);
            }
            std::fprintf(io.out, "%s}\n", line.c_str());
        } else if (format == HistoryFormat::Csv) {
            std::fputs(csv_row(row, end).c_str(), io.out);
        } else {
            // Cut to the eight table columns before the empty cells become "-".
            row.resize(8);
            for (std::string& c : row) {
                c = c.empty() ? "-" : c;
            }
            t.rows.push_back(std::move(row));
        }
    }
    if (format == HistoryFormat::Table) {
        print_table(io.out, t);
    }
    return EXIT_DONE;
}

// On success the withdrawal prints its own short note, because the Yes message in issued_status
// expects a document's count, path and hash. Every other outcome goes through issued_status.
int history_withdraw_command(const ToolOptions& opt, const ToolIo& io, const std::string& number) {
    HistoryDb db;
    if (const int status = open_to_issue(io, db); status != EXIT_DONE) {
        return status;
    }
    const IssuedDocument done = withdraw_document(db, number, opt.reason);
    if (done.outcome != Issued::Yes) {
        return issued_status(opt, io, done, "withdrawal");
    }
    if (!opt.quiet) {
        std::fprintf(io.err, "kx2740: document %s withdrawn\n", number.c_str());
    }
    return EXIT_DONE;
}

// history approve NUMBER --meaning TEXT: the account's own password asked
// on the terminal and checked by the system, then the approved edition.
int history_approve_command(const ToolOptions& opt, const ToolIo& io, const std::string& number) {
    std::string error;
    bool stream = false;
    if (!opt.output.empty() &&
        !output_target_free(opt.output, opt.force, TargetKind::Document, stream, error)) {
        return fail(io, EXIT_OUTPUT_FAILED, error);
    }
    HistoryDb db;
    if (const int status = open_to_issue(io, db); status != EXIT_DONE) {
        return status;
    }
    ApprovalRequest request;
    request.number = number;
    request.meaning = opt.meaning;
    request.path = opt.output;
    request.replace = opt.force;
    // The password is read from the terminal for the account named by the document's approval.
    // After the check, its characters are overwritten with zero bytes, at the same length, before
    // the string is destroyed.
    request.authenticate = [](const std::string& account, std::string& why) {
        std::string password;
        if (!ask_terminal_secret("Password for " + account + " (to approve): ", password, why)) {
            return false;
        }
        const bool ok = check_account_password(account, password, why);
        password.assign(password.size(), '\0');
        return ok;
    };
    return issued_status(opt, io, approve_certificate(db, request), "approved certificate");
}

// Lists the reads kept in the history, one row each. JSON gives the id and both counts as numbers,
// and `fresh` appears under the key "new".
int history_reads_command(const ToolOptions& opt, const ToolIo& io) {
    HistoryDb db;
    bool empty = false;
    if (const int status = open_to_read(opt, io, db, empty); status != EXIT_DONE) {
        return status;
    }
    std::vector<ReadListing> reads;
    std::string error;
    if (!empty && !history_reads(db.handle(), reads, error)) {
        return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be read: " + error);
    }
    const HistoryFormat format = format_for(opt, io);
    const LineEnd end = opt.crlf ? LineEnd::Crlf : LineEnd::Lf;
    Table t;
    // Seven flags: id, records and new are right-aligned.
    t.right = {true, false, false, false, false, true, true};
    const std::vector<std::string> heading = {"id",         "started", "station", "source",
                                              "usb_serial", "records", "new"};
    if (format == HistoryFormat::Csv) {
        std::fputs(csv_row(heading, end).c_str(), io.out);
    } else if (format == HistoryFormat::Table) {
        t.rows.push_back(heading);
    }
    for (const ReadListing& r : reads) {
        if (format == HistoryFormat::Json) {
            std::fprintf(io.out,
                         "{\"id\":%lld,\"started\":%s,\"station\":%s,\"source\":%s,"
                         "\"usb_serial\":%s,\"records\":%ld,\"new\":%ld}\n",
                         static_cast<long long>(r.id), json_string(r.started).c_str(),
                         json_string(r.station).c_str(), json_string(r.source).c_str(),
                         json_string(r.meterSerial).c_str(), r.records, r.fresh);
            continue;
        }
        std::vector<std::string> row = {std::to_string(r.id),
                                        r.started,
                                        r.station,
                                        r.source,
                                        r.meterSerial,
                                        std::to_string(r.records),
                                        std::to_string(r.fresh)};
        if (format == HistoryFormat::Csv) {
            std::fputs(csv_row(row, end).c_str(), io.out);
        } else {
            for (std::string& c : row) {
                c = c.empty() ? "-" : c;
            }
            t.rows.push_back(std::move(row));
        }
    }
    if (format == HistoryFormat::Table) {
        print_table(io.out, t);
    }
    return EXIT_DONE;
}

// Opens the history for writing and runs `work` in one batch; "" or the
// problem.
std::string in_history_batch(const ToolIo& io,
                             const std::function<bool(HistoryDb&, std::string&)>& work) {
    const std::string file = tool_history_file();
    if (file.empty()) {
        return "no data folder (neither XDG_DATA_HOME nor HOME is set)";
    }
    HistoryDb db;
    std::string error;
    std::string note;
    if (!open_history_for_writing(db, file, error, note)) {
        return error;
    }
    if (!note.empty()) {
        std::fprintf(io.err, "kx2740: %s\n", note.c_str());
    }
    // A file found damaged goes aside, once, and the work is done in a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (db.begin_batch(error) && work(db, error) && db.commit(error)) {
            return {};
        }
        db.rollback();
        // No retry after the second attempt, when the database is closed, or for any fault other
        // than Damaged.
        if (attempt > 0 || !db.is_open() || db.fault() != HistoryFault::Damaged) {
            break;
        }
        const bool reopened = db.recover_from_damage(note, error);
        if (!note.empty()) {
            std::fprintf(io.err, "kx2740: %s\n", note.c_str());
        }
        if (!reopened) {
            break;
        }
    }
    // The error of the step that failed last, or recover_from_damage's problem when reopening
    // failed.
    return error;
}

} // namespace

// An empty result means no data folder could be found; callers treat it that way instead of using
// a relative path.
std::string tool_history_file() {
    const std::string folder = default_data_folder();
    return folder.empty() ? std::string() : folder + "/" + HISTORY_FILE_NAME;
}

// Builds the filter first, so a bad filter option is refused before the subcommand is even looked
// at. The options are then checked against the subcommand in a fixed order, each refusal a usage
// error, before the call to the command that runs it. With no words, the subcommand is summary.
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
        // import takes every word after it as a FILE.
        return history_import_command(opt, io, {args.begin() + 1, args.end()});
    }
    if (what == "withdraw" || what == "approve") {
        const bool withdraw = what == "withdraw";
        const char* synopsis = withdraw ? "history withdraw NUMBER --reason TEXT"
                                        : "history approve NUMBER --meaning TEXT [-o FILE]";
        const auto usage = [&](const std::string& message) {
            std::fprintf(io.err, "kx2740: %s\nTry 'kx2740 help history'.\n", message.c_str());
            return EXIT_USAGE;
        };
        if (args.size() != 2) {
            return usage(std::string("the synopsis is ") + synopsis);
        }
        if (withdraw ? opt.reason.empty() : opt.meaning.empty()) {
            return usage(std::string(withdraw ? "--reason" : "--meaning") +
                         " is required: " + synopsis);
        }
        // Withdraw and approve take no filter, format, station, read or replacement option.
        // Withdraw also refuses --meaning, -o and --force; approve refuses --reason.
        if (filter.whatIf || !filter.serial.empty() || filter.since || filter.until ||
            opt.formatGiven || opt.allStations || !opt.read.empty() || !opt.replaces.empty() ||
            (withdraw ? !opt.meaning.empty() || !opt.output.empty() || opt.force
                      : !opt.reason.empty())) {
            return usage(std::string("the synopsis is ") + synopsis);
        }
        return withdraw ? history_withdraw_command(opt, io, args[1])
                        : history_approve_command(opt, io, args[1]);
    }
    // certificate is let through here because it checks --replaces, --reason and --meaning itself
    // further down.
    if (what != "certificate" &&
        (!opt.replaces.empty() || !opt.meaning.empty() || !opt.reason.empty())) {
        std::fprintf(io.err,
                     "kx2740: %s goes with history certificate --replaces, history withdraw or "
                     "history approve\nTry 'kx2740 help history'.\n",
                     !opt.replaces.empty() ? "--replaces"
                     : !opt.reason.empty() ? "--reason"
                                           : "--meaning");
        return EXIT_USAGE;
    }
    if (args.size() > 1 ||
        (what != "summary" && what != "records" && what != "audit" && what != "verify" &&
         what != "sync" && what != "certificate" && what != "reads" && what != "report" &&
         what != "server-init" && what != "documents")) {
        std::fprintf(io.err,
                     "kx2740: history takes summary, records, import FILE..., audit, verify, "
                     "sync, server-init, certificate, reads, report, documents, withdraw or "
                     "approve, not '%s'\n"
                     "Try 'kx2740 --help'.\n",
                     args.back().c_str());
        return EXIT_USAGE;
    }
    const bool document = what == "certificate" || what == "report";
    auto usage = [&](const std::string& message) {
        std::fprintf(io.err, "kx2740: %s\nTry 'kx2740 help history'.\n", message.c_str());
        return EXIT_USAGE;
    };
    if (what != "server-init" &&
        (!opt.service.empty() || !opt.stationRole.empty() || !opt.stationId.empty())) {
        return usage(std::string(!opt.service.empty()       ? "--service"
                                 : !opt.stationRole.empty() ? "--add-station"
                                                            : "--station-id") +
                     " goes with history server-init");
    }
    // server-init refuses every filter, format, --all-stations, -o and --read option.
    if (what == "server-init") {
        if (filter.whatIf || !filter.serial.empty() || filter.since || filter.until ||
            opt.formatGiven || opt.allStations || !opt.output.empty() || !opt.read.empty()) {
            return usage(
                "history server-init takes --service, --add-station and --station-id only");
        }
        return history_server_init_command(opt, io);
    }
    // certificate and report always write a file, so -o is required.
    if (document && opt.output.empty()) {
        return usage("history " + what + " writes a PDF file: give it with -o FILE");
    }
    if (!document && (!opt.output.empty() || opt.force)) {
        return usage(std::string(opt.output.empty() ? "--force" : "-o") +
                     " goes with history certificate and history report");
    }
    if (!opt.read.empty() && what != "report") {
        return usage("--read goes with history report");
    }
    if (document && (filter.whatIf || opt.formatGiven)) {
        return usage("history " + what + " takes no -f, --tolerance or --guard-band");
    }
    if (opt.allStations && what != "summary" && what != "records" && what != "audit" &&
        what != "verify" && what != "certificate") {
        return usage(
            "--all-stations goes with history summary, records, audit, verify and certificate");
    }
    if (what == "certificate") {
        if (filter.serial.empty()) {
            return usage("history certificate needs --serial S, the thermometer's serial");
        }
        // --replaces and --reason must come as a pair; --meaning belongs to approve only.
        if (!opt.meaning.empty() || opt.replaces.empty() != opt.reason.empty()) {
            return usage(!opt.meaning.empty()
                             ? "--meaning goes with history approve"
                             : "--replaces NUMBER and --reason TEXT go together: a replacement "
                               "says why");
        }
        return history_certificate_command(opt, io, filter);
    }
    if (what == "report") {
        std::int64_t read = 0;
        const char* end = opt.read.data() + opt.read.size();
        // The whole --read text must be a decimal integer of at least 1. "12" gives 12. "12x"
        // fails because ptr stops before the end. "-3" and "0" parse but fail read < 1, and " 5"
        // fails because from_chars skips no whitespace.
        const auto parsed = std::from_chars(opt.read.data(), end, read);
        if (opt.read.empty() || parsed.ec != std::errc() || parsed.ptr != end || read < 1) {
            return usage("history report needs --read ID, a read's id as history reads lists "
                         "them" +
                         (opt.read.empty() ? std::string() : ", not '" + opt.read + "'"));
        }
        if (!filter.serial.empty() || filter.since || filter.until) {
            return usage("history report takes --read, -u, -o and --force only");
        }
        return history_report_command(opt, io, read);
    }
    if (what == "reads" || what == "documents") {
        if (filter.whatIf || !filter.serial.empty() || filter.since || filter.until) {
            return usage("history " + what + " takes -f and --crlf only");
        }
        return what == "reads" ? history_reads_command(opt, io)
                               : history_documents_command(opt, io);
    }
    if (!opt.head.empty() && what != "verify") {
        return usage("--head goes with history verify");
    }
    // audit accepts only --since from the filter. verify and sync accept none of the filter
    // options.
    if ((what == "audit" || what == "verify" || what == "sync") &&
        (filter.whatIf || !filter.serial.empty() || filter.until ||
         (what != "audit" && filter.since))) {
        std::fprintf(io.err, "kx2740: history %s takes %s\nTry 'kx2740 --help'.\n", what.c_str(),
                     what == "audit" ? "-f and --since only" : "no options of its own");
        return EXIT_USAGE;
    }
    if (what == "audit") {
        return history_audit_command(opt, io);
    }
    if (what == "verify") {
        return history_verify_command(opt, io);
    }
    if (what == "sync") {
        return history_sync_command(opt, io);
    }
    // Only summary and records are left at this point.
    return what == "records" ? history_records_command(opt, io, filter)
                             : history_summary_command(opt, io, filter);
}

// With no words, prints every setting; with KEY, prints that one value; with KEY VALUE, changes it
// inside one history batch. An unknown key is refused with the list of known keys. --reason is
// accepted only when setting a value.
int command_config(const ToolOptions& opt, const ToolIo& io) {
    const std::vector<std::string>& args = opt.configArgs;
    auto usage = [&](const std::string& message) {
        std::fprintf(io.err, "kx2740: %s\nTry 'kx2740 help config'.\n", message.c_str());
        return EXIT_USAGE;
    };
    if (!args.empty() && setting_key(args[0]) == nullptr) {
        std::string keys;
        for (const SettingKey& k : SETTING_KEYS) {
            keys += (keys.empty() ? "" : ", ") + std::string(k.key);
        }
        return usage("there is no setting '" + shown_text(args[0]) + "' (keys: " + keys + ")");
    }
    if (!opt.reason.empty() && args.size() != 2) {
        return usage("--reason goes with a KEY and a VALUE to set");
    }
    if (args.size() == 2) {
        // The text first (UTF-8, no control characters), then what the key takes.
        std::string fault = setting_problem(args[0], args[1]);
        // The server setting also gets the same check that server-init gives --service.
        if (fault.empty() && args[0] == SERVER_SETTING) {
            fault = server_setting_problem(args[1]);
        }
        if (!fault.empty()) {
            return usage(fault);
        }
        std::string old;
        bool changed = false;
        std::string refused; // the value with the other limit: a usage error
        const std::string problem = in_history_batch(io, [&](HistoryDb& db, std::string& error) {
            Settings settings;
            if (!read_settings(db.handle(), settings, error)) {
                db.note_failure();
                return false;
            }
            old = setting_value(settings, args[0]);
            // The limits are checked only when the value actually changes, so setting the current
            // value again always passes. `refused` is kept apart from `error` so that it becomes a
            // usage error and not an output failure.
            refused = old == args[1] ? "" : limits_problem(settings, args[0], args[1]);
            if (!refused.empty()) {
                error = refused;
                return false;
            }
            return db.set_setting(args[0], args[1], "kx2740 config", changed, error, opt.reason);
        });
        // Checked before `problem`, which holds the same text when the limits refused the value.
        if (!refused.empty()) {
            return usage(refused);
        }
        if (!problem.empty()) {
            return fail(io, EXIT_OUTPUT_FAILED, "the setting is not changed: " + problem);
        }
        if (!opt.quiet) {
            // For tolerance and guard-band, the note adds that only checks kept from now on use
            // the new value.
            const bool judges = args[0] == "tolerance" || args[0] == "guard-band";
            if (changed) {
                std::fprintf(io.err, "kx2740: %s%s\n",
                             setting_change_text(args[0], old, args[1]).c_str(),
                             judges ? ": checks kept from now on are judged by it" : "");
            } else {
                std::fprintf(io.err, "kx2740: %s is '%s' already\n", args[0].c_str(),
                             shown_text(old).c_str());
            }
        }
        return EXIT_DONE;
    }
    // Reading: the defaults while there is no history yet.
    HistoryDb db;
    std::string error;
    Settings settings;
    const std::string file = tool_history_file();
    // No history file (open fails with no error) gives the defaults from SETTING_KEYS; an open
    // error is a failure.
    if (!file.empty() && open_history_for_reading(db, file, error)) {
        if (!read_settings(db.handle(), settings, error)) {
            return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be read: " + error);
        }
    } else if (!error.empty()) {
        return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be read: " + error);
    } else {
        for (const SettingKey& k : SETTING_KEYS) {
            settings.emplace_back(k.key, k.defaultValue);
        }
    }
    if (args.empty()) {
        for (const auto& [key, value] : settings) {
            // Values pass through shown_text because a setting's value could contain control
            // characters.
            std::fprintf(io.out, "%s=%s\n", key.c_str(), shown_text(value).c_str());
        }
    } else {
        std::fprintf(io.out, "%s\n", shown_text(setting_value(settings, args[0])).c_str());
    }
    return EXIT_DONE;
}

// Records a "clear" event after the meter was erased. A negative keptByRead marks a clear that did
// not follow a complete read (after_complete_read is false). A failure is only warned about; no
// status is returned, so the caller's outcome stays as it is.
void record_clear(const ToolIo& io, long erased, std::int64_t keptByRead) {
    const std::string problem = in_history_batch(io, [&](HistoryDb& db, std::string& error) {
        EventDetails details;
        details.add("source", "kx2740")
            .add("usb_serial", opened_device_serial())
            .add("erased", static_cast<std::int64_t>(erased))
            .add("after_complete_read", keptByRead >= 0)
            .add("kept_by_read", keptByRead);
        return db.add_event("clear", details, error);
    });
    if (!problem.empty()) {
        std::fprintf(io.err, "kx2740: the clear is not recorded in the history: %s\n",
                     problem.c_str());
    }
}

// Runs after a read. Any problem opening the history or reading its settings returns EXIT_DONE
// quietly, as does an empty server setting. Only a failed sync gives EXIT_SYNC_FAILED, with a line
// saying the records wait for the next sync.
int sync_after_read(const ToolOptions& opt, const ToolIo& io) {
    const std::string file = tool_history_file();
    HistoryDb db;
    std::string error;
    std::string note;
    Settings settings;
    if (file.empty() || !open_history_for_writing(db, file, error, note) ||
        !read_settings(db.handle(), settings, error)) {
        return EXIT_DONE; // the read said what became of the history
    }
    const std::string server = setting_value(settings, SERVER_SETTING);
    if (server.empty()) {
        return EXIT_DONE;
    }
    SyncCounts counts;
    if (!sync_with_server(db.handle(), server, counts, error)) {
        return fail(io, EXIT_SYNC_FAILED,
                    "history sync: " + error +
                        "; the records are kept in the history for the next sync (kx2740 history "
                        "sync)");
    }
    if (!opt.quiet) {
        std::fprintf(io.err, "kx2740: history sync: %s\n", sync_summary(counts).c_str());
    }
    return EXIT_DONE;
}

// The sink gets functions, not values: opened_device_serial and tool_history_file are called by
// the sink when it needs them. `tell` captures the error stream pointer by value, so it does not
// depend on `io` outliving this call.
HistorySink tool_history_sink(const ToolIo& io) {
    HistorySinkSetup setup;
    setup.road = HistoryRoad::Direct;
    setup.source = "kx2740";
    setup.programVersion = ProgramVersion;
    setup.usbSerial = opened_device_serial;
    setup.file = tool_history_file;
    setup.tell = [err = io.err](const std::string& text) {
        std::fprintf(err, "kx2740: %s\n", text.c_str());
    };
    return HistorySink(std::move(setup));
}

namespace {

// The register's list in the format asked; with `stations` (--all-stations),
// each line's station first.
void print_register(const ToolOptions& opt, const ToolIo& io,
                    const std::vector<ThermometerDue>& rows,
                    const std::vector<Station>* stations = nullptr) {
    const HistoryFormat format = format_for(opt, io);
    const LineEnd end = opt.crlf ? LineEnd::Crlf : LineEnd::Lf;
    // Puts "\r" before a trailing "\n": "a,b\n" becomes "a,b\r\n". A line without a trailing
    // newline is left as is.
    auto ended = [&](std::string line) {
        if (end == LineEnd::Crlf && line.ends_with('\n')) {
            line.insert(line.size() - 1, "\r");
        }
        return line;
    };
    if (format == HistoryFormat::Json) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string line = register_json_line(rows[i]);
            std::fputs((stations ? station_json((*stations)[i], line) : line).c_str(), io.out);
        }
        return;
    }
    if (format == HistoryFormat::Csv) {
        std::fputs(ended((stations ? STATION_HEADING : "") + register_csv_header()).c_str(),
                   io.out);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string line = register_csv_line(rows[i]);
            std::fputs(ended(stations ? station_csv((*stations)[i], line) : line).c_str(), io.out);
        }
        return;
    }
    Table t;
    // Eleven flags for the register columns; only the fifth is right-aligned.
    t.right = {false, false, false, false, true, false, false, false, false, false, false};
    t.rows.push_back(register_headings());
    for (const ThermometerDue& row : rows) {
        std::vector<std::string> line = register_cells(row);
        for (std::string& c : line) {
            c = c.empty() ? "-" : c;
        }
        t.rows.push_back(std::move(line));
    }
    if (stations) {
        t.right.insert(t.right.begin(), false);
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            station_cell(t.rows[i], i == 0 ? "station" : (*stations)[i - 1].host);
        }
    }
    print_table(io.out, t);
}

// Reads the register rows for today within `within` days, then the settings. Stops at the first
// failure with `error` set.
bool read_due(HistoryDb& db, long within, std::vector<ThermometerDue>& rows, Settings& settings,
              std::string& error) {
    return register_due(db.handle(), register_today(), within, rows, error) &&
           read_settings(db.handle(), settings, error);
}

// Validates the serial and every field value on a scratch entry first, so a bad value is a usage
// error before the history is opened. In the batch, the stored entry (or a new one with the
// due.interval default) gets the fields applied and is saved. Each field that changed becomes one
// line in `told`.
int thermometers_set(const ToolOptions& opt, const ToolIo& io, const std::string& serialText) {
    const std::optional<std::string> serial = normalized_serial(serialText);
    if (!serial) {
        return fail(io, EXIT_USAGE,
                    "thermometers set takes the 16 hexadecimal digits of a serial, not '" +
                        shown_text(serialText) + "'");
    }
    if (opt.registerFields.empty()) {
        return fail(io, EXIT_USAGE,
                    "thermometers set needs at least one of --model, --location, --owner, "
                    "--interval, --status, --note");
    }
    ThermometerEntry scratch;
    for (const auto& [field, value] : opt.registerFields) {
        if (std::string fault = set_entry_field(scratch, field, value); !fault.empty()) {
            return fail(io, EXIT_USAGE, "--" + fault);
        }
    }
    std::vector<std::string> told;
    const std::string problem = in_history_batch(io, [&](HistoryDb& db, std::string& error) {
        std::vector<ThermometerEntry> entries;
        if (!read_register(db.handle(), entries, error)) {
            return false;
        }
        Settings settings;
        if (!read_settings(db.handle(), settings, error)) {
            return false;
        }
        ThermometerEntry e;
        e.serial = *serial;
        set_entry_field(e, "interval", setting_value(settings, "due.interval"));
        for (const ThermometerEntry& c : entries) {
            // Keeps the last stored entry whose serial matches. With none, the new entry with the
            // default interval stays.
            e = c.serial == *serial ? c : e;
        }
        // `before` is compared field by field with the result, so only real changes are reported.
        const ThermometerEntry before = e;
        for (const auto& [field, value] : opt.registerFields) {
            if (std::string fault = set_entry_field(e, field, value); !fault.empty()) {
                error = "--" + fault;
                return false;
            }
        }
        for (const char* field : REGISTER_FIELDS) {
            if (entry_field(before, field) != entry_field(e, field)) {
                told.push_back(
                    setting_change_text(field, entry_field(before, field), entry_field(e, field)));
            }
        }
        int changes = 0;
        return db.set_thermometer(e, "kx2740 thermometers set", changes, error);
    });
    // A problem starting with "--" comes from a field value inside the batch and is shown as a
    // usage error without the dashes.
    if (problem.starts_with("--")) {
        return fail(io, EXIT_USAGE, problem.substr(2));
    }
    if (!problem.empty()) {
        return fail(io, EXIT_OUTPUT_FAILED, "the register is not changed: " + problem);
    }
    if (!opt.quiet) {
        if (told.empty()) {
            std::fprintf(io.err, "kx2740: %s: nothing changed\n", serial->c_str());
        }
        for (const std::string& t : told) {
            std::fprintf(io.err, "kx2740: %s: %s\n", serial->c_str(), t.c_str());
        }
    }
    return EXIT_DONE;
}

// Reads the whole file into memory before the history is opened; a file that cannot be opened is
// EXIT_NO_INPUT. It is parsed against the current register and the due.interval default. Any bad
// line makes `work` fail, so the batch is rolled back and nothing is stored. Otherwise every
// parsed entry is saved and the changes reported by set_thermometer are summed.
int thermometers_import(const ToolOptions& opt, const ToolIo& io, const std::string& csv) {
    std::ifstream in(csv, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || in.bad()) {
        return fail(io, EXIT_NO_INPUT, "cannot read " + shown_text(csv));
    }
    long changes = 0;
    std::vector<std::string> faults;
    const std::string problem = in_history_batch(io, [&](HistoryDb& db, std::string& error) {
        std::vector<ThermometerEntry> entries;
        Settings settings;
        if (!read_register(db.handle(), entries, error) ||
            !read_settings(db.handle(), settings, error)) {
            return false;
        }
        ThermometerEntry fresh;
        set_entry_field(fresh, "interval", setting_value(settings, "due.interval"));
        const RegisterImport parsed = parse_register_csv(text.str(), entries, fresh.intervalDays);
        faults = parsed.faults;
        if (!faults.empty()) {
            error = "bad lines";
            return false;
        }
        const std::string origin = "kx2740 thermometers import " + shown_text(csv);
        for (const ThermometerEntry& e : parsed.entries) {
            int n = 0;
            if (!db.set_thermometer(e, origin, n, error)) {
                return false;
            }
            changes += n;
        }
        return true;
    });
    // Checked before `problem`, which is then just "bad lines", so each fault is printed with the
    // file's name.
    if (!faults.empty()) {
        for (const std::string& f : faults) {
            std::fprintf(io.err, "kx2740: %s: %s\n", shown_text(csv).c_str(), f.c_str());
        }
        return fail(io, EXIT_NO_INPUT,
                    shown_text(csv) + ": nothing of it is taken into the register");
    }
    if (!problem.empty()) {
        return fail(io, EXIT_OUTPUT_FAILED, "the register is not changed: " + problem);
    }
    if (!opt.quiet) {
        std::fprintf(io.err, "kx2740: %s: %ld change%s to the register\n", shown_text(csv).c_str(),
                     changes, changes == 1 ? "" : "s");
    }
    return EXIT_DONE;
}

} // namespace

// Lists the register by default. set and import take exactly one word. export is the list forced
// to CSV: a copy of the options carries the forced format, while open_to_read still sees the
// originals. Register field options are refused with any subcommand but set.
int command_thermometers(const ToolOptions& opt, const ToolIo& io) {
    const std::vector<std::string>& args = opt.historyArgs;
    const std::string what = args.empty() ? "list" : args.front();
    auto usage = [&](const std::string& message) {
        std::fprintf(io.err, "kx2740: %s\nTry 'kx2740 help thermometers'.\n", message.c_str());
        return EXIT_USAGE;
    };
    if (!opt.registerFields.empty() && what != "set") {
        return usage("--" + opt.registerFields.front().first + " goes with thermometers set");
    }
    if (what == "set") {
        return args.size() == 2 ? thermometers_set(opt, io, args[1])
                                : usage("thermometers set takes one SERIAL");
    }
    if (what == "import") {
        return args.size() == 2 ? thermometers_import(opt, io, args[1])
                                : usage("thermometers import takes one FILE");
    }
    if (args.size() > 1) {
        return usage("thermometers " + what + " takes no further words");
    }
    ToolOptions shown = opt;
    if (what == "export") {
        if (opt.formatGiven && (opt.table || opt.format != OutputFormat::Csv)) {
            return usage("thermometers export writes CSV");
        }
        shown.formatGiven = true;
        shown.table = false;
        shown.format = OutputFormat::Csv;
    }
    HistoryDb db;
    bool empty = false;
    if (const int status = open_to_read(opt, io, db, empty); status != EXIT_DONE) {
        return status;
    }
    std::vector<ThermometerDue> rows;
    Settings settings;
    std::string error;
    // Reads with `within` 0. An empty history lists nothing but still prints the header or
    // heading.
    if (!empty && !read_due(db, 0, rows, settings, error)) {
        return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be read: " + error);
    }
    print_register(shown, io, rows);
    return EXIT_DONE;
}

// Lists the thermometers due, with the meter's own reference date first when it is not Fine. It
// returns EXIT_DUE whenever at least one row is printed, so a script can tell from the status
// alone. --within is parsed as a whole number of days; it defaults to 0.
int command_due(const ToolOptions& opt, const ToolIo& io) {
    if (!opt.historyArgs.empty()) {
        return fail(io, EXIT_USAGE, "due takes no words, not '" + opt.historyArgs[0] + "'");
    }
    const long within = opt.within.empty() ? 0 : std::stol(opt.within);
    HistoryDb db;
    bool empty = false;
    if (const int status = open_to_read_quietly(io, db, empty); status != EXIT_DONE) {
        return status;
    }
    // Nothing to look in is no answer: a cron job pointed at the wrong
    // account must not read it as "nothing due".
    if (empty && !opt.allStations) {
        return fail(io, EXIT_OUTPUT_FAILED,
                    "no history at " + tool_history_file() +
                        ", so nothing can be told due (is this the account that reads the "
                        "meter?)");
    }
    std::vector<ThermometerDue> all;
    std::vector<Station> allStations; // --all-stations: the station of each entry
    // This station: its host now, its id filled in below from the history when there is one.
    Station here{"", current_operator().host};
    Settings settings;
    std::string error;
    if (opt.allStations) {
        // Across stations, the local settings are still read, for the meter's reference date that
        // is checked below.
        if (!empty && !read_settings(db.handle(), settings, error)) {
            return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be read: " + error);
        }
        here.id = empty ? "" : kept_station_id(db.handle());
        db.close();
        AnswerConnection server;
        if (const int status = open_server(io, server); status != EXIT_DONE) {
            return status;
        }
        if (!server_due(server.get(), register_today(), within, all, allStations, error)) {
            return server_failed(io, error);
        }
    } else if (!empty && !read_due(db, within, all, settings, error)) {
        return fail(io, EXIT_OUTPUT_FAILED, "the history cannot be read: " + error);
    }
    std::vector<ThermometerDue> rows;
    std::vector<Station> stations;
    // The meter itself first: every check depends on it (across stations,
    // this station's meter).
    if (const std::optional<ReferenceDue> meter = reference_due(settings, register_today(), within);
        meter && meter->standing != Standing::Fine) {
        ThermometerDue t;
        t.entry.serial = "meter";
        t.entry.model = "the KX-2740 itself (reference.due)";
        // The meter row has no interval of its own; its due date comes from reference_due.
        t.entry.intervalDays = 0;
        t.lastCheck = meter->calibrated;
        t.nextDue = meter->due;
        t.standing = meter->standing;
        rows.push_back(std::move(t));
        // Pushed even when not across stations, in which case `stations` is not passed on.
        stations.push_back(here);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Only entries marked listedAsDue are printed. With --all-stations, each keeps the station
        // of the same index.
        if (all[i].listedAsDue) {
            rows.push_back(std::move(all[i]));
            if (opt.allStations) {
                stations.push_back(allStations[i]);
            }
        }
    }
    print_register(opt, io, rows, opt.allStations ? &stations : nullptr);
    return rows.empty() ? EXIT_DONE : EXIT_DUE;
}

// Warns on the error stream when the meter's reference date has passed. A missing or unreadable
// history says nothing, since there is then no date to judge.
void warn_reference_expired(const ToolIo& io) {
    const std::string file = tool_history_file();
    HistoryDb db;
    std::string error;
    Settings settings;
    if (file.empty() || !open_history_for_reading(db, file, error) ||
        !read_settings(db.handle(), settings, error)) {
        return; // no history, no reference date: nothing to tell
    }
    if (const std::string text = reference_expired_text(settings, register_today());
        !text.empty()) {
        std::fprintf(io.err, "kx2740: %s\n", text.c_str());
    }
}
