// A read stopped from the window (its Stop button, or Esc): it ends as a
// failed read does, with what was read in the archive and the history and
// no complete read for ClearMemory, but without a message box, and the
// workbook of the records read so far is shown, marked incomplete.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "export/excel_export.h"
#include "history/history_audit.h"
#include "history/history_recorder.h"
#include "output/archive_sink.h"
#include "protocol/record_rows.h"
#include "sequencer/read_history.h"
#include "tests/export/recording_provider.h"
#include "tests/sequencer/sequencer_fixture.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Gives each test its own temporary folder holding the read archive and the history file, and a
// recording Excel provider whose described calls show whether the workbook was made visible.
class ReadStop : public SequenceTest {
  protected:
    // Points the archive at data/reads and the history into data/ under a fresh mkdtemp folder;
    // after every timer tick the window then calls archive_wait, so each tick is followed by a
    // wait for the archive.
    void SetUp() override {
        SequenceTest::SetUp();
        char tmpl[] = "/tmp/kx-read-stop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        set_read_archive_folder((top / "data" / "reads").string());
        file = (top / "data" / HISTORY_FILE_NAME).string();
        install_read_history(file);
        w.onTicked = [](SeqTimer, double) { archive_wait(); };
    }
    // Undoes SetUp in reverse: the tick hook is cleared before the last archive_wait, then archive
    // and history are switched off, the history message and Excel references are dropped and
    // sheetRow goes back to FIRST_RECORD_ROW; the folder is removed only after the base TearDown.
    void TearDown() override {
        w.onTicked = nullptr;
        archive_wait();
        disable_read_archive();
        install_read_history({});
        stop_history();
        take_history_message();
        release_excel_refs();
        sheetRow = FIRST_RECORD_ROW;
        SequenceTest::TearDown();
        fs::remove_all(top);
    }

