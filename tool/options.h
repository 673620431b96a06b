// The command line of kx2740: global options, one command, its options.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "device/usb_id.h"
#include "output/output_format.h"

enum class Command { None, List, Count, Read, Clear, UdevRule, History, Config, Thermometers, Due };

// The option table: every command, the words a command takes, every
// option, which commands it goes with and the values it takes. The parser
// reads it, and so does the generator of the shell completions
// (tool/completion/), so a new entry here is known to both.
struct WordEntry {
    const char* name;
    const char* summary;
    bool takesFiles = false; // further words are file names ("import FILE...")
    const char* argument = nullptr; // one further word, so named ("withdraw NUMBER")
};

struct CommandEntry {
    Command command;
    const char* name;
    const char* summary;
    std::vector<const char*> formats; // the values of -f with this command; none: no -f
    std::vector<WordEntry> words;     // the first word after the command, if it takes one
};

enum class ValueKind {
    None,   // a flag
    Text,   // any text (nothing to complete)
    File,   // a file name
    Device, // a meter's device node (completed from `kx2740 list -f csv`)
    Choice, // one of `choices`
    Format, // one of the command's formats
};

struct OptionEntry {
    const char* longName;
    char shortName; // 0: none
    ValueKind value;
    const char* valueName; // in the help and completion menus ("MS"); empty for a flag
    const char* summary;
    std::vector<Command> commands;    // the commands it goes with; empty: every command
    std::vector<const char*> choices; // ValueKind::Choice
};

const std::vector<CommandEntry>& command_table();
const std::vector<OptionEntry>& option_table();
// list -f: a table with a header line (tab-separated), CSV or JSON lines.
enum class ListFormat { Table, Csv, Json };

inline constexpr int DEFAULT_TIMEOUT_MS = 1000;
inline constexpr int MAX_TIMEOUT_MS = 60000;

struct ToolOptions {
    Command command = Command::None;
    bool help = false; // with a command: that command's help
    bool version = false;
    UsbId id; // the build's IDs unless --id
    bool idGiven = false;
    std::string device; // --device
    int timeoutMs = DEFAULT_TIMEOUT_MS;
    bool quiet = false;
    bool demo = false;
    std::string trace; // --trace FILE
    OutputFormat format = OutputFormat::Csv;
    ListFormat listFormat = ListFormat::Table;
    bool fahrenheit = false;
    std::string output; // -o FILE; empty (or -o -): stdout
    bool force = false;
    bool yes = false; // clear --yes
    bool syncRequired = false; // read --history --sync-required
    bool install = false;      // udev-rule --install
    bool all = false; // list --all
    bool formatGiven = false;
    bool table = false;   // -f table (history only)
    bool history = false; // read --history
    // The words after a command that takes some: history [summary|records|
    // import FILE...|audit|verify|...], thermometers [set SERIAL|import FILE|export]
    std::vector<std::string> historyArgs;
    std::vector<std::string> configArgs; // config [KEY [VALUE]]
    std::string reason;                  // config KEY VALUE --reason TEXT
    std::string tolerance;               // history --tolerance T, in the unit of -u
    std::string guardBand;               // history --guard-band W, in the unit of -u
    std::string serial;                  // history --serial S
    std::string since;                   // history --since DATE (and history audit)
    std::string until;                   // history --until DATE
    std::string read;                    // history report --read ID
    std::string head;                    // history verify --head SEQ:LINK
    std::string replaces;                // history certificate --replaces NUMBER
    std::string meaning;                 // history approve --meaning TEXT
    bool crlf = false;                   // --crlf: CSV lines end in CRLF, not LF
    bool clear = false;                  // read --clear
    // thermometers set: --model, --location, --owner, --interval, --status,
    // --note as given, in order (field name without "--", value)
    std::vector<std::pair<std::string, std::string>> registerFields;
    std::string within;       // due --within DAYS
    bool allStations = false; // history/due --all-stations: from the lab's server
    std::string service;      // history server-init --service NAME
    std::string stationRole;  // history server-init --add-station ROLE
    std::string stationId;    // history server-init --station-id ID
    bool operator==(const ToolOptions&) const = default;
};

// Options go before or after the command, in GNU form read by getopt_long
// (--name value, --name=value, -x value, -xvalue, -hV, "--" ends the
// options); a long option is known by its whole name only. On an error,
// `error` holds the one-line message and the options are not to be used.
ToolOptions parse_options(const std::vector<std::string>& args, std::string& error);

std::string usage_text();
// The help of one command: its synopsis and its own options.
std::string command_usage_text(Command command);
