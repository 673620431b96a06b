// The one way the program writes files: checked folders, new files with
// their exact mode, whole records only, never a file replaced by accident,
// and a killed run's leftovers swept from our own folders only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files/private_files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh mkdtemp folder and a umask of 022; both are undone in TearDown, so the
// modes checked below do not depend on the caller's umask.
class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        root = (fs::temp_directory_path() / "kx2740-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(root.data()), nullptr);
        // umask returns the previous mask, which is kept so that TearDown can restore it.
        oldMask = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask);
        fs::remove_all(root);
    }

    // Opens a private folder under root, creating it if needed; a refusal fails the test with the
    // problem text but still returns the default Folder.
    files::Folder private_folder(const std::string& name) {
        files::Folder folder;
        files::FolderProblem problem;
        EXPECT_TRUE(files::open_private_folder(root + "/" + name, true, folder, problem))
            << files::folder_problem_text(problem);
        return folder;
    }
    // Reads the file in binary mode so that the "\r\n" endings of records are compared byte for
    // byte.
    static std::string contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // lstat reports a symbolic link's own mode rather than its target's; only the permission,
    // set-id and sticky bits are kept.
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    std::string root;
    mode_t oldMask = 0;
};

// ---------------------------------------------------------------------------
// Folders

TEST_F(Files, NewFoldersAreTheUsersAloneWhateverTheUmask) {
    ::umask(0);
    // With umask 0 a plain mkdir would give 0777, so finding 0700 at every level shows that the
    // mode is set explicitly.
    files::FolderProblem problem;
    const std::string folder = root + "/a/b/c";
    // A trailing slash is accepted, and every missing parent is made as well; each level is
    // checked below.
    ASSERT_TRUE(files::make_private_folder(folder + "/", problem));
    for (const char* made : {"/a", "/a/b", "/a/b/c"}) {
        EXPECT_EQ(mode_of(root + made), 0700u) << made;
    }
    EXPECT_EQ(files::private_folder_problem(folder), "");
    // A folder that does not exist yet is no problem: the text is empty, since it would be made
    // private.
    EXPECT_EQ(files::private_folder_problem(root + "/missing"), "");
}

// Each case plants something at the path before it is opened; the same refusal must come with and
// without a trailing slash and whether or not creation is asked.
TEST_F(Files, PlantedFoldersAreRefusedWithTheReasonAndTheFolder) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"symbolic link",
         [this](const std::string& f) {
             fs::create_directory(root + "/elsewhere");
             ::chmod((root + "/elsewhere").c_str(), 0700);
             fs::create_directory_symlink(root + "/elsewhere", f);
         },
         "it is a symbolic link"},
        {"writable by others",
         [](const std::string& f) {
             fs::create_directory(f);
             ::chmod(f.c_str(), 0777);
         },
         "other users can write to it"},
        {"writable by the group",
         [](const std::string& f) {
             fs::create_directory(f);
             ::chmod(f.c_str(), 0770);
         },
         "other users can write to it"},
        {"a file", [](const std::string& f) { std::ofstream(f) << "x"; }, "it is not a folder"},
        {"another user's",
         [](const std::string& f) {
             fs::create_directory(f);
             ::chmod(f.c_str(), 0700);
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         "it belongs to another user"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a folder to another uid needs root, so that case is skipped otherwise; every case
        // still gets its own folder name.
        if (std::string(c.what) == "another user's" && ::geteuid() != 0) {
            continue;
        }
        const std::string folder = root + "/planted" + std::to_string(n++);
        c.plant(folder);
        // The message names the folder without the slash even when it was given with one.
        for (const std::string& given : {folder, folder + "/"}) {
            for (const bool create : {false, true}) {
                files::Folder opened;
                files::FolderProblem problem;
                EXPECT_FALSE(files::open_private_folder(given, create, opened, problem));
                EXPECT_EQ(files::folder_problem_text(problem),
                          "The folder " + folder +
                              " cannot be used for private files: " + c.reason + ".");
            }
        }
        // private_folder_problem returns just the reason, without the sentence that
        // folder_problem_text puts around it.
        EXPECT_EQ(files::private_folder_problem(folder), c.reason);
    }
}

