/*
 * Turns kx2740's argument list into a ToolOptions, and holds the help texts. Two static tables
 * drive the parse. command_table gives each command's name, its -f values and the words it takes;
 * option_table gives each option's names, whether it takes a value and the commands it goes with.
 * parse_options builds getopt_long's tables from option_table and hands each option to apply and
 * each bare word to take_word, in the order they come; once the command is known,
 * check_command_options runs the checks that depend on it. The first error ends the parse and
 * comes back as text beside the partly filled options, while the usage texts are fixed strings
 * written apart from the tables.
 */
#include "tool/options.h"

#include <algorithm>
#include <charconv>
#include <getopt.h>
#include <iterator>
#include <optional>

#include "device/device_ids.h"

namespace {

// Marks an option that takes no value: takes_value reads ValueKind::None as no_argument for
// getopt_long and as no ':' after the option's letter in the optstring.
constexpr ValueKind FLAG = ValueKind::None;
using C = Command;

} // namespace

// Built once, on the first call, and returned by reference; every lookup below walks it in order.
// The order of a command's words is the order its "takes ... not" message lists them in. A command
// whose word list is empty (list, count, clear, due, udev-rule) takes no bare word after its name.
// Config's listed keys are not consulted by take_word, which keeps any two words for config.
const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = {
        {C::List, "list", "the meters plugged in", {"table", "csv", "json"}, {}},
        {C::Count, "count", "the number of stored records", {}, {}},
        {C::Read, "read", "every record to stdout or a file", {"csv", "json", "xlsx"}, {}},
        {C::Clear, "clear", "erase the meter's memory", {}, {}},
        {C::History,
         "history",
         "the history of every thermometer",
         {"table", "csv", "json"},
         {{"summary", "one line per thermometer with its verdict"},
          {"records", "every kept record once"},
          {"import", "take in read-archive CSVs and read output", true},
          {"audit", "the events: reads, imports, clears, settings"},
          {"verify", "check the file, the chain and every table outside it"},
          {"sync", "send what the lab's server does not have yet"},
          {"server-init", "make the server's tables and add a station's login (administrator)"},
          {"certificate", "the certificate of one thermometer as a PDF (--serial, -o)"},
          {"reads", "the reads kept: id, time, station, counts"},
          {"report", "the report of one read as a PDF (--read, -o)"},
          {"documents", "every certificate and report issued, with its state"},
          {"withdraw", "withdraw a document: withdraw NUMBER --reason TEXT", false, "NUMBER"},
          {"approve", "approve a certificate: approve NUMBER --meaning TEXT", false, "NUMBER"}}},
        {C::Config,
         "config",
         "list the settings, print one, or set one",
         {},
         {{"tolerance", "the limit on |difference|"},
          {"guard-band", "the reference's uncertainty"},
          {"server.service", "the lab's PostgreSQL server"},
          {"lab.name", "the laboratory's name"},
          {"lab.address", "the laboratory's address"},
          {"reference.id", "the reference"},
          {"reference.certificate", "the reference's calibration certificate"},
          {"reference.calibrated", "the day the reference (the meter) was calibrated"},
          {"reference.due", "the day its calibration is due"},
          {"reference.uncertainty", "the expanded uncertainty U of a check"},
          {"reference.coverage", "the coverage factor k of U"},
          {"reference.traceability", "who calibrated the reference, and how"},
          {"decision.rule", "simple, guarded or manual"},
          {"lab.site", "where the checks are made"},
          {"lab.conditions", "the conditions of the checks"},
          {"report.method", "the method or procedure of the checks"},
          {"report.paper", "a4 or letter"},
          {"report.prefix", "before each document's number"},
          {"due.interval", "days between checks for a new thermometer"},
          {"approve.accounts", "the accounts that may approve certificates"},
          {"meter.id", "the meter's USB IDs, VVVV:PPPP"}}},
        {C::Thermometers,
         "thermometers",
         "the register: every thermometer and when it is due",
         {"table", "csv", "json"},
         {{"set", "change a thermometer's entry: set SERIAL", true},
          {"import", "take in a register CSV", true},
          {"export", "the register as CSV"}}},
        {C::Due, "due", "the thermometers due for a check", {"table", "csv", "json"}, {}},
        {C::UdevRule, "udev-rule", "print (or --install) the udev rule for these IDs", {}, {}},
    };
    return table;
}

