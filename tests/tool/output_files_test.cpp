// The files kx2740 writes, against a second account on the same machine:
// folders others can write to, a temporary swapped as it appears, --force
// over another's file or a descriptor still open on ours, FIFOs and
// devices, what a killed run left, and every file private from its first
// byte whatever the umask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "sim/sim_meter.h"
#include "tests/support/tool_run.h"
#include "tests/support/typical_record.h"
#include "tool/tool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr uid_t OTHER = 65534; // the second account

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long lines_of(const std::string& text) {
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

// The names in a folder, but the data folder's.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename() != "share") {
            names.push_back(e.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A shell loop run as the second account until it is ended.
class OtherAccount {
  public:
    explicit OtherAccount(const std::string& script) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            const std::string id = std::to_string(OTHER);
            const std::string reuid = "--reuid=" + id;
            const std::string regid = "--regid=" + id;
            ::execl("/usr/bin/setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups",
                    "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~OtherAccount() { stop(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// Every name that appears in the watched folders while a run goes on, with
// the widest mode it was seen with (a loop of lstat, as another account
// would look).
class ModeWatch {
  public:
    explicit ModeWatch(std::vector<fs::path> folders) : folders_(std::move(folders)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                look();
            }
            look();
        });
    }
    ~ModeWatch() { finish(); }
    std::map<std::string, mode_t> finish() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return seen_;
    }

  private:
    void look() {
        for (const fs::path& folder : folders_) {
            DIR* d = ::opendir(folder.c_str());
            if (d == nullptr) {
                continue;
            }
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                struct stat st {};
                if (name == "." || name == ".." ||
                    ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    S_ISDIR(st.st_mode)) {
                    continue;
                }
                seen_[(folder / name).string()] |= st.st_mode & 0777;
            }
            ::closedir(d);
        }
    }
    std::vector<fs::path> folders_;
    std::map<std::string, mode_t> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class OutputFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        release_device();
        sim::reset();
        stopSignal = 0;
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = fs::temp_directory_path() /
              ("kx2740-output-files-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0755); // the second account may look, never write
        for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
            const char* old = std::getenv(var);
            kept.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        data = dir / "share" / "KX-2740 Memory Reader";
    }
    // The laboratory and the reference a certificate cannot be issued without.
    void set_certificate_keys() {
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"lab.name", "North Lab"}, {"lab.address", "1 Main Street"}, {"reference.id", "BB-7"}}) {
            ASSERT_EQ(run({"config", key, value}).status, EXIT_DONE);
        }
    }
    void TearDown() override {
        release_device();
        sim::reset();
        for (const auto& [var, value] : kept) {
            value ? ::setenv(var, value->c_str(), 1) : ::unsetenv(var);
        }
        fs::remove_all(dir);
    }

    static int plug_meter(int records = 40, int delayMs = 0) {
        sim::Meter m;
        m.vendorId = kDeviceVendorId;
        m.productId = kDeviceProductId;
        for (int i = 0; i < records; ++i) {
            m.records.push_back(typical_record_after_midnight());
        }
        m.faults.replyDelayMs = delayMs;
        return sim::plug(m);
    }
    static void replug(int records = 40, int delayMs = 0) {
        release_device();
        sim::reset();
        plug_meter(records, delayMs);
    }
    static ToolRun run(const std::vector<std::string>& args) { return run_kx2740_in_memory(args); }
    static bool as_root() { return ::geteuid() == 0; }

    // A folder anyone may write to, as a careless share would be.
    fs::path shared_folder(mode_t mode) {
        const fs::path shared = dir / "shared";
        fs::create_directory(shared);
        ::chmod(shared.c_str(), mode);
        return shared;
    }

    fs::path dir;
    fs::path data;
    std::vector<std::pair<const char*, std::optional<std::string>>> kept;
};

