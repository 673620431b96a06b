// Writes kx2740's completion for bash, zsh or fish from its option table,
// at build time, so that no command, option or value of -f is missing from
// a shell's completion:
//   kx2740-completion bash|zsh|fish FILE
#include <cstdio>
#include <string>
#include <vector>

#include "tool/options.h"

namespace {

// "help [COMMAND]" is no entry of the table: a word of the parser's own.
const char* const HELP_SUMMARY = "the help of a command";
// The meters plugged in, for --device.
const char* const DEVICE_LIST = "kx2740 list -f csv 2>/dev/null | tail -n +2 | cut -d, -f1";

// Puts the separator only between words, since it is added only once the text is no longer empty:
// {"a","b","c"} with " | " gives "a | b | c", one word comes back bare, and an empty list gives
// "", so the generated shell text must stand with an empty join.
std::string join(const std::vector<std::string>& words, const char* by = " ") {
    std::string text;
    for (const std::string& w : words) {
        text += (text.empty() ? "" : by) + w;
    }
    return text;
}

// Keeps the table's order, so every shell lists the commands in the same order as the table.
std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const CommandEntry& c : command_table()) {
        names.push_back(c.name);
    }
    return names;
}

// The fixed words a command may take first, for example a sub-action, in the table's order.
std::vector<std::string> words_of(const CommandEntry& c) {
    std::vector<std::string> names;
    for (const WordEntry& w : c.words) {
        names.push_back(w.name);
    }
    return names;
}

// Checks the option's list of commands one by one; an option whose list is empty never matches, so
// global options are never repeated among any command's own options.
bool goes_with(const OptionEntry& o, Command c) {
    for (Command with : o.commands) {
        if (with == c) {
            return true;
        }
    }
    return false;
}

// Every value -f takes with any command, for a -f given before the command.
std::vector<std::string> all_formats() {
    std::vector<std::string> all;
    for (const CommandEntry& c : command_table()) {
        for (const char* f : c.formats) {
            // A linear check against the values gathered so far keeps each value once, in
            // first-seen order: commands with "csv json" and then "json" give "csv json".
            bool known = false;
            for (const std::string& a : all) {
                known = known || a == f;
            }
            if (!known) {
                all.push_back(f);
            }
        }
    }
    return all;
}

// The names an option is given by: "-f --format".
std::vector<std::string> spellings(const OptionEntry& o) {
    // A short name of 0 means the option has none, so only the long spelling is returned;
    // otherwise the short spelling always comes first.
    std::vector<std::string> names;
    if (o.shortName != 0) {
        names.push_back(std::string("-") + o.shortName);
    }
    names.push_back(std::string("--") + o.longName);
    return names;
}

// A text in single quotes for a POSIX shell.
std::string sh_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // A quote cannot appear inside single quotes, so each one closes the quoted text, adds an
        // escaped quote and reopens it: it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// A text in single quotes for fish.
std::string fish_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Inside fish single quotes only a quote and a backslash are special, and a backslash
        // before either keeps it literal.
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "'";
}

