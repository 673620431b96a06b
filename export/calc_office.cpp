/*
 * Starts, finds and connects to a hidden office process that the export drives through a UNO
 * bridge over a named pipe, and guards calls with a hang watchdog. office_identity derives a
 * profile folder, which stays the same for a given cache folder, and a pipe name unique to this
 * process. connect_office first tries that pipe; otherwise it seeds the profile, spawns
 * soffice.bin and polls try_connect until its limit, relaunching after exits or adopting an
 * earlier run's office that it finds in /proc. OfficeProcess values for children started here
 * share one ExitState, filled by a detached reaper thread and found again through childStates.
 * Watchdog runs its own thread and calls onHung when an armed deadline passes.
 */
#include "calc_office.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include <com/sun/star/bridge/BridgeFactory.hpp>
#include <com/sun/star/connection/Connector.hpp>
#include <com/sun/star/connection/NoConnectException.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/lang/XMultiComponentFactory.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <rtl/ustring.hxx>

#include "automation.h"

extern char** environ;

namespace calc {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// soffice.bin asks to be started again with these exit codes (after it has
// set up a new profile, for instance); its launcher script would do so.
constexpr int EXIT_RESTART = 79;
constexpr int EXIT_CRASH_RESTART = 81;
// connect_office relaunches its own office at most this many times: restarts reaches 4 on the
// fourth exit, which ends the wait, so at most four launches happen in all.
constexpr int MAX_RESTARTS = 3;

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
    // The static initializer runs once, even with several threads; if getrandom does not deliver
    // all 8 bytes, the clock count mixed with the pid shifted into the high half is used instead.
    static const std::string token = [] {
        std::uint64_t bits = 0;
        if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
            bits = static_cast<std::uint64_t>(
                       std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<std::uint64_t>(getpid()) << 32);
        }
        char text[17];
        // 16 zero-padded hex digits plus the terminating NUL fill the 17 bytes.
        snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
        return std::string(text);
    }();
    return token;
}

// The local UNO runtime, started once per process from the office's own
// runtime files. The ini file (unorc) lists the type and service registries;
// it takes the rest of its variables from fundamentalrc, which URE_BOOTSTRAP
// names. Neither an rpath nor a wrapper script is needed for this.
// It is never torn down: bridges may still be closing when the program exits.
css::uno::Reference<css::uno::XComponentContext> local_context() {
    // The reference is heap-allocated and never deleted, so no destructor runs at exit. If the
    // initializer throws, C++ tries it again on the next call. setenv with overwrite 0 keeps any
    // URE_BOOTSTRAP the environment already sets.
    static const auto* context = new css::uno::Reference<css::uno::XComponentContext>([] {
        const std::string dir = office_program_dir();
        setenv("URE_BOOTSTRAP", ("vnd.sun.star.pathname:" + dir + "/fundamentalrc").c_str(), 0);
        try {
            return cppu::defaultBootstrap_InitialComponentContext(to_ou(file_url(dir + "/unorc")));
        } catch (const css::uno::Exception& e) {
            throw automation::Error("The office's UNO runtime could not be started: " +
                                    to_std(e.Message));
        }
    }());
    return *context;
}

// UNO connection string for a named pipe; launch_office's --accept and try_connect's Connector
// both build it from here, so the two always name the same pipe.
std::string office_url(const std::string& pipeName) {
    return "pipe,name=" + pipeName;
}

// Registry changes merged (oor:op fuse) into a fresh profile: they mark first-start steps done,
// turn off tips, usage collection, OpenCL, the update check, autosave and recovery, and set the
// macro security level.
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
<item oor:path="/org.openoffice.Office.Recovery/AutoSave"><prop oor:name="Enabled" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Recovery/RecoveryInfo"><prop oor:name="Enabled" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
</oor:items>
)";

// Processes this program started, by pid, so that a later read that finds
// one of them running still learns of its end from the reaper thread.
std::mutex childrenMutex;
// Holds a weak, type-erased pointer to each child's ExitState. The reaper thread keeps the state
// alive and erases the entry once waitpid returns, so the entries are children this process
// started and has not yet reaped.
std::map<pid_t, std::weak_ptr<void>> childStates;

} // namespace

// Shared between the reaper thread and every OfficeProcess copy for the same pid; status holds the
// raw waitpid status.
struct OfficeProcess::ExitState {
    std::mutex mutex;
    std::condition_variable done;
    bool exited = false;
    int status = 0;
};

std::string office_program_dir() {
    return KX_OFFICE_PROGRAM_DIR;
}

// Every runtime file must be readable and soffice.bin must also be executable; the first one that
// is missing gives false.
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

// If the path cannot be made absolute, the folder is used as given. The pipe name carries uid, pid
// and the random token, so two runs never share a pipe, while the profile folder is shared by
// every run using the same cache folder.
OfficeIdentity office_identity(const std::string& cacheFolder) {
    std::error_code ec;
    fs::path folder = fs::absolute(cacheFolder, ec);
    if (ec) {
        folder = cacheFolder;
    }
    OfficeIdentity id;
    id.profileDir = (folder.lexically_normal() / "calc-profile").string();
    id.profileUrl = file_url(id.profileDir);
    id.pipeName = "kx2740calc_" + std::to_string(getuid()) + "_" + std::to_string(getpid()) + "_" +
                  process_token();
    return id;
}

