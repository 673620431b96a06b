/*
 * Defines every setting key with its default and meaning, checks a proposed value alone
 * (setting_problem) and against the other settings in force (limits_problem, settings_problem),
 * and reads the settings table into a Settings list that starts from every key's default.
 * SettingsInForce rebuilds the settings from the chained events instead, keeping one snapshot per
 * event that sets settings, so a record can be judged by what held just before it. recover_facts
 * uses both readers on a damaged file. The station's random id is also kept in the settings table,
 * and a tolerance can be taken over from the window's own configuration file.
 */
#include "history/history_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sqlite3.h>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/history_db.h"
#include "history/history_audit.h"
#include "history/history_limits.h"
#include "history/history_register.h"
#include "protocol/shown_text.h"
#include "report/report.h"

// Every Settings list is built in this order, by read_settings and default_settings. setting_key
// returns pointers into this constant vector. A key absent here is refused by setting_problem and
// skipped by read_settings and the replay.
const std::vector<SettingKey> SETTING_KEYS = {
    {"tolerance", DEFAULT_TOLERANCE_TEXT,
     "the limit in degrees C on |difference|: 0.3, or ranges of the blackbody temperature "
     "with a last bare number for elsewhere, 35.5..42.0=0.2,0.3"},
    {"guard-band", DEFAULT_GUARD_BAND_TEXT,
     "the expanded uncertainty of the reference in degrees C; between limit - w and limit + w "
     "a check is conditional"},
    // Checked where the connection is made (sync/server_connection.h).
    {"server.service", "",
     "the lab's PostgreSQL server: a service name of pg_service.conf or a libpq connection "
     "string; empty: none"},
    // What the certificates and read reports print (a key not set prints as
    // an empty field) and how they are made.
    {"lab.name", "", "the laboratory's name, on every certificate and report"},
    {"lab.address", "", "the laboratory's address; its line breaks are kept"},
    {"reference.id", "", "the reference (blackbody) the checks are made against"},
    {"reference.certificate", "", "the number of the reference's own calibration certificate"},
    // The reference's (the meter's) own calibration: on the certificates, and
    // told by kx2740 due, kx2740 read and the window once it is past due.
    {"reference.calibrated", "",
     "the day the reference (the meter) was last calibrated, YYYY-MM-DD"},
    {"reference.due", "",
     "the day the reference's (the meter's) calibration is due, YYYY-MM-DD; a check after it "
     "is marked, and past it both programs say so"},
    {"reference.uncertainty", "",
     "the expanded uncertainty U in degrees C of a check: 0.05, or ranges of the blackbody "
     "temperature as tolerance has them, 35.5..42.0=0.05,0.08; empty: not stated"},
    {"reference.coverage", DEFAULT_COVERAGE_TEXT, "the coverage factor k of that uncertainty"},
    {"reference.traceability", "",
     "who calibrated the reference and how it is traceable: Example Calibration Service, "
     "accredited calibration laboratory D-K-12345"},
    {"decision.rule", DEFAULT_DECISION_TEXT,
     "how the guard band w is chosen: simple (w = 0), guarded (w = U) or manual (w = "
     "guard-band)"},
    {"lab.site", "", "where the checks are made; empty: the station's host name"},
    {"lab.conditions", "",
     "the conditions of the checks as the lab states them: 23 \u00b1 2 C, 30-60 %RH"},
    {"report.method", "", "the method or procedure of the checks: the lab's procedure number"},
    {"report.paper", "a4", "the paper of certificates and reports: a4 or letter"},
    {"report.prefix", "", "put before each certificate's and report's number: KX-"},
    {"approve.accounts", "",
     "the accounts that may approve certificates, commas between; empty: nobody"},
    {"due.interval", "365",
     "the days between checks of a thermometer that the register gets from a read"},
    // Which meter both programs look for (--id overrides it for one run).
    {METER_ID_SETTING, "",
     "the meter's USB vendor and product ID, VVVV:PPPP in hexadecimal; empty: the build's"},
};

