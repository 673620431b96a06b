// The Calc provider driven the way a read drives it, checked from the
// office's side through a bridge of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "export/excel_export.h"
#include "protocol/record.h"
#include "spreadsheet/automation/automation.h"
#include "tests/calc/calc_fixture.h"
#include "tests/calc/calc_readback.h"

namespace {

using namespace std::chrono_literals;

constexpr int CELSIUS = 0;

struct Record {
    int year, month, day, hour, minute;
    std::uint16_t target, blackBody;
    std::int16_t difference;
    std::uint16_t irtVersion;
    std::array<std::uint8_t, 8> serial;
};

ReplyFrame record_reply(const Record& r) {
    RecordFields f;
    f.date = pack_date(r.year, r.month, r.day);
    f.hour = static_cast<std::uint8_t>(r.hour);
    f.minute = static_cast<std::uint8_t>(r.minute);
    f.targetTemp = r.target;
    f.blackBodyTemp = r.blackBody;
    f.difference = r.difference;
    f.irtVersion = r.irtVersion;
    std::copy(r.serial.begin(), r.serial.end(), f.serial.begin());
    return encode_record_reply(f);
}

const Record FIRST = {2020, 4, 7, 13, 7, 3657, 3500, 157, 0x0102, {0, 0, 0, 0, 0, 0, 0x01, 0x23}};
const Record SECOND = {2021, 12,   31,   0,      5,
                       3420, 3542, -122, 0x00AB, {0xDE, 0xAD, 0, 0, 0, 0, 0, 1}};

bool write_row(int index, const Record& r) {
    const ReplyFrame reply = record_reply(r);
    return write_record_row(index, ReplyView(reply), [] { return CELSIUS; });
}

bool gone(pid_t pid) {
    return pid <= 0 || kill(pid, 0) != 0;
}

// Cell puts are held back and sent in blocks; anything else asked of the
// object model sends them first: here, a read of a cell.
void send_held_puts() {
    excelRefs.worksheet.get("Cells", {1, 1}).get("Font");
}

// Longer than the time puts are held back.
constexpr auto PAST_FLUSH_INTERVAL = 250ms;

class CalcExport : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!calc::office_installed()) {
            GTEST_SKIP() << "the office is not installed";
        }
        char folder[] = "/tmp/kx_calc_tests_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        cacheFolder_ = folder;
        register_calc(cacheFolder_);
        sheetRow = FIRST_RECORD_ROW;
    }

    void TearDown() override {
        release_excel_refs();
        if (cacheFolder_.empty()) {
            return;
        }
        pid_t pid = office_pid(cacheFolder_);
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait_until([&] { return gone(pid); });
        }
        // The office's own temporary folder goes when it has gone.
        std::error_code ec;
        std::filesystem::remove_all(cacheFolder_, ec);
    }

    void start_with_header() {
        start_workbook();
        write_header_row([] { return CELSIUS; });
    }

    // A read of FIRST that finished: its workbook is shown and the user's.
    void show_first_workbook() {
        start_with_header();
        ASSERT_TRUE(write_row(0, FIRST));
        show_workbook();
    }

    // A later read into the office `pid` that holds FIRST's workbook: its
    // workbook goes in beside the user's, and its failure closes only its own.
    void expect_failed_read_closes_only_its_own(pid_t pid) {
        sheetRow = FIRST_RECORD_ROW;
        start_with_header();
        ASSERT_TRUE(write_row(0, SECOND));
        EXPECT_EQ(office_pid(cacheFolder_), pid);
        EXPECT_EQ(read_documents(cacheFolder_, 1, 1).size(), 2u);

        end_workbook_on_failure();

        EXPECT_FALSE(gone(pid));
        const auto docs = read_documents(cacheFolder_, 3, 9);
        ASSERT_EQ(docs.size(), 1u);
        EXPECT_EQ(docs[0].at(3, 9).text, "0000000000000123");
    }

    std::string cacheFolder_;
};

