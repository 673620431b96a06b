#include "spreadsheet/calc/office_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "files/private_files.h"
#include "spreadsheet/automation/automation.h"

extern char** environ;

namespace calc {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The office's own temporary folders in the cache folder.
constexpr const char* OFFICE_TEMP_PREFIX = "office-tmp-";

std::string file_url(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '.' || c == '_' || c == '-' || c == '~';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 0xF];
        }
    }
    return url;
}

// 64 random bits, drawn once per process.
const std::string& process_token() {
    static const std::string token = [] {
        std::uint64_t bits = 0;
        if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
            bits = static_cast<std::uint64_t>(
                       std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<std::uint64_t>(getpid()) << 32);
        }
        char text[17];
        snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
        return std::string(text);
    }();
    return token;
}

std::string office_url(const std::string& pipeName) {
    return "pipe,name=" + pipeName;
}

// Settings written into a new private profile. Auto-save and document
// recovery are left alone: a workbook the user has been given is
// recovered like any other after a crash.
const char* const PROFILE_SETTINGS = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="FirstStartWizardCompleted" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Setup/Product"><prop oor:name="ooSetupLastVersion" oor:op="fuse"><value>99.0</value></prop></item>
<item oor:path="/org.openoffice.Setup/Product"><prop oor:name="LastTimeGetInvolvedShown" oor:op="fuse"><value>4000000000</value></prop></item>
<item oor:path="/org.openoffice.Setup/Product"><prop oor:name="LastTimeDonateShown" oor:op="fuse"><value>4000000000</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="UseOpenCL" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="CollectUsageInformation" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Jobs/Jobs/org.openoffice.Office.Jobs:Job['UpdateCheck']/Arguments"><prop oor:name="AutoCheckEnabled" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
</oor:items>
)";

// What profiles seeded by earlier versions of the program turned off.
const char* const OLD_RECOVERY_SETTINGS[] = {
    R"(<item oor:path="/org.openoffice.Office.Recovery/AutoSave"><prop oor:name="Enabled" oor:op="fuse"><value>false</value></prop></item>)",
    R"(<item oor:path="/org.openoffice.Office.Recovery/RecoveryInfo"><prop oor:name="Enabled" oor:op="fuse"><value>false</value></prop></item>)",
};

void write_private_file(const fs::path& path, const std::string& text) {
    const fs::path temp = path.string() + ".new";
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = fd >= 0 && ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw automation::Error("The office profile settings cannot be written: " + path.string());
    }
}

// A file under /proc, read whole; empty when it cannot be read (the process
// may end while it is read).
std::string read_proc_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

