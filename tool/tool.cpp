#include "tool/tool.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "device/device_ids.h"
#include "device/device_trace.h"
#include "device/hid_channel.h"
#include "files/private_files.h"
#include "history/history_db.h"
#include "history/history_settings.h"
#include "link/meter_link.h"
#include "output/record_output.h"
#include "protocol/frames.h"
#include "protocol/record_rows.h"
#include "tool/history_command.h"
#include "tool/options.h"
#include "tool/progress.h"

volatile std::sig_atomic_t stopSignal = 0;

std::string read_summary(unsigned long records, const std::string& target, double seconds) {
    // Digits in groups of three, split by spaces: "65 535".
    std::string digits = std::to_string(records);
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, " ");
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.1f", seconds);
    return digits + (records == 1 ? " record" : " records") + " \u2192 " + target + " in " + time +
           " s";
}

std::string output_name_at(const std::string& name, std::time_t when) {
    if (name.find('%') == std::string::npos) {
        return name;
    }
    std::tm local{};
    localtime_r(&when, &local);
    // Room for what the longest conversions give; none gives more than 64.
    std::string text(name.size() * 64 + 1, '\0');
    const std::size_t n = std::strftime(text.data(), text.size(), name.c_str(), &local);
    text.resize(n);
    return text;
}

