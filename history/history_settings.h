// The settings that change what the records mean, kept beside them in the
// history (table `settings`), so that both programs read the same ones and
// every change is an event. Keys: `tolerance` and `guard-band`, which
// judge the checks, and what the certificates print (`lab.*`, `reference.*`,
// `report.*`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/usb_id.h"

struct sqlite3;

// The meter's IDs, VVVV:PPPP, that both programs look for unless --id is given.
inline constexpr const char* METER_ID_SETTING = "meter.id";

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
// Empty when `settings` with `key` set to `value` go together, else the
// fault (guarded acceptance with no stated uncertainty).
std::string settings_problem(const Settings& settings, const std::string& key,
                             const std::string& value);
std::string setting_value(const Settings& settings, const std::string& key);

// The meter's IDs set in the history at `file` (`kx2740 config meter.id`);
// nothing when there is no history, no such setting or one that cannot be
// read, and the build's IDs serve.
std::optional<UsbId> kept_meter_id(const std::string& file);
// The settings in force at a place in the chain, replayed from the chained
// events, never read from today's table: the defaults, then each "setting"
// event's new value, and where a file was started in place of a damaged
// one, the settings its first event took over ("damaged file moved aside",
// its "setting.KEY" values; the same keys in a "migration" event count
// alike). What held for a kept record is at(its seq): the settings before it.
// `known` is false from a file started with no settings recovered until
// the tolerance or the guard band is set.
class SettingsInForce {
  public:
    bool load(sqlite3* db, std::string& error);
    const Settings& at(std::int64_t seq) const;
    bool known_at(std::int64_t seq) const;
    // After the last event: what the settings table should hold.
    const Settings& latest() const { return changes_.back().settings; }

  private:
    struct Change {
        std::int64_t seq = 0; // in force from the row after this seq
        Settings settings;
        bool known = true;
    };
    const Change& change_at(std::int64_t seq) const;
    std::vector<Change> changes_;
};
// One place at a time (a whole document's checks: SettingsInForce).
bool settings_in_force_at(sqlite3* db, std::int64_t seq, Settings& out, std::string& error);

// What a file started in place of a damaged one carries over: the damaged
// file's settings and the last number its documents took, as far as SQLite
// can still read them there (opened read-only, nothing written).
struct RecoveredFacts {
    std::optional<Settings> settings; // nullopt: none could be read
    std::optional<std::int64_t> lastDocument;
};
RecoveredFacts recover_facts(const std::string& damagedFile);

// This station's id on the lab's server, a random UUID kept in the
// settings table (key station-id), made there on the first call; false with
// `error` when it cannot be kept. A file started in place of a damaged one
// makes an id of its own: its chain is another station's to the server.
bool history_station_id(sqlite3* db, std::string& id, std::string& error);
// The short form a document's number carries: the id's first 8 hexadecimal
// digits, upper case ("3F2A9C01").
std::string station_short_id(const std::string& id);

// The tolerance the History window kept in its own settings file
// (history.ini in the configuration folder) before the history held it, in
// degrees Celsius as the setting writes it ("0.6"); nullopt when there is
// none (or when the file is not ours alone to write). The history takes it
// over once, when its settings table is made.
std::optional<std::string> window_kept_tolerance();