// Each entry is the long name, the short letter (0 for none), the ValueKind, two help strings, the
// commands it goes with (empty: every command) and, for -u, its choices. An entry's place here
// sets its getopt code. A long name with no branch in apply is accepted and changes nothing.
const std::vector<OptionEntry>& option_table() {
    static const std::vector<OptionEntry> table = {
        {"help", 'h', FLAG, "", "show the help", {}, {}},
        {"version", 'V', FLAG, "", "show the version and the meter IDs", {}, {}},
        {"id", 0, ValueKind::Text, "VVVV:PPPP", "the meter's USB vendor and product ID", {}, {}},
        {"device",
         0,
         ValueKind::Device,
         "PATH",
         "the meter to use when several are plugged in",
         {},
         {}},
        {"timeout", 0, ValueKind::Text, "MS", "reply wait in milliseconds", {}, {}},
        {"quiet", 0, FLAG, "", "no progress bar, summary or notes", {}, {}},
        {"demo", 0, FLAG, "", "use the simulated meter", {}, {}},
        {"trace", 0, ValueKind::File, "FILE", "write every report sent and received", {}, {}},
        {"format",
         'f',
         ValueKind::Format,
         "FORMAT",
         "output format",
         {C::Read, C::List, C::History, C::Thermometers, C::Due},
         {}},
        {"unit",
         'u',
         ValueKind::Choice,
         "C|F",
         "temperature unit",
         {C::Read, C::History},
         {"C", "F"}},
        {"output",
         'o',
         ValueKind::File,
         "FILE",
         "output file, - for stdout",
         {C::Read, C::History},
         {}},
        {"force",
         0,
         FLAG,
         "",
         "replace an existing regular file, or write into a FIFO or device",
         {C::Read, C::History},
         {}},
        {"history", 0, FLAG, "", "also keep the records in the history", {C::Read}, {}},
        {"clear",
         0,
         FLAG,
         "",
         "then erase the meter, unless it holds records not read",
         {C::Read},
         {}},
        {"crlf",
         0,
         FLAG,
         "",
         "end CSV lines in CRLF (RFC 4180)",
         {C::Read, C::List, C::History, C::Thermometers, C::Due},
         {}},
        {"yes", 0, FLAG, "", "erase without asking", {C::Clear}, {}},
        {"sync-required",
         0,
         FLAG,
         "",
         "with --history: a failed sync to the lab's server ends with status 8",
         {C::Read},
         {}},
        {"install",
         0,
         FLAG,
         "",
         "install the rule in /etc/udev/rules.d and reload udev (root)",
         {C::UdevRule},
         {}},
        {"all", 0, FLAG, "", "every HID device", {C::List}, {}},
        {"tolerance",
         0,
         ValueKind::Text,
         "T",
         "what if: judge every check by T instead of its kept verdict",
         {C::History},
         {}},
        {"guard-band",
         0,
         ValueKind::Text,
         "W",
         "with --tolerance: judge with this guard band",
         {C::History},
         {}},
        {"serial", 0, ValueKind::Text, "S", "only this thermometer", {C::History}, {}},
        {"since",
         0,
         ValueKind::Text,
         "YYYY-MM-DD",
         "only checks on or after this day",
         {C::History},
         {}},
        {"until",
         0,
         ValueKind::Text,
         "YYYY-MM-DD",
         "only checks on or before this day",
         {C::History},
         {}},
        {"read", 0, ValueKind::Text, "ID", "history report: this read", {C::History}, {}},
        {"head",
         0,
         ValueKind::Text,
         "SEQ:LINK",
         "history verify: the chain still passes through this head",
         {C::History},
         {}},
        {"replaces",
         0,
         ValueKind::Text,
         "NUMBER",
         "history certificate: it replaces and withdraws certificate NUMBER",
         {C::History},
         {}},
        {"meaning",
         0,
         ValueKind::Text,
         "TEXT",
         "history approve: what the approval means (approved, reviewed)",
         {C::History},
         {}},
        {"all-stations",
         0,
         FLAG,
         "",
         "answer from the lab's server, for every station",
         {C::History, C::Due},
         {}},
        {"service",
         0,
         ValueKind::Text,
         "NAME",
         "history server-init: the administrator's connection service",
         {C::History},
         {}},
        {"add-station",
         0,
         ValueKind::Text,
         "ROLE",
         "history server-init: a station's own login, added (one station per login)",
         {C::History},
         {}},
        {"station-id",
         0,
         ValueKind::Text,
         "ID",
         "history server-init: the station the added login is (else its first sync's)",
         {C::History},
         {}},
        {"model", 0, ValueKind::Text, "M", "the thermometer's model", {C::Thermometers}, {}},
        {"location",
         0,
         ValueKind::Text,
         "L",
         "where it is used (ward, room)",
         {C::Thermometers},
         {}},
        {"owner", 0, ValueKind::Text, "O", "who answers for it", {C::Thermometers}, {}},
        {"interval", 0, ValueKind::Text, "DAYS", "days between checks", {C::Thermometers}, {}},
        {"status",
         0,
         ValueKind::Text,
         "S",
         "in service, out of service or retired",
         {C::Thermometers},
         {}},
        {"note", 0, ValueKind::Text, "N", "a free note", {C::Thermometers}, {}},
        {"reason",
         0,
         ValueKind::Text,
         "TEXT",
         "config KEY VALUE: why the setting is changed (kept in its event); "
         "history certificate --replaces, history withdraw: why",
         {C::Config, C::History},
         {}},
        {"within",
         0,
         ValueKind::Text,
         "DAYS",
         "also those due within DAYS (default 0: overdue and due today)",
         {C::Due},
         {}},
    };
    return table;
}

namespace {

// True for every kind but None; it decides required_argument or no_argument, and whether a ':'
// follows the letter in the optstring.
bool takes_value(const OptionEntry& o) {
    return o.value != ValueKind::None;
}

// A linear search by exact name, null for any name not in the table, which option_returned reports
// as an unknown option.
const OptionEntry* find_long(const std::string& name) {
    for (const OptionEntry& o : option_table()) {
        if (name == o.longName) {
            return &o;
        }
    }
    return nullptr;
}

// The first entry with this letter; parse_options passes the letter getopt_long returned or, on an
// error, the one it left in optopt.
const OptionEntry* find_short(char c) {
    for (const OptionEntry& o : option_table()) {
        if (o.shortName == c) {
            return &o;
        }
    }
    return nullptr;
}

// Null for Command::None, which has no entry in the table; the callers that dereference the result
// run only once a command has been taken.
const CommandEntry* command_entry(Command command) {
    for (const CommandEntry& c : command_table()) {
        if (c.command == command) {
            return &c;
        }
    }
    return nullptr;
}

// Matches the whole name exactly, with no prefix or case folding, so "Read" or "rea" is an unknown
// command.
std::optional<Command> command_named(const std::string& word) {
    for (const CommandEntry& c : command_table()) {
        if (word == c.name) {
            return c.command;
        }
    }
    return std::nullopt;
}

// "a", "a or b", "a, b or c" (with "and" in place of "or").
std::string listed(const std::vector<std::string>& items, const char* last) {
    // An empty list gives an empty text. Each item after the first gets ", " before it, except the
    // last, which gets the joining word: {"table", "csv", "json"} with "or" builds "table", then
    // ", csv", then " or json".
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0                  ? ""
                 : i + 1 == items.size() ? std::string(" ") + last + " "
                                         : ", ") +
                items[i];
    }
    return text;
}

