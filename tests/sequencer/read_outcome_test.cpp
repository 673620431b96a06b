// How a read ends when its workbook cannot be shown after the last record:
// what the user is told, where the records are, and that the read never
// looks finished.
#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

#include "export/excel_export.h"
#include "output/archive_sink.h"
#include "protocol/record_rows.h"
#include "spreadsheet/builtin/sheet_check.h"
#include "spreadsheet/choice/spreadsheet_provider.h"
#include "tests/export/recording_provider.h"
#include "tests/sequencer/sequencer_fixture.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

class ReadOutcome : public SequenceTest {
  protected:
    void SetUp() override {
        SequenceTest::SetUp();
        char tmpl[] = "/tmp/kx-outcome-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        top = tmpl;
        set_read_archive_folder((top / "reads").string());
    }
    void TearDown() override {
        archive_wait();
        disable_read_archive();
        release_excel_refs();
        sheetRow = FIRST_RECORD_ROW;
        SequenceTest::TearDown();
        automation::register_provider("Excel.Application", {});
        set_workbook_job_runner({});
        fs::remove_all(top);
    }

    // The built-in workbook, writing into top/workbooks; its jobs run at once
    // on the window thread, so that the read ends in virtual time.
    void use_builtin_workbook(bool launcherWorks) {
        WorkbookOutput output;
        output.folder = (top / "workbooks").string();
        output.handOver = [this, launcherWorks](const std::string& path) {
            opened.push_back(path);
            return launcherWorks;
        };
        register_builtin_workbook(output);
        set_workbook_job_runner([](std::function<void()> job) { job(); });
    }

    // Presses Read, runs until the finish step is next, lets `atFinish` set
    // up its fault, then runs the read to its end and 5 s beyond it. Notes
    // whether "Read Finish" was ever shown.
    void read_failing_at_finish(const std::function<void()>& atFinish) {
        const std::size_t before = w.messages.size();
        Read_btnClick(w);
        w.run_until(w.now + 600000, [] { return readStep == 9; });
        ASSERT_EQ(readStep, 9) << "the read never came to its finish";
        atFinish();
        w.run_until(w.now + 600000, [this] {
            sawReadFinish = sawReadFinish || w.status == "Read Finish";
            return !w.timer_on(SeqTimer::ReadRecordTimer);
        });
        const std::size_t sends = sim::written_reports(meter).size();
        w.run_for(5000);
        archive_wait();
        EXPECT_EQ(sim::written_reports(meter).size(), sends) << "the read went on after its end";
        told.assign(w.messages.begin() + static_cast<std::ptrdiff_t>(before), w.messages.end());
    }

    std::vector<std::string> error_texts() const {
        std::vector<std::string> texts;
        for (const auto& m : told) {
            if (m.error) {
                texts.push_back(m.text);
            }
        }
        return texts;
    }
    bool told_read_fail() const {
        return std::any_of(told.begin(), told.end(),
                           [](const auto& m) { return !m.error && m.text == "Read Fail!!!"; });
    }

    // The read is over and the window is as before it.
    // `finished`: every record is in a file the message named.
    void expect_read_ended(bool finished = false) const {
        if (finished) {
            EXPECT_EQ(w.status, "Read Finish");
        } else {
            EXPECT_FALSE(sawReadFinish) << "the read must not look finished";
            EXPECT_NE(w.status, "Read Finish");
        }
        EXPECT_FALSE(w.timer_on(SeqTimer::ReadRecordTimer));
        for (Control c :
             {Control::Connect_btn, Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
            EXPECT_TRUE(w.is_enabled(c));
        }
        EXPECT_EQ(readStep, 0);
        EXPECT_EQ(recordIndex, 0);
        EXPECT_EQ(sheetRow, FIRST_RECORD_ROW);
        EXPECT_FALSE(workbookOpen);
    }

    // The read archive holds every record, under its complete name.
    void expect_archive_complete(const sim::Meter& m) const {
        const std::string file = last_archive_file();
        ASSERT_FALSE(file.empty());
        EXPECT_THAT(file, Not(HasSubstr("partial")));
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string expected = csv_header(false);
        for (std::size_t i = 0; i < m.records.size(); ++i) {
            expected +=
                csv_line(static_cast<std::uint32_t>(i), encode_record_reply(m.records[i]), false);
        }
        EXPECT_EQ(text.str(), expected);
    }

    std::vector<std::string> workbook_files() const {
        std::vector<std::string> names;
        if (fs::is_directory(top / "workbooks")) {
            for (const auto& e : fs::directory_iterator(top / "workbooks")) {
                names.push_back(e.path().string());
            }
        }
        return names;
    }

    fs::path top;
    int meter = 0;
    std::vector<std::string> opened;
    bool sawReadFinish = false;
    std::vector<VirtualWindow::Message> told; // the messages of the read
};

TEST_F(ReadOutcome, CalcWorkbookGoneAtTheEndIsOneErrorAndAFailedRead) {
    recording::RecordingProvider calc;
    const sim::Meter m = meter_with(3);
    meter = sim::plug(m);
    connect();
    read_failing_at_finish([&] { calc.fail_at_call(1, "The document was closed."); });

    const auto lines = calc.described();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Application.Visible = true : bool !failed"),
              1);
    EXPECT_THAT(error_texts(), ::testing::ElementsAre("The document was closed."));
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0].error);
    EXPECT_EQ(told[1].text, "Read Fail!!!");
    EXPECT_FALSE(told[1].error);
    EXPECT_EQ(w.status, "");
    // What this read started is ended; the records are in the archive.
    EXPECT_EQ(calc.last_call(), "Application.Quit()");
    EXPECT_TRUE(excelRefs.application.empty());
    expect_read_ended();
    expect_archive_complete(m);
}

