// The recorder of an exchange: each line in the file whole as soon as it
// is made, and a failed write told once with only whole lines left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "device/device_trace.h"

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TraceRecorder : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = (fs::temp_directory_path() / "kx2740-trace-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    }
    void TearDown() override {
        on_trace_failure({});
        stop_trace();
        fs::remove_all(dir);
    }
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void start_into(const std::string& path) {
        std::string error;
        files::Fd fd = open_trace_file(path, false, {}, {}, error);
        ASSERT_TRUE(fd) << error;
        start_trace(std::move(fd), path, "kx2740 2");
    }
    std::string dir;
};

TEST_F(TraceRecorder, EachLineIsInTheFileWholeAsSoonAsItIsMade) {
    const std::string path = dir + "/trace.txt";
    start_into(path);
    const std::uint8_t frame[] = {0x51, 0xBA, 0, 0, 0, 0, 0xA3, 0xAE};
    trace_sent(frame, sizeof frame);
    // Read back while the trace is still open, as after a kill.
    const std::string text = contents(path);
    EXPECT_THAT(text, StartsWith("# kx2740 2 trace: seconds"));
    EXPECT_THAT(text, EndsWith(" > 51 BA 00 00 00 00 A3 AE\n"));
    trace_note("no reply within 1000 ms");
    EXPECT_THAT(contents(path), EndsWith(" . no reply within 1000 ms\n"));
}

TEST_F(TraceRecorder, AFailedWriteIsToldOnceAndLeavesOnlyWholeLines) {
    std::vector<std::string> told;
    on_trace_failure([&](const std::string& text) { told.push_back(text); });

    // A full disk: /dev/full takes nothing.
    start_trace(files::Fd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), "/dev/full", "kx2740 2");
    trace_note("one");
    trace_note("two");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "the trace /dev/full could not be written: No space left on device");
    EXPECT_EQ(trace_failure(), told[0]);
    stop_trace();
    EXPECT_EQ(trace_failure(), "");

    // A file that can grow only a little: the line that does not fit is
    // not left torn, and nothing comes after it.
    told.clear();
    const std::string path = dir + "/trace.txt";
    start_into(path);
    const std::string header = contents(path);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = header.size() + 10;
    ::setrlimit(RLIMIT_FSIZE, &small);
    trace_note("a note longer than the room that is left");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    trace_note("after");
    EXPECT_EQ(contents(path), header);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_THAT(told[0], HasSubstr("could not be written: File too large"));
}

} // namespace