TEST_F(Files, AFolderThatCannotBeMadeIsNamed) {
    std::ofstream(root + "/file") << "x";
    files::FolderProblem problem;
    // Making a path below a regular file fails at the first component that is not a folder, and
    // that component is named, not the whole path asked for.
    EXPECT_FALSE(files::make_private_folder(root + "/file/sub/deeper", problem));
    EXPECT_EQ(files::folder_problem_text(problem),
              "The folder " + root + "/file cannot be used for private files: it is not a folder.");
    // An empty path has its own sentence instead of a folder and a reason.
    EXPECT_FALSE(files::make_private_folder("", problem));
    EXPECT_EQ(files::folder_problem_text(problem),
              "No folder is set for the program's private files.");
}

TEST_F(Files, EveryFolderOnTheWayIsTheUsersOrRootsAndWrittenByNobodyElse) {
    // The folder asked for is below `base`; what is planted is on the way.
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const std::string& base)> plant;
        // Path below root that the message must name; when it is empty, the open must succeed.
        const char* atFault; // below root; empty: the folder is opened
        const char* reason;
    };
    // A uid that is not the test's own; the cases using it run only as root.
    const uid_t other = 65534;
    const Case cases[] = {
        {"a cache folder others can write to", false,
         [](const std::string& base) { ::chmod(base.c_str(), 0777); }, "/base",
         "other users can write to it"},
        {"the program's folder made by another user", true,
         [&](const std::string& base) {
             // The program's folder is made in advance by another uid and left writable by
             // everyone, so the fault is reported there, not at base.
             const std::string theirs = base + "/KX-2740 Memory Reader";
             fs::create_directory(theirs);
             ::chmod(theirs.c_str(), 0777);
             ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
         },
         "/base/KX-2740 Memory Reader", "it belongs to another user"},
        {"another user's folder that nobody else can write to", true,
         [&](const std::string& base) { ASSERT_EQ(::chown(base.c_str(), other, other), 0); },
         "/base", "it belongs to another user"},
        {"a sticky folder of root's, as /tmp", true,
         [](const std::string& base) { ::chmod(base.c_str(), 01777); }, "", ""},
        {"a link of the user's to a folder of the user's", false,
         [this](const std::string& base) {
             fs::remove(base);
             fs::create_directory(root + "/real");
             ::chmod((root + "/real").c_str(), 0700);
             // The link is relative and resolves next to base; a link owned by the user to a 0700
             // folder of the user's is followed and accepted.
             fs::create_directory_symlink("real", base);
         },
         "", ""},
        {"a link of the user's to a folder others can write to", false,
         [this](const std::string& base) {
             fs::remove(base);
             fs::create_directory(root + "/open");
             ::chmod((root + "/open").c_str(), 0777);
             // Here the link is followed and the fault is named at its target, /open, not at base.
             fs::create_directory_symlink(root + "/open", base);
         },
         "/open", "other users can write to it"},
        {"a link of another user's", true,
         [&](const std::string& base) {
             fs::remove(base);
             fs::create_directory(root + "/real");
             fs::create_directory_symlink(root + "/real", base);
             // lchown gives the link itself to the other uid and leaves its target as it is; the
             // link is refused at base although the folder it points to is fine.
             ASSERT_EQ(::lchown(base.c_str(), other, other), 0);
         },
         "/base", "it is a symbolic link of another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            continue;
        }
        // Earlier cases leave base, real and open behind, so each case starts by removing all
        // three.
        fs::remove_all(root + "/base");
        fs::remove_all(root + "/real");
        fs::remove_all(root + "/open");
        const std::string base = root + "/base";
        fs::create_directory(base);
        ::chmod(base.c_str(), 0700);
        c.plant(base);
        const std::string wanted = base + "/KX-2740 Memory Reader/workbooks";
        files::Folder opened;
        files::FolderProblem problem;
        // Creation is asked, so the two missing levels below base are made when nothing on the way
        // is at fault.
        const bool ok = files::open_private_folder(wanted, true, opened, problem);
        if (std::string(c.atFault).empty()) {
            EXPECT_TRUE(ok) << files::folder_problem_text(problem);
            EXPECT_EQ(mode_of(wanted), 0700u);
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(files::folder_problem_text(problem),
                  "The folder " + root + c.atFault +
                      " cannot be used for private files: " + c.reason + ".");
        // Asked about the wanted path, private_folder_problem reports the reason found on the way
        // to it.
        EXPECT_EQ(files::private_folder_problem(wanted), c.reason);
        std::error_code ec;
        // The error_code overload makes an unreadable or dangling path count as absent instead of
        // throwing.
        EXPECT_FALSE(fs::exists(wanted, ec)) << "nothing is made below the fault";
    }
}