namespace {

struct Run {
    const ToolOptions& opt;
    const ToolIo& io;
    MeterLink link;
};

int fail(const Run& r, int status, const std::string& message) {
    std::fprintf(r.io.err, "kx2740: %s\n", message.c_str());
    return status;
}

// "kx2740 --id 1234:5678" when the IDs were given, so that a hint can be
// copied as it stands.
std::string self_command(const ToolOptions& o) {
    return o.idGiven ? "kx2740 --id " + format_usb_id(o.id) : std::string("kx2740");
}

std::string ids_text(const ToolOptions& o) {
    return format_usb_id(o.id);
}

// The command root runs to install the rule: root keeps no setting of the
// user's, so the IDs are named whenever they are not the build's.
std::string root_command(const ToolOptions& o) {
    const bool builds = o.id == UsbId{kDeviceVendorId, kDeviceProductId};
    return o.idGiven || !builds ? "kx2740 --id " + format_usb_id(o.id) : std::string("kx2740");
}

std::string join_paths(const std::vector<HidInterface>& found) {
    std::string text;
    for (const HidInterface& i : found) {
        text += (text.empty() ? "" : ", ") + i.path;
    }
    return text;
}

// Finds the meter (the one plugged in, or --device) and opens it.
int open_meter(Run& r) {
    const std::vector<HidInterface> found = list_hid_interfaces(r.opt.id.vendor, r.opt.id.product);
    std::string path = r.opt.device;
    if (!path.empty()) {
        bool listed = false;
        for (const HidInterface& i : found) {
            listed = listed || i.path == path;
        }
        if (!listed) {
            return fail(
                r, EXIT_NO_METER,
                "no meter with IDs " + ids_text(r.opt) + " at " + path +
                    (found.empty() ? std::string() : " (meters found: " + join_paths(found) + ")"));
        }
    } else if (found.empty()) {
        return fail(r, EXIT_NO_METER,
                    "no meter with IDs " + ids_text(r.opt) +
                        " is plugged in (`kx2740 list --all` lists every HID device, `kx2740 "
                        "config meter.id VVVV:PPPP` sets the meter's IDs, --id other IDs for "
                        "one run)");
    } else if (found.size() > 1) {
        return fail(r, EXIT_NO_METER,
                    std::to_string(found.size()) +
                        " meters are plugged in; choose one with --device: " + join_paths(found));
    } else {
        path = found.front().path;
    }
    if (open_device_path(path, r.opt.id.vendor, r.opt.id.product)) {
        trace_note("meter " + path + " " + ids_text(r.opt) + ", reply wait " +
                   std::to_string(r.opt.timeoutMs) + " ms");
        flush_input(r.link);
        return EXIT_DONE;
    }
    if (last_open_problem() == OpenProblem::AccessDenied) {
        return fail(r, EXIT_NO_METER,
                    "no permission to open " + path + "; `sudo " + root_command(r.opt) +
                        " udev-rule --install` installs the udev rule that gives you access "
                        "(then plug the meter in again; `" +
                        self_command(r.opt) + " udev-rule` prints it; man kx2740)");
    }
    return fail(r, EXIT_NO_METER, path + " could not be opened");
}

// The failure of one request as one line: what was asked and what happened,
// and `after` (what became of the records read) at its end.
int request_failed(Run& r, RequestOutcome outcome, const std::string& when,
                   const std::string& after = {}) {
    switch (outcome) {
    case RequestOutcome::Stopped:
        return EXIT_INTERRUPTED;
    case RequestOutcome::Gone:
        return fail(r, EXIT_METER_FAILED,
                    "the meter was unplugged or could not be reached " + when + after);
    case RequestOutcome::WrongAnswer:
        return fail(r, EXIT_METER_FAILED,
                    "the meter answered wrongly " + when + " (asked " + std::to_string(MAX_SENDS) +
                        " times)" + after);
    default:
        return fail(r, EXIT_METER_FAILED,
                    "the meter stopped answering " + when + " (asked " + std::to_string(MAX_SENDS) +
                        " times, " + std::to_string(r.opt.timeoutMs) + " ms each)" + after);
    }
}

// The opening link check and the record count; -1 after a failure (status
// set, and `after` at the end of its message).
long ask_count(Run& r, int& status, const std::string& after = {}) {
    RequestResult got = request(r.link, link_check_request());
    if (got.outcome != RequestOutcome::Accepted) {
        status = request_failed(r, got.outcome, "at the link check", after);
        return -1;
    }
    got = request(r.link, record_count_request());
    if (got.outcome != RequestOutcome::Accepted) {
        status = request_failed(r, got.outcome, "when asked for the record count", after);
        return -1;
    }
    return reply_record_count(got.reply);
}

// A table line: tabs and line breaks of a device's strings become spaces.
std::string table_field(const std::string& text) {
    if (text.empty()) {
        return "-";
    }
    std::string out = text;
    for (char& c : out) {
        if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return out;
}

LineEnd line_end(const ToolOptions& o) {
    return o.crlf ? LineEnd::Crlf : LineEnd::Lf;
}

int command_list(Run& r) {
    const char* const csvEnd = line_end_text(line_end(r.opt));
    const std::uint16_t vendor = r.opt.all ? 0 : r.opt.id.vendor;
    const std::uint16_t product = r.opt.all ? 0 : r.opt.id.product;
    const std::vector<HidInterface> found = list_hid_interfaces(vendor, product);
    switch (r.opt.listFormat) {
    case ListFormat::Table:
        std::fputs("DEVICE\tID\tSERIAL\tPRODUCT\n", r.io.out);
        break;
    case ListFormat::Csv:
        std::fprintf(r.io.out, "device,id,serial,product%s", csvEnd);
        break;
    case ListFormat::Json:
        break;
    }
    for (const HidInterface& i : found) {
        const std::string id = format_usb_id({i.vendorId, i.productId});
        std::string line;
        switch (r.opt.listFormat) {
        case ListFormat::Table:
            line = table_field(i.path) + "\t" + id + "\t" + table_field(i.serial) + "\t" +
                   table_field(i.product) + "\n";
            break;
        case ListFormat::Csv:
            line = csv_field(i.path) + "," + id + "," + csv_field(i.serial) + "," +
                   csv_field(i.product) + csvEnd;
            break;
        case ListFormat::Json:
            line = "{\"device\":" + json_string(i.path) + ",\"id\":\"" + id +
                   "\",\"serial\":" + json_string(i.serial) +
                   ",\"product\":" + json_string(i.product) + "}\n";
            break;
        }
        std::fputs(line.c_str(), r.io.out);
    }
    if (found.empty()) {
        return fail(r, EXIT_NO_METER,
                    r.opt.all ? std::string("no HID device is plugged in")
                              : "no meter with IDs " + ids_text(r.opt) +
                                    " is plugged in (`kx2740 list --all` lists every HID device)");
    }
    return EXIT_DONE;
}

// The meter opened, the link checked and the records counted; -1 after a
// failure (status set).
long open_and_count(Run& r, int& status) {
    status = open_meter(r);
    return status == EXIT_DONE ? ask_count(r, status) : -1;
}

int command_count(Run& r) {
    int status = EXIT_DONE;
    const long count = open_and_count(r, status);
    if (count < 0) {
        return status;
    }
    std::fprintf(r.io.out, "%ld\n", count);
    return EXIT_DONE;
}

// The user's answer to "[y/N]": only "y" or "yes" (any case) erases.
bool answered_yes(std::FILE* in) {
    char line[64] = {};
    if (!std::fgets(line, sizeof line, in)) {
        return false;
    }
    std::string answer(line);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' ||
                               answer.back() == ' ' || answer.back() == '\t')) {
        answer.pop_back();
    }
    for (char& c : answer) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return answer == "y" || answer == "yes";
}

