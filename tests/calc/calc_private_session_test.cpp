// The office session is this user's alone: a socket that someone else put
// at the office's pipe path is refused and left alone, the office's sockets
// and files are private whatever the umask, and an office of a reader that
// was killed does not stay behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "export/excel_export.h"
#include "spreadsheet/automation/automation.h"
#include "spreadsheet/calc/office_process.h"
#include "spreadsheet/calc/uno_session.h"
#include "spreadsheet/choice/spreadsheet_provider.h"
#include "tests/calc/calc_fixture.h"
#include "tests/calc/calc_readback.h"
#include "tests/sequencer/sequencer_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Gone, or a zombie that nobody has reaped yet (an orphan's new parent may
// never reap it here).
bool process_gone(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) {
        return true;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

template <class Done> bool wait_for(Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A listening socket at `path`; returns its descriptor.
int listen_at(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4) != 0) {
        ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
    }
    return fd;
}

std::vector<std::string> entries_starting(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

class PrivateSession : public ::testing::Test {
  protected:
    void SetUp() override {
        calc::prepare_uno_environment();
        char folder[] = "/tmp/kx_calc_private_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root = folder;
        cache = root + "/cache";
    }
    void TearDown() override {
        for (int fd : sockets) {
            ::close(fd);
        }
        std::error_code ec;
        fs::remove(pipePath(), ec);
        // What an ended office leaves is removed in the background at the
        // same time: removing it here as well may meet a file that has just
        // gone.
        for (int i = 0; i < 50 && fs::exists(root); ++i) {
            fs::remove_all(root, ec);
            if (ec) {
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    std::string pipePath() const {
        return calc::pipe_socket_path(calc::office_identity(cache).pipeName);
    }
    std::string fake_office(const std::string& body) {
        fs::create_directories(root + "/bin");
        const std::string path = root + "/bin/soffice.bin";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    std::string root;
    std::string cache;
    std::vector<int> sockets;
};

// Whatever stands at the office's pipe path and is not a private socket of
// the office we started or found is refused, whether it was there before
// the office was started or came while it started, and nothing of it is
// removed. An office we started for it is ended.
TEST_F(PrivateSession, ForeignSocketAtThePipePathIsRefusedAndLeftAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a socket to another user";
    }
    struct Case {
        const char* what;
        bool whileStarting;
        std::function<void(const std::string&)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"listening socket of another user", false,
         [&](const std::string& path) {
             sockets.push_back(listen_at(path));
             ::chmod(path.c_str(), 0777);
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         },
         "it belongs to another user"},
        {"listening socket of another user, while the office starts", true,
         [&](const std::string& path) {
             sockets.push_back(listen_at(path));
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         },
         "it belongs to another user"},
        {"socket of ours that others can connect to", false,
         [&](const std::string& path) {
             sockets.push_back(listen_at(path));
             ::chmod(path.c_str(), 0666);
         },
         "other users can connect to it"},
        {"private socket of ours held by no office", true,
         [&](const std::string& path) {
             sockets.push_back(listen_at(path));
             ::chmod(path.c_str(), 0600);
         },
         "no spreadsheet application of this program holds it"},
        {"plain file", false, [](const std::string& path) { std::ofstream(path) << "x"; },
         "it is not a socket"},
        {"symbolic link", false,
         [&](const std::string& path) { fs::create_symlink(root + "/elsewhere", path); },
         "it is not a socket"},
    };
    const std::string marker = root + "/started";
    // Started, the fake office waits and never makes a socket of its own.
    const std::string office = fake_office("echo $$ > " + marker + "\nexec sleep 30");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = pipePath();
        std::error_code ec;
        fs::remove(marker, ec);
        std::thread planter;
        if (c.whileStarting) {
            planter = std::thread([&] {
                if (wait_for([&] { return fs::exists(marker); }, USER_WAIT)) {
                    c.plant(path);
                }
            });
        } else {
            c.plant(path);
        }
        std::string error;
        try {
            calc::connect_office(cache, calc::START_LIMIT, office);
        } catch (const automation::Error& e) {
            error = e.what();
        }
        if (planter.joinable()) {
            planter.join();
        }
        EXPECT_THAT(error, HasSubstr(path));
        EXPECT_THAT(error, HasSubstr(c.reason));
        // Left as it was, ours to clear up.
        struct stat after {};
        EXPECT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(fs::exists(marker), c.whileStarting) << "started an office for it";
        if (fs::exists(marker)) {
            pid_t pid = 0;
            std::ifstream(marker) >> pid;
            EXPECT_TRUE(wait_for([&] { return process_gone(pid); }, USER_WAIT))
                << "office not ended";
        }
        fs::remove(path, ec);
        for (int fd : sockets) {
            ::close(fd);
        }
        sockets.clear();
    }
}

class RealOfficeSession : public PrivateSession {
  protected:
    void SetUp() override {
        if (!calc::office_installed()) {
            GTEST_SKIP() << "the office is not installed";
        }
        PrivateSession::SetUp();
        register_calc(cache);
        reset_export();
    }
    void TearDown() override {
        // Gone before its folder is removed: an office that is still ending
        // would make its profile folder again.
        const pid_t pid = office_pid(cache);
        reset_export();
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait_for([pid] { return process_gone(pid); }, USER_WAIT);
        }
        automation::register_provider("Excel.Application", {});
        PrivateSession::TearDown();
    }
};

// Under umask 000 the office's sockets (its UNO acceptor and its
// single-instance pipe) and every file it makes are this user's alone.
TEST_F(RealOfficeSession, SocketsAndFilesArePrivateUnderUmask000) {
    const mode_t old = ::umask(0);
    start_workbook();
    write_header_row([] { return 0; });
    ::umask(old);
    const pid_t pid = office_pid(cache);
    ASSERT_GT(pid, 0);
    const std::vector<std::string> made = calc::office_pipe_sockets(pid);
    EXPECT_GE(made.size(), 2u);
    for (const std::string& path : made) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 077, 0u) << path;
    }
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(cache)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
            continue;
        }
        ++files;
        EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
    }
    EXPECT_GT(files, 5);
}