// ---------------------------------------------------------------------------
// New files

TEST_F(Files, NewFilesHaveExactlyTheirModeAndAreNeverOneThatIsThere) {
    const files::Folder folder = private_folder("out");
    // Every mask and mode pair must give exactly the mode asked; for example, mask 077 with mode
    // 0644 still gives 0644, so the umask strips nothing.
    for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{077}}) {
        ::umask(mask);
        for (const mode_t mode : {mode_t{0600}, mode_t{0644}}) {
            // to_string prints decimal, so mask 077 and mode 0644 give the name "f63-420"; the
            // names only need to be unique.
            const std::string name = "f" + std::to_string(mask) + "-" + std::to_string(mode);
            files::NewFile file;
            ASSERT_TRUE(files::create_file(folder, name, mode, file));
            EXPECT_EQ(mode_of(root + "/out/" + name), mode);
            EXPECT_EQ(file.path(), root + "/out/" + name);
        }
    }
    std::ofstream(root + "/out/there") << "kept";
    // The link points to a path that does not exist, so a create_file that followed it would make
    // root/target; the check below shows it did not.
    fs::create_symlink(root + "/target", root + "/out/link");
    for (const char* name : {"there", "link"}) {
        files::NewFile file;
        EXPECT_FALSE(files::create_file(folder, name, 0600, file));
        // errno is read right after the failing call, before anything else can change it.
        EXPECT_EQ(errno, EEXIST) << name;
    }
    EXPECT_EQ(contents(root + "/out/there"), "kept");
    EXPECT_FALSE(fs::exists(root + "/target"));

    files::NewFile temp;
    ASSERT_TRUE(files::create_temp_file(folder, ".records.csv.kx2740-", 0600, temp));
    EXPECT_THAT(temp.name, StartsWith(".records.csv.kx2740-"));
    // Exactly six characters are added after the prefix.
    EXPECT_EQ(temp.name.size(), std::string(".records.csv.kx2740-").size() + 6);
    std::string sub;
    // sub receives the new folder's name relative to folder; the folder is made 0700.
    ASSERT_TRUE(files::create_temp_folder(folder, ".kx2740-unfinished-", sub));
    EXPECT_EQ(mode_of(root + "/out/" + sub), 0700u);
}

// A file may grow to `room` bytes; a write past it fails as on a full disk.
class FileSizeLimit {
  public:
    // SIGXFSZ is ignored, so a write past the limit fails with EFBIG instead of killing the test;
    // the destructor restores both the old limit and the old handler.
    explicit FileSizeLimit(rlim_t room) : oldSignal_(std::signal(SIGXFSZ, SIG_IGN)) {
        // Only the soft limit is lowered; rlim_max stays as it was, so the limit can be raised
        // back afterwards.
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit small = old_;
        small.rlim_cur = room;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldSignal_);
    }

  private:
    struct rlimit old_ {};
    void (*oldSignal_)(int);
};