TEST_F(CalcExport, RoundTripWritesHeaderAndOneTypedRowPerRecord) {
    start_with_header();
    ASSERT_TRUE(write_row(0, FIRST));
    ASSERT_TRUE(write_row(1, SECOND));
    send_held_puts();

    auto docs = read_documents(cacheFolder_, 5, 10);
    ASSERT_EQ(docs.size(), 1u);
    const SheetState& sheet = docs[0];
    EXPECT_FALSE(sheet.visible);

    const char* headers[] = {"Index",          "Date",         "Time",          "IRT Version",
                             "Target TEMP(℃)", "BlackBody(℃)", "Difference(℃)", "SerialNumber"};
    for (int c = 2; c <= 9; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(sheet.at(2, c).type, CellType::Text);
        EXPECT_EQ(sheet.at(2, c).text, headers[c - 2]);
        EXPECT_TRUE(sheet.at(2, c).bold);
        EXPECT_FALSE(sheet.at(3, c).bold);
        // 10 or 20 digits of the default font (Liberation Sans 10 pt) plus
        // the cell padding, in 1/100 mm; the office keeps widths in twips.
        EXPECT_NEAR(sheet.widths[c - 1], c == 2 ? 2094 : 4055, 3);
    }
    EXPECT_EQ(sheet.at(1, 2).type, CellType::Empty);
    EXPECT_EQ(sheet.at(3, 1).type, CellType::Empty);
    EXPECT_EQ(sheet.at(5, 2).type, CellType::Empty);

    struct Expected {
        int column;
        CellType type;
        double number;
        std::string text;
        std::string format;
        bool right;
    };
    const Expected row3[] = {
        {2, CellType::Number, 1, "1", "General", false},
        {3, CellType::Number, 43928, "2020/4/7", "yyyy/m/d", false},
        {4, CellType::Number, (13 * 60 + 7) / 1440.0, "1:07PM", "h:mmAM/PM", true},
        {5, CellType::Text, 0, "0x0102", "General", true},
        {6, CellType::Number, 36.5, "36.5", "0.0", true},
        {7, CellType::Number, 35.0, "35.0", "0.0", true},
        {8, CellType::Number, 1.5, "1.5", "0.0", true},
        {9, CellType::Text, 0, "0000000000000123", "@", true},
    };
    for (const auto& e : row3) {
        SCOPED_TRACE(e.column);
        const CellState& cell = sheet.at(3, e.column);
        EXPECT_EQ(cell.type, e.type);
        if (e.type == CellType::Number) {
            EXPECT_NEAR(cell.number, e.number, 1e-9);
        }
        EXPECT_EQ(cell.text, e.text);
        // The office keeps format codes in capitals.
        EXPECT_TRUE(strcasecmp(cell.format.c_str(), e.format.c_str()) == 0) << cell.format;
        EXPECT_EQ(cell.rightAligned, e.right);
    }
    // The second record: a negative difference, a midnight hour, a serial
    // that is not a number.
    EXPECT_EQ(sheet.at(4, 2).number, 2);
    EXPECT_EQ(sheet.at(4, 3).text, "2021/12/31");
    EXPECT_EQ(sheet.at(4, 4).text, "12:05AM");
    EXPECT_NEAR(sheet.at(4, 8).number, -1.2, 1e-9);
    EXPECT_EQ(sheet.at(4, 9).text, "DEAD000000000001");
    EXPECT_EQ(sheet.at(4, 9).type, CellType::Text);

    end_workbook_on_failure();
}

// Texts go in by the shared entered-text rule with explicit types, never
// through the office's own input parser: a formula-like or locale-shaped
// text stays text.
TEST_F(CalcExport, EnteredTextsBecomeNumbersDatesTimesOrStayText) {
    start_workbook();
    struct Case {
        std::string format; // "" leaves the cell's format alone
        std::string text;
        CellType type;
        double number;
    };
    const Case cases[] = {
        {"", "- 34.2", CellType::Number, -34.2},
        {"", "7.", CellType::Number, 7.0},
        {"", "2020/2/29", CellType::Number, 43890},
        {"", "12:59PM", CellType::Number, (12 * 60 + 59) / 1440.0},
        {"", "=1+1", CellType::Text, 0},
        {"", "1,5", CellType::Text, 0},
        {"", "36.5 ", CellType::Text, 0},
        {"", "", CellType::Empty, 0},
        {"@", "36.5", CellType::Text, 0},
        {"0.0", "2020/4/7", CellType::Number, 43928},
    };
    int row = 1;
    for (const auto& c : cases) {
        auto cell = excelRefs.worksheet.get("Cells", {row++, 1});
        if (!c.format.empty()) {
            cell.put("NumberFormatLocal", c.format);
        }
        cell.put("Value", c.text);
    }
    send_held_puts();
    auto docs = read_documents(cacheFolder_, row, 1);
    ASSERT_EQ(docs.size(), 1u);
    row = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CellState& cell = docs[0].at(row++, 1);
        EXPECT_EQ(cell.type, c.type);
        if (c.type == CellType::Number) {
            EXPECT_NEAR(cell.number, c.number, 1e-9);
        } else {
            EXPECT_EQ(cell.text, c.text);
        }
    }
    // A date in a cell of its own format keeps that format.
    EXPECT_EQ(docs[0].at(row - 1, 1).format, "0.0");
    end_workbook_on_failure();
}

