// The office process and its folders: what a launched office inherits, what
// it leaves behind, whose processes are taken for it, how its early end is
// reported, which folders are trusted, and that reaching an office that does
// not answer is bounded. Fake offices are small scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "export/excel_export.h"
#include "spreadsheet/automation/automation.h"
#include "spreadsheet/calc/office_process.h"
#include "spreadsheet/calc/uno_session.h"
#include "spreadsheet/choice/spreadsheet_provider.h"
#include "tests/calc/calc_fixture.h"
#include "tests/calc/calc_readback.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

bool gone(pid_t pid) {
    return pid <= 0 || kill(pid, 0) != 0;
}

void wait_gone(pid_t pid) {
    wait_until([&] { return gone(pid); });
}

class OfficeFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        calc::prepare_uno_environment();
        char folder[] = "/tmp/kx_calc_faults_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root = folder;
        cache = root + "/cache";
    }
    void TearDown() override {
        for (pid_t pid : started) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // An executable script standing in for soffice.bin.
    std::string fake_office(const std::string& name, const std::string& body) {
        fs::create_directories(root + "/bin");
        const std::string path = root + "/bin/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    std::string root;
    std::string cache;
    std::vector<pid_t> started;
};

// An office that ends at its start is reported as such, at once, not as
// one that did not answer in time.
TEST_F(OfficeFaults, OfficeThatEndsAtItsStartIsReportedAtOnce) {
    struct Case {
        const char* script;
        const char* text;
    };
    for (const Case& c : {Case{"exit 3", "exited with status 3"},
                          Case{"kill -SEGV $$", "was ended by signal 11 (SIGSEGV)"}}) {
        SCOPED_TRACE(c.script);
        const std::string office = fake_office("soffice.bin", c.script);
        const auto before = std::chrono::steady_clock::now();
        std::string error;
        try {
            calc::connect_office(cache, calc::START_LIMIT, office);
        } catch (const automation::Error& e) {
            error = e.what();
        }
        EXPECT_THAT(error, HasSubstr(c.text));
        // Told at once, not after the start's limit.
        EXPECT_LT(std::chrono::steady_clock::now() - before, calc::START_LIMIT / 2);
    }
}

// The office gets the reader's environment but the lab server's connection
// (PGSERVICE, PGPASSFILE, ...): it has no business with it.
TEST_F(OfficeFaults, LaunchedOfficeGetsNoneOfTheServersVariables) {
    const std::string env = root + "/env";
    const std::string office = fake_office("soffice.bin", "env > " + env + ".part && mv " + env +
                                                              ".part " + env + "\nexec sleep 30");
    const calc::OfficeIdentity id = calc::office_identity(cache);
    fs::create_directories(cache);
    ::setenv("PGSERVICE", "lab", 1);
    ::setenv("PGPASSFILE", "/home/someone/.pgpass", 1);
    const calc::OfficeProcess process = calc::launch_office(id, office);
    started.push_back(process.pid());
    ::unsetenv("PGSERVICE");
    ::unsetenv("PGPASSFILE");
    ASSERT_TRUE(wait_until([&] { return fs::exists(env); }));
    std::ifstream in(env);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr("TMPDIR="));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("\nPG")));
    EXPECT_NE(text.rfind("PG", 0), 0u);
}

// The office gets none of the reader's descriptors above stderr: a pipe the
// reader inherited (here: made without close-on-exec) stays the reader's.
TEST_F(OfficeFaults, LaunchedOfficeInheritsNoDescriptorAboveStderr) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string office = fake_office("soffice.bin", "exec sleep 30");
    const calc::OfficeIdentity id = calc::office_identity(cache);
    fs::create_directories(cache);
    const calc::OfficeProcess process = calc::launch_office(id, office);
    started.push_back(process.pid());
    // Let the script reach its exec.
    const std::string comm = "/proc/" + std::to_string(process.pid()) + "/comm";
    ASSERT_TRUE(wait_until([&] {
        std::string name;
        std::ifstream(comm) >> name;
        return name == "sleep";
    }));
    // The program's own start-up may hold a file open for a moment (its
    // locale); a descriptor handed down stays for good.
    std::vector<int> open;
    wait_until([&] {
        open.clear();
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(process.pid()) + "/fd")) {
            open.push_back(std::stoi(entry.path().filename().string()));
        }
        return open.size() == 3;
    });
    EXPECT_THAT(open, ::testing::UnorderedElementsAre(0, 1, 2));
    process.kill_now();
    started.clear();
    wait_gone(process.pid());
    ::close(fds[0]);
    ::close(fds[1]);
}