TEST_F(Files, AFailedWriteLeavesOnlyWholeRecords) {
    const files::Folder folder = private_folder("out");
    const std::string header = "Index,Value\r\n";
    const std::string record = "1,AB34ED0B8E90E\r\n";
    files::NewFile file;
    ASSERT_TRUE(files::create_file(folder, "read.csv", 0600, file));
    {
        // The header is 13 bytes and a record 17, so the room is 13 + 2 * 17 + 5 = 52 bytes.
        const FileSizeLimit limit(header.size() + 2 * record.size() + 5);
        ASSERT_TRUE(files::write_text(file, header));
        // mark_header_end records where the header stops, which keep_whole_records uses below to
        // tell whether any record follows it.
        files::mark_header_end(file);
        EXPECT_TRUE(files::write_record(file, record));
        EXPECT_TRUE(files::write_record(file, record));
        // Only 5 of the record's 17 bytes would fit; the file contents checked below show that
        // none of them are left in it.
        EXPECT_FALSE(files::write_record(file, record)); // 5 bytes of it would fit
        EXPECT_EQ(errno, EFBIG);
        // Once the limit has been hit, the next record fails too.
        EXPECT_FALSE(files::write_record(file, record));
    }
    EXPECT_EQ(contents(root + "/out/read.csv"), header + record + record);
    EXPECT_EQ(file.records, 2u);
    // With at least one whole record, keep_whole_records returns true and leaves the file as it
    // is.
    EXPECT_TRUE(files::keep_whole_records(file));
    EXPECT_EQ(contents(root + "/out/read.csv"), header + record + record);

    // A header alone, or a part of one, is no record: the file goes.
    for (const rlim_t room : {rlim_t{0}, rlim_t{4}, rlim_t{header.size() + 3}}) {
        files::NewFile empty;
        ASSERT_TRUE(files::create_file(folder, "empty.csv", 0600, empty));
        {
            const FileSizeLimit limit(room);
            // With a room of 0 or 4 bytes the header itself does not fit, so write_text fails and
            // no header end is marked; with the header's size plus 3 the header fits but no record
            // does.
            if (files::write_text(empty, header)) {
                files::mark_header_end(empty);
                EXPECT_FALSE(files::write_record(empty, record));
            }
        }
        // With no whole record, the file is removed and the function returns false.
        EXPECT_FALSE(files::keep_whole_records(empty)) << room;
        EXPECT_FALSE(fs::exists(root + "/out/empty.csv")) << room;
    }
}