// The runs of the next test, each a program of its own (this one, started
// again): "calc" and "xlsx" start a read into the office or the built-in
// workbook and wait to be killed half-way; "start" is the reader's start
// and ends. They run only when that test starts them.
constexpr const char* RUN_MODE = "KX_CALC_RUN_MODE";
constexpr const char* RUN_FOLDER = "KX_CALC_RUN_FOLDER";

TEST(ReaderRun, RunsAsTheNextTestSays) {
    const char* mode = getenv(RUN_MODE);
    const char* folder = getenv(RUN_FOLDER);
    if (!mode || !folder) {
        GTEST_SKIP() << "run by KilledReaderLeavesNoOfficeAndNoLitter";
    }
    const std::string root = folder;
    calc::prepare_uno_environment();
    // What the reader does at its start: it takes its run lock and clears up
    // after a killed run.
    register_spreadsheet_provider(WorkbookOutput{root + "/workbooks", {}}, root + "/cache",
                                  WorkbookChoice::Builtin);
    if (std::string(mode) == "start") {
        return;
    }
    if (std::string(mode) == "calc") {
        register_calc(root + "/cache");
    }
    start_workbook();
    write_header_row([] { return 0; });
    std::ofstream(root + "/ready") << "ready";
    std::this_thread::sleep_for(60s);
}