void seed_profile(const OfficeIdentity& identity) {
    const fs::path settings = fs::path(identity.profileDir) / "user" / "registrymodifications.xcu";
    std::error_code ec;
    // An existing settings file is left alone, so whatever the office has since written to it is
    // kept.
    if (fs::exists(settings, ec)) {
        return;
    }
    fs::create_directories(settings.parent_path(), ec);
    if (ec) {
        throw automation::Error("The office profile folder cannot be created: " +
                                settings.parent_path().string());
    }
    std::ofstream out(settings);
    out << PROFILE_SETTINGS;
}

// Only positive pids of children this process started get a reaper. If a state for the pid already
// exists, for instance when find_office wraps a launched child again, it is shared, so each pid
// has one waitpid thread.
OfficeProcess::OfficeProcess(pid_t pid, bool ownChild) : pid_(pid) {
    if (!ownChild || pid <= 0) {
        return;
    }
    std::lock_guard lock(childrenMutex);
    if (auto known = childStates[pid].lock()) {
        exit_ = std::static_pointer_cast<ExitState>(known);
        return;
    }
    exit_ = std::make_shared<ExitState>();
    childStates[pid] = exit_;
    std::thread([pid, state = exit_] {
        int status = 0;
        // Retries only when waitpid is interrupted by a signal; any other failure still marks the
        // process as exited.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard lock(state->mutex);
            state->exited = true;
            state->status = status;
        }
        state->done.notify_all();
        // The pid leaves the map after the state is published, so a lookup that finds no entry
        // also has no exit left to learn.
        std::lock_guard lock(childrenMutex);
        childStates.erase(pid);
    }).detach();
}

// For a child this reads the reaper's flag. For any other pid it reads the state letter after ") "
// in /proc/<pid>/stat, searching from the end because the command name may itself contain ")":
// "1234 (soffice.bin) Z" counts as gone, and a missing file counts as gone too.
bool OfficeProcess::alive() const {
    if (pid_ <= 0) {
        return false;
    }
    if (exit_) {
        std::lock_guard lock(exit_->mutex);
        return !exit_->exited;
    }
    // Not our child: a zombie of another parent counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Returns true if the process ended within limit; a child waits on the reaper's condition, any
// other pid is polled every 10 ms. A pid that is not positive counts as already ended.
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
    if (pid_ <= 0 || !alive()) {
        return;
    }
    kill(pid_, SIGKILL);
    // Waiting lets a child's reaper record the exit, so alive() turns false before this returns,
    // unless 5 s pass first.
    wait_exit(5s);
}

// The --accept argument offers the component context under the name StarOffice.ComponentContext,
// which is the name try_connect fetches through the bridge.
OfficeProcess launch_office(const OfficeIdentity& identity) {
    const std::string program = office_program_dir() + "/soffice.bin";
    std::vector<std::string> args = {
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
        // argv points into the strings of args, which must stay alive until posix_spawn returns.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // The launcher script sets this before it starts soffice.bin.
    std::vector<std::string> envStore = {"SAL_ENABLE_FILE_LOCKING=1"};
    // Without a display the office runs on its headless backend: the
    // documents work, only nothing can be shown.
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY") && !getenv("SAL_USE_VCLPLUGIN")) {
        envStore.emplace_back("SAL_USE_VCLPLUGIN=svp");
    }
    // The process environment follows the entries added above; any SAL_ENABLE_FILE_LOCKING in it
    // is dropped so that the one set above is the only one.
    for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).starts_with("SAL_ENABLE_FILE_LOCKING=")) {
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
    // Standard input, output and error all go to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group: a Ctrl-C meant for the reader does not end the
    // office that holds the user's workbook.
    sigset_t noSignals, defaults;
    // The office starts with no blocked signals and with SIGPIPE and SIGCHLD at their defaults,
    // whatever this process blocks or ignores.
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
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) {
        throw automation::Error("The spreadsheet application cannot be started: " +
                                std::string(strerror(rc)));
    }
    return OfficeProcess(pid, true);
}

// Finds a running soffice.bin whose arguments include exactly this profile's UserInstallation
// argument; the first match in /proc order wins. It counts as ours only while childStates still
// holds its pid.
OfficeProcess find_office(const OfficeIdentity& identity) {
    const std::string profileArg = "-env:UserInstallation=" + identity.profileUrl;
    DIR* proc = opendir("/proc");
    if (!proc) {
        return {};
    }
    pid_t found = -1;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        // Skips non-numeric /proc entries such as "self".
        if (*end != '\0' || pid <= 0) {
            continue;
        }
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> argv;
        // Splits the NUL-separated command line; the trailing NUL adds no empty argument, because
        // the loop stops when pos reaches the end.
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
        std::lock_guard lock(childrenMutex);
        ours = childStates.count(found) != 0;
    }
    return OfficeProcess(found, ours);
}