// Applies one option; returns an error text or "". -f's value is kept in
// `formatText` until the command is known.
std::string apply(ToolOptions& o, const std::string& name, const std::string& value,
                  std::string& formatText) {
    // Fields set from one value take the last one given on the line: "-u F -u C" leaves Celsius.
    // Only the register options accumulate. Each value is checked only as far as its branch shows,
    // and a name with no branch returns no error and changes nothing.
    if (name == "help") {
        o.help = true;
    } else if (name == "version") {
        o.version = true;
    } else if (name == "id") {
        // On a failed parse, or when usb_id_problem returns a text, o.id keeps the build's default
        // that parse_options set, and the returned error stops the parse.
        const std::optional<UsbId> id = parse_usb_id(value);
        if (!id) {
            return "--id takes a vendor and product ID as VVVV:PPPP in hexadecimal (for example "
                   "1209:0001), not '" +
                   value + "'";
        }
        if (const std::string problem = usb_id_problem(*id); !problem.empty()) {
            return "--id " + problem;
        }
        // idGiven is what tells a typed --id apart from that default, since the two have the same
        // type and may hold the same value.
        o.id = *id;
        o.idGiven = true;
    } else if (name == "device") {
        // getopt_long ensures that some value is there, not that it is non-empty: --device= or an
        // empty quoted word after --device lands here.
        if (value.empty()) {
            return "--device takes a device node such as /dev/hidraw3";
        }
        o.device = value;
    } else if (name == "timeout") {
        // from_chars takes no leading '+' or space and stops at the first character that is not a
        // digit; the condition below also requires the whole text to be consumed.
        int ms = 0;
        const auto res = std::from_chars(value.data(), value.data() + value.size(), ms);
        // "1500" gives 1500; "15ms" stops at 'm' and is refused; "0" fails the lower bound,
        // anything above MAX_TIMEOUT_MS the upper one, and a number too large for int sets ec and
        // is refused too.
        if (value.empty() || res.ec != std::errc() || res.ptr != value.data() + value.size() ||
            ms < 1 || ms > MAX_TIMEOUT_MS) {
            return "--timeout takes the reply wait in milliseconds, 1 to " +
                   std::to_string(MAX_TIMEOUT_MS) + ", not '" + value + "'";
        }
        o.timeoutMs = ms;
    } else if (name == "quiet") {
        o.quiet = true;
    } else if (name == "demo") {
        o.demo = true;
    } else if (name == "trace") {
        if (value.empty()) {
            return "--trace takes a file name";
        }
        o.trace = value;
    } else if (name == "format") {
        // Its values depend on the command, which may come later.
        formatText = value;
    } else if (name == "unit") {
        // Lower-case letters are accepted as well; the table's choices {"C", "F"} are not read
        // here.
        if (value == "C" || value == "c") {
            o.fahrenheit = false;
        } else if (value == "F" || value == "f") {
            o.fahrenheit = true;
        } else {
            return "-u takes C or F, not '" + value + "'";
        }
    } else if (name == "output") {
        // As with --device, -o '' gets past getopt_long with an empty value and is refused here.
        if (value.empty()) {
            return "-o takes a file name (- for stdout)";
        }
        // Standard output by either name: what we were given, written as it is.
        o.output = value == "-" || value == "/dev/stdout" ? std::string() : value;
    } else if (name == "force") {
        o.force = true;
    } else if (name == "yes") {
        o.yes = true;
    } else if (name == "sync-required") {
        o.syncRequired = true;
    } else if (name == "install") {
        o.install = true;
    } else if (name == "all") {
        o.all = true;
    } else if (name == "history") {
        o.history = true;
    } else if (name == "clear") {
        o.clear = true;
    } else if (name == "crlf") {
        o.crlf = true;
    } else if (name == "all-stations") {
        o.allStations = true;
    } else if (name == "model" || name == "location" || name == "owner" || name == "interval" ||
               name == "status" || name == "note") {
        // The six register options share one vector of name and value pairs: any text, empty
        // included, is kept, in the order given, repeats included.
        o.registerFields.emplace_back(name, value);
    } else if (name == "within") {
        long days = -1;
        const auto res = std::from_chars(value.data(), value.data() + value.size(), days);
        // "14" passes; "-1", "3651" and "2w" are refused, the last because from_chars stops at 'w'
        // before the end.
        if (value.empty() || res.ec != std::errc() || res.ptr != value.data() + value.size() ||
            days < 0 || days > 3650) {
            return "--within takes a number of days, 0 to 3650, not '" + value + "'";
        }
        // The checked text itself, not the parsed number, is what o.within keeps.
        o.within = value;
    } else if (name == "reason") {
        // --reason goes with config and history; whether the command given is one of them is
        // checked later, in check_command_options.
        if (value.empty()) {
            return "--reason needs a text";
        }
        o.reason = value;
    } else if (name == "service" || name == "add-station" || name == "station-id") {
        // The three server-init values share one empty-value check; the nested conditional below
        // picks which of the three fields receives the value.
        if (value.empty()) {
            return "--" + name + " needs a value";
        }
        (name == "service"       ? o.service
         : name == "add-station" ? o.stationRole
                                 : o.stationId) = value;
    } else if (name == "replaces" || name == "meaning") {
        if (value.empty()) {
            return "--" + name + " needs a value";
        }
        (name == "replaces" ? o.replaces : o.meaning) = value;
    } else if (name == "tolerance" || name == "serial" || name == "since" || name == "guard-band" ||
               name == "until" || name == "read" || name == "head") {
        // These seven are kept as plain text and refused only when empty; nothing here checks the
        // form of their dates, numbers, serials or heads.
        if (value.empty()) {
            return "--" + name + " needs a value";
        }
        (name == "tolerance"    ? o.tolerance
         : name == "serial"     ? o.serial
         : name == "guard-band" ? o.guardBand
         : name == "until"      ? o.until
         : name == "read"       ? o.read
         : name == "head"       ? o.head
                                : o.since) = value;
    }
    // Empty text means the option was applied without error.
    return {};
}

// The format that a file name's extension stands for, if any.
std::optional<OutputFormat> format_of_extension(const std::string& path) {
    // Only the last path component counts: a dot before the last slash belongs to a folder's name.
    // "out.json" gives Json; "runs.v2/records" and "" (stdout) give none; "OUT.CSV" gives none, as
    // the match is case-sensitive; a name ending in "." gives an empty extension and none.
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return std::nullopt;
    }
    const std::string ext = path.substr(dot + 1);
    if (ext == "csv") {
        return OutputFormat::Csv;
    }
    if (ext == "json") {
        return OutputFormat::Json;
    }
    if (ext == "xlsx") {
        return OutputFormat::Xlsx;
    }
    return std::nullopt;
}

// Csv breaks out of the switch to the shared return below, so any value not named as a case also
// gives "csv".
const char* format_name(OutputFormat f) {
    switch (f) {
    case OutputFormat::Json:
        return "json";
    case OutputFormat::Xlsx:
        return "xlsx";
    case OutputFormat::Csv:
        break;
    }
    return "csv";
}

// -f for the command given: one of the values its entry in the table has.
std::string apply_format(ToolOptions& o, const std::string& text) {
    // By the time this runs a command has been taken, so the entry is found; with no entry the
    // empty `none` list is used and every -f is refused.
    const CommandEntry* entry = command_entry(o.command);
    const std::vector<const char*> none;
    const std::vector<const char*>& formats = entry != nullptr ? entry->formats : none;
    // An exact, case-sensitive match against the command's own list: "history -f xlsx" gives
    // "history -f takes table, csv or json, not 'xlsx'".
    if (std::find_if(formats.begin(), formats.end(), [&](const char* f) { return text == f; }) ==
        formats.end()) {
        return std::string(entry != nullptr ? entry->name : "") + " -f takes " +
               listed({formats.begin(), formats.end()}, "or") + ", not '" + text + "'";
    }
    // Records that the user chose a format; apply_crlf reads it to tell a chosen non-CSV format
    // from a default one.
    o.formatGiven = true;
    // list keeps its own ListFormat; every other command shares table and format.
    if (o.command == Command::List) {
        o.listFormat = text == "table" ? ListFormat::Table
                       : text == "csv" ? ListFormat::Csv
                                       : ListFormat::Json;
        return {};
    }
    // For "table", table is set and format falls to Csv, so a reader of format alone sees CSV;
    // apply_crlf reads both. json and xlsx map to their own formats.
    o.table = text == "table"; // history's
    o.format = text == "json"   ? OutputFormat::Json
               : text == "xlsx" ? OutputFormat::Xlsx
                                : OutputFormat::Csv;
    return {};
}