void remove_path(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Processes this program started, by pid, so that a later read that finds
// one of them running still learns of its end from its waiting thread.
// Never destroyed: those threads may outlive main().
struct Children {
    std::mutex mutex;
    std::map<pid_t, std::weak_ptr<OfficeProcess::ExitState>> states;
};

Children& children() {
    static auto* all = new Children;
    return *all;
}

// The watchdog of an office this program started. It reads lines from its
// stdin, one end of a socket pair whose other end only this program holds:
//   accept ARG   the office's --accept argument, unique to this program
//   office PID   the office's process, the leader of its process group
//   lock PATH    the profile's lock, removed when an office was ended
//   remove PATH  a file or folder to remove once the office is gone
//   release      the office is gone or the user's: the watchdog ends
// At the end of its input without "release" (this program has ended), it
// ends the office: its process group gets SIGTERM and, if the office is
// still there after a short grace, SIGKILL. The office is the process it
// was told of while that process is this user's and carries the --accept
// argument (no other process carries it); only when it was told of none
// (this program ended right after starting it) does it look through every
// process for it. It then waits until the office is gone and removes what
// it was told to.
const char* const WATCHDOG_SCRIPT = R"(trap '' INT HUP
nl='
'
accept= office= lock= paths=
while IFS= read -r line; do
  case $line in
  release) exit 0 ;;
  "accept "*) accept=${line#accept } ;;
  "office "*) office=${line#office } ;;
  "lock "*) lock=${line#lock } ;;
  "remove "*) paths=$paths$nl${line#remove } ;;
  esac
done
ours() {
  [ -O "/proc/$1" ] && tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | grep -qxF -e "$accept"
}
alive() {
  [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}
running() {
  for p in $offices; do alive "$p" && return 0; done
  return 1
}
wait_gone() {
  n=0
  while [ $n -lt "$1" ] && running; do
    sleep 0.1
    n=$((n + 1))
  done
}
offices=
if [ -n "$accept" ]; then
  if [ -n "$office" ]; then
    ours "$office" && offices=$office
  else
    for dir in /proc/[0-9]*; do
      ours "${dir#/proc/}" && offices="$offices ${dir#/proc/}"
    done
  fi
fi
for pid in $offices; do kill -TERM -"$pid" "$pid" 2>/dev/null; done
wait_gone 10
for pid in $offices; do
  if alive "$pid" && ours "$pid"; then kill -KILL -"$pid" "$pid" 2>/dev/null; fi
done
wait_gone 100
if [ -n "$offices" ] && [ -n "$lock" ]; then rm -f -- "$lock"; fi
IFS=$nl
for path in $paths; do [ -n "$path" ] && rm -rf -- "$path"; done
)";

// Sends one line to a watchdog; false when it cannot take it.
bool tell_watchdog(int fd, const std::string& line) {
    if (fd < 0 || line.find('\n') != std::string::npos) {
        return false;
    }
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
        // A watchdog that has gone is no reason for a SIGPIPE.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Starts a watchdog; returns this program's end of the socket pair that is
// its stdin (-1 when none could be started). The watchdog is reaped by a
// thread of its own.
int start_watchdog() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return -1;
    }
    std::string sh = "/bin/sh", dashC = "-c", script = WATCHDOG_SCRIPT,
                name = "kx2740-office-watchdog";
    char* argv[] = {sh.data(), dashC.data(), script.data(), name.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: a Ctrl-C meant for the reader leaves it to see
    // the reader go.
    sigset_t noSignals, defaults;
    sigemptyset(&noSignals);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &noSignals);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, sh.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        return -1;
    }
    std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return fds[1];
}

void release_watchdog_fd(int& fd) {
    if (fd >= 0) {
        tell_watchdog(fd, "release");
        ::close(fd);
        fd = -1;
    }
}

} // namespace

struct OfficeProcess::ExitState {
    std::mutex mutex;
    std::condition_variable done;
    bool exited = false;
    int status = 0;
    std::vector<std::string> litter;
    // This program's end of the watchdog's stdin (-1 when it has none or
    // let go).
    int watchdog = -1;
};

std::string office_program_dir() {
    return KX_OFFICE_PROGRAM_DIR;
}

std::string office_program() {
    return office_program_dir() + "/soffice.bin";
}

bool office_installed() {
    const std::string dir = office_program_dir();
    for (const char* name : {"/soffice.bin", "/unorc", "/fundamentalrc", "/types.rdb",
                             "/services.rdb", "/types/offapi.rdb"}) {
        if (access((dir + name).c_str(), R_OK) != 0) {
            return false;
        }
    }
    return access((dir + "/soffice.bin").c_str(), X_OK) == 0;
}

OfficeIdentity office_identity(const std::string& cacheFolder) {
    std::error_code ec;
    fs::path folder = fs::absolute(cacheFolder, ec);
    if (ec) {
        folder = cacheFolder;
    }
    OfficeIdentity id;
    id.cacheFolder = folder.lexically_normal().string();
    while (id.cacheFolder.size() > 1 && id.cacheFolder.back() == '/') {
        id.cacheFolder.pop_back();
    }
    id.profileDir = id.cacheFolder + "/calc-profile";
    id.profileUrl = file_url(id.profileDir);
    id.pipeName = "kx2740calc_" + std::to_string(getuid()) + "_" + std::to_string(getpid()) + "_" +
                  process_token();
    return id;
}

std::string pipe_socket_path(const std::string& pipeName) {
    return "/tmp/OSL_PIPE_" + std::to_string(getuid()) + "_" + pipeName;
}

