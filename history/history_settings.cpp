#include "history/history_settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "history/history_limits.h"
#include "history/history_register.h"
#include "protocol/shown_text.h"
#include "report/report.h"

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
    {"report.paper", "a4", "the paper of certificates and reports: a4 or letter"},
    {"report.prefix", "", "put before each certificate's and report's number: KX-"},
    {"due.interval", "365",
     "the days between checks of a thermometer that the register gets from a read"},
};

const SettingKey* setting_key(const std::string& key) {
    for (const SettingKey& k : SETTING_KEYS) {
        if (key == k.key) {
            return &k;
        }
    }
    return nullptr;
}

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
    if (key == "report.paper" && !report::parse_paper(value)) {
        return "report.paper takes a4 or letter, not '" + shown_text(value) + "'";
    }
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
    return {};
}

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

std::string setting_value(const Settings& settings, const std::string& key) {
    for (const auto& [k, v] : settings) {
        if (k == key) {
            return v;
        }
    }
    const SettingKey* def = setting_key(key);
    return def ? def->defaultValue : "";
}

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
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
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