// A reader killed with SIGKILL half-way through a read: within 30 s (what a
// user waits for, on a loaded machine too) an office it started has ended, with its sockets, its
// profile's lock and its temporary folder gone; the next start removes the unfinished workbook.
// While the reader still ran, a start beside it left its files alone.
TEST_F(RealOfficeSession, KilledReaderLeavesNoOfficeAndNoLitter) {
    if (getenv(RUN_MODE)) {
        GTEST_SKIP();
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto run = [&](const std::string& mode) {
        std::string filter = "--gtest_filter=ReaderRun.RunsAsTheNextTestSays";
        std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
        std::vector<std::string> flags = {std::string(RUN_MODE) + "=" + mode,
                                          std::string(RUN_FOLDER) + "=" + root};
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) {
            envp.push_back(*e);
        }
        for (std::string& flag : flags) {
            envp.push_back(flag.data());
        }
        envp.push_back(nullptr);
        pid_t child = -1;
        EXPECT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        return child;
    };
    const auto next_start = [&] {
        int status = -1;
        EXPECT_EQ(waitpid(run("start"), &status, 0) > 0 && WIFEXITED(status), true);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    };
    const std::string workbooks = root + "/workbooks";
    for (const std::string mode : {"calc", "xlsx"}) {
        SCOPED_TRACE(mode);
        std::error_code ec;
        fs::remove(root + "/ready", ec);
        const pid_t reader = run(mode);
        const bool ready = wait_for([&] { return fs::exists(root + "/ready"); }, 60s);
        const pid_t office = mode == "calc" ? office_pid(cache) : -1;
        std::vector<std::string> litter;
        if (mode == "calc") {
            litter = calc::office_pipe_sockets(office);
            litter.push_back(cache + "/calc-profile/.lock");
        }
        for (const auto& [folder, prefix] :
             {std::pair{cache, "office-tmp-"}, std::pair{workbooks, ".kx2740-unfinished-"}}) {
            for (const std::string& path : entries_starting(folder, prefix)) {
                litter.push_back(path);
            }
        }
        // A start beside a running reader leaves what it uses alone.
        next_start();
        const bool stillThere =
            std::all_of(litter.begin(), litter.end(), [](auto& p) { return fs::exists(p); });
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
        ASSERT_TRUE(ready);
        EXPECT_TRUE(stillThere);
        EXPECT_GE(litter.size(), mode == "calc" ? 4u : 1u);

        const auto killed = std::chrono::steady_clock::now();
        const auto left = [&] {
            return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     30s - (std::chrono::steady_clock::now() - killed)));
        };
        if (mode == "calc") {
            ASSERT_GT(office, 0);
            EXPECT_TRUE(wait_for([&] { return process_gone(office); }, left()));
            for (const std::string& path : litter) {
                EXPECT_TRUE(wait_for([&] { return !fs::exists(path); }, left())) << path;
            }
        }
        next_start();
        EXPECT_THAT(entries_starting(workbooks, ".kx2740-unfinished-"), ::testing::IsEmpty());
        EXPECT_THAT(entries_starting(cache, "office-tmp-"), ::testing::IsEmpty());
    }
}