int command_clear(Run& r) {
    // Without --yes the question needs someone at a terminal to answer it.
    const bool ask = !r.opt.yes;
    if (ask && !(r.io.inIsTerminal && r.io.errIsTerminal)) {
        return fail(r, EXIT_USAGE, "clear erases every record on the meter; give --yes to do it");
    }
    if (const int status = open_meter(r); status != EXIT_DONE) {
        return status;
    }
    // The count, for the question and for the history's event of the clear.
    int status = EXIT_DONE;
    const long count = ask_count(r, status);
    if (count < 0) {
        return status;
    }
    if (ask) {
        std::fprintf(r.io.err, "The meter holds %ld record%s. Erase %s? [y/N] ", count,
                     count == 1 ? "" : "s", count == 1 ? "it" : "them all");
        std::fflush(r.io.err);
        if (!answered_yes(r.io.in)) {
            return fail(r, EXIT_USAGE, "nothing was erased");
        }
    }
    // However long the answer took, the clear starts with a link check.
    RequestResult got = request(r.link, link_check_request());
    if (got.outcome != RequestOutcome::Accepted) {
        return request_failed(r, got.outcome, "at the link check");
    }
    got = request(r.link, clear_memory_request());
    if (got.outcome != RequestOutcome::Accepted) {
        return request_failed(r, got.outcome, "when asked to clear its memory");
    }
    record_clear(r.io, count, -1);
    if (!r.opt.quiet) {
        std::fprintf(r.io.err, "kx2740: the meter's memory is cleared\n");
    }
    return EXIT_DONE;
}

// A sink the read does not need failed: told once, and the read goes on to
// exit with status 4.
struct OptionalSinkFailed {
    const ToolIo* io = nullptr;
    bool failed = false;
};
void report_sink_failure(void* context, const std::string& error) {
    auto* f = static_cast<OptionalSinkFailed*>(context);
    std::fprintf(f->io->err, "kx2740: %s\n", error.c_str());
    f->failed = true;
}

// A request of the read failed: the sinks let go of the read (the output
// keeps what was read as FILE.partial after the meter's failure, never
// after a signal) before the line that says so.
int read_failed(Run& r, SinkList& sinks, OutputSink& output, RequestOutcome outcome,
                const std::string& when) {
    output.keepRead = outcome != RequestOutcome::Stopped;
    sinks_abandon(sinks);
    return request_failed(r, outcome, when, output.keptNote);
}

// `read`: how many records were read, all of them in their sinks.
int read_records(Run& r, SinkList& sinks, OutputSink& output, const std::string& target,
                 long& read) {
    int status = EXIT_DONE;
    const long count = open_and_count(r, status);
    if (count < 0) {
        return status;
    }
    std::string error;
    if (!sinks_begin(sinks, {r.opt.fahrenheit, static_cast<std::uint32_t>(count)}, error)) {
        sinks_abandon(sinks);
        return fail(r, EXIT_OUTPUT_FAILED, error);
    }
    ProgressBar bar;
    bar.err = r.io.errIsTerminal && !r.opt.quiet && count > 0 ? r.io.err : nullptr;
    bar.total = static_cast<unsigned>(count);
    for (long i = 0; i < count; ++i) {
        const auto index = static_cast<std::uint16_t>(i);
        const RequestResult got = request(r.link, read_record_request(index));
        if (got.outcome != RequestOutcome::Accepted) {
            end_progress(bar);
            return read_failed(r, sinks, output, got.outcome,
                               "at record " + std::to_string(i + 1) + " of " +
                                   std::to_string(count));
        }
        if (!sinks_record(sinks, index, got.reply, error)) {
            end_progress(bar);
            sinks_abandon(sinks);
            return fail(r, EXIT_OUTPUT_FAILED, error);
        }
        show_progress(bar, static_cast<unsigned>(i + 1));
    }
    end_progress(bar);
    // The closing link check: any reply will do.
    const RequestResult got = request(r.link, {link_check_frame(), AcceptRule::AnyReply});
    if (got.outcome != RequestOutcome::Accepted) {
        return read_failed(r, sinks, output, got.outcome, "after the last record");
    }
    if (!sinks_finish(sinks, error)) {
        sinks_abandon(sinks);
        return fail(r, EXIT_OUTPUT_FAILED, error);
    }
    if (r.io.errIsTerminal && !r.opt.quiet) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - bar.start).count();
        std::fprintf(r.io.err, "%s\n",
                     read_summary(static_cast<unsigned long>(count),
                                  target.empty() ? "stdout" : target, seconds)
                         .c_str());
    }
    read = count;
    return EXIT_DONE;
}