TEST_F(Files, AStreamIsWrittenOnlyWhenItIsTheUsersAndAnotherUsersIsNeverOpened) {
    const std::string fifo = root + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ::chmod(fifo.c_str(), 0666);
    // The read end is opened first, without blocking, so that a writer opening the FIFO has a
    // reader to connect to.
    const files::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    {
        // With the default second argument, open_stream accepts a FIFO that belongs to the user.
        const files::Fd mine(files::open_stream(fifo, {}));
        ASSERT_TRUE(mine) << std::strerror(errno);
        ASSERT_EQ(::write(mine.get(), "x", 1), 1);
    }
    char byte = 0;
    // The byte written through open_stream arrives at the reader.
    EXPECT_EQ(::read(reader.get(), &byte, 1), 1);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a FIFO to another user";
    }
    // Another user's FIFO: refused before it is opened, so its reader never
    // sees a writer come and go.
    const std::string theirs = root + "/theirs";
    ASSERT_EQ(::mkfifo(theirs.c_str(), 0666), 0);
    ::chmod(theirs.c_str(), 0666);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // The listener opens the other user's FIFO before the refused call, so poll can show whether a
    // writer ever connected.
    const files::Fd listening(::open(theirs.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(listening);
    // errno is cleared so that the EPERM checked below can only come from open_stream.
    errno = 0;
    EXPECT_EQ(files::open_stream(theirs, {}), -1);
    EXPECT_EQ(errno, EPERM);
    pollfd p{listening.get(), POLLIN, 0};
    // poll with a zero timeout: a writer that opened and closed the FIFO would have raised an
    // event on the listener.
    ASSERT_EQ(::poll(&p, 1, 0), 0) << "a writer came and went: revents " << p.revents;
}

// ---------------------------------------------------------------------------
// Into place

TEST_F(Files, PlacingNeverReplacesAndNumbersFindTheFreeName) {
    const files::Folder work = private_folder("work");
    const files::Folder out = private_folder("out");
    std::ofstream(root + "/out/book.xlsx") << "first";
    std::ofstream(root + "/out/book (2).xlsx") << "second";
    files::NewFile file;
    ASSERT_TRUE(files::create_file(work, "temp", 0600, file));
    ASSERT_TRUE(files::write_record(file, "third"));
    // Placing onto an existing name returns Taken and leaves that file's contents untouched.
    EXPECT_EQ(files::place_file(file, out, "book.xlsx"), files::Placed::Taken);
    EXPECT_EQ(contents(root + "/out/book.xlsx"), "first");

    std::string name;
    // The names tried are "book.xlsx", "book (2).xlsx", "book (3).xlsx" and so on, up to 1000,
    // stopping at the first try that is not Taken; the first two exist here, so the third is used.
    EXPECT_EQ(files::try_numbered_names(
                  "book", ".xlsx", 1000,
                  [&](const std::string& n) { return files::place_file(file, out, n); }, name),
              files::Placed::Yes);
    EXPECT_EQ(name, "book (3).xlsx");
    // After placing, the NewFile's path follows the file to its new name, and the temporary in
    // work is gone, so it was moved, not copied.
    EXPECT_EQ(file.path(), root + "/out/book (3).xlsx");
    EXPECT_EQ(contents(root + "/out/book (3).xlsx"), "third");
    EXPECT_FALSE(fs::exists(root + "/work/temp"));
    EXPECT_EQ(contents(root + "/out/book (2).xlsx"), "second");

    // With a limit of 2 and every try Taken, the result is Taken and name holds the last name
    // tried.
    EXPECT_EQ(
        files::try_numbered_names(
            "book", ".xlsx", 2, [](const std::string&) { return files::Placed::Taken; }, name),
        files::Placed::Taken);
    EXPECT_EQ(name, "book (2).xlsx");
    // Number 7 in the default style appends " (7)"; number 1 leaves the name as it is in each
    // style.
    EXPECT_EQ(files::numbered_name("2026-12-16 14-03-22", 7, ""), "2026-12-16 14-03-22 (7)");
    EXPECT_EQ(files::numbered_name("history.sqlite3.damaged-x", 1, "", files::Numbering::Dashed),
              "history.sqlite3.damaged-x");
    EXPECT_EQ(files::numbered_name("history.sqlite3.damaged-x", 3, "", files::Numbering::Dashed),
              "history.sqlite3.damaged-x-3");
    EXPECT_EQ(files::numbered_name("records.csv.partial", 1, "", files::Numbering::Dotted),
              "records.csv.partial");
    // Dotted numbering runs one behind: number 3 gives ".2", where Dashed gives "-3".
    EXPECT_EQ(files::numbered_name("records.csv.partial", 3, "", files::Numbering::Dotted),
              "records.csv.partial.2");
}

// ---------------------------------------------------------------------------
// The road of a file the user asked for

// Names in a folder, sorted.
std::vector<std::string> names_in(const std::string& folder) {
    // directory_iterator never lists "." or "..", so an empty folder gives an empty vector.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Files, AnOutputFolderOthersCanWriteIsRefusedUnlessItIsSticky) {
    struct Case {
        const char* what;
        mode_t mode;
        bool otherGroup; // the folder's group is not the user's (needs root)
        bool refused;
    };
    const Case cases[] = {
        {"the user's", 0755, false, false},
        {"writable by anyone", 0777, false, true},
        {"writable by anyone, sticky", 01777, false, false},
        {"writable by the user's own group", 0775, false, false},
        {"writable by another group", 0775, true, true},
        {"writable by another group, sticky", 01775, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving the folder a group the user is not in needs root.
        if (c.otherGroup && ::geteuid() != 0) {
            continue;
        }
        const std::string folder = root + "/out";
        fs::remove_all(folder);
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.otherGroup) {
            // The owner stays the user; only the group becomes another gid.
            ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), 65534), 0);
        }
        files::Folder opened;
        std::string why;
        // A folder is refused only when users outside the owner and the owner's own group can
        // write to it and it is not sticky.
        EXPECT_EQ(files::open_output_folder(folder, opened, why), !c.refused);
        EXPECT_EQ(why, c.refused ? "the folder " + folder + " can be written by other users" : "");
        // save_file keeps to the same rule without replacing: where the folder is refused, nothing
        // is written.
        const files::SaveOutcome saved = files::save_file(folder + "/a.csv", "x\n", false);
        EXPECT_EQ(saved.saved, c.refused ? files::Saved::Refused : files::Saved::Yes);
        EXPECT_EQ(fs::exists(folder + "/a.csv"), !c.refused);
    }
}