// The window program, run with `args` and the dynamic loader's log of every
// library it opens (LD_DEBUG=files) on its stderr, until it ends or its
// window is up (the platform plugin is loaded after the Calc module would
// be); returns the log.
std::string loader_log(const std::string& program, const std::vector<std::string>& args,
                       const std::string& home) {
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> vars = {"LD_DEBUG=files",
                                     "QT_QPA_PLATFORM=offscreen",
                                     "HOME=" + home,
                                     "XDG_CACHE_HOME=" + home + "/cache",
                                     "XDG_DATA_HOME=" + home + "/data",
                                     "XDG_CONFIG_HOME=" + home + "/config"};
    for (char** e = environ; *e; ++e) {
        const std::string_view var(*e);
        if (!var.starts_with("HOME=") && !var.starts_with("XDG_") && !var.starts_with("LD_DEBUG") &&
            !var.starts_with("QT_QPA_PLATFORM=")) {
            vars.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (std::string& v : vars) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    const std::string log = home + "/loader.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto text = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    int status = 0;
    EXPECT_TRUE(wait_for(
        [&] {
            return waitpid(pid, &status, WNOHANG) == pid ||
                   text().find("libqoffscreen") != std::string::npos;
        },
        30s));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return text();
}

// The reader opens its Calc module only to run, never for --help or
// --version; and a link of it in a folder of someone else's never opens a
// module planted beside that folder, however safe it looks.
TEST_F(PrivateSession, ReaderOpensOnlyItsOwnModuleAndOnlyToRun) {
    const std::string reader = KX_READER;
    // A link of the reader (a copy where no link can be made) with the real
    // module planted at ../lib/kx2740-reader/ beside it.
    const std::string linked = root + "/planted/bin/kx2740-reader";
    fs::create_directories(root + "/planted/bin");
    fs::create_directories(root + "/planted/lib/kx2740-reader");
    if (::link(reader.c_str(), linked.c_str()) != 0) {
        fs::copy_file(reader, linked);
    }
    fs::copy_file(std::string(KX_CALC_MODULE_DIR) + "/kx2740-calc.so",
                  root + "/planted/lib/kx2740-reader/kx2740-calc.so");
    // --help and --version print their text without the window toolkit:
    // no platform plugin is loaded for them.
    struct Case {
        std::string program;
        std::vector<std::string> args;
        bool opensModule;
        bool window;
    };
    const Case cases[] = {
        {reader, {"--help"}, false, false},
        {reader, {"--version"}, false, false},
        {reader, {"-platform", "offscreen", "-v"}, false, false},
        {reader, {"--workbook", "calc", "--help"}, false, false},
        {linked, {}, false, true},
        {reader, {}, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.args));
        const std::string home = root + "/home" + std::to_string(n++);
        fs::create_directories(home);
        const std::string log = loader_log(c.program, c.args, home);
        EXPECT_EQ(log.find("libqoffscreen") != std::string::npos, c.window);
        // The module's own libraries: the reader links none of the office's.
        EXPECT_EQ(log.find("libuno_sal") != std::string::npos, c.opensModule);
    }
}

// A read that finds a foreign socket at the pipe path fails through the
// failure step with a message that names it; it never says "Read Finish".
class CalcReadWithForeignSocket : public SequenceTest {
  protected:
    void SetUp() override {
        if (!calc::office_installed() || ::geteuid() != 0) {
            GTEST_SKIP() << "needs the office, and root to give a socket to another user";
        }
        SequenceTest::SetUp();
        char folder[] = "/tmp/kx_calc_foreign_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        register_calc(root_ + "/cache");
    }
    void TearDown() override {
        reset_export();
        if (socket_ >= 0) {
            ::close(socket_);
        }
        std::error_code ec;
        fs::remove(path_, ec);
        fs::remove_all(root_, ec);
        SequenceTest::TearDown();
    }
    std::string root_, path_;
    int socket_ = -1;
};

TEST_F(CalcReadWithForeignSocket, ReadFailsNamingTheSocketAndLeavesIt) {
    path_ = calc::pipe_socket_path(calc::office_identity(root_ + "/cache").pipeName);
    socket_ = listen_at(path_);
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    sim::plug(meter_with(2));
    connect();
    const std::size_t before = w.messages.size();
    Read_btnClick(w);
    for (int i = 0; i < 20000 && w.timer_on(SeqTimer::ReadRecordTimer); ++i) {
        w.run_for(250);
        if (readStep == 4) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_NE(w.status, "Read Finish");
    ASSERT_EQ(w.messages.size(), before + 2);
    EXPECT_TRUE(w.messages[before].error);
    EXPECT_THAT(w.messages[before].text, HasSubstr(path_));
    EXPECT_EQ(w.messages[before + 1].text, "Read Fail!!!");
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_EQ(office_pid(root_ + "/cache"), -1);
}

} // namespace
