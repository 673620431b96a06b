#include "options.h"

#include <charconv>
#include <optional>

#include "device_ids.h"

namespace {

struct OptionDef {
    const char* longName;
    char shortName; // 0: none
    bool takesValue;
};

const OptionDef OPTIONS[] = {
    {"help", 0, false},    {"version", 0, false}, {"id", 0, true},       {"device", 0, true},
    {"timeout", 0, true},  {"quiet", 0, false},   {"demo", 0, false},    {"trace", 0, true},
    {"format", 'f', true}, {"unit", 'u', true},   {"output", 'o', true}, {"force", 0, false},
    {"yes", 0, false},     {"all", 0, false},     {"history", 0, false}, {"tolerance", 0, true},
    {"serial", 0, true},   {"since", 0, true},
};

const OptionDef* find_long(const std::string& name) {
    for (const OptionDef& o : OPTIONS) {
        if (name == o.longName) {
            return &o;
        }
    }
    return nullptr;
}

const OptionDef* find_short(char c) {
    for (const OptionDef& o : OPTIONS) {
        if (o.shortName == c) {
            return &o;
        }
    }
    return nullptr;
}

std::optional<Command> command_named(const std::string& word) {
    if (word == "list") {
        return Command::List;
    }
    if (word == "count") {
        return Command::Count;
    }
    if (word == "read") {
        return Command::Read;
    }
    if (word == "clear") {
        return Command::Clear;
    }
    if (word == "udev-rule") {
        return Command::UdevRule;
    }
    if (word == "history") {
        return Command::History;
    }
    return std::nullopt;
}

// Applies one option; returns an error text or "".
std::string apply(ToolOptions& o, const std::string& name, const std::string& value) {
    if (name == "help") {
        o.help = true;
    } else if (name == "version") {
        o.version = true;
    } else if (name == "id") {
        const std::optional<UsbId> id = parse_usb_id(value);
        if (!id) {
            return "--id takes a vendor and product ID as VVVV:PPPP in hexadecimal (for example "
                   "1209:0001), not '" +
                   value + "'";
        }
        if (const std::string problem = usb_id_problem(*id); !problem.empty()) {
            return "--id " + problem;
        }
        o.id = *id;
        o.idGiven = true;
    } else if (name == "device") {
        if (value.empty()) {
            return "--device takes a device node such as /dev/hidraw3";
        }
        o.device = value;
    } else if (name == "timeout") {
        int ms = 0;
        const auto res = std::from_chars(value.data(), value.data() + value.size(), ms);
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
        if (value == "csv") {
            o.format = OutputFormat::Csv;
        } else if (value == "json") {
            o.format = OutputFormat::Json;
        } else if (value == "xlsx") {
            o.format = OutputFormat::Xlsx;
        } else if (value == "table") {
            o.format = OutputFormat::Csv;
        } else {
            return "-f takes csv, json or xlsx (history: csv, json or table), not '" + value + "'";
        }
        o.formatGiven = true;
        o.table = value == "table";
    } else if (name == "unit") {
        if (value == "C" || value == "c") {
            o.fahrenheit = false;
        } else if (value == "F" || value == "f") {
            o.fahrenheit = true;
        } else {
            return "-u takes C or F, not '" + value + "'";
        }
    } else if (name == "output") {
        if (value.empty()) {
            return "-o takes a file name";
        }
        o.output = value;
    } else if (name == "force") {
        o.force = true;
    } else if (name == "yes") {
        o.yes = true;
    } else if (name == "all") {
        o.all = true;
    } else if (name == "history") {
        o.history = true;
    } else if (name == "tolerance" || name == "serial" || name == "since") {
        if (value.empty()) {
            return "--" + name + " needs a value";
        }
        (name == "tolerance" ? o.tolerance : name == "serial" ? o.serial : o.since) = value;
    }
    return {};
}

// Options that belong to one command only.
std::string check_command_options(const ToolOptions& o, const std::vector<std::string>& given) {
    for (const std::string& name : given) {
        const bool readOnly =
            name == "output" || name == "force" || name == "history" ||
            ((name == "format" || name == "unit") && o.command != Command::History);
        if (readOnly && o.command != Command::Read) {
            return "--" + name + " goes with the read command";
        }
        if ((name == "tolerance" || name == "serial" || name == "since") &&
            o.command != Command::History) {
            return "--" + name + " goes with the history command";
        }
        if (name == "yes" && o.command != Command::Clear) {
            return "--yes goes with the clear command";
        }
        if (name == "all" && o.command != Command::List) {
            return "--all goes with the list command";
        }
    }
    if (o.command == Command::History && o.format == OutputFormat::Xlsx) {
        return "history writes csv, json or table";
    }
    if (o.command == Command::Read) {
        if (o.table) {
            return "read writes csv, json or xlsx";
        }
        if (o.format == OutputFormat::Xlsx && o.output.empty()) {
            return "-f xlsx writes a file: give it with -o FILE";
        }
        if (o.force && o.output.empty()) {
            return "--force goes with -o FILE";
        }
    }
    return {};
}

} // namespace