// The second account renames every temporary of ours the moment it sees it
// and puts a file of its own under its name. Into a folder anyone may
// write to, nothing is written at all (the meter is not asked); into a
// sticky one, the file in place is ours, whole, and nothing of ours went to
// the second account.
TEST_F(OutputFiles, ASwappedTemporaryNeverBecomesTheOutputNorLeaksTheRecords) {
    if (!as_root()) {
        GTEST_SKIP() << "needs root to run a second account";
    }
    const int meter = plug_meter(40, 2);
    ASSERT_EQ(run({"read", "--quiet", "--history", "-o", (dir / "first.csv").string()}).status,
              EXIT_DONE);
    set_certificate_keys();
    for (const mode_t mode : {mode_t{0777}, mode_t{01777}}) {
        SCOPED_TRACE(mode == 0777 ? "anyone may write" : "sticky");
        const fs::path shared = shared_folder(mode);
        OtherAccount swapper("cd '" + shared.string() +
                             "' || exit; while :; do for f in .*kx2740-*; do [ -e \"$f\" ] && "
                             "mv -f \"$f\" \"stolen$f\" && echo forged > \"$f\"; done; done");
        const std::size_t asked = sim::written_reports(meter).size();
        const ToolRun read = run({"read", "--quiet", "-o", (shared / "out.csv").string()});
        const ToolRun certificate = run({"history", "certificate", "--serial", "000AFF102030405B",
                                         "-o", (shared / "out.pdf").string()});
        swapper.stop();
        if (mode == 0777) {
            const std::string refused = "could not be written: the folder " + shared.string() +
                                        " can be written by other users";
            EXPECT_EQ(read.status, EXIT_OUTPUT_FAILED);
            EXPECT_EQ(read.err, "kx2740: " + (shared / "out.csv").string() + " " + refused + "\n");
            EXPECT_EQ(sim::written_reports(meter).size(), asked) << "the meter was not asked";
            EXPECT_EQ(certificate.status, EXIT_OUTPUT_FAILED);
            EXPECT_THAT(certificate.err, HasSubstr(refused));
            EXPECT_THAT(names_in(shared), IsEmpty());
        } else {
            ASSERT_EQ(read.status, EXIT_DONE) << read.err;
            ASSERT_EQ(certificate.status, EXIT_DONE) << certificate.err;
            for (const char* name : {"out.csv", "out.pdf"}) {
                struct stat st {};
                ASSERT_EQ(::lstat((shared / name).c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, ::geteuid()) << name;
            }
            EXPECT_EQ(lines_of(read_file(shared / "out.csv")), 41);
            EXPECT_THAT(read_file(shared / "out.pdf"), StartsWith("%PDF"));
            // The hash recorded is the hash of the file in place.
            std::FILE* p =
                ::popen(("sha256sum '" + (shared / "out.pdf").string() + "'").c_str(), "r");
            char sha[65] = {};
            ASSERT_EQ(std::fread(sha, 1, 64, p), 64u);
            ::pclose(p);
            EXPECT_THAT(certificate.err, HasSubstr(std::string("SHA-256 ") + sha));
            EXPECT_EQ(names_in(shared), (std::vector<std::string>{"out.csv", "out.pdf"}))
                << "nothing was swapped";
        }
        fs::remove_all(shared);
    }
}

// --force over another account's file is refused, whatever its mode; over
// ours it puts a new file in its place (a new inode, ours, 0600) and never
// writes into the old one: a descriptor opened on it while it was 0644
// reads the old content only. The trace's --force does the same.
TEST_F(OutputFiles, ForceMakesANewPrivateFileAndNeverTouchesAnothersOrTheOldOne) {
    const int meter = plug_meter(3);
    struct Case {
        const char* what;
        std::vector<std::string> args; // FILE in place of the path
    };
    const Case cases[] = {
        {"read -o", {"read", "--force", "-o", "FILE"}},
        {"the trace", {"--force", "--trace", "FILE", "read", "-o", (dir / "out.csv").string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "file.txt";
        std::vector<std::string> args = c.args;
        std::replace(args.begin(), args.end(), std::string("FILE"), file.string());
        std::ofstream(file) << "old secret\n";
        ::chmod(file.c_str(), 0644);
        const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        struct stat before {};
        ASSERT_EQ(::fstat(held, &before), 0);
        const ToolRun r = run(args);
        ASSERT_EQ(r.status, EXIT_DONE) << r.err;
        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(after.st_uid, ::geteuid());
        EXPECT_GT(lines_of(read_file(file)), 3);
        std::string old(4096, '\0');
        old.resize(static_cast<std::size_t>(::pread(held, old.data(), old.size(), 0)));
        EXPECT_EQ(old, "old secret\n");
        ::close(held);
        fs::remove(file);
        fs::remove(dir / "out.csv");

        if (!as_root()) {
            continue;
        }
        std::ofstream(file) << "theirs\n";
        ::chmod(file.c_str(), 0666);
        ASSERT_EQ(::chown(file.c_str(), OTHER, OTHER), 0);
        const std::size_t asked = sim::written_reports(meter).size();
        const ToolRun theirs = run(args);
        EXPECT_EQ(theirs.status, EXIT_OUTPUT_FAILED);
        EXPECT_THAT(theirs.err, HasSubstr(file.string() + " belongs to another user\n"));
        EXPECT_THAT(theirs.err, Not(HasSubstr("--force")));
        EXPECT_EQ(read_file(file), "theirs\n");
        EXPECT_EQ(sim::written_reports(meter).size(), asked) << "the meter was not asked";
        fs::remove(file);
    }
}

// What -o and --trace do with a FIFO or a character device: ours only with
// --force, another account's never; a message offers --force only where
// it would work.
TEST_F(OutputFiles, AStreamIsWrittenOnlyWhenItIsOursAndForceIsGiven) {
    if (!as_root()) {
        GTEST_SKIP() << "needs root to make a character device and give things away";
    }
    struct Case {
        const char* what;
        bool fifo;
        bool ours;
        bool force;
        const char* says; // empty: written
    };
    const Case cases[] = {
        {"our FIFO", true, true, false, "is a FIFO (--force writes into it)"},
        {"our FIFO, --force", true, true, true, ""},
        {"another's FIFO", true, false, false, "is a FIFO of another user"},
        {"another's FIFO, --force", true, false, true, "is a FIFO of another user"},
        {"our device", false, true, false, "is a character device (--force writes into it)"},
        {"our device, --force", false, true, true, ""},
        {"another's device", false, false, false, "is a character device of another user"},
        {"another's device, --force", false, false, true, "is a character device of another user"},
    };
    for (const bool trace : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (trace ? " as the trace" : " as -o"));
            replug(3);
            const fs::path target = dir / "stream";
            // The device takes what it is given (a zero device); a FIFO's
            // reader shows what was written.
            if (c.fifo) {
                ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0);
            } else {
                ASSERT_EQ(::mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0); // zero
            }
            ::chmod(target.c_str(), 0666);
            if (!c.ours) {
                ASSERT_EQ(::chown(target.c_str(), OTHER, OTHER), 0);
            }
            const int reader =
                c.fifo ? ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            std::vector<std::string> args;
            if (c.force) {
                args.push_back("--force");
            }
            if (trace) {
                args.insert(args.end(),
                            {"--trace", target.string(), "read", "-o", (dir / "out.csv").string()});
            } else {
                args.insert(args.end(), {"read", "-o", target.string()});
            }
            const ToolRun r = run(args);
            std::string got;
            if (reader >= 0) {
                char buf[65536];
                for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) {
                    got.append(buf, static_cast<std::size_t>(n));
                }
                ::close(reader);
            }
            if (std::string(c.says).empty()) {
                EXPECT_EQ(r.status, EXIT_DONE) << r.err;
                if (c.fifo) {
                    EXPECT_GT(lines_of(got), trace ? 1 : 3);
                }
            } else {
                EXPECT_EQ(r.status, EXIT_OUTPUT_FAILED);
                EXPECT_THAT(r.err, HasSubstr(target.string() + " " + c.says));
                EXPECT_THAT(got, IsEmpty());
                EXPECT_TRUE(sim::written_reports(0).empty()) << "the meter was not asked";
            }
            struct stat st {};
            ASSERT_EQ(::lstat(target.c_str(), &st), 0);
            EXPECT_EQ(c.fifo, S_ISFIFO(st.st_mode)) << "never replaced";
            fs::remove(target);
            fs::remove(dir / "out.csv");
        }
    }
}