// A linear search by exact, case-sensitive name; nullptr for any key not in SETTING_KEYS, which
// callers take as "no such setting".
const SettingKey* setting_key(const std::string& key) {
    for (const SettingKey& k : SETTING_KEYS) {
        if (key == k.key) {
            return &k;
        }
    }
    return nullptr;
}

// The checks run from the general to the particular: the key must exist, then the text must be one
// line of UTF-8 (only lab.address may hold line breaks), then the key's own parser judges it. Only
// the first fault is returned, and empty means the value may be stored. Checks against other
// settings are left to limits_problem and settings_problem.
std::string setting_problem(const std::string& key, const std::string& value) {
    if (setting_key(key) == nullptr) {
        return "there is no setting '" + shown_text(key) + "'";
    }
    // One line of UTF-8 (the lab's address keeps its line breaks), so that
    // nothing the sync sends is refused for its bytes.
    if (const std::string fault = text_fault(value, key == "lab.address"); !fault.empty()) {
        return key + ": '" + shown_text(value) + "' " + fault;
    }
    std::string fault;
    if (key == "tolerance" && !parse_limits(value, false, fault)) {
        return "tolerance: " + fault;
    }
    if (key == "guard-band" && !parse_guard_band(value, false, fault)) {
        return "guard-band: " + fault;
    }
    // An empty uncertainty means "not stated" and passes here; whether guarded may go without it
    // is settled in settings_problem.
    if (key == "reference.uncertainty" && !value.empty() && !parse_limits(value, false, fault)) {
        return "reference.uncertainty: " + fault;
    }
    if (key == "reference.coverage" && !parse_coverage(value, fault)) {
        return "reference.coverage: " + fault;
    }
    if (key == "decision.rule" && !decision_named(value)) {
        return "decision.rule takes simple, guarded or manual, not '" + value + "'";
    }
    if (key == "report.paper" && !report::parse_paper(value)) {
        return "report.paper takes a4 or letter, not '" + shown_text(value) + "'";
    }
    // The interval is judged by the register's own field rule on a scratch entry, so both accept
    // the same days. The fault's first word is cut off and replaced by the setting's name; a fault
    // with no space keeps all its text, because npos + 1 wraps to 0.
    if (key == "due.interval") {
        ThermometerEntry e;
        if (std::string fault = set_entry_field(e, "interval", value); !fault.empty()) {
            return "due.interval: " + fault.substr(fault.find(' ') + 1);
        }
    }
    if ((key == "reference.calibrated" || key == "reference.due") && !value.empty() &&
        !parse_day(value)) {
        return key + ": a day as YYYY-MM-DD (or nothing), not '" + shown_text(value) + "'";
    }
    // An ID must first parse as VVVV:PPPP and then pass usb_id_problem; empty leaves the build's
    // IDs in use.
    if (key == METER_ID_SETTING && !value.empty()) {
        const std::optional<UsbId> id = parse_usb_id(value);
        if (!id) {
            return key + " takes a vendor and product ID as VVVV:PPPP in hexadecimal (or "
                         "nothing), not '" +
                   value + "'";
        }
        if (const std::string problem = usb_id_problem(*id); !problem.empty()) {
            return key + ": " + problem;
        }
    }
    if (setting_key(key) == nullptr) {
        return "there is no setting '" + key + "'";
    }
    return {};
}

// Only the tolerance and the guard band are judged against each other, and the one not being set
// comes from `settings` or its default. Example: setting guard-band to 0.4 while tolerance holds
// 0.3 passes "0.3" and "0.4" to guard_band_problem, and any fault it gives is prefixed with
// "guard-band: ".
std::string limits_problem(const Settings& settings, const std::string& key,
                           const std::string& value) {
    if (key != "tolerance" && key != "guard-band") {
        return {};
    }
    const std::string tolerance = key == "tolerance" ? value : setting_value(settings, "tolerance");
    const std::string guard = key == "guard-band" ? value : setting_value(settings, "guard-band");
    const std::string problem = guard_band_problem(tolerance, guard);
    return problem.empty() ? problem : key + ": " + problem;
}

