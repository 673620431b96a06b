/*
 * Drives the built-in workbook exporter from start to saved file. Records pass through
 * start_workbook, write_header_row and write_record_row, and show_workbook then saves a file. An
 * external Python reader dumps that file line by line, and the tests compare the lines with the
 * expected ones. The fixture gives each test its own root folder and TMPDIR, and registers a
 * handOver that records the path instead of opening a viewer. Further tests cover discarding
 * without saving, a failing launcher, folders others can write to, name clashes, the automation
 * object's refusals, a file size limit while saving, and finished_sheet_problem on hand-built
 * archives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "export/excel_export.h"
#include "files/private_files.h"
#include "spreadsheet/builtin/builtin_files.h"
#include "spreadsheet/builtin/sheet_check.h"
#include "spreadsheet/choice/spreadsheet_provider.h"
#include "tests/support/typical_record.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records of the workbook written in the tests: one plain, one whose date and
// time the meter got wrong, one at the edges.
RecordFields plain_record() {
    // The typical record fills row 3 and gives the lines in PLAIN_ROW_3.
    return typical_record();
}

// A month of 13 and an hour of 25 cannot form a real date and time. Row 4 therefore shows them as
// text cells (C4, D4) instead of date and time cells. The other fields are set to their extremes,
// and the all-zero serial still prints its 16 digits.
RecordFields odd_record() {
    RecordFields f = typical_record();
    f.date = 0x29A7; // 2020/13/7
    f.hour = 25;     // "13:00PM"
    f.minute = 0;
    f.targetTemp = 65535;
    f.blackBodyTemp = 0;
    f.serial = {};
    f.irtVersion = 0xFFFF;
    f.difference = 0;
    return f;
}

// A leap day, hour 0 shown as 12:05AM, and the largest positive 16-bit difference fill row 5.
RecordFields edge_record() {
    RecordFields f = typical_record();
    f.date = 0x305D; // 2024/2/29
    f.hour = 0;      // "12:05AM"
    f.minute = 5;
    f.targetTemp = 5;
    f.difference = 32767;
    return f;
}

// What the reader sees of the header row: widths first, then the cells.
// A width of n characters is stored with the cell padding added.
const std::vector<std::string> HEADER_LINES = {
    "sheet|Sheet1",
    "width|B|10.71",
    "width|C|20.71",
    "width|D|20.71",
    "width|E|20.71",
    "width|F|20.71",
    "width|G|20.71",
    "width|H|20.71",
    "width|I|20.71",
    "cell|B2|text|Index|General|bold|",
    "cell|C2|text|Date|General|bold|",
    "cell|D2|text|Time|General|bold|",
    "cell|E2|text|IRT Version|General|bold|",
    "cell|F2|text|Target TEMP(℃)|General|bold|",
    "cell|G2|text|BlackBody(℃)|General|bold|",
    "cell|H2|text|Difference(℃)|General|bold|",
    "cell|I2|text|SerialNumber|General|bold|",
};

// Each expected line gives the cell, its kind, its value, its number format, then the bold and
// alignment fields, empty where unset.
const std::vector<std::string> PLAIN_ROW_3 = {
    "cell|B3|number|1|General||",
    "cell|C3|date|2020-04-07|yyyy/m/d||",
    "cell|D3|time|13:07:00|h:mmAM/PM||right",
    "cell|E3|text|0x0102|General||right",
    "cell|F3|number|36.5|0.0||right",
    "cell|G3|number|37|0.0||right",
    "cell|H3|number|-0.4|0.0||right",
    "cell|I3|text|000AFF102030405B|@||right",
};

// The left list is taken by value, so it can be appended to and returned without changing the
// caller's constants.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every line the independent reader prints for the file.
std::vector<std::string> read_back(const std::string& path) {
    // Each part is wrapped in single quotes so that spaces in paths survive the shell. Standard
    // error is merged in, so a reader's error text ends up among the lines.
    const std::string command =
        std::string("'") + KX_PYTHON3 + "' '" + KX_READ_WORKBOOK_SCRIPT + "' '" + path + "' 2>&1";
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string line;
    // A line is added only when its newline is read, so trailing text without a newline is not
    // returned.
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    // The exit status is checked only after all output has been read. The whole output is attached
    // when the status is not 0.
    const int status = pclose(pipe);
    std::string all;
    for (const std::string& l : lines) {
        all += l + "\n";
    }
    EXPECT_EQ(status, 0) << "the reader failed:\n" << all;
    return lines;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form of the iterator gives an empty list for a folder that does not exist,
    // instead of throwing.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Names without the hidden ones: the unfinished workbook's private folder.
std::vector<std::string> visible_names_in(const std::string& dir) {
    // Hidden names are those starting with a dot, such as the private folder of an unfinished
    // workbook.
    std::vector<std::string> names;
    for (const std::string& name : names_in(dir)) {
        if (!name.starts_with(".")) {
            names.push_back(name);
        }
    }
    return names;
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    // Only the permission bits are kept, and 0 stands for a path that cannot be stat'ed.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class BuiltinWorkbook : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string root = (fs::temp_directory_path() / "kx2740-export-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(root.data()), nullptr);
        rootDir = root;
        tempDir = rootDir + "/tmp";
        fs::create_directory(tempDir);
        // TMPDIR is pointed at this test's folder, so the exporter's temporary files land where
        // names_in(tempDir) can check they are gone. The old value, and whether one was set at
        // all, is kept so TearDown can restore it or unset it.
        const char* tmp = std::getenv("TMPDIR");
        savedTmpdir = tmp ? tmp : "";
        hadTmpdir = tmp != nullptr;
        ::setenv("TMPDIR", tempDir.c_str(), 1);

        WorkbookOutput output;
        output.folder = rootDir + "/records/kx";
        // The path is recorded and launcherWorks returned, which lets a test make the hand-over
        // fail.
        output.handOver = [this](const std::string& path) {
            opened.push_back(path);
            return launcherWorks;
        };
        register_builtin_workbook(output);
        // After registering, reset_export makes each test start without a workbook in progress.
        reset_export();
    }

    void TearDown() override {
        reset_export();
        // Registering an empty provider for Excel.Application leaves nothing of this test's
        // exporter to later tests.
        automation::register_provider("Excel.Application", {});
        if (hadTmpdir) {
            ::setenv("TMPDIR", savedTmpdir.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        fs::remove_all(rootDir);
    }

    std::string folder() const { return rootDir + "/records/kx"; }

    void write_workbook(const std::vector<RecordFields>& records, int unitIndex = 0) {
        const UnitIndexSource units = [unitIndex] { return unitIndex; };
        // Resetting sheetRow makes the first record land in row 3 again, which matters when one
        // test writes two workbooks.
        sheetRow = FIRST_RECORD_ROW;
        start_workbook();
        write_header_row(units);
        for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_TRUE(
                write_record_row(static_cast<int>(i), encode_record_reply(records[i]), units));
        }
    }

    std::string rootDir;
    std::string tempDir;
    std::string savedTmpdir;
    bool hadTmpdir = false;
    bool launcherWorks = true;
    std::vector<std::string> opened;
};

TEST_F(BuiltinWorkbook,
       ShownWorkbookIsAPrivateFileThatAnIndependentReaderReadsAsTheRowsWereWritten) {
    write_workbook({plain_record(), odd_record(), edge_record()});
    // Writing rows saves nothing visible: the folder stays empty until show_workbook.
    EXPECT_THAT(visible_names_in(folder()), IsEmpty())
        << "nothing is saved before the workbook is shown";
    show_workbook();

    ASSERT_EQ(opened.size(), 1u);
    const std::string path = opened[0];
    EXPECT_EQ(fs::path(path).parent_path().string(), folder());
    // The name carries the local date and time to the second, and it ends in .xlsx.
    EXPECT_TRUE(
        std::regex_match(fs::path(path).filename().string(),
                         std::regex(R"(KX-2740 records \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.xlsx)")))
        << path;
    // The file may be read only by its owner, and the folders created for it only by their owner.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(rootDir + "/records"), 0700u);
    EXPECT_EQ(mode_of(folder()), 0700u);
    // Nothing of the save is left in the temporary folder.
    EXPECT_THAT(names_in(tempDir), IsEmpty());

    const std::vector<std::string> rows4And5 = {
        "cell|B4|number|2|General||",
        "cell|C4|text|2020/13/7|General||",
        "cell|D4|text|13:00PM|General||right",
        "cell|E4|text|0xFFFF|General||right",
        "cell|F4|number|655.3|0.0||right",
        "cell|G4|number|0|0.0||right",
        "cell|H4|number|0|0.0||right",
        "cell|I4|text|0000000000000000|@||right",
        "cell|B5|number|3|General||",
        "cell|C5|date|2024-02-29|yyyy/m/d||",
        "cell|D5|time|00:05:00|h:mmAM/PM||right",
        "cell|E5|text|0x0102|General||right",
        "cell|F5|number|0|0.0||right",
        "cell|G5|number|37|0.0||right",
        "cell|H5|number|327.6|0.0||right",
        "cell|I5|text|000AFF102030405B|@||right",
    };
    EXPECT_THAT(read_back(path), ElementsAreArray(HEADER_LINES + PLAIN_ROW_3 + rows4And5));
}

// Restores the C locale when a test has changed it.
struct LocaleGuard {
    ~LocaleGuard() { std::setlocale(LC_ALL, "C"); }
};

TEST_F(BuiltinWorkbook, NumbersAreWrittenWithAPointUnderADecimalCommaLocale) {
    // Both passes must write "36.5" and never "36,5": with LC_NUMERIC set back to C, and with it
    // left at the comma locale.
    for (bool numericResetToC : {true, false}) {
        SCOPED_TRACE(numericResetToC ? "LC_NUMERIC reset to C as the application does"
                                     : "LC_NUMERIC left at de_DE");
        // The guard sets the C locale back at the end of each pass, and also when the pass is
        // skipped.
        const LocaleGuard guard;
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
            GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
        }
        if (numericResetToC) {
            std::setlocale(LC_NUMERIC, "C");
        }
        // Clearing opened makes each pass check only the file it saved.
        opened.clear();
        write_workbook({plain_record()});
        show_workbook();
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_THAT(read_back(opened[0]), ElementsAreArray(HEADER_LINES + PLAIN_ROW_3));
    }
}

TEST_F(BuiltinWorkbook, QuitDiscardsTheWorkbookAndLeavesNoFileBehind) {
    write_workbook({plain_record(), odd_record()});
    // A copy of the application object is kept, to show below that it stops answering once the
    // workbook has ended.
    const automation::Object application = excelRefs.application;
    end_workbook_on_failure();

    EXPECT_THAT(names_in(folder()), IsEmpty());
    EXPECT_THAT(names_in(tempDir), IsEmpty());
    EXPECT_THAT(opened, IsEmpty());
    // The application is gone: it answers nothing any more.
    EXPECT_THROW(application.put("Visible", true), automation::Error);
    EXPECT_THROW(application.call("Quit"), automation::Error);
    EXPECT_THAT(names_in(folder()), IsEmpty());
}

TEST_F(BuiltinWorkbook, WorkbookDroppedWithoutQuitLeavesNoFileBehind) {
    write_workbook({plain_record()});
    // Dropping the references without any quit is enough to discard the workbook and its temporary
    // files.
    release_excel_refs();
    EXPECT_THAT(names_in(tempDir), IsEmpty());
    EXPECT_THAT(names_in(folder()), IsEmpty());
}

TEST_F(BuiltinWorkbook, LauncherFailureRaisesAnErrorNamingTheFileAndTheFileIsKept) {
    launcherWorks = false;
    write_workbook({plain_record()});
    try {
        show_workbook();
        FAIL() << "showing the workbook without a launcher must raise";
    } catch (const automation::Error& e) {
        ASSERT_EQ(opened.size(), 1u);
        // The error names the file that was saved, since the user cannot see it opened.
        EXPECT_THAT(e.what(), HasSubstr("The records were saved to " + opened[0]));
    }
    // The file is the user's: quitting afterwards leaves it alone.
    end_workbook_on_failure();
    // Ending the workbook after a failed launch keeps the saved file, with mode 0600 and the full
    // contents.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(mode_of(opened[0]), 0600u);
    EXPECT_THAT(read_back(opened[0]), ElementsAreArray(HEADER_LINES + PLAIN_ROW_3));
}

// A cache others could write to (or a folder in it another user made) is
// not where workbooks go: a private folder of this run is, and the notice
// names both.
TEST_F(BuiltinWorkbook, AFolderOthersCouldSwapGivesWayToAPrivateFolderTheNoticeNames) {
    std::string notice;
    EXPECT_EQ(workbook_folder(folder(), notice), folder());
    EXPECT_EQ(notice, "");
    ::chmod((rootDir + "/records").c_str(), 0777);
    // With records made writable by everyone, workbook_folder falls back to a new folder under
    // TMPDIR with mode 0700. Its notice names both folders.
    const std::string fallback = workbook_folder(folder(), notice);
    EXPECT_THAT(fallback, ::testing::StartsWith(tempDir + "/kx2740-workbooks-"));
    EXPECT_EQ(mode_of(fallback), 0700u);
    EXPECT_EQ(notice, "The folder " + rootDir +
                          "/records cannot be used for private files: other users can write to "
                          "it. Workbooks are saved in " +
                          fallback + " instead; copy them somewhere safe.");
    // A read goes on into it.
    WorkbookOutput output;
    // The fallback folder is registered in place of the fixture's, so the next save goes there.
    output.folder = fallback;
    output.handOver = [this](const std::string& path) {
        opened.push_back(path);
        return true;
    };
    register_builtin_workbook(output);
    write_workbook({plain_record()});
    show_workbook();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(files::folder_of(opened[0]), fallback);
    EXPECT_THAT(visible_names_in(folder()), IsEmpty());
}

TEST_F(BuiltinWorkbook, FinishedWorkbookNeverReplacesAFileOfTheSameName) {
    // Files named for the next few seconds, as if written by an earlier read.
    fs::create_directories(folder());
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    // Five taken files cover the current second and the four after it. Whichever of those seconds
    // the save is stamped with, the plain name already exists, so the new file gets " (2)" and
    // none of the old files changes.
    for (int s = 0; s < 5; ++s) {
        const std::time_t t = now + s;
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
        taken.push_back(folder() + "/KX-2740 records " + stamp + ".xlsx");
        std::ofstream(taken.back()) << "earlier";
    }
    write_workbook({plain_record()});
    show_workbook();

    ASSERT_EQ(opened.size(), 1u);
    EXPECT_THAT(opened[0], ::testing::EndsWith(" (2).xlsx"));
    for (const std::string& path : taken) {
        std::ifstream in(path);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "earlier") << path;
    }
}

TEST_F(BuiltinWorkbook, RejectsUnknownMembersAndChangesItCannotKeep) {
    start_workbook();
    const automation::Object& sheet = excelRefs.worksheet;
    try {
        excelRefs.application.get("ActiveSheet");
        FAIL() << "an unknown member must raise";
    } catch (const automation::Error& e) {
        EXPECT_STREQ(e.what(), "Unknown name.");
    }
    // Cells with one index, row 0, a second worksheet and a column width of 256 each raise.
    EXPECT_THROW(sheet.get("Cells", {3}), automation::Error);
    EXPECT_THROW(sheet.get("Cells", {0, 1}), automation::Error);
    EXPECT_THROW(excelRefs.worksheets.get("Item", {2}), automation::Error);
    EXPECT_THROW(sheet.get("Columns", {2}).put("ColumnWidth", 256), automation::Error);

    const automation::Object cell3 = sheet.get("Cells", {3, 2});
    // An alignment value outside those it knows is refused.
    EXPECT_THROW(cell3.put("HorizontalAlignment", 9), automation::Error);
    cell3.put("Value", std::int32_t{1});
    // Writing to row 4 writes row 3 out. From then on, row 3 cells can no longer be fetched or
    // changed, so rows only move forward.
    sheet.get("Cells", {4, 2}).put("Value", std::int32_t{2}); // row 3 is written out now
    EXPECT_THROW(sheet.get("Cells", {3, 3}), automation::Error);
    EXPECT_THROW(cell3.put("Value", std::int32_t{5}), automation::Error);

    show_workbook();
    try {
        // After the save, any change raises, and the message says where the workbook was saved.
        sheet.get("Cells", {5, 2}).put("Value", "late");
        FAIL() << "a saved workbook must not take changes";
    } catch (const automation::Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("saved to"));
    }
    ASSERT_EQ(opened.size(), 1u);
    // No header row was written here, so the file holds only the sheet line and the two values.
    EXPECT_THAT(read_back(opened[0]),
                ElementsAreArray(std::vector<std::string>{
                    "sheet|Sheet1", "cell|B3|number|1|General||", "cell|B4|number|2|General||"}));
}

// libxlsxwriter does not check every write of its temporary files: with
// room for only part of the sheet, the file it finishes can lose rows and
// still be reported as written. Writes are made to fail past a size here
// (as on a full disk); the finished file is read back, the failure is
// reported, and no file is left looking complete.
TEST_F(BuiltinWorkbook, WorkbookThatDoesNotFitIsReportedAndLeavesNoFile) {
    start_workbook();
    write_header_row([] { return 0; });
    // 2000 rows make the worksheet far larger than the limit set below.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(write_record_row(i, encode_record_reply(typical_record()), [] { return 0; }));
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process. The limit and the signal are restored before any check, so the reader and later
    // tests can write again.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 256 * 1024; // room for the packed file, not the sheet
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    try {
        show_workbook();
    } catch (const automation::Error& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    // The failure is raised as a save error. The file is never handed over, and nothing is left in
    // the folder.
    EXPECT_THAT(error, HasSubstr("could not be saved"));
    EXPECT_TRUE(opened.empty());
    EXPECT_THAT(names_in(folder()), IsEmpty()) << "no half file, no temporary folder";
}

// The check of a finished file, called on it directly: a small finished
// workbook passes, and each way a file can fall short is refused.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::uint32_t crc32_of(const std::string& data) {
    // This is the reflected CRC-32 used by zip, with polynomial 0xEDB88320 and all ones at start
    // and end. 0u - (crc & 1u) is all ones only when the low bit is set, so the polynomial is
    // applied only then.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Values are written low byte first, as zip headers store them.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8 & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A one-entry archive holding `sheet` as the first worksheet, stored.
std::string stored_workbook(const std::string& sheet) {
    // The archive holds one stored, uncompressed entry: a local header with version 20, no flags,
    // method 0, time 0, the CRC and both sizes. The name and the data follow, then one central
    // directory entry pointing back to offset 0, then the end record counting one entry.
    const std::string name = "xl/worksheets/sheet1.xml";
    const auto size = static_cast<std::uint32_t>(sheet.size());
    const std::uint32_t crc = crc32_of(sheet);
    std::string out;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0); // stored
    put32(out, 0);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0);
    out += name + sheet;
    // The central directory starts right after the local entry, and the end record must give this
    // offset and the directory's size.
    const auto dirOffset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x02014b50);
    put16(out, 20);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put32(out, 0);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, 0);
    put32(out, 0); // local header at 0
    out += name;
    const auto dirSize = static_cast<std::uint32_t>(out.size()) - dirOffset;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    put32(out, dirSize);
    put32(out, dirOffset);
    put16(out, 0);
    return out;
}

// A minimal worksheet: row 2 holds a string cell and row 3 a number. SHEET_TAIL closes the XML.
const std::string SHEET_HEAD = "<?xml version=\"1.0\"?>\n<worksheet><sheetData>";
const std::string ROW_2 = "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>0</v></c></row>";
const std::string ROW_3 = "<row r=\"3\"><c r=\"B3\"><v>1</v></c></row>";
const std::string SHEET_TAIL = "</sheetData></worksheet>\n";

TEST_F(BuiltinWorkbook, FinishedFileCheckPassesAWholeWorkbookAndRefusesEveryShortfall) {
    write_workbook({plain_record(), odd_record()});
    show_workbook();
    ASSERT_EQ(opened.size(), 1u);
    const std::string finished = opened[0];
    // With two records, the last row written is 4 (header in row 2, records in rows 3 and 4). So 4
    // passes, 5 is beyond the file, and 0 means no rows should be present.
    EXPECT_EQ(finished_sheet_problem(finished, 4), "");
    // The rows the workbook wrote are not all in the file.
    EXPECT_EQ(finished_sheet_problem(finished, 5), "its worksheet ends before row 5");
    // The file holds rows although none were written.
    EXPECT_EQ(finished_sheet_problem(finished, 0),
              "its worksheet holds rows that were never written");

    const std::string bytes = file_bytes(finished);
    const std::string probe = rootDir + "/probe.xlsx";
    struct Case {
        const char* name;
        std::string bytes;
        std::int32_t lastRow;
        const char* problem;
    };
    std::string flipped = bytes;
    // A byte inside the packed worksheet: its local header's name, then data.
    const std::size_t sheetAt = bytes.find("xl/worksheets/sheet1.xml");
    ASSERT_NE(sheetAt, std::string::npos);
    // sheetAt + 24 skips the 24 characters of the first occurrence of the name. The further 40
    // lands inside the packed sheet data, and that byte is changed.
    flipped[sheetAt + 24 + 40] = static_cast<char>(flipped[sheetAt + 24 + 40] ^ 0x55);
    // A cut anywhere before the closing tags is reported as the middle. A sheet that is whole but
    // stops below lastRow names that row. With lastRow 0, any row is refused, while an empty sheet
    // passes.
    const std::vector<Case> cases = {
        {"whole, stored", stored_workbook(SHEET_HEAD + ROW_2 + ROW_3 + SHEET_TAIL), 3, ""},
        {"cut in the middle of the worksheet", stored_workbook(SHEET_HEAD + ROW_2 + ROW_3), 3,
         "its worksheet ends in the middle"},
        {"cut inside a row", stored_workbook(SHEET_HEAD + ROW_2 + ROW_3.substr(0, 12)), 3,
         "its worksheet ends in the middle"},
        {"last row missing", stored_workbook(SHEET_HEAD + ROW_2 + SHEET_TAIL), 3,
         "its worksheet ends before row 3"},
        {"no row in the file", stored_workbook(SHEET_HEAD + SHEET_TAIL), 2,
         "its worksheet ends before row 2"},
        {"rows never written", stored_workbook(SHEET_HEAD + ROW_2 + SHEET_TAIL), 0,
         "its worksheet holds rows that were never written"},
        {"empty sheet, no rows", stored_workbook(SHEET_HEAD + SHEET_TAIL), 0, ""},
        {"file cut short", bytes.substr(0, bytes.size() / 2), 4,
         "its archive directory is missing"},
        {"empty file", "", 4, "it is too short to be a workbook"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(probe, c.bytes);
        EXPECT_EQ(finished_sheet_problem(probe, c.lastRow), c.problem);
    }
    // Damaged data is refused, whichever check sees it first.
    write_bytes(probe, flipped);
    EXPECT_NE(finished_sheet_problem(probe, 4), "");
    std::string badSum = stored_workbook(SHEET_HEAD + ROW_2 + SHEET_TAIL);
    // Changing the stored cell value from 0 to 7 keeps the archive whole, but the data no longer
    // matches its CRC.
    badSum[badSum.find("<v>0") + 3] = '7';
    write_bytes(probe, badSum);
    EXPECT_EQ(finished_sheet_problem(probe, 2), "its worksheet does not match its checksum");
    // A path that does not exist is reported as a file that cannot be opened.
    EXPECT_EQ(finished_sheet_problem(rootDir + "/never-written.xlsx", 4), "it cannot be opened");
}

} // namespace