// An unnamed file cannot be opened by anyone before it is whole: the folder
// shows nothing until it is linked, and then only the whole file, 0600
// whatever the umask.
TEST_F(Files, AnUnnamedFileHasNoNameUntilItIsWholeAndNeverTakesOneThatIsThere) {
    const files::Folder folder = private_folder("out");
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        files::NewFile file;
        ASSERT_TRUE(files::create_unnamed_file(folder, ".a.csv.kx2740-", file));
        EXPECT_FALSE(files::has_name(file));
        ASSERT_TRUE(files::write_text(file, "Index\n1\n"));
        // Even after the write, nothing is listed in the folder.
        EXPECT_TRUE(names_in(root + "/out").empty());
        // give_name links the file as a.csv, and its mode is 0600 under every umask tried, 0
        // included.
        ASSERT_EQ(files::give_name(file, "a.csv"), files::Placed::Yes);
        EXPECT_EQ(contents(root + "/out/a.csv"), "Index\n1\n");
        EXPECT_EQ(mode_of(root + "/out/a.csv"), 0600u);
        // close_file ends this round, so the same NewFile can be used again.
        files::close_file(file);

        // A name that is there is never taken, whatever it is.
        ASSERT_TRUE(files::create_unnamed_file(folder, ".a.csv.kx2740-", file));
        ASSERT_TRUE(files::write_text(file, "new"));
        // An existing name gives Taken; abandon_file then drops the unnamed file, and only the old
        // a.csv is left.
        EXPECT_EQ(files::give_name(file, "a.csv"), files::Placed::Taken);
        files::abandon_file(file);
        EXPECT_EQ(contents(root + "/out/a.csv"), "Index\n1\n");
        EXPECT_EQ(names_in(root + "/out"), std::vector<std::string>{"a.csv"});
        // a.csv is removed so that the next umask round starts with an empty folder.
        fs::remove(root + "/out/a.csv");
    }
}

// --force: a new file in the old one's place, never the old one written,
// and never another user's.
TEST_F(Files, TakingThePlaceOfAFileMakesANewPrivateInodeAndLeavesTheOldOneAsItWas) {
    const files::Folder out = private_folder("out");
    const std::string target = root + "/out/records.csv";
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0644);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    // The descriptor held on the old file shows that give_place puts a new inode at the name and
    // never writes into the old one.
    const int held = ::open(target.c_str(), O_RDONLY | O_CLOEXEC); // opened while it was 0644
    ASSERT_GE(held, 0);
    files::NewFile file;
    ASSERT_TRUE(files::create_unnamed_file(out, ".records.csv.kx2740-", file));
    ASSERT_TRUE(files::write_text(file, "new"));
    // Unlike give_name, give_place takes the name even when an ordinary file is already there.
    ASSERT_EQ(files::give_place(file, "records.csv"), files::Placed::Yes);
    files::close_file(file);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // The file at the name now has a different inode, mode 0600 whatever the old 0644 was, and the
    // user as its owner.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, ::geteuid());
    EXPECT_EQ(contents(target), "new");
    char seen[16] = {};
    // The held descriptor still reads "old", so the old inode is unchanged; seen is zero-filled,
    // so the 3 bytes read end as a string.
    EXPECT_EQ(::pread(held, seen, sizeof seen, 0), 3);
    EXPECT_EQ(std::string(seen), "old");
    ::close(held);
    // No temporary is left behind in the folder.
    EXPECT_EQ(names_in(root + "/out"), std::vector<std::string>{"records.csv"});

    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        int err;
    };
    const Case cases[] = {
        {"a symbolic link",
         [&](const std::string& p) { fs::create_symlink(root + "/elsewhere", p); }, EEXIST},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }, EEXIST},
        {"another user's file",
         [](const std::string& p) {
             std::ofstream(p) << "theirs";
             ::chmod(p.c_str(), 0666);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.err == EPERM && ::geteuid() != 0) {
            continue; // only root can give a file away
        }
        fs::remove_all(target);
        c.plant(target);
        // symlink_status records what was planted without following a link, so the check below can
        // show it is still of the same type.
        const auto type = fs::symlink_status(target).type();
        ASSERT_TRUE(files::create_unnamed_file(out, ".records.csv.kx2740-", file));
        ASSERT_TRUE(files::write_text(file, "new"));
        // A link or a folder at the name gives EEXIST and another user's file gives EPERM; each
        // gives Failed.
        EXPECT_EQ(files::give_place(file, "records.csv"), files::Placed::Failed);
        EXPECT_EQ(errno, c.err);
        files::abandon_file(file);
        EXPECT_EQ(fs::symlink_status(target).type(), type);
        EXPECT_EQ(names_in(root + "/out"), std::vector<std::string>{"records.csv"});
        // elsewhere never appears, so the planted link was never followed.
        EXPECT_FALSE(fs::exists(root + "/elsewhere"));
    }
}