// kill -9 in the middle of `read -o FILE`: the next read for FILE keeps the
// whole records of the temporary left as FILE.partial, and says so.
TEST_F(OutputFiles, AKilledReadsTemporaryBecomesPartialAtTheNextRun) {
    const fs::path file = dir / "records.csv";
    const fs::path fifo = dir / "trace.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int traceEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(traceEnd, 0);
    ::fcntl(traceEnd, F_SETPIPE_SZ, 4096); // the run blocks on its trace after some records
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(KX2740_DEMO_PROGRAM, KX2740_DEMO_PROGRAM, "--demo", "--quiet", "--force", "--trace",
                fifo.c_str(), "read", "-o", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Until its temporary holds records and grows no more.
    fs::path temp;
    std::uintmax_t size = 0;
    int still = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (still < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const std::string& name : names_in(dir)) {
            if (name.starts_with(".records.csv.kx2740-")) {
                temp = dir / name;
            }
        }
        std::error_code ec;
        const std::uintmax_t now = temp.empty() ? 0 : fs::file_size(temp, ec);
        still = now > 0 && now == size ? still + 1 : 0;
        size = now;
    }
    ::kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ::close(traceEnd);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the read ended before the kill";
    ASSERT_FALSE(temp.empty());
    const std::string left = read_file(temp);
    const long records = lines_of(left.substr(0, left.rfind('\n') + 1)) - 1;
    ASSERT_GT(records, 0);
    ASSERT_LT(records, 40);

    plug_meter(3);
    const ToolRun r = run({"read", "-o", file.string()});
    ASSERT_EQ(r.status, EXIT_DONE) << r.err;
    EXPECT_EQ(r.err, "kx2740: a killed run left " + temp.string() + ": its " +
                         std::to_string(records) + " records are kept in " + file.string() +
                         ".partial and the temporary is gone\n");
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{"records.csv", "records.csv.partial", "trace.fifo"}));
    EXPECT_EQ(read_file(file.string() + ".partial"), left.substr(0, left.rfind('\n') + 1));
    EXPECT_EQ(lines_of(read_file(file)), 4);
}