// read --clear, after every record is in its place: the meter's count is
// asked for again, and the memory cleared only when it still holds as many
// records as were read, so that a check stored since the read began is
// never erased unread. (What could still come between the count and the
// clear is a check stored in the time of one request.) Every outcome goes
// to the audit hook.
int clear_after_read(Run& r, long read, bool allKept, const HistorySink* history) {
    const auto audit = [&](ReadClearOutcome outcome, long countAfter) {
        if (r.io.auditReadClear) {
            r.io.auditReadClear({outcome, read, countAfter});
        }
    };
    if (!allKept) {
        audit(ReadClearOutcome::NotKept, -1);
        return fail(r, EXIT_OUTPUT_FAILED,
                    "nothing was erased: not every output took the records read");
    }
    int status = EXIT_DONE;
    const long now = ask_count(r, status,
                               " after the read; the records read are kept, nothing "
                               "was erased");
    if (now < 0) {
        audit(status == EXIT_INTERRUPTED ? ReadClearOutcome::Interrupted
                                         : ReadClearOutcome::MeterFailed,
              -1);
        return status;
    }
    if (now != read) {
        audit(ReadClearOutcome::CountChanged, now);
        return fail(r, EXIT_NOT_CLEARED,
                    "the meter holds " + std::to_string(now) + " records now, not the " +
                        std::to_string(read) +
                        " read, so nothing was erased (the records read are kept; read again "
                        "for the others)");
    }
    const RequestResult got = request(r.link, clear_memory_request());
    if (got.outcome != RequestOutcome::Accepted) {
        audit(got.outcome == RequestOutcome::Stopped ? ReadClearOutcome::Interrupted
                                                     : ReadClearOutcome::MeterFailed,
              now);
        return request_failed(r, got.outcome, "when asked to clear its memory",
                              "; the records read are kept, the memory may or may not be cleared");
    }
    audit(ReadClearOutcome::Cleared, now);
    // With --history the clear is an event beside the read that kept the
    // records, as a clear from the window or `kx2740 clear` is.
    if (history != nullptr) {
        record_clear(r.io, now, history->kept_read());
    }
    if (!r.opt.quiet) {
        std::fprintf(r.io.err, "kx2740: the meter's memory is cleared\n");
    }
    return EXIT_DONE;
}

// -o's folder, when it is missing: made private (a cron job's first night
// finds no ~/reads); one that is there is the user's choice, as it is.
int make_output_folder(const Run& r, const std::string& target) {
    if (target.empty() || target.find('/') == std::string::npos) {
        return EXIT_DONE;
    }
    const std::string folder = files::folder_of(target);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 || errno != ENOENT) {
        return EXIT_DONE;
    }
    files::FolderProblem problem;
    if (!files::make_private_folder(folder, problem)) {
        return fail(r, EXIT_OUTPUT_FAILED, files::folder_problem_text(problem));
    }
    return EXIT_DONE;
}