// Any UNO exception, from a pipe nobody accepts on to a failing Desktop, gives an empty link;
// callers test link.desktop.
OfficeLink try_connect(const std::string& pipeName) {
    auto local = local_context();
    OfficeLink link;
    try {
        auto connector = css::connection::Connector::create(local);
        auto connection = connector->connect(to_ou(office_url(pipeName)));
        auto factory = css::bridge::BridgeFactory::create(local);
        auto bridge = factory->createBridge(rtl::OUString(), "urp", connection, nullptr);
        css::uno::Reference<css::uno::XComponentContext> context(
            bridge->getInstance("StarOffice.ComponentContext"), css::uno::UNO_QUERY_THROW);
        // bridge is set only after the remote context has been fetched, so the catch disposes it
        // only when the Desktop step failed.
        link.bridge.set(bridge, css::uno::UNO_QUERY_THROW);
        link.context = context;
        link.desktop = css::frame::Desktop::create(context);
    } catch (const css::uno::Exception&) {
        // Not (yet) accepting, or going away: nobody answers.
        if (link.bridge.is()) {
            try {
                link.bridge->dispose();
            } catch (const css::uno::Exception&) {
            }
        }
        return {};
    }
    return link;
}

// Returns a connected link or throws. A launch that finds the profile in use hands over to the
// office already running; only an office this call launched itself is killed when the limit
// passes.
OfficeLink connect_office(const std::string& cacheFolder, std::chrono::milliseconds limit) {
    const OfficeIdentity identity = office_identity(cacheFolder);
    OfficeLink link = try_connect(identity.pipeName);
    if (link.desktop.is()) {
        // An office of an earlier read: started by this run of the program
        // or left by an earlier one.
        link.process = find_office(identity);
        return link;
    }

    seed_profile(identity);
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + limit;
    OfficeProcess process = launch_office(identity);
    // False once the launch has handed over to an office of an earlier run,
    // which holds the user's workbooks and is never ours to end.
    bool ownOffice = true;
    int restarts = 0;
    // Each round tries the pipe once, then waits up to 20 ms for the process to end, so a living
    // office is polled about every 20 ms plus the connect time.
    while (std::chrono::steady_clock::now() < until) {
        link = try_connect(identity.pipeName);
        if (link.desktop.is()) {
            link.process = process;
            link.launched = ownOffice;
            link.startTime = std::chrono::steady_clock::now() - started;
            return link;
        }
        if (process.wait_exit(20ms)) {
            // With the profile in use by an office of an earlier run, the
            // launch hands its arguments over to that office and ends; the
            // office then accepts on this process's pipe as well.
            if (OfficeProcess running = find_office(identity); running.alive()) {
                process = running;
                ownOffice = false;
                continue;
            }
            // An adopted office is never relaunched; an office of our own is relaunched while
            // restarts stays within MAX_RESTARTS.
            if (!ownOffice || ++restarts > MAX_RESTARTS) {
                break;
            }
            process = launch_office(identity);
        }
    }
    if (ownOffice) {
        process.kill_now();
    }
    // The limit is reported in whole seconds, truncated: 1500 ms reads "1 s".
    throw automation::Error("The spreadsheet application did not answer within " +
                            std::to_string(limit.count() / 1000) + " s.");
}

// Disposing the bridge and dropping the references leaves the office process running; errors while
// disposing are ignored.
void release_link(OfficeLink& link) {
    if (link.bridge.is()) {
        try {
            link.bridge->dispose();
        } catch (const css::uno::Exception&) {
        }
    }
    link.desktop.clear();
    link.context.clear();
    link.bridge.clear();
}

// The thread starts in the initializer list and enters run() straight away.
Watchdog::Watchdog(std::function<void()> onHung)
    : onHung_(std::move(onHung)), thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // The thread is woken and joined, so onHung_ never runs after the destructor returns.
    thread_.join();
}

// Arming again replaces the deadline; the notify wakes run() so it waits for the new deadline
// instead of the old one.
Watchdog::Arm Watchdog::arm(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        armed_ = true;
        deadline_ = std::chrono::steady_clock::now() + limit;
    }
    wake_.notify_all();
    return Arm(*this);
}

void Watchdog::disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
}

// Only run() sets this flag, and it stays true from then on.
bool Watchdog::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

void Watchdog::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (!armed_) {
            wake_.wait(lock);
            continue;
        }
        // A wake-up from arm, disarm or the destructor just loops back and rechecks. The watchdog
        // fires only if it is still armed and the current deadline has really passed, so a re-arm
        // or a spurious wake-up never fires early.
        if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
            std::chrono::steady_clock::now() >= deadline_) {
            fired_ = true;
            armed_ = false;
            if (onHung_) {
                // onHung_ runs on the watchdog thread with mutex_ held, so it must not call arm,
                // disarm or fired, because the non-recursive mutex would deadlock; clearing armed_
                // first makes each arming fire at most once.
                onHung_();
            }
        }
    }
}

} // namespace calc