void seed_profile(const OfficeIdentity& identity) {
    // Every folder on the way is checked: a planted one is refused before
    // anything in it is read.
    automation::ensure_private_folder(identity.cacheFolder);
    automation::ensure_private_folder(identity.profileDir);
    const std::string userDir = identity.profileDir + "/user";
    automation::ensure_private_folder(userDir);
    const fs::path settings = fs::path(userDir) / "registrymodifications.xcu";
    struct stat st {};
    if (::lstat(settings.c_str(), &st) != 0) {
        write_private_file(settings, PROFILE_SETTINGS);
        return;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        throw automation::Error("The office profile settings " + settings.string() +
                                " are not a file of this user.");
    }
    // A profile seeded by an earlier version gets recovery back.
    std::ifstream in(settings, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool changed = false;
    for (const char* old : OLD_RECOVERY_SETTINGS) {
        for (std::size_t at; (at = text.find(old)) != std::string::npos;) {
            text.erase(at, std::strlen(old));
            changed = true;
        }
    }
    if (changed) {
        write_private_file(settings, text);
    }
}

OfficeProcess::OfficeProcess(pid_t pid, bool ownChild) : pid_(pid) {
    if (!ownChild || pid <= 0) {
        return;
    }
    Children& all = children();
    std::lock_guard lock(all.mutex);
    if (auto known = all.states[pid].lock()) {
        exit_ = std::move(known);
        return;
    }
    exit_ = std::make_shared<ExitState>();
    all.states[pid] = exit_;
    std::thread([pid, state = exit_] {
        // Waits without reaping first: until the status is noted, the pid
        // cannot be reused, so kill_now() never hits another process.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        std::vector<std::string> litter;
        int watchdog = -1;
        {
            std::lock_guard lock(state->mutex);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            state->exited = true;
            state->status = status;
            litter.swap(state->litter);
            std::swap(watchdog, state->watchdog);
        }
        state->done.notify_all();
        for (const std::string& path : litter) {
            remove_path(path);
        }
        // Gone and cleared up after: the watchdog has nothing left to do.
        release_watchdog_fd(watchdog);
        Children& all = children();
        std::lock_guard lock(all.mutex);
        all.states.erase(pid);
    }).detach();
}

bool OfficeProcess::alive() const {
    if (pid_ <= 0) {
        return false;
    }
    if (exit_) {
        std::lock_guard lock(exit_->mutex);
        return !exit_->exited;
    }
    // Not our child: a zombie of another parent counts as gone.
    const std::string line = read_proc_file("/proc/" + std::to_string(pid_) + "/stat");
    if (line.empty()) {
        return false;
    }
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

std::optional<int> OfficeProcess::exit_status() const {
    if (!exit_) {
        return std::nullopt;
    }
    std::lock_guard lock(exit_->mutex);
    return exit_->exited ? std::optional<int>(exit_->status) : std::nullopt;
}

bool OfficeProcess::wait_exit(std::chrono::milliseconds limit) const {
    if (pid_ <= 0) {
        return true;
    }
    if (exit_) {
        std::unique_lock lock(exit_->mutex);
        return exit_->done.wait_for(lock, limit, [this] { return exit_->exited; });
    }
    auto until = std::chrono::steady_clock::now() + limit;
    while (alive()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void OfficeProcess::kill_now() const {
    if (pid_ <= 0) {
        return;
    }
    if (exit_) {
        std::lock_guard lock(exit_->mutex);
        if (!exit_->exited) {
            kill(pid_, SIGKILL);
        }
        return;
    }
    if (alive()) {
        kill(pid_, SIGKILL);
    }
}

void OfficeProcess::kill_after(std::chrono::milliseconds limit) const {
    if (pid_ <= 0) {
        return;
    }
    std::thread([process = *this, limit] {
        if (!process.wait_exit(limit)) {
            process.kill_now();
        }
    }).detach();
}

void OfficeProcess::remove_when_gone(const std::string& path) const {
    if (!exit_) {
        return;
    }
    std::unique_lock lock(exit_->mutex);
    if (!exit_->exited) {
        exit_->litter.push_back(path);
        tell_watchdog(exit_->watchdog, "remove " + path);
        return;
    }
    lock.unlock();
    remove_path(path);
}

void OfficeProcess::release_watchdog() const {
    if (!exit_) {
        return;
    }
    std::lock_guard lock(exit_->mutex);
    release_watchdog_fd(exit_->watchdog);
}

std::vector<std::string> office_pipe_sockets(pid_t pid) {
    // The socket inodes among the process's descriptors...
    std::vector<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fdDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            char target[64] = {};
            const std::string link = fdDir + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            const std::string_view text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (text.starts_with("socket:[") && text.ends_with("]")) {
                inodes.emplace_back(text.substr(8, text.size() - 9));
            }
        }
        closedir(dir);
    }
    // ...and the paths the system's table of local sockets gives them:
    // "Num RefCount Protocol Flags Type St Inode Path".
    const std::string prefix = "/tmp/OSL_PIPE_" + std::to_string(getuid()) + "_";
    std::vector<std::string> paths;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path)) {
            continue;
        }
        const bool ours = std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
        if (ours && path.starts_with(prefix) &&
            path.find('/', prefix.size()) == std::string::npos &&
            std::find(paths.begin(), paths.end(), path) == paths.end()) {
            paths.push_back(path);
        }
    }
    return paths;
}

