// The settings that change what the records mean, kept beside them in the
// history (table `settings`), so that both programs read the same ones and
// every change is an event. Keys: `tolerance` and `guard-band`, which
// judge the checks, and what the certificates print (`lab.*`, `reference.*`,
// `report.*`).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

struct SettingKey {
    const char* key;
    const char* defaultValue;
    const char* meaning;
};
// Every key, in the order `kx2740 config` lists them.
extern const std::vector<SettingKey> SETTING_KEYS;
const SettingKey* setting_key(const std::string& key);

// Empty when `value` is good for `key`, else the fault ("tolerance: the
// range '42..35' ends below its start"). Every value is UTF-8 without
// control characters (lab.address may hold line breaks); a fault shows
// the text as shown_text() does.
std::string setting_problem(const std::string& key, const std::string& value);

// Every key and its value (the default where the file has none yet).
using Settings = std::vector<std::pair<std::string, std::string>>;
// Empty unless `key` taking `value` would leave the guard band at or above
// the smallest limit of the tolerance (guard_band_problem()), with the
// other of the two as `settings` hold it: then the fault.
std::string limits_problem(const Settings& settings, const std::string& key,
                           const std::string& value);
// How both programs tell a change of a setting or of a register field:
// "lab.name: '' → 'North Lab'", the texts as shown_text() gives them.
std::string setting_change_text(const std::string& name, const std::string& old,
                                const std::string& now);
bool read_settings(sqlite3* db, Settings& out, std::string& error);
std::string setting_value(const Settings& settings, const std::string& key);

// The tolerance the History window kept in its own settings file
// (history.ini in the configuration folder) before the history held it, in
// degrees Celsius as the setting writes it ("0.6"); nullopt when there is
// none (or when the file is not ours alone to write). The history takes it
// over once, when its settings table is made.
std::optional<std::string> window_kept_tolerance();
