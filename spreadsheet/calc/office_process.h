// The office process behind the Calc provider: where it is installed, its
// private profile, how it is started, found, watched and ended, and what it
// leaves behind.
#pragma once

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
    // Files and folders to remove once a child of ours has ended.
    void remove_when_gone(const std::string& path) const;

    struct ExitState;

  private:
    pid_t pid_ = -1;
    std::shared_ptr<ExitState> exit_;
};

// Starts `program` for `identity` (hidden, no restore, no default document,
// accepting on the identity's pipe), with no descriptor of this process
// above stderr and a temporary folder of its own, removed when it ends.
// Raises automation::Error.
OfficeProcess launch_office(const OfficeIdentity& identity,
                            const std::string& program = office_program());
// The office process of this user running with this profile, if any
// (pid -1 otherwise).
OfficeProcess find_office(const OfficeIdentity& identity);

// The pipe sockets under /tmp that the process `pid` holds open (its UNO
// acceptor and its single-instance pipe): what it leaves behind when it is
// killed.
std::vector<std::string> office_pipe_sockets(pid_t pid);

// How a wait status reads: "exited with status 3", "was ended by signal 11".
std::string describe_exit(int status);

} // namespace calc
