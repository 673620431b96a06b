#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "app/file_opener.h"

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

// The application the desktop picks gets our environment but the lab
// server's connection: no PG* variable (a service, a password file) reaches it.
TEST(FileOpener, TheOpenerGetsNoneOfTheServersVariables) {
    namespace fs = std::filesystem;
    std::string root = (fs::temp_directory_path() / "kx2740-opener-env-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    const std::string opener = root + "/opener";
    std::ofstream(opener) << "#!/bin/sh\nenv > \"$1\"\n";
    ::chmod(opener.c_str(), 0700);
    ::setenv("PGSERVICE", "lab", 1);
    ::setenv("PGPASSFILE", "/home/someone/.pgpass", 1);
    ::setenv("KX2740_OPENER_TEST", "kept", 1);
    EXPECT_TRUE(open_file_with(opener, root + "/env", 20000));
    ::unsetenv("PGSERVICE");
    ::unsetenv("PGPASSFILE");
    ::unsetenv("KX2740_OPENER_TEST");
    std::ifstream in(root + "/env");
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(env, ::testing::HasSubstr("KX2740_OPENER_TEST=kept"));
    EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("\nPG")));
    EXPECT_NE(env.rfind("PG", 0), 0u);
    fs::remove_all(root);
}

// The desktop's opener gets only a file of ours in folders nobody else
// could swap; "true" stands for an opener that would open anything.
TEST(FileOpener, OnlyAFileOfOursInFoldersOfOursIsHandedOver) {
    namespace fs = std::filesystem;
    std::string root = (fs::temp_directory_path() / "kx2740-opener-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    fs::create_directories(root + "/ours");
    ::chmod((root + "/ours").c_str(), 0700);
    std::ofstream(root + "/ours/book.xlsx") << "x";
    fs::create_symlink(root + "/ours/book.xlsx", root + "/ours/link.xlsx");
    fs::create_directories(root + "/open");
    ::chmod((root + "/open").c_str(), 0777);
    std::ofstream(root + "/open/book.xlsx") << "x";
    std::string why;
    EXPECT_TRUE(open_placed_file("true", root + "/ours/book.xlsx", why)) << why;
    EXPECT_FALSE(open_placed_file("true", root + "/ours/link.xlsx", why));
    EXPECT_FALSE(open_placed_file("true", root + "/open/book.xlsx", why));
    EXPECT_EQ(why, "The folder " + root +
                       "/open cannot be used for private files: other users can write to it.");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((root + "/ours/book.xlsx").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(open_placed_file("true", root + "/ours/book.xlsx", why));
        EXPECT_EQ(why, root + "/ours/book.xlsx belongs to another user");
    }
    fs::remove_all(root);
}

} // namespace