// Puts held back and sent as one block leave every cell as the same puts
// sent one at a time: values, number formats (set in the sheet before, in
// the block before the value or after it, or by an earlier text of the
// block) and alignments.
TEST_F(CalcExport, PutsSentInABlockEndAsPutsSentOneByOne) {
    start_workbook();
    struct Put {
        int row, column;
        const char* member;
        automation::Value value;
    };
    // What the cells hold before the block: formats, and a value in a cell
    // between those the block writes.
    const Put earlier[] = {
        {2, 6, "Value", std::string("kept")},
        {0, 4, "NumberFormatLocal", std::string("0.0")},
        {1, 4, "NumberFormatLocal", std::string("@")},
        {2, 4, "NumberFormatLocal", std::string("h:mmAM/PM")},
    };
    const Put puts[] = {
        {0, 1, "Value", 7},
        {0, 2, "Value", std::string("2020/4/7")},
        {0, 3, "Value", std::string("36.5")},
        {0, 3, "HorizontalAlignment", 4},
        {0, 4, "Value", std::string("2020/4/7")},
        {0, 5, "NumberFormatLocal", std::string("@")},
        {0, 5, "Value", std::string("36.5")},
        {0, 6, "Value", std::string("36.5")},
        {0, 6, "NumberFormatLocal", std::string("@")},
        {0, 7, "Value", true},
        {1, 1, "Value", std::string("=1+1")},
        {1, 2, "Value", std::string("1:07PM")},
        {1, 2, "HorizontalAlignment", -4152},
        {1, 3, "Value", std::string("x")},
        {1, 3, "Value", std::string("12")},
        {1, 4, "Value", std::string("36.5")},
        {1, 4, "HorizontalAlignment", 4},
        {1, 4, "HorizontalAlignment", 2},
        {1, 5, "Value", std::string("")},
        {2, 1, "NumberFormatLocal", std::string("0.0")},
        {2, 1, "Value", std::string("- 34.2")},
        {2, 2, "Value", std::string("1:07PM")},
        {2, 2, "Value", std::string("2020/4/7")},
        {2, 4, "Value", std::string("7.")},
        {2, 7, "Value", 5},
    };
    constexpr int BLOCK_ROW = 1, ONE_BY_ONE_ROW = 11;
    auto put = [](int firstRow, const Put& p) {
        excelRefs.cell = excelRefs.worksheet.get("Cells", {firstRow + p.row, p.column});
        const automation::DispatchPtr& cell = excelRefs.cell.target();
        cell->put(p.member, p.value);
    };
    for (const Put& p : earlier) {
        put(BLOCK_ROW, p);
        put(ONE_BY_ONE_ROW, p);
    }
    send_held_puts();
    for (const Put& p : puts) {
        put(ONE_BY_ONE_ROW, p);
        send_held_puts();
    }
    for (const Put& p : puts) {
        put(BLOCK_ROW, p);
    }
    // The last put is still held back.
    const auto held = read_documents(cacheFolder_, BLOCK_ROW + 2, 7);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].at(BLOCK_ROW + 2, 7).type, CellType::Empty);
    send_held_puts();

    const auto docs = read_documents(cacheFolder_, ONE_BY_ONE_ROW + 2, 7);
    ASSERT_EQ(docs.size(), 1u);
    const SheetState& sheet = docs[0];
    for (int row = 0; row < 3; ++row) {
        for (int column = 1; column <= 7; ++column) {
            SCOPED_TRACE(testing::Message() << "row " << row << ", column " << column);
            const CellState& block = sheet.at(BLOCK_ROW + row, column);
            const CellState& single = sheet.at(ONE_BY_ONE_ROW + row, column);
            EXPECT_EQ(block.type, single.type);
            EXPECT_EQ(block.number, single.number);
            EXPECT_EQ(block.text, single.text);
            EXPECT_EQ(block.format, single.format);
            EXPECT_EQ(block.rightAligned, single.rightAligned);
        }
    }
    // What the entered-text rule made of the texts.
    const auto at = [&](int row, int column) { return sheet.at(BLOCK_ROW + row, column); };
    EXPECT_EQ(at(0, 2).number, 43928);
    EXPECT_TRUE(strcasecmp(at(0, 2).format.c_str(), "yyyy/m/d") == 0) << at(0, 2).format;
    EXPECT_EQ(at(0, 3).type, CellType::Number);
    EXPECT_TRUE(at(0, 3).rightAligned);
    EXPECT_EQ(at(0, 4).number, 43928);
    EXPECT_EQ(at(0, 4).text, "43928.0");
    EXPECT_EQ(at(0, 5).type, CellType::Text);
    EXPECT_EQ(at(0, 6).type, CellType::Number);
    EXPECT_EQ(at(0, 6).format, "@");
    EXPECT_EQ(at(1, 1).type, CellType::Text);
    EXPECT_EQ(at(1, 3).number, 12);
    EXPECT_EQ(at(1, 4).type, CellType::Text);
    EXPECT_FALSE(at(1, 4).rightAligned);
    EXPECT_EQ(at(1, 5).type, CellType::Empty);
    EXPECT_NEAR(at(2, 1).number, -34.2, 1e-9);
    EXPECT_EQ(at(2, 2).number, 43928);
    EXPECT_TRUE(strcasecmp(at(2, 2).format.c_str(), "h:mmAM/PM") == 0) << at(2, 2).format;
    EXPECT_EQ(at(2, 4).number, 7);
    EXPECT_EQ(at(2, 6).text, "kept");
    end_workbook_on_failure();
}