std::string setting_change_text(const std::string& name, const std::string& old,
                                const std::string& now) {
    return name + ": '" + shown_text(old) + "' \u2192 '" + shown_text(now) + "'";
}

// `out` gets every key at its default first, then the table's rows overwrite those keys. Rows
// whose key is not in SETTING_KEYS, such as station-id, are skipped, and a NULL value reads as
// empty. On false, `out` holds the defaults or a partial read.
bool read_settings(sqlite3* db, Settings& out, std::string& error) {
    out.clear();
    for (const SettingKey& k : SETTING_KEYS) {
        out.emplace_back(k.key, k.defaultValue);
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT key, value FROM settings", -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(st)) == SQLITE_ROW) {
        const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        for (auto& [k, v] : out) {
            if (key != nullptr && k == key) {
                v = value ? value : "";
            }
        }
    }
    sqlite3_finalize(st);
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// in_force gives the value a key would have after the change: the proposed one for `key`, the
// stored one for any other. Example: with decision.rule stored as guarded, emptying
// reference.uncertainty is refused, and so is choosing guarded while the uncertainty is empty.
std::string settings_problem(const Settings& settings, const std::string& key,
                             const std::string& value) {
    const auto in_force = [&](const char* k) {
        return key == k ? value : setting_value(settings, k);
    };
    if (in_force("decision.rule") == decision_text(Decision::Guarded) &&
        in_force("reference.uncertainty").empty()) {
        return key == "decision.rule"
                   ? "decision.rule guarded takes w = U: set reference.uncertainty first"
                   : "reference.uncertainty cannot be emptied while decision.rule is guarded "
                     "(w = U)";
    }
    return {};
}

// The first pair with a matching key wins. A key missing from the list falls back to its default,
// and an unknown key falls back to empty.
std::string setting_value(const Settings& settings, const std::string& key) {
    for (const auto& [k, v] : settings) {
        if (k == key) {
            return v;
        }
    }
    const SettingKey* def = setting_key(key);
    return def ? def->defaultValue : "";
}

// Every failure gives nullopt, so the caller falls back to the build's IDs. This covers an empty
// path, a file that cannot be opened or read, and an ID that parses but fails usb_id_problem.
std::optional<UsbId> kept_meter_id(const std::string& file) {
    HistoryDb db;
    std::string error;
    Settings settings;
    if (file.empty() || !open_history_for_reading(db, file, error) ||
        !read_settings(db.handle(), settings, error)) {
        return std::nullopt;
    }
    const std::optional<UsbId> id = parse_usb_id(setting_value(settings, METER_ID_SETTING));
    if (!id || !usb_id_problem(*id).empty()) {
        return std::nullopt;
    }
    return id;
}

namespace {

// Only keys already in the list are changed and other names are dropped, so a replayed event
// cannot add keys.
void set_value(Settings& settings, const std::string& key, const std::string& value) {
    for (auto& [k, v] : settings) {
        if (k == key) {
            v = value;
            return;
        }
    }
}

Settings default_settings() {
    Settings settings;
    for (const SettingKey& k : SETTING_KEYS) {
        settings.emplace_back(k.key, k.defaultValue);
    }
    return settings;
}

} // namespace

// The history is rebuilt on each call. It starts with one Change at seq 0 holding the defaults,
// then adds one Change per distinct event seq, copied from the one before and updated from that
// event's JSON members. Each row is one member of an event's details, ordered by seq and then by
// the member's position. Within a setting event, "key" must therefore come before "new" for the
// new value to apply.
bool SettingsInForce::load(sqlite3* db, std::string& error) {
    changes_.assign(1, Change{0, default_settings(), true});
    // Each event that sets settings, its keys one row each.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "SELECT seq, kind, j.key, j.value FROM events, json_each(events.details)"
            " AS j WHERE kind IN ('setting', 'migration', 'damaged file moved aside')"
            " AND json_valid(details) ORDER BY seq, j.id",
            -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    int code = SQLITE_ROW;
    std::int64_t seq = -1;
    std::string key; // of the "setting" event under way
    while ((code = sqlite3_step(st)) == SQLITE_ROW) {
        const std::int64_t at = sqlite3_column_int64(st, 0);
        const std::string kind = column_text(st, 1);
        const std::string name = column_text(st, 2);
        const std::string value = column_text(st, 3);
        if (at != seq) {
            seq = at;
            // Cleared for each event, so a "new" never lands on the previous event's key.
            key.clear();
            Change next = changes_.back();
            next.seq = at;
            // A file started in place of a damaged one inherits no earlier snapshot. It starts
            // over from the defaults, and its own members below set what was taken over.
            if (kind == "damaged file moved aside") {
                // A new file: what its first event took over, nothing before.
                next.settings = default_settings();
                next.known = true;
            }
            changes_.push_back(std::move(next));
        }
        Change& c = changes_.back();
        if (kind == "setting") {
            if (name == "key") {
                key = value;
            } else if (name == "new" && !key.empty()) {
                set_value(c.settings, key, value);
                // known turns true once a setting event sets the tolerance or the guard band, and
                // it stays true in the snapshots copied after it.
                c.known = c.known || key == "tolerance" || key == "guard-band";
            }
        } else if (name.starts_with("setting.")) {
            // Migration and damaged-file events carry keys as "setting.KEY"; the 8 characters of
            // that prefix are cut off to get the key.
            set_value(c.settings, name.substr(8), value);
        } else if (kind == "damaged file moved aside" && name == "settings" &&
                   value != "recovered") {
            // A damaged-file event whose settings member is anything but "recovered" marks its
            // snapshot, and those copied from it, as not known.
            c.known = false;
        }
    }
    sqlite3_finalize(st);
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// partition_point finds the first change at or after `seq`, so the one before it is the last
// change with a smaller seq. Example: with changes at seq 0, 5 and 9, at(9) gives the snapshot
// made at 5 (the settings before event 9), and at(10) gives the one made at 9. The seq-0 defaults
// come first, so any seq above 0 finds one.
const SettingsInForce::Change& SettingsInForce::change_at(std::int64_t seq) const {
    // The last change kept before `seq`.
    auto it = std::partition_point(changes_.begin(), changes_.end(),
                                   [seq](const Change& c) { return c.seq < seq; });
    return *(it - 1);
}

const Settings& SettingsInForce::at(std::int64_t seq) const {
    return change_at(seq).settings;
}

bool SettingsInForce::known_at(std::int64_t seq) const {
    return change_at(seq).known;
}

// The whole chain is replayed for a single lookup; a caller needing many places keeps one
// SettingsInForce instead.
bool settings_in_force_at(sqlite3* db, std::int64_t seq, Settings& out, std::string& error) {
    SettingsInForce replay;
    if (!replay.load(db, error)) {
        return false;
    }
    out = replay.at(seq);
    return true;
}

// Every step is best effort. A file that cannot be opened gives empty facts, and each query that
// fails leaves its own fact unset.
RecoveredFacts recover_facts(const std::string& damagedFile) {
    RecoveredFacts facts;
    sqlite3* db = nullptr;
    // Read-only, and no recovery of its log written: the file stays as found.
    if (sqlite3_open_v2(damagedFile.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return facts;
    }
    Settings settings;
    std::string error;
    // The settings table is preferred. Only when it cannot be read is the latest snapshot replayed
    // from the events used.
    if (read_settings(db, settings, error)) {
        facts.settings = std::move(settings);
    } else if (SettingsInForce replay; replay.load(db, error)) {
        facts.settings = replay.latest();
    }
    sqlite3_stmt* st = nullptr;
    // max() over an empty table still yields one NULL row, which reads as 0.
    if (sqlite3_prepare_v2(db, "SELECT max(number) FROM documents", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        facts.lastDocument = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    // The sequence may have gone past the last row (a number taken, then
    // rolled back, is never given again).
    if (sqlite3_prepare_v2(db, "SELECT seq FROM sqlite_sequence WHERE name = 'documents'", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        // Example: documents kept up to number 41 with the sequence at 43 give 43.
        facts.lastDocument =
            std::max<std::int64_t>(facts.lastDocument.value_or(0), sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return facts;
}

namespace {

// Fills 16 bytes from getrandom, looping because one call may return fewer bytes than asked. It
// then sets the version-4 and variant bits and prints the bytes as 36 characters of lower-case
// hexadecimal with hyphens.
std::string new_uuid() {
    unsigned char b[16] = {};
    std::size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        }
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

} // namespace

// A fresh UUID is made on every call, but it is stored only when the table has no station-id row
// yet. Otherwise the insert does nothing on conflict and the select returns the id already kept,
// so repeated calls agree. Both statements are finalized on every path.
bool history_station_id(sqlite3* db, std::string& id, std::string& error) {
    sqlite3_stmt* add = nullptr;
    sqlite3_stmt* get = nullptr;
    const std::string fresh = new_uuid();
    bool ok = sqlite3_prepare_v2(db,
                                 "INSERT INTO settings(key, value) VALUES('station-id', ?1)"
                                 " ON CONFLICT DO NOTHING",
                                 -1, &add, nullptr) == SQLITE_OK &&
              sqlite3_bind_text(add, 1, fresh.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
              sqlite3_step(add) == SQLITE_DONE &&
              sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = 'station-id'", -1,
                                 &get, nullptr) == SQLITE_OK &&
              sqlite3_step(get) == SQLITE_ROW;
    if (ok) {
        id = column_text(get, 0);
    } else {
        error = std::string("the station's id cannot be kept: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(add);
    sqlite3_finalize(get);
    return ok;
}

// Keeps the first 8 hexadecimal digits, upper-cased, and skips every other character:
// "3f2a9c01-..." gives "3F2A9C01". An id with fewer digits gives a shorter text.
std::string station_short_id(const std::string& id) {
    std::string text;
    for (const char c : id) {
        if (std::isxdigit(static_cast<unsigned char>(c)) && text.size() < 8) {
            text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
    }
    return text;
}

// Looks under $XDG_CONFIG_HOME, else under $HOME/.config. A variable that is unset or not an
// absolute path is passed over; with neither usable, the answer is nullopt.
std::optional<std::string> window_kept_tolerance() {
    // Where Qt keeps the window's settings: the XDG configuration folder.
    std::string folder;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        folder = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        folder = std::string(home) + "/.config";
    } else {
        return std::nullopt;
    }
    // Only a file of ours that nobody else could have written is taken.
    const std::string file = folder + "/KX-2740 Memory Reader/history.ini";
    // O_NOFOLLOW refuses a symbolic link as the last path element, and the fstat below checks the
    // descriptor actually opened.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
    // The file is read only when it is a regular file owned by the effective user, not writable by
    // group or others (mode bits 022), and under 64 KiB. Otherwise `text` stays empty and nothing
    // is found.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 022) == 0 && st.st_size < 65536) {
        char buf[4096];
        for (ssize_t n = 0; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    std::istringstream in(text);
    // The window wrote one key in its [General] group: tolerance_celsius=0.6
    const std::string key = "tolerance_celsius=";
    std::string group;
    // Lines before any group header, or in [General], are searched. A trailing carriage return is
    // dropped so lines ending in CRLF still match.
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        if (line.starts_with('[')) {
            group = line;
        } else if ((group.empty() || group == "[General]") && line.starts_with(key)) {
            const std::string text = line.substr(key.size());
            double value = -1;
            const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
            // A value that does not parse, is negative or NaN (the !(value >= 0) test), or is
            // above 100 gives nullopt.
            if (res.ec != std::errc() || !(value >= 0) || value > 100) {
                return std::nullopt;
            }
            // To the hundredth, as a setting holds it.
            const long hundredths = std::lround(value * 100);
            std::string out = std::to_string(hundredths / 100);
            if (hundredths % 100 != 0) {
                out += "." + std::to_string(hundredths % 100 / 10);
                if (hundredths % 10 != 0) {
                    out += std::to_string(hundredths % 10);
                }
            }
            return out;
        }
    }
    return std::nullopt;
}