// A description inside a zsh _arguments item or _describe item: ':', '[',
// ']' and '\' are escaped.
std::string zsh_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ':' || c == '[' || c == ']' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string bash() {
    // In the generated function, cur is the word being completed and prev the word before it; prev
    // stays empty when the cursor is on the program name.
    std::string s = "# bash completion for kx2740, made from its option table at build time\n"
                    "\n"
                    "# File names one a line, as bash quotes them (the archive's hold spaces).\n"
                    "_kx2740_files() {\n"
                    "    compopt -o filenames 2>/dev/null\n"
                    "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
                    "}\n"
                    "\n"
                    "_kx2740() {\n"
                    "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\"\"\n"
                    "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n";
    // withValue holds every spelling of each option that takes a value, so the script can skip
    // that value and treat it apart; global holds every spelling of options tied to no command.
    std::vector<std::string> withValue;
    std::vector<std::string> global;
    for (const OptionEntry& o : option_table()) {
        for (const std::string& n : spellings(o)) {
            if (o.value != ValueKind::None) {
                withValue.push_back(n);
            }
            if (o.commands.empty()) {
                global.push_back(n);
            }
        }
    }
    // When the script scans the words, a value-taking option also consumes the next word, so a
    // value such as a file name is never taken for the command or its word.
    s += "    # The command and the first word after it so far (option values skipped).\n"
         "    local command=\"\" word=\"\" i w\n"
         "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "        w=${COMP_WORDS[i]}\n"
         "        case $w in\n"
         "            " +
         join(withValue, " | ") +
         ") ((i++)) ;;\n"
         "            -*) ;;\n"
         "            *) if [[ -z $command ]]; then command=$w; elif [[ -z $word ]]; then "
         "word=$w; fi ;;\n"
         "        esac\n"
         "    done\n"
         "\n"
         "    case $prev in\n";
    // Options of ValueKind None or Text get no branch here, so after a Text option nothing is
    // offered, because of the return below.
    for (const OptionEntry& o : option_table()) {
        // A value of free text: nothing to offer.
        if (o.value == ValueKind::None || o.value == ValueKind::Text) {
            continue;
        }
        s += "        " + join(spellings(o), " | ") + ")\n";
        switch (o.value) {
        case ValueKind::Device:
            s += std::string("            COMPREPLY=($(compgen -W \"$(") + DEVICE_LIST +
                 ")\" -- \"$cur\")) ;;\n";
            break;
        case ValueKind::File:
            s += "            _kx2740_files ;;\n";
            break;
        case ValueKind::Choice: {
            std::vector<std::string> choices(o.choices.begin(), o.choices.end());
            s += "            COMPREPLY=($(compgen -W \"" + join(choices) + "\" -- \"$cur\")) ;;\n";
            break;
        }
        case ValueKind::Format:
            // The values -f may take depend on the command found earlier, so the generated case
            // picks the list of that command; commands with no formats get no branch.
            s += "            case $command in\n";
            for (const CommandEntry& c : command_table()) {
                if (!c.formats.empty()) {
                    s += std::string("                ") + c.name + ") COMPREPLY=($(compgen -W \"" +
                         join({c.formats.begin(), c.formats.end()}) + "\" -- \"$cur\")) ;;\n";
                }
            }
            // When -f comes before any command, or the command has no branch, the union of all
            // formats is offered.
            s += "                *) COMPREPLY=($(compgen -W \"" + join(all_formats()) +
                 "\" -- \"$cur\")) ;;\n"
                 "            esac ;;\n";
            break;
        default:
            break;
        }
    }
    // This second case stops completion after any value-taking option, including Text ones, so
    // option names and commands are never offered where a value is due.
    s += "    esac\n"
         "    # After an option that takes a value, only its value.\n"
         "    case $prev in\n"
         "        " +
         join(withValue, " | ") +
         ") return ;;\n"
         "    esac\n"
         "\n"
         "    local options=\"" +
         join(global) +
         "\"\n"
         "    case $command in\n";
    // Each command adds its own options' spellings to the global ones; a command with no options
    // of its own gets no branch and keeps only the global list.
    for (const CommandEntry& c : command_table()) {
        std::vector<std::string> own;
        for (const OptionEntry& o : option_table()) {
            if (goes_with(o, c.command)) {
                for (const std::string& n : spellings(o)) {
                    own.push_back(n);
                }
            }
        }
        if (!own.empty()) {
            s += std::string("        ") + c.name + ") options+=\" " + join(own) + "\" ;;\n";
        }
    }
    // After help, only command names are offered, and only for the first word; every later word
    // gets nothing.
    s += "        help)\n"
         "            [[ -z $word ]] && COMPREPLY=($(compgen -W \"" +
         join(command_names()) +
         "\" -- \"$cur\"))\n"
         "            return ;;\n"
         "    esac\n"
         "    if [[ $cur == -* ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "        return\n"
         "    fi\n"
         "    case $command in\n"
         "        \"\") COMPREPLY=($(compgen -W \"" +
         join(command_names()) + " help\" -- \"$cur\")) ;;\n";
    // Before a command's word is chosen its words are offered; after a word marked takesFiles,
    // file names are offered; after any other word nothing is offered, since the inner case has no
    // default branch.
    for (const CommandEntry& c : command_table()) {
        if (c.words.empty()) {
            continue;
        }
        s += std::string("        ") + c.name +
             ")\n"
             "            case $word in\n"
             "                \"\") COMPREPLY=($(compgen -W \"" +
             join(words_of(c)) + "\" -- \"$cur\")) ;;\n";
        for (const WordEntry& w : c.words) {
            if (w.takesFiles) {
                s += std::string("                ") + w.name + ") _kx2740_files ;;\n";
            }
        }
        s += "            esac ;;\n";
    }
    // Commands without words fall back to their options, even when the word being completed does
    // not start with a dash.
    s += "        *) COMPREPLY=($(compgen -W \"$options\" -- \"$cur\")) ;;\n"
         "    esac\n"
         "}\n"
         "complete -F _kx2740 kx2740\n";
    return s;
}

