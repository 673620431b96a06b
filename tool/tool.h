// The command-line reader: reads the meter into CSV, JSON lines or a
// workbook, counts and clears its records, lists meters and prints the udev
// rule. run_kx2740() is the whole program; main() only wires it to the
// process (stdout, stderr, signals).
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// Exit status per kind of outcome.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_USAGE = 1;
inline constexpr int EXIT_NO_METER = 2;      // none, several without --device, access denied
inline constexpr int EXIT_METER_FAILED = 3;  // stopped answering or answered wrongly
inline constexpr int EXIT_OUTPUT_FAILED = 4; // the output could not be written
inline constexpr int EXIT_NOT_CLEARED = 5;   // read --clear kept the records, erased nothing
inline constexpr int EXIT_NO_INPUT = 6;      // an input file missing, unreadable, not ours
inline constexpr int EXIT_CHAIN_BROKEN = 7;  // history verify: a row does not match its link
inline constexpr int EXIT_SYNC_FAILED = 8;   // history sync: no server, refused, or it failed
inline constexpr int EXIT_DUE = 9;           // due: something is due
inline constexpr int EXIT_REFUSED = 10;      // history approve: not allowed, or not authenticated
inline constexpr int EXIT_INTERRUPTED = 130; // a signal ended the run (main re-raises it)

// What became of the clear of a read --clear, once every record was read.
enum class ReadClearOutcome {
    Cleared,      // the count was still the number read: the meter is empty
    CountChanged, // the meter held other records by then: nothing erased (status 5)
    NotKept,      // an output did not take the records: nothing erased (status 4)
    MeterFailed,  // the count or the clear was not answered (status 3)
    Interrupted,  // a signal came before the clear was answered
};
struct ReadClearEvent {
    ReadClearOutcome outcome;
    long recordsRead;
    long countAfter; // the meter's count when asked again; -1: not known
};

struct ToolIo {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // Progress bar on err (unless --quiet); main sets it when err is a terminal.
    bool errIsTerminal = false;
    // The answers to a question (clear without --yes); asked on err only
    // when both in and err are a terminal.
    std::FILE* in = stdin;
    bool inIsTerminal = false;
    // The demo build plugs its simulated meter here; empty in the real program.
    std::function<void()> plugDemoMeter;
    // Microseconds on a steady clock for the reply waits; empty: the
    // system's. Tests run the program in virtual time with theirs.
    std::function<std::int64_t()> clock;
    // Told every outcome of a read --clear: the hook of the audit trail,
    // which is to keep each as an event. Empty: nobody keeps them.
    std::function<void(const ReadClearEvent&)> auditReadClear;
    // udev-rule --install: the folder the rule goes to, and what reloads
    // udev after it ("" or why it failed). Empty: udevadm is run.
    std::string udevRulesFolder = "/etc/udev/rules.d";
    std::function<std::string()> reloadUdev;
};

// -o's name with strftime's conversions (%Y-%m-%d) made at `when`, local
// time; a name without % is given back as it is. Empty when a conversion
// gives nothing (a name of only "%p" in a locale without it, say).
std::string output_name_at(const std::string& name, std::time_t when);

// The line that ends a read on a terminal: "2 000 records → records.csv in
// 4.2 s".
std::string read_summary(unsigned long records, const std::string& target, double seconds);

// args without the program name. Returns the exit status. Whatever the
// command, what it printed is checked with finish_stdout() at the end.
int run_kx2740(const std::vector<std::string>& args, const ToolIo& io);

// The end of every run that prints: `out` flushed (and closed, with
// `close`) without a write error. When it was not, a run that had
// succeeded says so in one line on `err`, naming stdout, and ends with
// EXIT_OUTPUT_FAILED; a run that had failed keeps its status and message.
int finish_stdout(std::FILE* out, std::FILE* err, int status, bool close = false);

// Set by main's signal handler (SIGINT, SIGTERM, SIGHUP): the run stops at
// the next wait, removes what it was writing and returns EXIT_INTERRUPTED.
extern volatile std::sig_atomic_t stopSignal;