PipeSocketState check_pipe_socket(const std::string& path, const std::vector<pid_t>& holders) {
    PipeSocketState state;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            state.check = SocketCheck::Foreign;
            state.problem = std::strerror(errno);
        }
        return state;
    }
    state.check = SocketCheck::Foreign;
    if (!S_ISSOCK(st.st_mode)) {
        state.problem = "it is not a socket";
    } else if (st.st_uid != ::geteuid()) {
        state.problem = "it belongs to another user";
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        state.problem = "other users can connect to it";
    } else {
        const bool held = std::any_of(holders.begin(), holders.end(), [&path](pid_t pid) {
            if (pid <= 0) {
                return false;
            }
            const std::vector<std::string> sockets = office_pipe_sockets(pid);
            return std::find(sockets.begin(), sockets.end(), path) != sockets.end();
        });
        if (held) {
            state.check = SocketCheck::Ours;
        } else {
            state.problem = "no spreadsheet application of this program holds it";
        }
    }
    return state;
}

std::string profile_lock_path(const OfficeIdentity& identity) {
    return identity.profileDir + "/.lock";
}

void sweep_office_litter(const std::string& cacheFolder) {
    const OfficeIdentity identity = office_identity(cacheFolder);
    if (!files::private_folder_problem(identity.cacheFolder).empty()) {
        return;
    }
    // The temporary folder of an office that runs (one left open with the
    // user's workbook) is its own.
    std::string inUse;
    const OfficeProcess running = find_office(identity);
    if (running.alive()) {
        const std::string env =
            read_proc_file("/proc/" + std::to_string(running.pid()) + "/environ");
        for (std::size_t pos = 0; pos < env.size();) {
            std::size_t nul = env.find('\0', pos);
            if (nul == std::string::npos) {
                nul = env.size();
            }
            const std::string_view var(env.data() + pos, nul - pos);
            if (var.starts_with("TMPDIR=")) {
                inUse = std::string(var.substr(7));
            }
            pos = nul + 1;
        }
    }
    files::sweep_temporaries(identity.cacheFolder, OFFICE_TEMP_PREFIX,
                             files::folder_of(inUse) == identity.cacheFolder ? files::name_of(inUse)
                                                                             : std::string());
    const std::string lock = profile_lock_path(identity);
    struct stat st {};
    if (!running.alive() && ::lstat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid()) {
        ::unlink(lock.c_str());
    }
}

std::string describe_exit(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = sigabbrev_np(sig);
        return "was ended by signal " + std::to_string(sig) +
               (name ? std::string(" (SIG") + name + ")" : "");
    }
    return "ended";
}