// The records go to the output the user asked for and, with --history, into
// the history, which keeps the records read before a failure all the same.
// With --clear the meter is cleared once they are all in place.
int command_read(Run& r) {
    warn_reference_expired(r.io);
    RecordOutput output;
    output.format = r.opt.format;
    output.fahrenheit = r.opt.fahrenheit;
    output.lineEnd = line_end(r.opt);
    output.force = r.opt.force;
    output.target = output_name_at(r.opt.output, std::time(nullptr));
    output.stopped = [] { return stopSignal != 0; };
    std::string error;
    if (!r.opt.output.empty() && output.target.empty()) {
        return fail(r, EXIT_USAGE, "-o " + r.opt.output + " names no file");
    }
    if (const int status = make_output_folder(r, output.target); status != EXIT_DONE) {
        return status;
    }
    if (!output_target_free(output, error)) {
        return fail(r, EXIT_OUTPUT_FAILED, error);
    }
    OutputSink outputSink(output, r.io.out);
    HistorySink history = tool_history_sink(r.io);
    OptionalSinkFailed optional{&r.io};
    SinkList sinks;
    sinks.report = report_sink_failure;
    sinks.reportContext = &optional;
    add_sink(sinks, outputSink, true);
    if (r.opt.history) {
        add_sink(sinks, history, false);
    }
    long read = 0;
    int status = read_records(r, sinks, outputSink, output.target, read);
    if (status == EXIT_DONE && r.opt.clear) {
        status = clear_after_read(r, read, !optional.failed, r.opt.history ? &history : nullptr);
    } else if (status == EXIT_DONE && optional.failed) {
        status = EXIT_OUTPUT_FAILED;
    }
    // What the history kept (all of it, or what came before a failure) goes
    // on to the lab's server, as the window sends it.
    const bool someKept =
        status == EXIT_DONE || status == EXIT_NOT_CLEARED || status == EXIT_METER_FAILED;
    if (r.opt.history && !optional.failed && someKept && !r.opt.demo) {
        const int synced = sync_after_read(r.opt, r.io);
        if (status == EXIT_DONE && synced != EXIT_DONE && r.opt.syncRequired) {
            status = synced;
        }
    }
    return status;
}

// Runs `argv` (a program of the system's) and waits for it; "" or why not.
std::string run_system_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    if (const int e = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
        e != 0) {
        return argv[0] + " could not be run: " + std::strerror(e);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const std::string& a : argv) {
            line += (line.empty() ? "" : " ") + a;
        }
        return line + " failed";
    }
    return {};
}

std::string reload_udev() {
    if (std::string problem = run_system_program({"udevadm", "control", "--reload"});
        !problem.empty()) {
        return problem;
    }
    // The meter plugged in now gets the rule without being plugged in again.
    return run_system_program({"udevadm", "trigger", "--subsystem-match=hidraw", "--action=add"});
}