// One option as an _arguments item: "(-f --format)"{-f,--format}'[...]:FORMAT:(csv json)'.
std::string zsh_argument(const OptionEntry& o, const CommandEntry* command) {
    // The action is the part of an _arguments item that says how the option's value is completed;
    // ": " gives a value with no completion, and None leaves it empty because there is no value.
    std::string action;
    switch (o.value) {
    case ValueKind::None:
        break;
    case ValueKind::Text:
        action = ": ";
        break;
    case ValueKind::File:
        action = ":_files";
        break;
    case ValueKind::Device:
        action = ":_kx2740_devices";
        break;
    case ValueKind::Choice:
        action = ":(" + join({o.choices.begin(), o.choices.end()}) + ")";
        break;
    case ValueKind::Format:
        // A null command means a global option, which may come before any command, so it gets the
        // union of all formats.
        action = ":(" +
                 join(command ? std::vector<std::string>(command->formats.begin(),
                                                         command->formats.end())
                              : all_formats()) +
                 ")";
        break;
    }
    // The description and value name are escaped because ':' and brackets delimit the parts of the
    // item: "[summary]:NAME:action".
    const std::string tail =
        "[" + zsh_escaped(o.summary) + "]" +
        (o.value == ValueKind::None ? std::string() : ":" + zsh_escaped(o.valueName) + action);
    // -h and -V end what can follow; an option with a short name is one
    // option under two names.
    const std::string exclusion = o.shortName == 'h' || o.shortName == 'V'
                                      ? "'(- *)'"
                                      : (o.shortName != 0 ? "'(" + join(spellings(o)) + ")'" : "");
    // The brace form makes zsh expand one item into one item per spelling, each sharing the same
    // exclusion and tail, for example {-f,--format}'[...]'.
    if (o.shortName != 0) {
        return exclusion + "{" + join(spellings(o), ",") + "}" + sh_quoted(tail);
    }
    // Only a long name with no exclusion list, so the whole item fits in one quoted word.
    return sh_quoted("--" + std::string(o.longName) + tail);
}

std::string zsh() {
    // The (f) flag splits the device command's output at newlines, one meter a line, so _describe
    // offers each line as a candidate.
    std::string s = std::string("#compdef kx2740\n"
                                "# zsh completion for kx2740, made from its option table at "
                                "build time\n"
                                "\n"
                                "_kx2740_devices() {\n"
                                "    local -a nodes\n"
                                "    nodes=(${(f)\"$(") +
                    DEVICE_LIST +
                    ")\"})\n"
                    "    _describe 'meter' nodes\n"
                    "}\n"
                    "\n"
                    "_kx2740() {\n"
                    "    local -a global\n"
                    "    global=(\n";
    for (const OptionEntry& o : option_table()) {
        if (o.commands.empty()) {
            s += "        " + zsh_argument(o, nullptr) + "\n";
        }
    }
    // With -C, '->command' and '->argument' set $state instead of completing, and the case below
    // fills in the candidates. $line[1] is the command word.
    s += "    )\n"
         "    local curcontext=$curcontext state line\n"
         "    _arguments -C $global '1:command:->command' '*::argument:->argument' && return\n"
         "    case $state in\n"
         "        command)\n"
         "            local -a commands\n"
         "            commands=(\n";
    // Each entry is "name:summary" for _describe, so a ':' inside a name or summary must be
    // escaped.
    for (const CommandEntry& c : command_table()) {
        s += "                " + sh_quoted(zsh_escaped(c.name) + ":" + zsh_escaped(c.summary)) +
             "\n";
    }
    s += "                " + sh_quoted(std::string("help:") + HELP_SUMMARY) +
         "\n"
         "            )\n"
         "            _describe 'command' commands ;;\n"
         "        argument)\n"
         "            case $line[1] in\n";
    // Each command reruns _arguments on its own words with the global options plus its own, so
    // options work after the command too.
    for (const CommandEntry& c : command_table()) {
        s += std::string("                ") + c.name + ")\n" +
             "                    _arguments $global";
        for (const OptionEntry& o : option_table()) {
            if (goes_with(o, c.command)) {
                s += " \\\n                        " + zsh_argument(o, &c);
            }
        }
        if (!c.words.empty()) {
            std::string items;
            for (const WordEntry& w : c.words) {
                // In the ((value\:description ...)) form each value is paired with a quoted
                // description by an escaped colon.
                items += std::string(items.empty() ? "" : " ") + zsh_escaped(w.name) +
                         "\\:" + "\"" + zsh_escaped(w.summary) + "\"";
            }
            // Once a command has words, every later argument completes as a file, whatever the
            // chosen word is.
            s += " \\\n                        " + sh_quoted("1:word:((" + items + "))") +
                 " \\\n                        " + sh_quoted("*:file:_files");
        }
        s += " ;;\n";
    }
    s += "                help) _arguments " +
         sh_quoted("1:command:(" + join(command_names()) + ")") +
         " ;;\n"
         "            esac ;;\n"
         "    esac\n"
         "}\n"
         "\n"
         "_kx2740 \"$@\"\n";
    return s;
}

