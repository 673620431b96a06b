// A whole read of the simulated meter into the live spreadsheet, with the
// office killed from outside half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_channel.h"
#include "export/excel_export.h"
#include "tests/calc/calc_fixture.h"
#include "tests/calc/calc_readback.h"
#include "tests/sequencer/sequencer_fixture.h"

namespace {

using namespace std::chrono_literals;

class CalcRead : public SequenceTest {
  protected:
    void SetUp() override {
        if (!calc::office_installed()) {
            GTEST_SKIP() << "the office is not installed";
        }
        SequenceTest::SetUp();
        char folder[] = "/tmp/kx_calc_read_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        cacheFolder_ = folder;
        register_calc(cacheFolder_);
    }
    void TearDown() override {
        reset_export();
        if (!cacheFolder_.empty()) {
            if (const pid_t pid = office_pid(cacheFolder_); pid > 0) {
                kill(pid, SIGKILL);
                // Gone and reaped before its folders are removed under it.
                for (int i = 0; i < 300 && kill(pid, 0) == 0; ++i) {
                    std::this_thread::sleep_for(10ms);
                }
            }
            std::error_code ec;
            std::filesystem::remove_all(cacheFolder_, ec);
        }
        SequenceTest::TearDown();
    }
    // Runs the timers until `stop`. The office is started and the workbook
    // shown off the window thread: while the read waits for that (steps 4
    // and 9), real time passes with the virtual ticks.
    template <class Stop> bool run_paced(Stop stop, int limitTicks = 60000) {
        for (int i = 0; i < limitTicks && !stop(); ++i) {
            w.run_for(250);
            if (readStep == 4 || readStep == 9) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return stop();
    }

    std::string cacheFolder_;
};

TEST_F(CalcRead, RecordsFillTheWorkbookRowByRowAndItIsShown) {
    sim::plug(meter_with(3));
    connect();
    Read_btnClick(w);
    ASSERT_TRUE(run_paced([this] { return !w.timer_on(SeqTimer::ReadRecordTimer); }));
    EXPECT_EQ(w.status, "Read Finish");
    const auto docs = read_documents(cacheFolder_, 5, 9);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_TRUE(docs[0].visible);
    for (int row = 3; row <= 5; ++row) {
        EXPECT_EQ(docs[0].at(row, 2).number, row - 2);
    }
}

// Rows are sent in blocks: the office killed while rows are held back fails
// the read at a put after the block that went out (off the window thread)
// once the flush interval had passed, or, when the read ends first, at the
// flush before the workbook is shown. Either way the read ends with
// "Read Fail!!!", never "Read Finish", and no office is left.
TEST_F(CalcRead, OfficeKilledWhileRowsAreHeldBackFailsTheReadAndLeavesNoOffice) {
    struct Case {
        const char* what;
        bool timePasses; // past the flush interval before the next record
    };
    const Case cases[] = {{"the next row after the flush interval", true},
                          {"the flush before the workbook shows", false}};
    sim::plug(meter_with(6));
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = w.messages.size();
        Read_btnClick(w);
        ASSERT_TRUE(run_paced([] { return recordIndex == 2; }));
        const pid_t pid = office_pid(cacheFolder_);
        ASSERT_GT(pid, 0);
        kill(pid, SIGKILL);
        if (c.timePasses) {
            std::this_thread::sleep_for(250ms);
            // The next row's put sends the block held back; the office that
            // is gone fails it at once.
            ASSERT_TRUE(run_paced([] { return recordIndex == 3; }));
            std::this_thread::sleep_for(250ms);
        }

        bool finished = false;
        ASSERT_TRUE(run_paced([&] {
            finished = finished || w.status == "Read Finish";
            return !w.timer_on(SeqTimer::ReadRecordTimer);
        }));
        EXPECT_FALSE(finished);
        std::vector<std::string> texts;
        for (std::size_t i = before; i < w.messages.size(); ++i) {
            texts.push_back(w.messages[i].text);
        }
        EXPECT_THAT(texts, ::testing::Contains("Read Fail!!!"));
        EXPECT_THAT(texts, ::testing::Contains(::testing::HasSubstr("no longer running")));
        if (c.timePasses) {
            // The row that failed shows no error box of its own: "Read Fail!!!"
            // comes first; closing the office that is gone is reported after it.
            ASSERT_FALSE(texts.empty());
            EXPECT_FALSE(w.messages[before].error);
            EXPECT_EQ(texts[0], "Read Fail!!!");
        }
        EXPECT_EQ(recordIndex, 0);
        EXPECT_FALSE(workbookOpen);
        for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_NE(kill(pid, 0), 0);
        EXPECT_EQ(office_pid(cacheFolder_), -1);
    }
}

// Reaching the office runs off the window thread and is bounded: with the
// office that holds the user's workbook stopped, read step 4 waits while the
// timer ticks, then the read fails once, with one error report that says
// what happened, and no second office is started.
TEST_F(CalcRead, StoppedOfficeFailsTheNextReadOnceWhileTheTimerTicks) {
    sim::plug(meter_with(2));
    connect();
    Read_btnClick(w);
    ASSERT_TRUE(run_paced([this] { return !w.timer_on(SeqTimer::ReadRecordTimer); }));
    ASSERT_EQ(w.status, "Read Finish");
    const pid_t pid = office_pid(cacheFolder_);
    ASSERT_GT(pid, 0);
    kill(pid, SIGSTOP);

    const std::size_t before = w.messages.size();
    Read_btnClick(w);
    int ticksWaiting = 0;
    ASSERT_TRUE(run_paced([&] {
        if (readStep == 4 && ticksWaiting++ > 0) {
            EXPECT_EQ(w.status, "Please Wait"); // from step 4's first tick
        }
        return !w.timer_on(SeqTimer::ReadRecordTimer);
    }));
    kill(pid, SIGCONT);
    EXPECT_GT(ticksWaiting, 8);
    ASSERT_EQ(w.messages.size(), before + 2);
    EXPECT_TRUE(w.messages[before].error);
    EXPECT_THAT(w.messages[before].text, ::testing::HasSubstr("does not answer"));
    EXPECT_EQ(w.messages[before + 1].text, "Read Fail!!!");
    EXPECT_EQ(office_pid(cacheFolder_), pid);
    EXPECT_EQ(kill(pid, 0), 0) << "the user's office was not killed";
}

} // namespace