// The commands an option goes with, as the message names them.
std::string commands_of(const OptionEntry& entry) {
    // Builds the phrase for the "--X goes with" error: --history gives "the read command",
    // --reason "the config and history commands". Each command in an option's list must have an
    // entry in command_table, as command_entry's result is dereferenced unchecked.
    std::vector<std::string> names;
    for (Command c : entry.commands) {
        names.push_back(command_entry(c)->name);
    }
    return "the " + listed(names, "and") + (names.size() == 1 ? " command" : " commands");
}

// --crlf ends CSV lines in CRLF: it chooses CSV where a table would be the
// default, and goes with no other format.
std::string apply_crlf(ToolOptions& o) {
    // Whether the format now chosen is CSV: for list its ListFormat, for the others Csv with table
    // unset. "list -f json --crlf" and "history -f table --crlf" end here with the error.
    const bool csv = o.command == Command::List ? o.listFormat == ListFormat::Csv
                                                : o.format == OutputFormat::Csv && !o.table;
    if (o.formatGiven && !csv) {
        return "--crlf goes with CSV (-f csv)";
    }
    // Read's format is left alone: check_command_options has already refused --crlf with any read
    // format but CSV. For history, thermometers and due, formatGiven is set as well, so CSV counts
    // as chosen.
    if (o.command == Command::List) {
        o.listFormat = ListFormat::Csv;
    } else if (o.command == Command::History || o.command == Command::Thermometers ||
               o.command == Command::Due) {
        o.formatGiven = true;
        o.format = OutputFormat::Csv;
    }
    return {};
}

// Options that belong to some commands only: their entry in the table says which.
std::string check_command_options(ToolOptions& o, const std::vector<std::string>& given,
                                  const std::string& formatText) {
    // First, where each option given may go, in the order given, so the first misplaced one is
    // named. "count --quiet" passes, as --quiet goes with every command, while "count -o x" gives
    // "--output goes with the read and history commands": the long name is used even when the
    // letter was typed.
    for (const std::string& name : given) {
        // Every name in `given` came from an entry's longName, so find_long always finds it here.
        const OptionEntry& entry = *find_long(name);
        if (!entry.commands.empty() && std::find(entry.commands.begin(), entry.commands.end(),
                                                o.command) == entry.commands.end()) {
            return "--" + name + " goes with " + commands_of(entry);
        }
    }
    // -f is applied only now, when the command that decides its values is known, however early -f
    // stood on the line.
    if (!formatText.empty()) {
        if (std::string error = apply_format(o, formatText); !error.empty()) {
            return error;
        }
    }
    // Read's rules run after -f so that a chosen format can be compared with -o's extension: "read
    // -o out.json" takes json, "read -f csv -o out.json" is refused, and "read -o out" keeps the
    // format as it was.
    if (o.command == Command::Read) {
        // Without -f the file's extension gives the format; a -f that says
        // otherwise is a mistake, not a choice.
        if (const std::optional<OutputFormat> ext = format_of_extension(o.output)) {
            if (formatText.empty()) {
                o.format = *ext;
            } else if (*ext != o.format) {
                return "-f " + formatText + " disagrees with the ." + format_name(*ext) +
                       " of -o " + o.output;
            }
        }
        // o.output is empty for stdout, whether -o was left out or given as - or /dev/stdout, so
        // each of these gets this error with xlsx.
        if (o.format == OutputFormat::Xlsx && o.output.empty()) {
            return "-f xlsx writes a file: give it with -o FILE";
        }
        if (o.force && o.output.empty()) {
            return "--force goes with -o FILE";
        }
        // Both flags are applied by now, so their order on the line does not matter.
        if (o.syncRequired && !o.history) {
            return "--sync-required goes with --history";
        }
    }
    if (o.crlf) {
        // For read the format may come from -o's extension alone: "read -o a.json --crlf" is
        // refused though no -f was typed.
        if (o.command == Command::Read && o.format != OutputFormat::Csv) {
            return "--crlf goes with CSV, not -f " + std::string(format_name(o.format));
        }
        return apply_crlf(o);
    }
    return {};
}

// getopt_long's tables, made from the option table: a long option's code is
// 256 plus its place in the table, a short one's its letter. The optstring starts with
// '-' (words come back in order, as code 1, so an error is the first one on
// the line and POSIXLY_CORRECT changes nothing) and ':' (no messages of
// getopt's own; a missing value comes back as ':').
constexpr int LONG_CODE = 256;

// Built from option_table by getopt_tables. For the table as it stands, shortOptions becomes
// "-:hVf:u:o:": help and version as flags, then format, unit and output, each needing a value.
// longOptions holds one entry per table entry, then the zero entry that ends the list.
struct GetoptTables {
    std::string shortOptions = "-:";
    std::vector<option> longOptions;
};

const GetoptTables& getopt_tables() {
    // Built once in a static; each long option's name pointer is a string literal from
    // option_table, so it lives as long as the program.
    static const GetoptTables tables = [] {
        GetoptTables t;
        const std::vector<OptionEntry>& options = option_table();
        for (std::size_t i = 0; i < options.size(); ++i) {
            const OptionEntry& o = options[i];
            // Only entries with a letter add to the optstring; every entry gets a long option.
            if (o.shortName != 0) {
                t.shortOptions += o.shortName;
                t.shortOptions += takes_value(o) ? ":" : "";
            }
            // With flag null, getopt_long returns the val given here, LONG_CODE plus the entry's
            // place, which only needs to differ from 1, '?', ':' and every letter.
            t.longOptions.push_back({o.longName, takes_value(o) ? required_argument : no_argument,
                                     nullptr, LONG_CODE + static_cast<int>(i)});
        }
        // getopt_long stops reading the list at the first entry whose name is null.
        t.longOptions.push_back({nullptr, 0, nullptr, 0});
        return t;
    }();
    return tables;
}