// Builds one fish complete line: a non-empty condition limits when it applies, and the value kind
// sets the flags.
std::string fish_option(const OptionEntry& o, const std::string& condition,
                        const std::vector<std::string>& values) {
    std::string line = "complete -c kx2740";
    if (!condition.empty()) {
        line += " -n " + fish_quoted(condition);
    }
    if (o.shortName != 0) {
        line += std::string(" -s ") + o.shortName;
    }
    line += std::string(" -l ") + o.longName;
    switch (o.value) {
    case ValueKind::None:
        break;
    case ValueKind::File:
        // -r requires a value, and -F forces file completion back on against the -f given to the
        // whole command.
        line += " -r -F";
        break;
    case ValueKind::Device:
        // -x requires a value and offers no files, and the parenthesised device command is run by
        // fish each time completion happens.
        line += std::string(" -x -a ") + fish_quoted(std::string("(") + DEVICE_LIST + ")");
        break;
    // Choice, Format and Text all require a value; candidates follow only when the list passed in
    // is not empty, so a Text value offers nothing.
    default:
        line += " -x";
        if (!values.empty()) {
            line += " -a " + fish_quoted(join(values));
        }
        break;
    }
    return line + " -d " + fish_quoted(o.summary) + "\n";
}

std::string fish() {
    const std::string all = join(command_names()) + " help";
    std::string s = "# fish completion for kx2740, made from its option table at build time\n"
                    "complete -c kx2740 -f\n";
    // Commands are offered only until any command or help has been seen on the line.
    const std::string noCommand = "not __fish_seen_subcommand_from " + all;
    for (const CommandEntry& c : command_table()) {
        s += "complete -c kx2740 -n " + fish_quoted(noCommand) + " -a " + c.name + " -d " +
             fish_quoted(c.summary) + "\n";
    }
    s += "complete -c kx2740 -n " + fish_quoted(noCommand) + " -a help -d " +
         fish_quoted(HELP_SUMMARY) + "\n";
    s += "complete -c kx2740 -n " + fish_quoted("__fish_seen_subcommand_from help") + " -a " +
         fish_quoted(join(command_names())) + "\n";
    for (const CommandEntry& c : command_table()) {
        if (c.words.empty()) {
            continue;
        }
        const std::string words = join(words_of(c));
        // Each word is offered until any one of the command's words has been seen, so only one
        // word is completed.
        for (const WordEntry& w : c.words) {
            s += "complete -c kx2740 -n " +
                 fish_quoted(std::string("__fish_seen_subcommand_from ") + c.name +
                             "; and not __fish_seen_subcommand_from " + words) +
                 " -a " + w.name + " -d " + fish_quoted(w.summary) + "\n";
            // Files are offered only once this command and this word have both been seen.
            if (w.takesFiles) {
                s += "complete -c kx2740 -n " +
                     fish_quoted(std::string("__fish_seen_subcommand_from ") + c.name +
                                 "; and __fish_seen_subcommand_from " + w.name) +
                     " -F\n";
            }
        }
    }
    // Global options get no condition and are offered anywhere; every other option is offered once
    // for each of its commands, only after that command is seen.
    for (const OptionEntry& o : option_table()) {
        if (o.commands.empty()) {
            s += fish_option(o, "", {o.choices.begin(), o.choices.end()});
            continue;
        }
        for (const CommandEntry& c : command_table()) {
            if (goes_with(o, c.command)) {
                // A Format option takes the formats of the command this line is for, so -f after a
                // command offers only that command's values.
                const std::vector<std::string> values =
                    o.value == ValueKind::Format
                        ? std::vector<std::string>(c.formats.begin(), c.formats.end())
                        : std::vector<std::string>(o.choices.begin(), o.choices.end());
                s += fish_option(o, std::string("__fish_seen_subcommand_from ") + c.name, values);
            }
        }
    }
    return s;
}

} // namespace

int main(int argc, char* argv[]) {
    // Any count of arguments other than exactly two leaves shell empty, so it falls into the usage
    // message below like an unknown shell name.
    const std::string shell = argc == 3 ? argv[1] : "";
    const std::string text = shell == "bash"   ? bash()
                             : shell == "zsh"  ? zsh()
                             : shell == "fish" ? fish()
                                               : std::string();
    if (text.empty()) {
        std::fprintf(stderr, "usage: kx2740-completion bash|zsh|fish FILE\n");
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "w");
    // The whole text is written in one call, and fclose is checked too, because an error writing
    // buffered data may show up only at close; perror names the file before the reason.
    if (out == nullptr || std::fputs(text.c_str(), out) < 0 || std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
