// The register of thermometers: one entry per serial (model, location,
// owner, check interval in days, status, note), kept in the history as
// versions that are only ever added: the current entry is a serial's latest
// version, and each version is the event of its change (old and new
// values), so the audit trail tells every change and verify_register()
// finds a version that does not match its event. A serial that a read or
// an import brings in and the register does not know is added with the
// interval `due.interval` and status "in service". Nothing is removed: a
// thermometer is retired.
//
// What is due: next due = the day of the last check + the interval when
// that check passed; a thermometer whose last check did not pass, or that
// was never checked, is due now. Days are the meter's local days (a check
// keeps its local date and time).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "history/history_audit.h"
#include "history/history_settings.h"
#include "protocol/record.h"

struct sqlite3;

inline constexpr const char* STATUS_IN_SERVICE = "in service";
inline constexpr const char* STATUS_OUT_OF_SERVICE = "out of service";
inline constexpr const char* STATUS_RETIRED = "retired";
inline constexpr long MAX_INTERVAL_DAYS = 3650;

struct ThermometerEntry {
    std::string serial; // 16 hexadecimal digits, upper case
    std::string model;
    std::string location;
    std::string owner;
    long intervalDays = 365;
    std::string status = STATUS_IN_SERVICE;
    std::string note;
};

// The fields a change names, in the list's order: model, location, owner,
// interval, status, note.
extern const std::vector<const char*> REGISTER_FIELDS;
std::string entry_field(const ThermometerEntry& e, const std::string& field);
// Empty when `value` is good for `field` (then set in `e`), else the fault.
std::string set_entry_field(ThermometerEntry& e, const std::string& field,
                            const std::string& value);
// "0123456789abcdef" -> "0123456789ABCDEF"; nullopt unless 16 hex digits.
std::optional<std::string> normalized_serial(const std::string& text);

// The current entries, in serial order.
bool read_register(sqlite3* db, std::vector<ThermometerEntry>& out, std::string& error);

// In the caller's transaction: `entry` made the current entry of its
// serial. A serial new to the register is one "thermometer added" event;
// for a known one, each field that changes is a "thermometer changed"
// event (serial, field, old, new, origin) and a version. `changes` counts
// the events.
bool write_register_entry(sqlite3* db, ChainHead& head, const ThermometerEntry& entry,
                          const std::string& origin, int& changes, std::string& error);
// A serial a read brought in, added unless the register knows it.
bool register_serial_seen(sqlite3* db, ChainHead& head, const std::string& serial,
                          const std::string& origin, std::string& error);

// Every version against the event it names: `check` (as verify_chain()
// leaves it) is marked broken at the first that does not match.
bool verify_register(sqlite3* db, ChainCheck& check, std::string& error);

// Today as the meter's local day; KX2740_TODAY (YYYY-MM-DD) stands in for it
// when set, to see what is due on another day.
std::chrono::sys_days register_today();
// Empty unless KX2740_TODAY is set and is not a day: then the fault, for a
// program to refuse to start with (register_today() takes today instead).
std::string today_override_problem();
std::optional<std::chrono::sys_days> parse_day(const std::string& text);
std::string day_text(std::chrono::sys_days day);

enum class Standing { Fine, DueSoon, DueToday, Overdue };
const char* standing_text(Standing s); // "", "due soon", "due today", "overdue"

struct ThermometerDue {
    ThermometerEntry entry;
    std::string lastCheck;   // "2026-12-16T14:03"; empty: never checked
    std::string lastVerdict; // "pass", "conditional", "fail"; empty: never checked
    std::optional<std::chrono::sys_days> nextDue; // nullopt: due now
    Standing standing = Standing::Fine;
    bool listedAsDue = false; // in service and due within the window asked
};
// The register with what is due on `today`; "due soon" within `within`
// days. The reference meter is not in it (see reference_due()).
bool register_due(sqlite3* db, std::chrono::sys_days today, long within,
                  std::vector<ThermometerDue>& out, std::string& error);

// A thermometer's last check: its day and time, and its kept verdict.
struct LastCheck {
    RecordFields fields;
    std::string verdict;
};
// What is due of one entry, given its last check (nullopt: never checked):
// the rule of register_due(), for the history's rows and the server's.
ThermometerDue thermometer_due(ThermometerEntry entry, const std::optional<LastCheck>& last,
                               std::chrono::sys_days today, long within);

// The meter as reference: its own calibration (reference.calibrated,
// reference.due). nullopt when reference.due is not set.
struct ReferenceDue {
    std::string calibrated;
    std::chrono::sys_days due;
    Standing standing = Standing::Fine;
};
std::optional<ReferenceDue> reference_due(const Settings& settings, std::chrono::sys_days today,
                                          long within);
// "The meter's own calibration expired on 2026-01-31 (reference.due): its
// checks are not traceable until it is calibrated again." Empty while it holds.
std::string reference_expired_text(const Settings& settings, std::chrono::sys_days today);

// The list's columns: serial,model,location,owner,interval,status,note,
// last_check,last_verdict,next_due,due (next_due "now" for due now).
// The same as cells, for a table.
std::vector<std::string> register_headings();
std::vector<std::string> register_cells(const ThermometerDue& t);
std::string register_csv_header();
std::string register_csv_line(const ThermometerDue& t);
std::string register_json_line(const ThermometerDue& t);

// A register CSV (those columns; only serial is needed, the computed ones
// are ignored): each line parsed and checked against the current entries.
// `faults` names every bad line ("line 3: interval: ..."); the entries
// are the register as it would be after the file.
struct RegisterImport {
    std::vector<ThermometerEntry> entries;
    std::vector<std::string> faults;
};
RegisterImport parse_register_csv(const std::string& text,
                                  const std::vector<ThermometerEntry>& current,
                                  long defaultInterval);