// The usual names of "nowhere" and "here": /dev/null takes the read and
// keeps nothing; - and /dev/stdout are standard output.
TEST_F(OutputFiles, DevNullWritesNothingAndDashOrDevStdoutIsStandardOutput) {
    struct Case {
        const char* target;
        bool toStdout;
    };
    for (const Case& c : {Case{"/dev/null", false}, Case{"-", true}, Case{"/dev/stdout", true}}) {
        SCOPED_TRACE(c.target);
        replug(3);
        struct stat before {};
        ::stat("/dev/null", &before);
        const ToolRun r = run({"read", "-o", c.target});
        EXPECT_EQ(r.status, EXIT_DONE) << r.err;
        EXPECT_THAT(r.err, IsEmpty());
        EXPECT_EQ(lines_of(r.out), c.toStdout ? 4 : 0);
        struct stat after {};
        ASSERT_EQ(::stat("/dev/null", &after), 0);
        EXPECT_TRUE(S_ISCHR(after.st_mode));
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    EXPECT_THAT(names_in(dir), IsEmpty()) << "no temporary anywhere";
}

// Every file a run makes is private from its first byte whatever the
// umask: a loop of lstat over the folders sees no group or other bit on
// anything but a finished -o file (which gets the mode of a new file).
TEST_F(OutputFiles, EveryFileWeMakeIsPrivateFromItsFirstByte) {
    plug_meter(3);
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE); // checks to certify
    set_certificate_keys();
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        replug(40, 3); // slow enough to be watched
        const fs::path out = dir / "out";
        fs::create_directory(out);
        ::chmod(out.c_str(), 0755);
        const mode_t old = ::umask(mask);
        ModeWatch watch({out, data});
        const ToolRun read = run({"--trace", (out / "trace.txt").string(), "read", "--history",
                                  "-o", (out / "records.csv").string()});
        const ToolRun json = run({"read", "-f", "json", "-o", (out / "records.json").string()});
        const ToolRun certificate = run({"history", "certificate", "--serial", "000AFF102030405B",
                                         "-o", (out / "certificate.pdf").string()});
        const std::map<std::string, mode_t> seen = watch.finish();
        ::umask(old);
        ASSERT_EQ(read.status, EXIT_DONE) << read.err;
        ASSERT_EQ(json.status, EXIT_DONE) << json.err;
        ASSERT_EQ(certificate.status, EXIT_DONE) << certificate.err;
        const std::vector<std::string> finished = {(out / "records.csv").string(),
                                                   (out / "records.json").string()};
        std::vector<std::string> named;
        for (const auto& [name, mode] : seen) {
            named.push_back(name);
            const bool isFinished =
                std::find(finished.begin(), finished.end(), name) != finished.end();
            if (!isFinished) {
                EXPECT_EQ(mode & 077, 0u) << name << " was seen with mode 0" << std::oct << mode;
            }
        }
        for (const char* made : {"trace.txt", "certificate.pdf"}) {
            EXPECT_NE(std::find(named.begin(), named.end(), (out / made).string()), named.end())
                << made;
        }
        EXPECT_NE(std::find(named.begin(), named.end(), (data / "history.sqlite3").string()),
                  named.end());
        fs::remove_all(out);
    }
}

// Messages name a refused folder, and history commands under a planted
// data folder fail with it named, never "no history yet".
TEST_F(OutputFiles, EveryHistoryCommandNamesARefusedFolder) {
    fs::create_directories(dir / "share");
    ::chmod((dir / "share").c_str(), 0777);
    const std::string says = "the folder " + (dir / "share").string() + " cannot be trusted";
    const std::vector<std::vector<std::string>> commands = {
        {"history"},
        {"history", "records"},
        {"history", "reads"},
        {"history", "audit"},
        {"history", "verify"},
        {"thermometers"},
        {"due"},
        {"config"},
        {"history", "certificate", "--serial", "000AFF102030405B", "-o", (dir / "c.pdf").string()},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args.size() > 1 ? args[1] : args[0]);
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, EXIT_OUTPUT_FAILED) << r.err;
        EXPECT_THAT(r.err, HasSubstr(says));
        EXPECT_THAT(r.err, Not(HasSubstr("no history yet")));
    }
}

} // namespace
