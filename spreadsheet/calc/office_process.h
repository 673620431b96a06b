// The office process behind the Calc provider: where it is installed, its
// private profile, how it is started, found, watched and ended, and what it
// leaves behind.
#pragma once

// Private to spreadsheet/calc/ and its tests; the rest of the program goes through the
// folder's other headers.
#if !defined(KX_INSIDE_CALC) && !defined(KX_WHITE_BOX)
#error "spreadsheet/calc/office_process.h is private to spreadsheet/calc/"
#endif

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace calc {

// The office installation: program folder, launcher and UNO runtime files.
std::string office_program_dir();
std::string office_program();
bool office_installed();

// One private office per cache folder: its profile (never the user's own)
// and the name of the pipe this process reaches it on. The pipe name is
// unique to this process (user, process ID and a random part), so that no
// one can put a pipe of their own in its place beforehand. A later read of
// this process reaches the office of an earlier one on the same pipe; an
// office left open by an earlier run of the program is reached by launching
// again: the launch finds the profile in use and hands its arguments, the
// acceptor for this process's pipe among them, to the running office.
struct OfficeIdentity {
    std::string cacheFolder;
    std::string profileDir;
    std::string profileUrl;
    std::string pipeName;
};
OfficeIdentity office_identity(const std::string& cacheFolder);

// The socket the office accepts this process's pipe on.
std::string pipe_socket_path(const std::string& pipeName);

// Makes the cache and profile folders private (refusing planted ones, see
// ensure_private_folder) and writes the profile's settings so that the
// office skips its first-start dialogs, tips and update checks. Auto-save
// and document recovery stay as in a normal office: a shown workbook is the
// user's. Raises automation::Error.
void seed_profile(const OfficeIdentity& identity);

// An office process. A process this program started is waited for by a
// thread of its own, which learns its exit status and then removes what
// it leaves behind; an office found running (started by an earlier run of
// the program) is watched through /proc.
//
// An office that this program started is also watched by a small process
// of its own (a shell script), which sees this program go: should the
// program end in any way, SIGKILL included, while it still holds the office
// (hidden, not yet handed over to the user), the watchdog kills the office
// and removes its sockets, its profile's lock and its temporary folder.
// It lets go when the office ends or is handed over (release_watchdog()).
class OfficeProcess {
  public:
    OfficeProcess() = default;
    OfficeProcess(pid_t pid, bool ownChild);

    pid_t pid() const { return pid_; }
    bool alive() const;
    // The wait status once a child of ours has ended.
    std::optional<int> exit_status() const;
    // Waits until the process has ended; false when it is still running.
    bool wait_exit(std::chrono::milliseconds limit) const;
    // Ends the process at once (SIGKILL); its end is reaped in the background.
    void kill_now() const;
    // Ends the process after `limit` unless it has ended by then; returns at once.
    void kill_after(std::chrono::milliseconds limit) const;
    // Files and folders to remove once a child of ours has ended (also by
    // its watchdog, should this program end first).
    void remove_when_gone(const std::string& path) const;
    // The office is the user's from now on: its watchdog lets go of it and
    // it outlives this program.
    void release_watchdog() const;

    struct ExitState;

  private:
    friend OfficeProcess launch_office(const OfficeIdentity&, const std::string&);
    pid_t pid_ = -1;
    std::shared_ptr<ExitState> exit_;
};

// Starts `program` for `identity` (hidden, no restore, no default document,
// accepting on the identity's pipe), with umask 077 (every socket and file
// it makes is this user's alone), no descriptor of this process above
// stderr, a temporary folder of its own, removed when it ends, and a
// watchdog. Raises automation::Error.
OfficeProcess launch_office(const OfficeIdentity& identity,
                            const std::string& program = office_program());
// The office process of this user running with this profile, if any
// (pid -1 otherwise).
OfficeProcess find_office(const OfficeIdentity& identity);

// The pipe sockets under /tmp that the process `pid` holds open (its UNO
// acceptor and its single-instance pipe): what it leaves behind when it is
// killed.
std::vector<std::string> office_pipe_sockets(pid_t pid);

// Whether the socket at `path` may be connected to: a socket (not followed
// through a link), of this user, with no group or other permission bits,
// held by one of the processes `holders`. Absent when there is nothing at
// the path (the office has not made it yet).
enum class SocketCheck { Absent, Ours, Foreign };
struct PipeSocketState {
    SocketCheck check = SocketCheck::Absent;
    std::string problem; // why it is foreign
};
PipeSocketState check_pipe_socket(const std::string& path, const std::vector<pid_t>& holders);

// The lock file the office keeps in its profile while it runs.
std::string profile_lock_path(const OfficeIdentity& identity);

// Removes what offices of this cache folder left behind when they were
// killed together with an earlier run of the program: temporary folders
// (office-tmp-*) that no running office uses, and the profile's lock when
// no office runs with it. Only call it when no other run of the program
// uses the cache folder. Never raises.
void sweep_office_litter(const std::string& cacheFolder);

// How a wait status reads: "exited with status 3", "was ended by signal 11".
std::string describe_exit(int status);

} // namespace calc