// A temporary with a name (a read's file, written as records come) is
// checked by descriptor before it is renamed: one that another user put in
// its place is never put at the target.
TEST_F(Files, ATemporaryThatIsNoLongerOursIsNeverPlaced) {
    const files::Folder out = private_folder("out");
    files::NewFile file;
    ASSERT_TRUE(files::create_temp_file(out, ".records.csv.kx2740-", 0600, file));
    ASSERT_TRUE(files::write_record(file, "ours\n"));
    // The temporary's visible name; the file is renamed away and a forged file is written under
    // that same name.
    const std::string temp = root + "/out/" + file.name;
    fs::rename(temp, root + "/out/taken");
    std::ofstream(temp) << "forged\n";
    // give_name finds by descriptor that the name no longer refers to its file, returns Swapped
    // and places nothing at the target.
    EXPECT_EQ(files::give_name(file, "records.csv"), files::Placed::Swapped);
    EXPECT_FALSE(fs::exists(root + "/out/records.csv"));
    EXPECT_EQ(contents(temp), "forged\n");
    // What it holds is ours still: kept in a private folder.
    const files::Folder refuge = private_folder("kept");
    std::string kept;
    // copy_into writes what the descriptor still holds into the private folder and sets kept to
    // its full path.
    ASSERT_TRUE(files::copy_into(file, refuge, "records.csv", kept));
    EXPECT_EQ(kept, root + "/kept/records.csv");
    EXPECT_EQ(contents(kept), "ours\n");
    EXPECT_EQ(mode_of(kept), 0600u);
    files::close_file(file);
}