// udev-rule --install: the rule written whole beside the one it replaces,
// readable by all (udev's files are), then udev told to read it again.
int install_udev_rule(Run& r) {
    const std::string folder = r.io.udevRulesFolder;
    const std::string name = "70-kx2740.rules";
    const std::string file = folder + "/" + name;
    files::Folder dir;
    files::FolderProblem problem;
    if (!files::open_shared_folder(folder, dir, problem)) {
        return fail(r, EXIT_OUTPUT_FAILED,
                    file + " cannot be written: " + files::folder_problem_text(problem));
    }
    files::NewFile rule;
    if (!files::create_temp_file(dir, "." + name + ".", 0644, rule)) {
        const int cause = errno;
        return fail(r, EXIT_OUTPUT_FAILED,
                    file + " cannot be written: " + std::strerror(cause) +
                        (cause == EACCES || cause == EPERM ? " (run it as root: sudo " +
                                                                 root_command(r.opt) +
                                                                 " udev-rule --install)"
                                                           : std::string()));
    }
    struct stat there {};
    const bool replaces = ::fstatat(dir.fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    bool placed = files::write_text(rule, udev_rule_text(r.opt.id)) && files::sync_file(rule);
    if (placed) {
        placed = replaces ? files::replace_regular_file(rule, dir, name)
                          : files::place_file(rule, dir, name) == files::Placed::Yes;
    }
    if (!placed) {
        const int cause = errno;
        files::abandon_file(rule);
        return fail(r, EXIT_OUTPUT_FAILED, file + " cannot be written: " + std::strerror(cause));
    }
    files::close_file(rule);
    const std::string reloaded = r.io.reloadUdev ? r.io.reloadUdev() : reload_udev();
    if (!reloaded.empty()) {
        return fail(r, EXIT_OUTPUT_FAILED,
                    file + " is installed, but udev was not told: " + reloaded +
                        " (plug the meter in again after `udevadm control --reload`)");
    }
    if (!r.opt.quiet) {
        std::fprintf(r.io.err, "kx2740: %s installed for the meter %s; plug it in again if it "
                               "is not found\n",
                     file.c_str(), ids_text(r.opt).c_str());
    }
    return EXIT_DONE;
}

int run_command(Run& r) {
    switch (r.opt.command) {
    case Command::List:
        return command_list(r);
    case Command::Count:
        return command_count(r);
    case Command::Read:
        return command_read(r);
    case Command::Clear:
        return command_clear(r);
    case Command::UdevRule:
        if (r.opt.install) {
            return install_udev_rule(r);
        }
        std::fputs(udev_rule_text(r.opt.id).c_str(), r.io.out);
        return EXIT_DONE;
    case Command::History:
        return command_history(r.opt, r.io);
    case Command::Config:
        return command_config(r.opt, r.io);
    case Command::Thermometers:
        return command_thermometers(r.opt, r.io);
    case Command::Due:
        return command_due(r.opt, r.io);
    case Command::None:
        break;
    }
    return EXIT_USAGE;
}

// The whole run but the final check of stdout.
bool looks_for_meter(Command c) {
    return c == Command::List || c == Command::Count || c == Command::Read ||
           c == Command::Clear || c == Command::UdevRule;
}

int run_program(const std::vector<std::string>& args, const ToolIo& io) {
    std::string error;
    ToolOptions opt = parse_options(args, error);
    if (!error.empty()) {
        std::fprintf(io.err, "kx2740: %s\nTry 'kx2740 --help'.\n", error.c_str());
        return EXIT_USAGE;
    }
    if (opt.help) {
        // Longer than a stream's buffer: a failure can come here, not at the flush.
        errno = 0;
        if (std::fputs(command_usage_text(opt.command).c_str(), io.out) == EOF) {
            const int cause = errno;
            std::fprintf(io.err, "kx2740: stdout could not be written%s%s\n",
                         cause != 0 ? ": " : "", cause != 0 ? std::strerror(cause) : "");
            return EXIT_OUTPUT_FAILED;
        }
        return EXIT_DONE;
    }
    if (opt.version) {
        std::fprintf(io.out, "kx2740 %d (meter IDs %s)\n", ProgramVersion,
                     format_usb_id({kDeviceVendorId, kDeviceProductId}).c_str());
        return EXIT_DONE;
    }
    use_demo_data_folder(opt.demo);
    // The meter's IDs the history keeps (config meter.id), unless --id; the
    // demo meter always has the build's.
    if (!opt.idGiven && !opt.demo && looks_for_meter(opt.command)) {
        if (const std::optional<UsbId> kept = kept_meter_id(tool_history_file())) {
            opt.id = *kept;
        }
    }
    if (opt.demo) {
        if (!io.plugDemoMeter) {
            std::fputs("kx2740: --demo is not available in this program\n", io.err);
            return EXIT_USAGE;
        }
        io.plugDemoMeter();
    }
    Run r{opt, io, {}};
    r.link.timeoutMs = opt.timeoutMs;
    r.link.stopped = [] { return stopSignal != 0; };
    if (io.clock) {
        r.link.now = io.clock;
    }
    if (!opt.trace.empty()) {
        files::Fd trace = open_trace_file(
            opt.trace, opt.force, opt.output == "-" ? std::string() : opt.output,
            [] { return stopSignal != 0; }, error);
        if (!trace) {
            return fail(r, stopSignal != 0 ? EXIT_INTERRUPTED : EXIT_OUTPUT_FAILED, error);
        }
        start_trace(std::move(trace), opt.trace, "kx2740 " + std::to_string(ProgramVersion));
    }
    int status = run_command(r);
    release_device();
    const std::string traceFailed = trace_failure();
    stop_trace();
    if (!traceFailed.empty() && status == EXIT_DONE) {
        status = fail(r, EXIT_OUTPUT_FAILED, traceFailed);
    }
    return status;
}

} // namespace

int run_kx2740(const std::vector<std::string>& args, const ToolIo& io) {
    return finish_stdout(io.out, io.err, run_program(args, io));
}

int finish_stdout(std::FILE* out, std::FILE* err, int status, bool close) {
    errno = 0;
    bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
    int cause = errno;
    if (close && std::fclose(out) != 0 && written) {
        written = false;
        cause = errno;
    }
    if (written || status != EXIT_DONE) {
        return status;
    }
    std::fprintf(err, "kx2740: stdout could not be written%s%s\n", cause != 0 ? ": " : "",
                 cause != 0 ? std::strerror(cause) : "");
    return EXIT_OUTPUT_FAILED;
}