TEST_F(ReadOutcome, BuiltinWorkbookWithoutALauncherNamesItsKeptFile) {
    use_builtin_workbook(false);
    const sim::Meter m = meter_with(3);
    meter = sim::plug(m);
    connect();
    read_failing_at_finish([] {});

    ASSERT_EQ(opened.size(), 1u);
    const std::string path = opened[0];
    ASSERT_EQ(error_texts().size(), 1u);
    EXPECT_THAT(error_texts()[0], HasSubstr("The records were saved to " + path));
    // The file's name and its folder, each as the user looks for them.
    const fs::path kept(path);
    EXPECT_THAT(error_texts()[0], HasSubstr("\"" + kept.filename().string() + "\""));
    EXPECT_THAT(error_texts()[0],
                HasSubstr("from the folder " + kept.parent_path().string() + " yourself"));
    // The file is the user's, whole, and stays after the read's end.
    EXPECT_EQ(workbook_files(), std::vector<std::string>{path});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(finished_sheet_problem(path, FIRST_RECORD_ROW + 2), "");
    expect_read_ended(true);
    expect_archive_complete(m);
}

// The file holds every record and the message says where it is: a
// "Read Fail!!!" after it would tell the user the records were lost.
TEST_F(ReadOutcome, BuiltinWorkbookWithoutALauncherIsNotCalledAFailedRead) {
    use_builtin_workbook(false);
    meter = sim::plug(meter_with(3));
    connect();
    read_failing_at_finish([] {});
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_THAT(told[0].text, HasSubstr(opened[0]));
    EXPECT_FALSE(told_read_fail());
}

TEST_F(ReadOutcome, BuiltinWorkbookThatCannotBeFinishedIsAFailedReadAndLeavesNoFile) {
    use_builtin_workbook(true);
    const sim::Meter m = meter_with(3);
    meter = sim::plug(m);
    connect();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    read_failing_at_finish([&] {
        // No room for the finished file (as on a full disk).
        rlimit small = saved;
        small.rlim_cur = 512;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_THAT(opened, IsEmpty());
    ASSERT_EQ(error_texts().size(), 1u);
    EXPECT_THAT(error_texts()[0], HasSubstr("could not be saved"));
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().text, "Read Fail!!!");
    EXPECT_THAT(workbook_files(), IsEmpty()) << "no half file, no temporary folder";
    expect_read_ended();
    expect_archive_complete(m);
}

// What the window shows while a read runs, read after an earlier one: the
// status is cleared at the start and says "Please Wait" from the workbook's
// start to the end, the progress bar takes the new count, and the workbook
// is shown once, after its last row.
TEST_F(ReadOutcome, SecondReadShowsItsOwnProgressAndItsWorkbookOnlyAtTheEnd) {
    recording::RecordingProvider excel;
    const int meterWith5 = sim::plug(meter_with(5));
    meter = meterWith5;
    connect();
    Read_btnClick(w);
    w.run_until(w.now + 600000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
    ASSERT_EQ(w.status, "Read Finish");
    ASSERT_EQ(w.progressPos, 5);
    Connect_btnClick(w); // disconnect, and read a meter with fewer records
    sim::unplug(meterWith5);
    meter = sim::plug(meter_with(2));
    connect();
    excel.clear();

    Read_btnClick(w);
    w.run_until(w.now + 1000,
                [this] { return w.ticks(SeqTimer::ReadRecordTimer) > 0 && readStep == 1; });
    EXPECT_EQ(w.status, "") << "the last read's outcome is cleared at the start";
    std::vector<std::string> statuses;
    bool shownEarly = false;
    w.run_until(w.now + 600000, [&] {
        if (statuses.empty() || statuses.back() != w.status) {
            statuses.push_back(w.status);
        }
        if (readStep >= 5 && readStep <= 8) {
            // Rows are being written: the workbook is still hidden.
            const auto lines = excel.described();
            shownEarly = shownEarly || std::count(lines.begin(), lines.end(),
                                                  "Application.Visible = true : bool") > 0;
        }
        return !w.timer_on(SeqTimer::ReadRecordTimer);
    });
    EXPECT_FALSE(shownEarly);
    EXPECT_EQ(statuses, (std::vector<std::string>{"", "Please Wait", "Read Finish"}));
    EXPECT_EQ(w.progressMax, 2);
    EXPECT_EQ(w.progressPos, 2);
    const auto lines = excel.described();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Application.Visible = false : bool");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Application.Visible = true : bool"), 1);
    EXPECT_EQ(excel.last_call(), "Application.Visible = true : bool");
}

} // namespace