TEST_F(Files, SavingSaysWhatIsInTheWayAndWhetherForceCouldDoIt) {
    const std::string out = root + "/out";
    fs::create_directory(out);
    std::ofstream(out + "/mine.pdf") << "mine";
    fs::create_symlink(root + "/elsewhere", out + "/link.pdf");
    ASSERT_EQ(::mkfifo((out + "/fifo.pdf").c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool replace;
        files::Saved saved;
        // Whether saving with replace could succeed where this save did not.
        bool forceCan;
        std::string why;
    };
    // Only an ordinary file of the user's gives Exists with forceCan; a link or a FIFO is refused
    // even with replace, and so is a missing folder.
    const Case cases[] = {
        {"new.pdf", false, files::Saved::Yes, false, ""},
        {"mine.pdf", false, files::Saved::Exists, true, out + "/mine.pdf exists"},
        {"mine.pdf", true, files::Saved::Yes, false, ""},
        {"link.pdf", true, files::Saved::Refused, false, out + "/link.pdf is a symbolic link"},
        {"fifo.pdf", true, files::Saved::Refused, false, out + "/fifo.pdf is a FIFO"},
        {"missing/a.pdf", false, files::Saved::Refused, false,
         out + "/missing/a.pdf could not be written: the folder " + out +
             "/missing cannot be opened: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.replace ? " replaced" : ""));
        const files::SaveOutcome saved = files::save_file(out + "/" + c.name, "%PDF", c.replace);
        EXPECT_EQ(saved.saved, c.saved);
        EXPECT_EQ(saved.forceCan, c.forceCan);
        EXPECT_EQ(saved.why, c.why);
        if (c.saved == files::Saved::Yes) {
            EXPECT_EQ(contents(out + "/" + c.name), "%PDF");
            EXPECT_EQ(mode_of(out + "/" + c.name), 0600u);
        }
    }
    // The dangling link's target was never created, and the refused saves added no file.
    EXPECT_FALSE(fs::exists(root + "/elsewhere"));
    EXPECT_EQ(names_in(out),
              (std::vector<std::string>{"fifo.pdf", "link.pdf", "mine.pdf", "new.pdf"}));
}

// With every usual place refused, TMPDIR too, the last resort is a private
// folder of ours in /tmp, and the notice names each folder refused.
TEST_F(Files, TheRefugeFallsBackToTmpWhenTmpdirIsPlantedToo) {
    const std::string planted = root + "/planted";
    fs::create_directory(planted);
    ::chmod(planted.c_str(), 0777);
    // TMPDIR is kept and set back right after the call, or unset if it had not been set.
    const char* old = std::getenv("TMPDIR");
    const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", planted.c_str(), 1);
    files::Folder refuge;
    std::string notice;
    // Both the folder asked for, inside planted, and TMPDIR are refused, and the notice holds one
    // sentence for each, here naming planted twice.
    const bool made = files::open_refuge_folder(planted + "/data", "kx2740-test-", refuge, notice);
    kept ? ::setenv("TMPDIR", kept->c_str(), 1) : ::unsetenv("TMPDIR");
    ASSERT_TRUE(made) << notice;
    // The refuge is a new folder in /tmp with the given prefix and mode 0700.
    EXPECT_THAT(refuge.path, StartsWith("/tmp/kx2740-test-"));
    EXPECT_EQ(mode_of(refuge.path), 0700u);
    EXPECT_EQ(notice, "The folder " + planted +
                          " cannot be used for private files: other users can write to it. The "
                          "folder " +
                          planted +
                          " cannot be used for private files: other users can write to it.");
    // The refuge lies outside root, so TearDown would not remove it.
    fs::remove_all(refuge.path);
}

// ---------------------------------------------------------------------------
// What a killed run left

TEST_F(Files, SweepRemovesOurTemporariesInOurFoldersOnly) {
    const files::Folder cache = private_folder("cache");
    fs::create_directories(root + "/cache/.kx2740-unfinished-AAAAAA/deeper");
    std::ofstream(root + "/cache/.kx2740-unfinished-AAAAAA/workbook.xlsx") << "x";
    std::ofstream(root + "/cache/.kx2740-unfinished-AAAAAA/deeper/row") << "x";
    std::ofstream(root + "/cache/.kx2740-unfinished-BBBBBB") << "x";
    fs::create_directories(root + "/cache/.kx2740-unfinished-INUSE");
    const bool asRoot = ::geteuid() == 0; // only root can give a folder away
    if (asRoot) {
        fs::create_directories(root + "/cache/.kx2740-unfinished-THEIRS");
        ASSERT_EQ(::chown((root + "/cache/.kx2740-unfinished-THEIRS").c_str(), 12345, 12345), 0);
    }
    fs::create_directories(root + "/kept");
    std::ofstream(root + "/kept/file") << "x";
    // This link is named like a temporary but points to a folder outside cache; the sweep must
    // remove the link without following it.
    fs::create_directory_symlink(root + "/kept", root + "/cache/.kx2740-unfinished-LINK");
    std::ofstream(root + "/cache/KX-2740 records 2026-12-16 14-03-22.xlsx") << "finished";
    std::ofstream(root + "/cache/2026-12-16 14-03-22 partial.csv") << "a failed read";

    // Entries with the prefix are removed, whole trees included, except the one named last,
    // another uid's folder and anything without the prefix.
    files::sweep_temporaries(root + "/cache", ".kx2740-unfinished-", ".kx2740-unfinished-INUSE");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root + "/cache")) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"2026-12-16 14-03-22 partial.csv",
                                         ".kx2740-unfinished-INUSE",
                                         "KX-2740 records 2026-12-16 14-03-22.xlsx"};
    if (asRoot) {
        expected.push_back(".kx2740-unfinished-THEIRS");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(contents(root + "/kept/file"), "x"); // a link is removed, never followed

    // A folder others can write to is not ours to clean.
    fs::create_directories(root + "/shared/.kx2740-unfinished-CCCCCC");
    ::chmod((root + "/shared").c_str(), 0777);
    // Without a name to spare, the sweep still leaves a folder others can write to untouched.
    files::sweep_temporaries(root + "/shared", ".kx2740-unfinished-");
    EXPECT_TRUE(fs::exists(root + "/shared/.kx2740-unfinished-CCCCCC"));
}

} // namespace