// A word that is no option: "help", the command, or the words the command takes.
std::string take_word(ToolOptions& o, const std::string& word, bool& helpWord) {
    // "kx2740 help [COMMAND]"
    if (word == "help" && o.command == Command::None && !helpWord) {
        // Only as the first word and only once: "kx2740 help read" sets help and then takes read
        // as the command, while a second "help" is looked up as a command name and is unknown.
        helpWord = true;
        o.help = true;
        return {};
    }
    // Config takes its KEY and VALUE here, unchecked against the keys in its table entry.
    if (o.command == Command::Config) {
        // A third word is refused: "config tolerance 0.3 extra".
        if (o.configArgs.size() == 2) {
            return "config takes a KEY and a VALUE at most, not also '" + word + "'";
        }
        o.configArgs.push_back(word);
        return {};
    }
    if (o.command != Command::None) {
        const CommandEntry& entry = *command_entry(o.command);
        // A command with no words takes no bare argument at all: "count 5" gives "unexpected
        // argument '5'".
        if (entry.words.empty()) {
            return "unexpected argument '" + word + "'";
        }
        // The first word is one of the command's; files may follow it.
        const WordEntry* first = nullptr;
        for (const WordEntry& w : entry.words) {
            // The first word is matched against the command's words; each later word is judged by
            // the entry of that first word, kept at the front of historyArgs.
            if ((o.historyArgs.empty() ? word : o.historyArgs.front()) == w.name) {
                first = &w;
            }
        }
        // A first word whose takesFiles is set accepts any number of words after it, one that
        // names an argument accepts exactly one, and any other accepts none. "history summary x"
        // is refused with a message naming every word the command takes.
        if (first == nullptr || (!o.historyArgs.empty() && !first->takesFiles &&
                                 (first->argument == nullptr || o.historyArgs.size() > 1))) {
            std::vector<std::string> names;
            for (const WordEntry& w : entry.words) {
                names.push_back(std::string(w.name) + (w.takesFiles ? " FILE..."
                                                       : w.argument != nullptr
                                                           ? std::string(" ") + w.argument
                                                           : std::string()));
            }
            return std::string(entry.name) + " takes " + listed(names, "or") + ", not '" + word +
                   "'";
        }
        // historyArgs holds the words of every command that has words, thermometers' as well as
        // history's.
        o.historyArgs.push_back(word);
        return {};
    }
    // With no command yet, the word must name one; the options before it are already applied, and
    // those after it are checked against it at the end.
    const std::optional<Command> c = command_named(word);
    if (!c) {
        return "unknown command '" + word + "'";
    }
    // The command is fixed from here on: a later word that names a command is taken as one of this
    // command's words, so "read list" gives "unexpected argument 'list'".
    o.command = *c;
    return {};
}

// What getopt_long returned for the argument `arg`, as one of the table's, or
// the error to stop at. Long options are taken by their whole name only, so
// that no new option can change what an abbreviation in a script meant.
const OptionEntry* option_returned(int code, const std::string& arg, std::string& error) {
    // A long option is known again from the text typed, not from the code getopt_long returned, so
    // "--out" gives "unknown option --out" even when getopt_long matched it to --output.
    if (arg.starts_with("--")) {
        // The name up to '=' or, with none, to the end, as find gives npos and the length npos - 2
        // takes the rest: "--output=x.csv" gives "output", "--quiet" gives "quiet".
        const std::string name = arg.substr(2, arg.find('=') - 2);
        const OptionEntry* def = find_long(name);
        if (def == nullptr) {
            error = "unknown option --" + name;
        } else if (code == '?') {
            error = "--" + name + " takes no value";
        } else if (code == ':') {
            error = "--" + name + " needs a value";
        }
        return def;
    }
    // On an error getopt_long returns '?' or ':' and leaves the letter in optopt; otherwise the
    // code is the letter itself.
    const char letter = static_cast<char>(code == '?' || code == ':' ? optopt : code);
    const OptionEntry* def = find_short(letter);
    if (def == nullptr) {
        error = std::string("unknown option -") + letter;
    } else if (code == ':') {
        error = "--" + std::string(def->longName) + " needs a value";
    }
    return def;
}

} // namespace

// Returns the options as far as the parse got; the caller must look at `error` first, as after an
// error the options are only partly filled.
ToolOptions parse_options(const std::vector<std::string>& args, std::string& error) {
    ToolOptions o;
    // The build's IDs until --id replaces them; idGiven stays false unless --id is given.
    o.id = {kDeviceVendorId, kDeviceProductId};
    // The long name of each option applied, in the order given, repeats included, for the command
    // checks at the end.
    std::vector<std::string> given;
    // -f's text, kept raw until the command is known; it stays empty when no -f is given, which is
    // how check_command_options tells a typed -f from none.
    std::string formatText;
    bool helpWord = false;

    // getopt_long's argv: the program's name, then args; it is not permuted.
    std::vector<std::string> words = {"kx2740"};
    // words owns the strings that argv points into, so it must not change while getopt_long runs;
    // data() gives the char* that getopt_long's argv type asks for.
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    // The array ends with a null pointer, as a program's own argv does, and argc leaves it out.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    const GetoptTables& tables = getopt_tables();
    // Each call starts afresh: optind 0 makes glibc forget an earlier scan.
    optind = 0;
    // No messages of getopt's own on stderr: every problem comes back as a code for
    // option_returned to word.
    opterr = 0;
    for (;;) {
        // The argument this call reads (the same one within "-hV").
        const int at = std::max(optind, 1);
        const int code = getopt_long(argc, argv.data(), tables.shortOptions.c_str(),
                                     tables.longOptions.data(), nullptr);
        if (code == -1) {
            break;
        }
        // Code 1 is a bare word, handed back in optarg because the optstring starts with '-'.
        if (code == 1) {
            error = take_word(o, optarg, helpWord);
        } else if (const OptionEntry* def = option_returned(code, words[at], error); error.empty()) {
            error = apply(o, def->longName, optarg != nullptr ? optarg : "", formatText);
            given.push_back(def->longName);
        }
        // The first error stops the parse, and later arguments are not looked at, so "kx2740
        // --help --bogus" is an error and not the help.
        if (!error.empty()) {
            return o;
        }
    }
    // After "--" every argument is a word.
    for (int i = optind; i < argc; ++i) {
        // Runs only after "--": getopt_long returns -1 there with optind past it, so each later
        // argument, even one starting with '-', goes to take_word, as in "history import --
        // -odd.csv". At the line's end optind equals argc and nothing is left.
        error = take_word(o, words[i], helpWord);
        if (!error.empty()) {
            return o;
        }
    }
    // Help and version skip every command check, so "kx2740 --version" with no command is no
    // error, and neither is "help count --all".
    if (o.help || o.version) {
        return o;
    }
    // An empty line, or options alone, end here.
    if (o.command == Command::None) {
        error = "no command given";
        return o;
    }
    // The command-dependent checks; their error text, or the empty text, is the parse's result.
    error = check_command_options(o, given, formatText);
    return o;
}

