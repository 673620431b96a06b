// kx2740 with no room for its output file (a file-size limit, as on a full
// disk): exit status 4, a message that names the file, and nothing left in
// the folder, neither the file nor a temporary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "sim/sim_meter.h"
#include "tests/support/tool_run.h"
#include "tool/tool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

struct LimitCase {
    const char* format;
    // false: room for 512 bytes (a JSON read fails while records are
    // written); true: one byte short of the whole file, so that the last
    // write, at the finish, is the one that fails.
    bool atFinish;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.format << (c.atFinish ? ", one byte short" : ", 512 bytes");
}

class OutputLimit : public ::testing::TestWithParam<LimitCase> {
  protected:
    void SetUp() override {
        release_device();
        sim::reset();
        stopSignal = 0;
        char tmpl[] = "/tmp/kx2740-limit-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        sim::Meter m;
        m.vendorId = kDeviceVendorId;
        m.productId = kDeviceProductId;
        for (int i = 0; i < 40; ++i) {
            sim::Record r;
            r.targetTemp = static_cast<std::uint16_t>(3600 + i);
            r.serial[7] = static_cast<std::uint8_t>(i);
            m.records.push_back(r);
        }
        sim::plug(m);
    }
    void TearDown() override {
        release_device();
        sim::reset();
        fs::remove_all(dir);
    }

    // `read -f <format> -o <target>` with writes failing past `limit` bytes
    // (0: no limit); the exit status, and stderr in `err`.
    int run_read(const fs::path& target, rlim_t limit, std::string& err) {
        ToolIo io;
        io.out = std::fopen("/dev/null", "we");
        rlimit saved{};
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        if (limit != 0) {
            rlimit small = saved;
            small.rlim_cur = limit;
            EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        const ToolRun run =
            run_kx2740_in_memory({"read", "-f", GetParam().format, "-o", target.string()}, io);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        std::fclose(io.out);
        err = run.err;
        return run.status;
    }

    // The limit the case asks for.
    rlim_t case_limit() {
        if (!GetParam().atFinish) {
            return 512;
        }
        const fs::path whole = dir / (std::string("whole.") + GetParam().format);
        std::string err;
        EXPECT_EQ(run_read(whole, 0, err), EXIT_DONE) << err;
        const auto size = static_cast<rlim_t>(fs::file_size(whole));
        fs::remove(whole);
        return size - 1;
    }

    fs::path target() const { return dir / (std::string("records.") + GetParam().format); }

    fs::path dir;
};

TEST_P(OutputLimit, FileThatCannotBeWrittenIsStatusFourAndLeavesNothing) {
    const rlim_t limit = case_limit();
    std::string err;
    EXPECT_EQ(run_read(target(), limit, err), EXIT_OUTPUT_FAILED) << err;
    EXPECT_THAT(err, HasSubstr("could not be"));
    EXPECT_THAT(names_in(dir), IsEmpty()) << err;
}

// The message names the file the user asked for, never the temporary one
// (removed by then).
TEST_P(OutputLimit, MessageNamesTheFileAskedFor) {
    const rlim_t limit = case_limit();
    std::string err;
    EXPECT_EQ(run_read(target(), limit, err), EXIT_OUTPUT_FAILED) << err;
    EXPECT_THAT(err, HasSubstr("kx2740: " + target().string()));
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, OutputLimit,
                         ::testing::Values(LimitCase{"csv", false}, LimitCase{"csv", true},
                                           LimitCase{"json", false}, LimitCase{"json", true},
                                           LimitCase{"xlsx", false}, LimitCase{"xlsx", true}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                             return std::string(info.param.format) +
                                    (info.param.atFinish ? "_one_byte_short" : "_512_bytes");
                         });

// The program as a shell starts it: a file-size limit set, SIGXFSZ at its
// default. It ends with status 4 like any other output failure, not killed
// by the signal with its temporary file left behind.
TEST(OutputLimitProgram, ProgramUnderAFileSizeLimitEndsWithStatusFour) {
    char tmpl[] = "/tmp/kx2740-limit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const fs::path target = dir / "records.csv";
    const fs::path errFile = fs::temp_directory_path() / (std::string(tmpl + 5) + ".err");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit small{};
        ::getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = 1024; // the demo meter's 40 records take more
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::signal(SIGXFSZ, SIG_DFL);
        const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        const std::string out = target.string();
        ::execl(KX2740_DEMO_PROGRAM, KX2740_DEMO_PROGRAM, "--demo", "--quiet", "read", "-o",
                out.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    std::ifstream in(errFile);
    std::ostringstream err;
    err << in.rdbuf();
    fs::remove(errFile);
    const std::vector<std::string> left = names_in(dir);
    fs::remove_all(dir);

    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), EXIT_OUTPUT_FAILED) << err.str();
    EXPECT_THAT(err.str(), HasSubstr(target.string()));
    EXPECT_THAT(left, IsEmpty());
}

} // namespace
