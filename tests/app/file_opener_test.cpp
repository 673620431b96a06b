#include <chrono>
#include <gtest/gtest.h>

#include "file_opener.h"

namespace {

// The opener's exit status decides; one that keeps running has started the
// application and counts as opened once the wait is over.
TEST(FileOpener, ExitStatusTellsWhetherTheFileWasOpened) {
    struct Case {
        const char* opener;
        const char* path;
        bool opened;
    };
    const Case cases[] = {
        {"true", "/tmp/records.xlsx", true},
        {"false", "/tmp/records.xlsx", false}, // xdg-open: no application, or it failed
        {"kx2740-no-such-opener", "/tmp/records.xlsx", false},
        {"/nonexistent/xdg-open", "/tmp/records.xlsx", false},
        {"sleep", "30", true}, // still running when the wait ends
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opener);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(open_file_with(c.opener, c.path, 300), c.opened);
        // The 300 ms wait, not the opener's 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

} // namespace