TEST_F(CalcExport, BadCallsRaiseErrorsAndTheWorkbookGoesOn) {
    start_workbook();
    const auto& sheet = excelRefs.worksheet;
    auto cell = sheet.get("Cells", {1, 1});
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string text; // "" for any text
    };
    const Case cases[] = {
        {"unknown member", [&] { cell.put("Colour", 3); }, automation::UNKNOWN_NAME},
        {"unknown method", [&] { excelRefs.application.call("Save"); }, automation::UNKNOWN_NAME},
        {"row 0",
         [&] {
             sheet.get("Cells", {0, 1});
         },
         ""},
        {"column past the end",
         [&] {
             sheet.get("Cells", {1, 16385});
         },
         ""},
        {"one argument", [&] { sheet.get("Cells", {1}); }, ""},
        {"sheet 2", [&] { excelRefs.worksheets.get("Item", {2}); }, ""},
        {"width 300", [&] { sheet.get("Columns", {2}).put("ColumnWidth", 300); }, ""},
        {"alignment 99", [&] { cell.put("HorizontalAlignment", 99); }, ""},
        {"text for a width", [&] { sheet.get("Columns", {2}).put("ColumnWidth", "wide"); }, ""},
        {"bad format code", [&] { cell.put("NumberFormatLocal", "[Unclosed"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const automation::Error& e) {
            if (!c.text.empty()) {
                EXPECT_EQ(e.what(), c.text);
            }
        }
    }
    // Nothing above broke the connection.
    ASSERT_TRUE(write_row(0, FIRST));
    end_workbook_on_failure();
}

TEST_F(CalcExport, QuitClosesTheWorkbookAndEndsTheOffice) {
    start_with_header();
    ASSERT_TRUE(write_row(0, FIRST));
    const pid_t pid = office_pid(cacheFolder_);
    ASSERT_GT(pid, 0);

    end_workbook_on_failure();

    // Its end is not waited for on the calling thread.
    wait_until([&] { return gone(pid); });
    EXPECT_TRUE(gone(pid)) << "the office process is still there (or a zombie)";
    EXPECT_EQ(office_pid(cacheFolder_), -1);
}

// The row held back when the office is killed goes out with the first put
// after the flush interval: that row fails, and so does every later one.
// The put after the flush interval hands the rows held back to the batch's
// sender and does not wait for the office: a killed office fails that block
// through the closed connection (not the watchdog), and the next put raises
// it, as does every later one and the show.
TEST_F(CalcExport, OfficeKilledMidReadFailsTheRowAfterTheBlockThatWentOut) {
    start_with_header();
    ASSERT_TRUE(write_row(0, FIRST));
    const pid_t pid = office_pid(cacheFolder_);
    ASSERT_GT(pid, 0);

    kill(pid, SIGKILL);
    std::this_thread::sleep_for(PAST_FLUSH_INTERVAL);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(write_row(1, SECOND));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(write_row(2, SECOND));
    // Never a wait for the office's answer (that would be a call's limit).
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms + calc::CALL_LIMIT);
    EXPECT_EQ(sheetRow, FIRST_RECORD_ROW + 2);
    EXPECT_FALSE(write_row(2, SECOND));
    EXPECT_THROW(show_workbook(), automation::Error);

    EXPECT_THROW(end_workbook_on_failure(), automation::Error);
    wait_until([&] { return gone(pid); });
    EXPECT_TRUE(gone(pid)) << "the killed office was not reaped";
}