namespace {

// Shown after the whole usage and after each command's own usage; these options have an empty
// command list in option_table.
const char* const GLOBAL_OPTIONS =
    "Options (before or after the command):\n"
    "  --id VVVV:PPPP          the meter's USB vendor and product ID (default: the\n"
    "                          setting meter.id, else the build's)\n"
    "  --device PATH           the meter to use when several are plugged in\n"
    "  --timeout MS            wait for one reply before asking again (default 1000);\n"
    "                          a request is sent at most three times\n"
    "  --quiet                 no progress bar, summary or notes on stderr\n"
    "  --trace FILE            write every report sent and received, with its time\n"
    "  --demo                  read a simulated meter with 40 demo records; its\n"
    "                          history is kept apart, in the data folder's demo/\n"
    "  -h, --help              this help; COMMAND --help or help COMMAND: the command's\n"
    "  -V, --version           the version and the meter IDs of this build\n";

// Shown only with the whole usage, not after a single command's.
const char* const EXIT_STATUS =
    "Exit status: 0 done; 1 usage error (or clear not confirmed); 2 no meter, several\n"
    "meters without --device, or no access; 3 the meter stopped answering or answered\n"
    "wrongly; 4 the output (or the history) could not be written; 5 read --clear kept\n"
    "every record but erased nothing, as the meter holds records it did not read; 6 an\n"
    "input file is missing, unreadable, not a read's CSV or a register CSV with bad\n"
    "lines, or the history holds nothing to certify or report; 7 history verify found\n"
    "a record, event or register entry that does not match its chain; 8 history sync\n"
    "could not reach the server, its settings were refused, or the server refused\n"
    "what was sent; 9 due listed a thermometer (or the meter itself) that is due.\n";

} // namespace

// The commands, a note on CSV line ends, the options for every command, then the exit statuses;
// none of it is built from the tables above, so a change to a table must be carried into this text
// too.
std::string usage_text() {
    return std::string("Usage: kx2740 [OPTION...] COMMAND [COMMAND OPTION...]\n"
                       "       kx2740 help [COMMAND] | --help | --version\n"
                       "\n"
                       "Commands:\n"
                       "  list [--all] [-f table|csv|json] [--crlf]\n"
                       "                          the meters found: path, VID:PID, serial, "
                       "product\n"
                       "                          (--all: every HID device)\n"
                       "  count                   the number of stored records\n"
                       "  read [-f csv|json|xlsx] [-u C|F] [-o FILE [--force]] [--crlf]\n"
                       "                          every record; to stdout unless -o (- is "
                       "stdout)\n"
                       "  read ... --history      also keep the records in the history\n"
                       "  read ... --clear        then erase the meter, unless it holds records "
                       "not read\n"
                       "  clear [--yes]           erase the meter's memory (asks on a terminal,\n"
                       "                          refused without --yes elsewhere)\n"
                       "  history [summary|records|import FILE...] [-f table|csv|json] [-u C|F]\n"
                       "          [--tolerance T [--guard-band W]] [--serial S] [--since "
                       "YYYY-MM-DD]\n"
                       "          [--until YYYY-MM-DD]\n"
                       "          [--crlf]        one line per thermometer with its kept "
                       "verdicts, every\n"
                       "                          kept record, or older read CSVs taken in\n"
                       "  history audit [-f table|csv|json] [--since YYYY-MM-DD]\n"
                       "                          the events: reads, imports, clears, settings,\n"
                       "                          certificates and reports issued\n"
                       "  history verify [-f json] [--head SEQ:LINK]\n"
                       "                          check the file, the chain and every table outside\n"
                       "                          it; print the chain head\n"
                       "  history sync            send what the lab's server does not have yet\n"
                       "  history server-init --service NAME [--add-station ROLE\n"
                       "          [--station-id ID]]  the administrator's: the server's\n"
                       "                          tables, and a station's own login added\n"
                       "  history summary|records|audit|verify|certificate --all-stations\n"
                       "                          answered from the lab's server\n"
                       "  history certificate --serial S [--since DATE] [--until DATE] [-u C|F]\n"
                       "          -o FILE.pdf [--force]\n"
                       "                          the certificate of verification of a "
                       "thermometer\n"
                       "  history reads [-f table|csv|json]\n"
                       "                          the reads kept: id, time, station, counts\n"
                       "  history report --read ID [-u C|F] -o FILE.pdf [--force]\n"
                       "                          the report of one read, every thermometer\n"
                       "  config [KEY [VALUE]]    list the settings, print one, or set one\n"
                       "                          (tolerance, guard-band, lab.*, reference.*,\n"
                       "                          report.*, server.service, due.interval,\n"
                       "                          meter.id)\n"
                       "  thermometers [-f table|csv|json] [--crlf]\n"
                       "                          the register: each thermometer, its last check\n"
                       "                          and verdict, and when it is due\n"
                       "  thermometers set SERIAL [--model M] [--location L] [--owner O]\n"
                       "          [--interval DAYS] [--status S] [--note N]\n"
                       "                          change an entry (each change an event)\n"
                       "  thermometers import FILE | export\n"
                       "                          a register CSV in, or the register out\n"
                       "  due [--within DAYS] [-f table|csv|json] [--crlf] [--all-stations]\n"
                       "                          the thermometers in service that are due;\n"
                       "                          status 9 when there are some\n"
                       "  udev-rule               print the udev rule that gives the seated user "
                       "and the\n"
                       "                          kx2740 group access to the meter with these "
                       "IDs\n"
                       "\n"
                       "CSV lines end in LF; --crlf ends them in CRLF, as RFC 4180 has it.\n"
                       "\n") +
           GLOBAL_OPTIONS + "\n" + EXIT_STATUS;
}