// Only this user's processes are taken for our office: one of another user
// with the very same command line is not.
TEST_F(OfficeFaults, AnotherUsersProcessIsNotTakenForOurOffice) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a process of another user";
    }
    const calc::OfficeIdentity id = calc::office_identity(cache);
    const std::string argv0 = root + "/bin/soffice.bin";
    const std::string profile = "-env:UserInstallation=" + id.profileUrl;
    auto plant = [&](bool otherUser) {
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0); // ended with its sleep as a group
            if (otherUser && (setgid(65534) != 0 || setuid(65534) != 0)) {
                _exit(127);
            }
            execl("/bin/sh", argv0.c_str(), "-c", "sleep 30", "sh", profile.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        started.push_back(pid);
        // Until it carries the office's command line.
        EXPECT_TRUE(wait_until([&] {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
            const std::string cmdline((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
            return cmdline.find(profile) != std::string::npos;
        }));
        return pid;
    };
    plant(true);
    EXPECT_EQ(calc::find_office(id).pid(), -1);
    const pid_t ours = plant(false);
    EXPECT_EQ(calc::find_office(id).pid(), ours);
}

// Planted folders are refused before anything in them is read or started.
TEST_F(OfficeFaults, PlantedCacheOrProfileFolderIsRefused) {
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const std::string profile = cache + "/calc-profile";
    const Case cases[] = {
        {"cache writable by others",
         [&] {
             fs::create_directories(cache);
             ::chmod(cache.c_str(), 0777);
         }},
        {"profile a symbolic link",
         [&] {
             fs::create_directories(cache);
             fs::create_directories(root + "/elsewhere/user");
             std::ofstream(root + "/elsewhere/user/registrymodifications.xcu") << "planted";
             fs::create_directory_symlink(root + "/elsewhere", profile);
         }},
    };
    const std::string office = fake_office("soffice.bin", "touch " + root + "/started");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(cache, ec);
        c.plant();
        std::string error;
        try {
            calc::connect_office(cache, calc::START_LIMIT, office);
        } catch (const automation::Error& e) {
            error = e.what();
        }
        EXPECT_THAT(error, HasSubstr("cannot be used for private files"));
        EXPECT_FALSE(fs::exists(root + "/started"));
    }
}