namespace {

// While the office starts, the second field says so; then it counts the
// records and says where they went. A later read's start clears it.
TEST_F(ReadOutcome, SecondFieldSaysCalcIsStartingThenCountsThenNamesCalc) {
    recording::RecordingProvider excel;
    meter = sim::plug(meter_with(3));
    connect();
    w.place = CALC_PLACE;
    std::function<void()> starting;
    set_workbook_job_runner([&starting](std::function<void()> job) { starting = std::move(job); });
    Read_btnClick(w);
    w.run_until(w.now + 60000, [&] { return bool(starting); });
    ASSERT_TRUE(starting) << "the workbook was never started";
    w.run_for(1000); // the office takes its time
    EXPECT_EQ(w.statusDetail, "starting Calc…");
    EXPECT_EQ(w.status, "Please Wait");
    set_workbook_job_runner([](std::function<void()> job) { job(); });
    starting();
    w.run_until(w.now + 60000, [this] { return recordIndex == 1; });
    EXPECT_EQ(w.statusDetail.substr(0, 5), "1 / 3");
    w.run_until(w.now + 60000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
    EXPECT_EQ(w.status, "Read Finish");
    EXPECT_EQ(w.statusDetail, "3 records → Calc");
    EXPECT_EQ(w.statusDetailPath, "");
}

// A read into a file names the file, its path given for the tooltip.
TEST_F(ReadOutcome, SecondFieldNamesTheWorkbookFileByItsName) {
    meter = sim::plug(meter_with(2));
    use_builtin_workbook(true);
    connect();
    w.place = (top / "workbooks" / "KX-2740 records 2026-12-16 14-03-22.xlsx").string();
    Read_btnClick(w);
    w.run_until(w.now + 60000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
    EXPECT_EQ(w.status, "Read Finish");
    EXPECT_EQ(w.statusDetail, "2 records → KX-2740 records 2026-12-16 14-03-22.xlsx");
    EXPECT_EQ(w.statusDetailPath, w.place);
}

} // namespace

namespace {

// The count of the last read is no longer true once the memory is cleared
// or the meter is disconnected, by the user or by its going away.
TEST_F(ReadOutcome, NoCountOutlivesAClearOrADisconnect) {
    const std::pair<const char*, std::function<void()>> ends[] = {
        {"clear",
         [this] {
             ClearMemoryClick(w);
             w.run_until(w.now + 60000, [this] { return !w.timer_on(SeqTimer::Delete_Timer); });
             EXPECT_EQ(w.status, "Clear OK");
         }},
        {"disconnect", [this] { Connect_btnClick(w); }},
        {"meter gone",
         [this] {
             sim::unplug(meter);
             device_change(w);
         }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        recording::RecordingProvider excel;
        meter = sim::plug(meter_with(2));
        connect();
        w.place = CALC_PLACE;
        Read_btnClick(w);
        w.run_until(w.now + 60000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
        ASSERT_EQ(w.statusDetail, "2 records → Calc");
        end();
        EXPECT_EQ(w.statusDetail, "");
        EXPECT_EQ(w.progressPos, 2) << "the bar keeps the last read's position";
    }
}

} // namespace