ToolOptions parse_options(const std::vector<std::string>& args, std::string& error) {
    ToolOptions o;
    o.id = {kDeviceVendorId, kDeviceProductId};
    std::vector<std::string> given;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionDef* def = nullptr;
        std::string value;
        bool haveValue = false;
        if (!optionsEnded && arg.size() > 2 && arg.starts_with("--")) {
            const std::size_t eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? eq : eq - 2);
            def = find_long(name);
            if (def == nullptr) {
                error = "unknown option --" + name;
                return o;
            }
            if (eq != std::string::npos) {
                if (!def->takesValue) {
                    error = "--" + name + " takes no value";
                    return o;
                }
                value = arg.substr(eq + 1);
                haveValue = true;
            }
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            def = find_short(arg[1]);
            if (def == nullptr) {
                error = "unknown option " + arg.substr(0, 2);
                return o;
            }
            if (arg.size() > 2) {
                value = arg.substr(2);
                haveValue = true;
            }
        } else {
            if (o.command == Command::History) {
                o.historyArgs.push_back(arg);
                continue;
            }
            if (o.command != Command::None) {
                error = "unexpected argument '" + arg + "'";
                return o;
            }
            const std::optional<Command> c = command_named(arg);
            if (!c) {
                error = "unknown command '" + arg + "'";
                return o;
            }
            o.command = *c;
            continue;
        }
        if (def->takesValue && !haveValue) {
            if (i + 1 >= args.size()) {
                error = "--" + std::string(def->longName) + " needs a value";
                return o;
            }
            value = args[++i];
        }
        error = apply(o, def->longName, value);
        if (!error.empty()) {
            return o;
        }
        given.push_back(def->longName);
    }
    if (o.help || o.version) {
        return o;
    }
    if (o.command == Command::None) {
        error = "no command given";
        return o;
    }
    error = check_command_options(o, given);
    return o;
}

std::string usage_text() {
    return "Usage: kx2740 [--id VVVV:PPPP] [--device /dev/hidrawN] [--timeout MS] [--quiet]\n"
           "              [--trace FILE] [--demo] COMMAND\n"
           "       kx2740 --help | --version\n"
           "\n"
           "Commands:\n"
           "  list [--all]            the meters found: path, VID:PID, serial, product; one a "
           "line\n"
           "                          (--all: every HID device)\n"
           "  count                   the number of stored records\n"
           "  read [-f csv|json|xlsx] [-u C|F] [-o FILE [--force]]\n"
           "                          every record; csv (default) and json to stdout unless -o;\n"
           "                          xlsx needs -o; --force replaces an existing FILE\n"
           "  read ... --history      also keep the records in the history\n"
           "  clear --yes             erase the meter's memory (refused without --yes)\n"
           "  history [summary|records|import FILE...] [-f table|csv|json] [-u C|F]\n"
           "          [--tolerance T] [--serial S] [--since YYYY-MM-DD]\n"
           "                          one line per thermometer with its verdict (a check\n"
           "                          passes when |difference| <= T, default 0.3 C), every\n"
           "                          kept record, or older read CSVs taken in\n"
           "  udev-rule               print the udev rule that gives the seated user access to\n"
           "                          the meter with these IDs\n"
           "\n"
           "Options:\n"
           "  --id VVVV:PPPP          the meter's USB vendor and product ID (default: the "
           "build's)\n"
           "  --device PATH           the meter to use when several are plugged in\n"
           "  --timeout MS            wait for one reply before asking again (default 1000);\n"
           "                          a request is sent at most three times\n"
           "  --quiet                 no progress bar and no notes on stderr\n"
           "  --trace FILE            write every report sent and received, with its time\n"
           "  --demo                  use the simulated meter (demo build only)\n"
           "\n"
           "Exit status: 0 done; 1 usage error; 2 no meter, several meters without --device,\n"
           "or no access; 3 the meter stopped answering or answered wrongly; 4 the output\n"
           "could not be written.\n";
}