// One command's own usage followed by GLOBAL_OPTIONS, without the exit statuses.
std::string command_usage_text(Command command) {
    std::string text;
    switch (command) {
    case Command::List:
        text = "Usage: kx2740 list [--all] [-f table|csv|json] [--crlf]\n"
               "The meters plugged in: device node, VID:PID, serial number, product.\n"
               "\n"
               "  --all                   every HID device, not only the meters\n"
               "  -f, --format FORMAT     table (default: a header line, then one meter a line,\n"
               "                          tab-separated), csv (with a header) or json (one\n"
               "                          object a line)\n"
               "  --crlf                  CSV (the default then) with lines ending in CRLF\n";
        break;
    case Command::Count:
        text = "Usage: kx2740 count\n"
               "Prints the number of records stored in the meter.\n";
        break;
    case Command::Read:
        text = "Usage: kx2740 read [-f csv|json|xlsx] [-u C|F] [-o FILE [--force]] [--crlf]\n"
               "                   [--history [--sync-required]] [--clear]\n"
               "Reads every record, as fast as the meter answers.\n"
               "\n"
               "  -f, --format FORMAT     csv (lines end in LF), json (one object a line) or\n"
               "                          xlsx (the window's workbook; needs -o). Default:\n"
               "                          from -o's extension (.csv, .json, .xlsx), else\n"
               "                          csv; a -f that disagrees with the extension is an\n"
               "                          error\n"
               "  -u, --unit C|F          temperatures in degrees Celsius (default) or\n"
               "                          Fahrenheit\n"
               "  -o, --output FILE       write FILE, put in place only when complete; - and\n"
               "                          /dev/stdout are stdout (the default), /dev/null\n"
               "                          keeps nothing. strftime's %Y, %m, %d, %H, %M...\n"
               "                          name the read's time (%% is a %); a missing\n"
               "                          folder of FILE is made, private (0700)\n"
               "  --force                 replace an existing regular FILE of yours by a new\n"
               "                          one, or write into a FIFO or device of yours\n"
               "  --crlf                  end CSV lines in CRLF, as RFC 4180 has it\n"
               "  --history               also keep the records in the history, then send\n"
               "                          them to the lab's server when server.service is\n"
               "                          set (as the window does; never for --demo); a\n"
               "                          failed send is one line on stderr, the records\n"
               "                          stay in the history for the next sync\n"
               "  --sync-required         with --history: a failed send ends with status 8\n"
               "  --clear                 once every record is in its place, ask the meter for\n"
               "                          its count again and erase it only when it holds no\n"
               "                          record more than were read (else exit status 5)\n"
               "On a terminal a progress bar shows, and one line ends the read:\n"
               "  2 000 records → records.csv in 4.2 s\n";
        break;
    case Command::Clear:
        text = "Usage: kx2740 clear [--yes]\n"
               "Erases every record in the meter. It cannot be undone.\n"
               "\n"
               "  --yes                   erase without asking. Without it, on a terminal, the\n"
               "                          number of records is shown and [y/N] asked; elsewhere\n"
               "                          clear is refused\n";
        break;
    case Command::UdevRule:
        text = "Usage: kx2740 [--id VVVV:PPPP] udev-rule [--install]\n"
               "Prints the udev rule that gives the user at the seat and the members of the\n"
               "kx2740 group (a cron job's account, say) access to the meter with these IDs\n"
               "(--id, else the setting meter.id, else the build's).\n"
               "\n"
               "  --install               as root: write it to\n"
               "                          /etc/udev/rules.d/70-kx2740.rules and reload udev;\n"
               "                          root has a setting of its own, so give the IDs:\n"
               "  sudo kx2740 --id \"$(kx2740 config meter.id)\" udev-rule --install\n";
        break;
    case Command::History:
        text = "Usage: kx2740 history [summary|records|import FILE...] [-f table|csv|json]\n"
               "                      [-u C|F] [--tolerance T [--guard-band W]] [--serial S]\n"
               "                      [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--crlf]\n"
               "       kx2740 history audit [-f table|csv|json] [--since YYYY-MM-DD]\n"
               "       kx2740 history verify [-f json] [--head SEQ:LINK]\n"
               "       kx2740 history sync\n"
               "       kx2740 history server-init --service NAME [--add-station ROLE\n"
               "              [--station-id ID]]\n"
               "                      [--crlf]\n"
               "       kx2740 history certificate --serial S [--since YYYY-MM-DD]\n"
               "                      [--until YYYY-MM-DD] [-u C|F] -o FILE.pdf [--force]\n"
               "       kx2740 history reads [-f table|csv|json] [--crlf]\n"
               "       kx2740 history report --read ID [-u C|F] -o FILE.pdf [--force]\n"
               "       kx2740 history documents [-f table|csv|json] [--crlf]\n"
               "       kx2740 history withdraw NUMBER --reason TEXT\n"
               "       kx2740 history approve NUMBER --meaning TEXT [-o FILE.pdf [--force]]\n"
               "The history of every thermometer, kept by the window's reads and by\n"
               "kx2740 read --history. Each check keeps the verdict it was given when it was\n"
               "first kept, with the limit, guard band and rule (kx2740 config) that decided it.\n"
               "\n"
               "  summary                 one line per thermometer serial with its verdict\n"
               "                          (the default)\n"
               "  records                 every kept record once, with when it was first read\n"
               "                          and what decided its verdict\n"
               "  import FILE...          read-archive CSVs and kx2740 read output; a record\n"
               "                          the history holds is never kept twice\n"
               "  audit                   the events: reads kept, imports, clears, settings\n"
               "                          changed, migrations; who, where and when\n"
               "  verify                  check the file (SQLite's integrity check), the chain\n"
               "                          of every record and event, and every table outside\n"
               "                          it against the events: status 0 and \"N records and\n"
               "                          M events, chain intact\", or 7 and each row that does\n"
               "                          not match; then the chain head (seq and link)\n"
               "  sync                    send the lab's server (kx2740 config server.service)\n"
               "                          what it does not have yet: status 0 and \"N records\n"
               "                          and M events sent, K already there\", or 8 and why\n"
               "  server-init             run once by the lab's administrator through the\n"
               "                          service NAME (a role that may create tables): the\n"
               "                          server's tables made or brought up to date; with\n"
               "                          --add-station ROLE (made with createuser, one per\n"
               "                          station) that login may add its own station's rows\n"
               "                          and read every station's, never change or remove\n"
               "                          them; its station is the first that syncs through\n"
               "                          it, or --station-id ID; 8 on a failure\n"
               "  certificate             the certificate of verification of one thermometer\n"
               "                          (--serial) as a PDF: every check in the period with\n"
               "                          its kept verdict and limit, the laboratory and the\n"
               "                          reference (kx2740 config), a new number; an event\n"
               "                          with the number and the file's SHA-256\n"
               "  reads                   the reads kept: id, when, station, source, the\n"
               "                          meter's USB serial, records, records new then\n"
               "  report                  the report of one read (--read ID) as a PDF: every\n"
               "                          thermometer of it with its checks, numbered and\n"
               "                          recorded as a certificate is\n"
               "  documents               every certificate and report: number, subject, when,\n"
               "                          state (issued, approved, replaced by N, withdrawn)\n"
               "  withdraw                withdraw document NUMBER (--reason): an event\n"
               "  approve                 approve certificate NUMBER (--meaning) as this\n"
               "                          account (config approve.accounts), its password asked\n"
               "                          on the terminal: the approved edition, an event; 10\n"
               "                          when not allowed or not authenticated\n"
               "  -f, --format FORMAT     table (on a terminal), csv (otherwise) or json\n"
               "  -u, --unit C|F          degrees Celsius (default) or Fahrenheit\n"
               "  --tolerance T           \"what if\": judge every check by T (in the unit of\n"
               "                          -u, a number or ranges as kx2740 config takes them)\n"
               "                          instead of its kept verdict; nothing is written\n"
               "  --guard-band W          \"what if\" with this guard band\n"
               "  --serial S              only this thermometer (16 hexadecimal digits)\n"
               "  --since YYYY-MM-DD      only checks (audit: events) on or after this day\n"
               "  --until YYYY-MM-DD      only checks on or before this day\n"
               "  --read ID               history report: the read (history reads lists them)\n"
               "  --head SEQ:LINK         history verify: also 7 unless the chain still passes\n"
               "                          through that link (16 digits at least) at that seq,\n"
               "                          as a certificate or report printed it\n"
               "  --replaces NUMBER       certificate: it replaces and withdraws NUMBER\n"
               "  --reason TEXT           why (certificate --replaces, withdraw)\n"
               "  --meaning TEXT          approve: what the approval means (approved)\n"
               "  --all-stations          summary, records, audit, verify, certificate and\n"
               "                          due from the lab's server: every station's records,\n"
               "                          each row with its station (host name and id); 8\n"
               "                          when the server cannot answer\n"
               "  -o, --output FILE       the PDF of certificate and report: written new and\n"
               "                          private, put in place only when complete\n"
               "  --force                 replace an existing regular FILE\n"
               "  --crlf                  CSV (the default then) with lines ending in CRLF\n"
               "A FILE that is missing, unreadable or no read's CSV ends with status 6, as does\n"
               "a certificate without checks or without lab.name, lab.address or reference.id,\n"
               "no such document, or a report of a read the history does not hold;\n"
               "a FILE.pdf that is there without --force, 4.\n";
        break;
    case Command::Config:
        text = "Usage: kx2740 config [KEY [VALUE [--reason TEXT]]]\n"
               "The settings kept in the history, which both programs use: without KEY\n"
               "every key and its value, with KEY its value, with VALUE a new value (an event\n"
               "in the history; only checks kept after it are judged by it). --reason TEXT\n"
               "says why, and the event keeps it.\n"
               "\n"
               "  tolerance               the limit in C on |difference|: 0.3 (the default), or\n"
               "                          ranges of the blackbody temperature, inclusive and\n"
               "                          not overlapping, with a last bare number for\n"
               "                          elsewhere: 35.5..42.0=0.2,0.3\n"
               "  guard-band              the expanded uncertainty of the reference in C\n"
               "                          (default 0): a check passes when |difference| <=\n"
               "                          limit - W, fails when it is > limit + W, and is\n"
               "                          conditional in between\n"
               "  server.service          the lab's PostgreSQL server for history sync: a\n"
               "                          service of ~/.pg_service.conf or a libpq connection\n"
               "                          string; never a password (that is in ~/.pgpass)\n"
               "  due.interval            the days between checks (default 365) that a\n"
               "                          thermometer gets when a read brings it into the\n"
               "                          register\n"
               "  meter.id                the meter's USB vendor and product ID, VVVV:PPPP\n"
               "                          as lsusb shows it (empty: the build's); both\n"
               "                          programs look for it, --id overrides it\n"
               "What the certificates and read reports print (a key not set prints as an\n"
               "empty field):\n"
               "  lab.name                the laboratory's name\n"
               "  lab.address             its address; line breaks are kept\n"
               "  reference.id            the reference (blackbody) the checks are made with\n"
               "  reference.certificate   the number of the reference's calibration certificate\n"
               "  reference.calibrated    the day it (the meter) was last calibrated,\n"
               "                          YYYY-MM-DD\n"
               "  reference.due           the day its calibration is due, YYYY-MM-DD; a check\n"
               "                          after it is marked \"reference overdue\", and past\n"
               "                          it kx2740 due lists the meter first and both\n"
               "                          programs say so at start\n"
               "  reference.uncertainty   U in C of a check: 0.05, or ranges of the blackbody\n"
               "                          temperature as tolerance has them; empty: not stated\n"
               "  reference.coverage      its coverage factor k (default 2)\n"
               "  reference.traceability  who calibrated the reference, and how it is\n"
               "                          traceable\n"
               "  decision.rule           how w is chosen for the checks kept from now on:\n"
               "                          simple (w = 0), guarded (w = U) or manual (w =\n"
               "                          guard-band, the default)\n"
               "  lab.site                where the checks are made (default: the host)\n"
               "  lab.conditions          the conditions of the checks, as the lab states them\n"
               "  report.method           the method: the lab's procedure number\n"
               "  report.paper            a4 (the default) or letter\n"
               "  report.prefix           put before each document's number: KX- gives\n"
               "                          KX-000012\n"
               "  approve.accounts        the accounts that may approve certificates (commas\n"
               "                          between; empty: nobody)\n"
               "A certificate is not issued without lab.name, lab.address and reference.id.\n";
        break;
    case Command::Thermometers:
        text = "Usage: kx2740 thermometers [-f table|csv|json] [--crlf]\n"
               "       kx2740 thermometers set SERIAL [--model M] [--location L] [--owner O]\n"
               "                          [--interval DAYS] [--status S] [--note N]\n"
               "       kx2740 thermometers import FILE\n"
               "       kx2740 thermometers export [--crlf]\n"
               "The register of thermometers, kept in the history: one entry per serial, with\n"
               "its last check, last verdict and next due day (the day of the last check plus\n"
               "the interval when that check passed; \"now\" when it did not pass or there is\n"
               "none). A serial a read brings in is added with due.interval days and status\n"
               "in service. Every change is an event (kx2740 history audit); nothing is ever\n"
               "removed: a thermometer is retired.\n"
               "\n"
               "  set SERIAL              change the fields given (a serial not in the\n"
               "                          register is added)\n"
               "  import FILE             a CSV with the list's columns (serial and any of\n"
               "                          model, location, owner, interval, status, note; the\n"
               "                          others are ignored): every bad line is named and\n"
               "                          then nothing is taken (status 6)\n"
               "  export                  the register as CSV, as -f csv lists it\n"
               "  -f, --format FORMAT     table (on a terminal), csv (otherwise) or json\n"
               "  --model M               the thermometer's model\n"
               "  --location L            where it is used (ward, room)\n"
               "  --owner O               who answers for it\n"
               "  --interval DAYS         the days between checks, 1 to 3650\n"
               "  --status S              \"in service\", \"out of service\" or \"retired\"\n"
               "  --note N                a free note\n"
               "  --crlf                  CSV (the default then) with lines ending in CRLF\n";
        break;
    case Command::Due:
        text = "Usage: kx2740 due [--within DAYS] [-f table|csv|json] [--crlf]\n"
               "                  [--all-stations]\n"
               "The thermometers in service that are due for a check: overdue, due today\n"
               "or, with --within, due within DAYS days. When the meter's own calibration\n"
               "(reference.due) is due too, the meter comes first. Exit status 0 when none\n"
               "is due, 9 when some are; 4 when there is no history to look in (named) or\n"
               "it cannot be read, 1 for a usage error. For a cron job, mail only on 9:\n"
               "  kx2740 due --within 14 -f table >~/due.txt; [ $? -eq 9 ] && mail ...\n"
               "\n"
               "  --within DAYS           also those due within DAYS days (default 0)\n"
               "  -f, --format FORMAT     table (on a terminal), csv (otherwise) or json\n"
               "  --crlf                  CSV (the default then) with lines ending in CRLF\n"
               "  --all-stations          from the lab's server: every station's register,\n"
               "                          one line a thermometer with the entry changed last\n"
               "                          and the last check at any station, the station of\n"
               "                          the entry first; 8 when the server cannot answer\n";
        break;
    case Command::None:
        // Returned directly, as usage_text already holds GLOBAL_OPTIONS and must not get it twice.
        return usage_text();
    }
    // A blank line parts the command's text from the options that go with every command.
    return text + "\n" + GLOBAL_OPTIONS;
}