// A hung office holds up no put: the block goes out off the caller's thread,
// the watchdog ends the office, and the show that waits for the block fails.
TEST_F(CalcExport, HungOfficeIsEndedByTheWatchdogAndTheReadFails) {
    start_with_header();
    ASSERT_TRUE(write_row(0, FIRST));
    const pid_t pid = office_pid(cacheFolder_);
    ASSERT_GT(pid, 0);

    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(PAST_FLUSH_INTERVAL);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(write_row(1, SECOND));
    EXPECT_TRUE(write_row(2, SECOND));
    EXPECT_LT(std::chrono::steady_clock::now() - before, calc::CALL_LIMIT);
    EXPECT_THROW(show_workbook(), automation::Error);

    wait_until([&] { return gone(pid); });
    EXPECT_TRUE(gone(pid));
    EXPECT_THROW(end_workbook_on_failure(), automation::Error);
}

// An office that holds the user's workbook is never killed: when it stops
// answering a later read, only that read's call fails.
TEST_F(CalcExport, HungOfficeWithTheUsersWorkbookIsLeftRunning) {
    ASSERT_NO_FATAL_FAILURE(show_first_workbook());
    const pid_t pid = office_pid(cacheFolder_);
    ASSERT_GT(pid, 0);

    sheetRow = FIRST_RECORD_ROW;
    start_with_header();
    ASSERT_TRUE(write_row(0, SECOND));
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(PAST_FLUSH_INTERVAL);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(write_row(1, SECOND));
    EXPECT_THROW(show_workbook(), automation::Error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, USER_WAIT);
    kill(pid, SIGCONT);

    EXPECT_FALSE(gone(pid));
    EXPECT_THROW(end_workbook_on_failure(), automation::Error);
    const auto docs = read_documents(cacheFolder_, 3, 9);
    EXPECT_TRUE(std::any_of(docs.begin(), docs.end(), [](const SheetState& doc) {
        return doc.visible && doc.at(3, 9).text == "0000000000000123";
    }));
}

// A shown workbook is the user's: the office goes on running with it, and a
// later read adds its workbook to that office and, when it fails, closes only
// its own.
TEST_F(CalcExport, ShownWorkbookStaysOpenThroughALaterFailedRead) {
    ASSERT_NO_FATAL_FAILURE(show_first_workbook());
    const pid_t pid = office_pid(cacheFolder_);
    ASSERT_GT(pid, 0);

    const auto docs = read_documents(cacheFolder_, 3, 9);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_TRUE(docs[0].visible);
    EXPECT_EQ(docs[0].at(3, 9).text, "0000000000000123");

    expect_failed_read_closes_only_its_own(pid);
}

// The earlier run of the next test: a program of its own that shows its
// workbook and ends, leaving the office open with it. Runs only when that
// test starts it.
constexpr const char* EARLIER_RUN_FOLDER = "KX_CALC_EARLIER_RUN_FOLDER";

TEST_F(CalcExport, EarlierRunShowsItsWorkbookAndEnds) {
    const char* folder = getenv(EARLIER_RUN_FOLDER);
    if (!folder) {
        GTEST_SKIP() << "run by WorkbookLeftByAnEarlierRunSurvivesTheNextRead";
    }
    std::filesystem::remove_all(cacheFolder_);
    cacheFolder_ = folder;
    register_calc(cacheFolder_);
    ASSERT_NO_FATAL_FAILURE(show_first_workbook());
    cacheFolder_.clear(); // the office stays with the user's workbook
}

// A later run of the program reaches the office an earlier run left open
// (the launch hands over to it), adds its own workbook there and, when its
// read fails, closes only that one.
TEST_F(CalcExport, WorkbookLeftByAnEarlierRunSurvivesTheNextRead) {
    if (getenv(EARLIER_RUN_FOLDER)) {
        GTEST_SKIP();
    }
    std::string filter = "--gtest_filter=CalcExport.EarlierRunShowsItsWorkbookAndEnds";
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    std::string flag = std::string(EARLIER_RUN_FOLDER) + "=" + cacheFolder_;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        envp.push_back(*e);
    }
    envp.push_back(flag.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const pid_t pid = office_pid(cacheFolder_);
    ASSERT_GT(pid, 0);

    expect_failed_read_closes_only_its_own(pid);
}

} // namespace