OfficeProcess launch_office(const OfficeIdentity& identity, const std::string& program) {
    // A temporary folder of its own, removed when it ends: nothing of it
    // stays behind in /tmp.
    const files::Folder cache = automation::ensure_private_folder(identity.cacheFolder);
    std::string tempName;
    if (!files::create_temp_folder(cache, OFFICE_TEMP_PREFIX, tempName)) {
        throw automation::Error("No temporary folder could be made for the spreadsheet "
                                "application in " +
                                identity.cacheFolder + ": " + std::strerror(errno) + ".");
    }
    const std::string tempDir = cache.path + "/" + tempName;
    // Started through the shell for its umask: every socket and file the
    // office makes is this user's alone, whatever the user's umask. The
    // shell execs the office in its place (same pid, argv[0] the program).
    std::vector<std::string> args = {
        "/bin/sh",
        "-c",
        "umask 077 && exec \"$0\" \"$@\"",
        program,
        "--invisible",
        "--norestore",
        "--nologo",
        "--nodefault",
        "--nolockcheck",
        "-env:UserInstallation=" + identity.profileUrl,
        "--accept=" + office_url(identity.pipeName) + ";urp;StarOffice.ComponentContext",
    };
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // The launcher script sets this before it starts soffice.bin.
    std::vector<std::string> envStore = {"SAL_ENABLE_FILE_LOCKING=1", "TMPDIR=" + tempDir};
    // Without a display the office runs on its headless backend: the
    // documents work, only nothing can be shown.
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY") && !getenv("SAL_USE_VCLPLUGIN")) {
        envStore.emplace_back("SAL_USE_VCLPLUGIN=svp");
    }
    for (char** e = environ; *e; ++e) {
        const std::string_view var(*e);
        // Nor the lab server's connection (PGSERVICE, PGPASSFILE, ...): the
        // office has no business with it.
        if (var.starts_with("SAL_ENABLE_FILE_LOCKING=") || var.starts_with("TMPDIR=") ||
            var.starts_with("PG")) {
            continue;
        }
        envStore.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing of the reader's above stderr: its runtime's files, the pipes
    // it inherited (a parent waiting for their end would wait for the office).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group: a Ctrl-C meant for the reader does not end the
    // office that holds the user's workbook.
    sigset_t noSignals, defaults;
    sigemptyset(&noSignals);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &noSignals);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    // The watchdog first: there is no moment in which the office runs
    // without one.
    const int watchdog = start_watchdog();
    const std::string accept = args.back();
    tell_watchdog(watchdog, "accept " + accept);
    tell_watchdog(watchdog, "lock " + profile_lock_path(identity));
    tell_watchdog(watchdog, "remove " + tempDir);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        remove_path(tempDir);
        int none = watchdog;
        release_watchdog_fd(none);
        throw automation::Error("The spreadsheet application cannot be started: " +
                                std::string(strerror(rc)));
    }
    tell_watchdog(watchdog, "office " + std::to_string(pid));
    OfficeProcess process(pid, true);
    {
        std::lock_guard lock(process.exit_->mutex);
        if (process.exit_->exited) {
            int gone = watchdog;
            release_watchdog_fd(gone);
        } else {
            process.exit_->watchdog = watchdog;
        }
    }
    process.remove_when_gone(tempDir);
    return process;
}

OfficeProcess find_office(const OfficeIdentity& identity) {
    const std::string profileArg = "-env:UserInstallation=" + identity.profileUrl;
    DIR* proc = opendir("/proc");
    if (!proc) {
        return {};
    }
    const uid_t self = ::getuid();
    pid_t found = -1;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) {
            continue;
        }
        // Only this user's processes: another user's process with the same
        // command line is never taken for ours.
        const std::string dir = std::string("/proc/") + entry->d_name;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != self) {
            continue;
        }
        const std::string cmdline = read_proc_file(dir + "/cmdline");
        std::vector<std::string> argv;
        for (std::size_t pos = 0; pos < cmdline.size();) {
            std::size_t nul = cmdline.find('\0', pos);
            if (nul == std::string::npos) {
                nul = cmdline.size();
            }
            argv.push_back(cmdline.substr(pos, nul - pos));
            pos = nul + 1;
        }
        if (argv.empty() || !argv[0].ends_with("soffice.bin")) {
            continue;
        }
        for (const auto& a : argv) {
            if (a == profileArg) {
                found = static_cast<pid_t>(pid);
            }
        }
        if (found > 0) {
            break;
        }
    }
    closedir(proc);
    if (found <= 0) {
        return {};
    }
    bool ours = false;
    {
        Children& all = children();
        std::lock_guard lock(all.mutex);
        ours = all.states.count(found) != 0;
    }
    return OfficeProcess(found, ours);
}

} // namespace calc