    // Reads until `records` are in, then presses Stop; runs until the read
    // has ended.
    void stop_after(int records) {
        // Starting a read must show Stop; the read then runs in virtual time, for up to ten
        // virtual minutes, until recordIndex reaches `records`.
        Read_btnClick(w);
        EXPECT_TRUE(w.stopVisible);
        w.run_until(w.now + 600000, [&] { return recordIndex >= records; });
        Stop_btnClick(w);
        // The read has ended once ReadRecordTimer is off; archive and history are then waited for,
        // so their files are complete when checked.
        w.run_until(w.now + 60000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
        archive_wait();
        history_wait();
    }

    std::string archived() const {
        std::ifstream in(last_archive_file(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Opens the history for reading and keeps only the audit events of kind "read"; a failure to
    // open or query fails the test with its error text.
    std::vector<AuditEvent> read_events() const {
        HistoryDb db;
        std::string error;
        std::vector<AuditEvent> events;
        EXPECT_TRUE(open_history_for_reading(db, file, error)) << error;
        EXPECT_TRUE(audit_events(db.handle(), "", events, error)) << error;
        std::erase_if(events, [](const AuditEvent& e) { return e.kind != "read"; });
        return events;
    }
    // True when the last call the recording provider described made the Excel application visible;
    // with no calls at all it is false.
    bool workbook_shown() const {
        const auto lines = excel.described();
        return !lines.empty() && lines.back() == "Application.Visible = true : bool";
    }

    fs::path top;
    std::string file;
    recording::RecordingProvider excel;
};

TEST_F(ReadStop, StopKeepsWhatWasReadShowsItIncompleteAndAsksNothing) {
    const sim::Meter m = meter_with(8);
    const int meter = sim::plug(m);
    connect();
    // The message count before the stop, so a message box raised by the stop would show as growth.
    const std::size_t messages = w.messages.size();
    stop_after(3);
    EXPECT_EQ(w.messages.size(), messages) << w.last_message();
    EXPECT_EQ(w.status, READ_STOPPED_STATUS);
    EXPECT_EQ(w.statusDetail, "3 of 8 records, incomplete");
    EXPECT_FALSE(w.stopVisible);
    EXPECT_TRUE(workbook_shown());
    // After the stop each of these controls is enabled again; the cast names a failing control by
    // its number.
    for (Control c : {Control::Connect_btn, Control::unit_Combo, Control::Read_btn,
                      Control::ClearMemory}) {
        EXPECT_TRUE(w.is_enabled(c)) << static_cast<int>(c);
    }
    // The archive holds the three, marked partial; the history keeps them
    // from an incomplete read.
    EXPECT_THAT(fs::path(last_archive_file()).filename().string(), HasSubstr(" partial.csv"));
    // The expected archive is the header and the first three records as the protocol encoder turns
    // them into rows; records 3 to 7 were never read.
    std::string expected = csv_header(false);
    for (std::uint32_t i = 0; i < 3; ++i) {
        expected += csv_line(i, encode_record_reply(m.records[i]), false);
    }
    EXPECT_EQ(archived(), expected);
    const std::vector<AuditEvent> reads = read_events();
    ASSERT_EQ(reads.size(), 1u);
    // Three new records, none kept before, and the read marked not complete.
    EXPECT_THAT(reads[0].details, HasSubstr("\"new\":3,\"already_kept\":0,\"complete\":false"));
    // No complete read: ClearMemory asks, and Cancel erases nothing.
    w.eraseAnswer = false;
    // With eraseAnswer false the question is answered with Cancel; one question asked and all
    // eight records still on the meter show that nothing was erased.
    ClearMemoryClick(w);
    w.run_for(1000);
    ASSERT_EQ(w.questions.size(), 1u);
    EXPECT_EQ(sim::meter(meter).records.size(), 8u);
    // The next read is whole again.
    Read_btnClick(w);
    w.run_until(w.now + 600000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
    EXPECT_EQ(w.status, "Read Finish");
}

// A stopped read after a complete one still leaves ClearMemory asking, so the earlier complete
// read no longer counts for it.
TEST_F(ReadStop, AStopAfterACompleteReadStillLeavesClearMemoryAsking) {
    sim::plug(meter_with(4));
    connect();
    Read_btnClick(w);
    w.run_until(w.now + 600000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
    ASSERT_EQ(w.status, "Read Finish");
    stop_after(1);
    ASSERT_EQ(w.status, READ_STOPPED_STATUS);
    w.eraseAnswer = false;
    ClearMemoryClick(w);
    w.run_for(1000);
    EXPECT_EQ(w.questions.size(), 1u);
}

TEST_F(ReadStop, AStopBeforeTheFirstRecordLeavesNoFileAndNoWorkbook) {
    sim::plug(meter_with(5));
    connect();
    const std::size_t messages = w.messages.size();
    Read_btnClick(w);
    // Stop is pressed at once, before any timer tick, so no record has been read.
    Stop_btnClick(w);
    w.run_until(w.now + 60000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
    archive_wait();
    EXPECT_EQ(w.messages.size(), messages);
    EXPECT_EQ(w.status, READ_STOPPED_STATUS);
    EXPECT_FALSE(w.stopVisible);
    EXPECT_FALSE(workbook_shown());
    // The reads folder may be absent or empty, but it holds no file.
    EXPECT_FALSE(fs::exists(top / "data" / "reads") &&
                 !fs::is_empty(top / "data" / "reads"));
    EXPECT_TRUE(w.is_enabled(Control::Read_btn));
}

TEST_F(ReadStop, StopIsOnlyShownDuringAReadAndDoesNothingOtherwise) {
    sim::plug(meter_with(2));
    EXPECT_FALSE(w.stopVisible);
    Stop_btnClick(w); // no read: nothing happens
    connect();
    // Stop pressed while connected but not reading must not stop the read that follows.
    Stop_btnClick(w);
    Read_btnClick(w);
    w.run_until(w.now + 600000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
    EXPECT_EQ(w.status, "Read Finish") << "a Stop pressed before the read is not kept for it";
    EXPECT_FALSE(w.stopVisible);
}

} // namespace