// A new profile leaves auto-save and recovery on; one seeded by an earlier
// version gets them back.
TEST_F(OfficeFaults, ProfileLeavesAutoSaveAndRecoveryOn) {
    const calc::OfficeIdentity id = calc::office_identity(cache);
    const std::string settings = id.profileDir + "/user/registrymodifications.xcu";
    auto text = [&] {
        std::ifstream in(settings);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    calc::seed_profile(id);
    EXPECT_THAT(text(), HasSubstr("FirstStartWizardCompleted"));
    EXPECT_THAT(text(), Not(HasSubstr("Office.Recovery")));
    EXPECT_EQ(fs::status(id.profileDir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(settings).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    std::ofstream(settings)
        << "<oor:items>"
           R"(<item oor:path="/org.openoffice.Office.Recovery/AutoSave"><prop oor:name="Enabled" oor:op="fuse"><value>false</value></prop></item>)"
           R"(<item oor:path="/org.openoffice.Office.Recovery/RecoveryInfo"><prop oor:name="Enabled" oor:op="fuse"><value>false</value></prop></item>)"
           "<kept/></oor:items>";
    calc::seed_profile(id);
    EXPECT_THAT(text(), Not(HasSubstr("Office.Recovery")));
    EXPECT_THAT(text(), HasSubstr("<kept/>"));
}

class RealOffice : public OfficeFaults {
  protected:
    void SetUp() override {
        if (!calc::office_installed()) {
            GTEST_SKIP() << "the office is not installed";
        }
        OfficeFaults::SetUp();
        register_calc(cache);
        reset_export();
    }
    void TearDown() override {
        reset_export();
        if (const pid_t pid = office_pid(cache); pid > 0) {
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
            wait_gone(pid);
        }
        automation::register_provider("Excel.Application", {});
        OfficeFaults::TearDown();
    }
};

// A killed office of ours leaves nothing behind: neither its pipe's socket
// nor its temporary folder.
TEST_F(RealOffice, KilledOfficeLeavesNoLitter) {
    const auto pipe_sockets = [] {
        std::set<std::string> found;
        const std::string prefix = "OSL_PIPE_" + std::to_string(getuid()) + "_";
        for (const auto& entry : fs::directory_iterator("/tmp")) {
            if (entry.path().filename().string().starts_with(prefix)) {
                found.insert(entry.path().string());
            }
        }
        return found;
    };
    const std::set<std::string> before = pipe_sockets();
    start_workbook();
    const pid_t pid = office_pid(cache);
    ASSERT_GT(pid, 0);
    const std::string socket = calc::pipe_socket_path(calc::office_identity(cache).pipeName);
    EXPECT_TRUE(fs::exists(socket));
    // The acceptor's socket and the office's single-instance pipe.
    std::vector<std::string> made;
    for (const std::string& path : pipe_sockets()) {
        if (!before.count(path)) {
            made.push_back(path);
        }
    }
    EXPECT_GE(made.size(), 2u);
    std::string officeTmp;
    for (const auto& entry : fs::directory_iterator(cache)) {
        if (entry.path().filename().string().starts_with("office-tmp-")) {
            officeTmp = entry.path().string();
        }
    }
    ASSERT_FALSE(officeTmp.empty()) << "the office has a temporary folder of its own";

    kill(pid, SIGKILL);
    wait_gone(pid);
    wait_until([&] { return !fs::exists(socket) && !fs::exists(officeTmp); });
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(officeTmp));
    for (const std::string& path : made) {
        wait_until([&] { return !fs::exists(path); });
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    EXPECT_THROW(end_workbook_on_failure(), automation::Error);
}

// Reaching an office that accepts but does not answer (stopped, holding the
// user's workbook) is bounded: the start fails with a clear error and the
// office, the user's, is not killed.
TEST_F(RealOffice, StoppedOfficeWithTheUsersWorkbookFailsTheNextStartInTime) {
    start_workbook();
    write_header_row([] { return 0; });
    show_workbook();
    const pid_t pid = office_pid(cache);
    ASSERT_GT(pid, 0);
    // The next read reaches the office over a connection of its own.
    reset_export();
    kill(pid, SIGSTOP);

    const auto before = std::chrono::steady_clock::now();
    std::string error;
    try {
        start_workbook();
    } catch (const automation::Error& e) {
        error = e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, calc::CALL_LIMIT + 10s);
    EXPECT_THAT(error, HasSubstr("does not answer"));
    kill(pid, SIGCONT);
    EXPECT_FALSE(gone(pid));
}

// The module the reader opens is found in the build tree and offers Calc.
TEST(CalcModule, LoadsFromItsFolderAndOffersCalc) {
    CalcModulePlace place;
    place.module = std::string(KX_CALC_MODULE_DIR) + "/kx2740-calc.so";
    place.programFolder = fs::read_symlink("/proc/self/exe").parent_path().string();
    const CalcAvailability calc = calc_availability(place);
    EXPECT_TRUE(calc.moduleLoaded) << calc.problem;
    EXPECT_EQ(calc.officeInstalled, calc::office_installed());
}

} // namespace
