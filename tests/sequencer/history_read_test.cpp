// The window's reads kept in the history: two reads of the same memory
// leave each record once, a read and a clear are events, a history found
// damaged goes aside for a new one, and a history that cannot be used is
// told once while the read (or the clear) goes on.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>

#include "export/excel_export.h"
#include "history/history_audit.h"
#include "history/history_query.h"
#include "history/history_recorder.h"
#include "output/archive_sink.h"
#include "protocol/record_rows.h"
#include "sequencer/read_history.h"
#include "sequencer/sequencer.h"
#include "tests/export/recording_provider.h"
#include "tests/sequencer/sequencer_fixture.h"
#include "tests/support/damaged_history.h"

namespace fs = std::filesystem;

namespace {

class ReadHistory : public SequenceTest {
  protected:
    void SetUp() override {
        SequenceTest::SetUp();
        char tmpl[] = "/tmp/kx-read-history-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        file = (top / "data" / HISTORY_FILE_NAME).string();
        install_read_history(file);
    }
    void TearDown() override {
        install_read_history({});
        stop_history();
        take_history_message();
        release_excel_refs();
        sheetRow = FIRST_RECORD_ROW;
        SequenceTest::TearDown();
        fs::permissions(top, fs::perms::owner_all);
        fs::remove_all(top);
    }

    void read_all() {
        Read_btnClick(w);
        w.run_until(w.now + 600000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
        history_wait();
    }

    std::vector<std::string> kept_lines() {
        HistoryDb db;
        std::string error;
        EXPECT_TRUE(open_history_for_reading(db, file, error)) << error;
        std::vector<KeptRecord> kept;
        EXPECT_TRUE(history_each_record(
            db.handle(), HistoryFilter{},
            [&](KeptRecord&& r) {
                kept.push_back(std::move(r));
                return true;
            },
            error))
            << error;
        std::vector<std::string> lines;
        for (const KeptRecord& r : kept) {
            // The read's own columns.
            const std::string line = history_csv_line(r, false);
            std::size_t at = 0;
            for (int i = 0; i < 8; ++i) {
                at = line.find(',', at) + 1;
            }
            lines.push_back(line.substr(0, at - 1) + "\n");
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    std::vector<std::string> error_texts() const {
        std::vector<std::string> texts;
        for (const auto& m : w.messages) {
            if (m.error) {
                texts.push_back(m.text);
            }
        }
        return texts;
    }

    fs::path top;
    std::string file;
    recording::RecordingProvider excel;
};

TEST_F(ReadHistory, TwoReadsOfTheSameMemoryLeaveEachRecordOnce) {
    sim::Meter m = meter_with(4);
    m.records.push_back(m.records[1]); // the same check twice in one memory
    sim::plug(m);
    connect();
    read_all();
    ASSERT_EQ(w.status, "Read Finish");
    read_all();
    ASSERT_EQ(w.status, "Read Finish");
    std::vector<std::string> expected;
    for (std::uint32_t i = 0; i < m.records.size(); ++i) {
        expected.push_back(csv_line(i, encode_record_reply(m.records[i]), false));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept_lines(), expected);
    EXPECT_TRUE(error_texts().empty());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReadHistory, AnUnusableHistoryIsToldOnceAndTheReadGoesOn) {
    fs::create_directories(top / "data");
    fs::permissions(top / "data", fs::perms::owner_all | fs::perms::others_write);
    sim::plug(meter_with(5));
    connect();
    read_all();
    EXPECT_EQ(w.status, "Read Finish");
    // The writer runs in real time beside the virtual clock: let it find the
    // problem before the window's next chance to tell it, the next read's start.
    history_wait();
    read_all();
    EXPECT_EQ(w.status, "Read Finish");
    // One message per read at most, each naming the problem: told with the
    // read when the writer found it in time, or at the next read's start.
    const std::vector<std::string> errors = error_texts();
    ASSERT_GE(errors.size(), 1u);
    EXPECT_LE(errors.size(), 2u);
    for (const std::string& e : errors) {
        EXPECT_TRUE(e.starts_with("This read is not kept in the history: The folder") ||
                    e.starts_with("The last read was not kept in full in the history: The folder"))
            << e;
        EXPECT_NE(e.find("other users can write to it"), std::string::npos) << e;
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ReadHistory, AReadAndAClearAreEventsOfTheWindow) {
    const int meter = sim::plug(meter_with(4));
    connect();
    read_all();
    ASSERT_EQ(w.status, "Read Finish");
    // After a complete read the clear asks nothing.
    ClearMemoryClick(w);
    ASSERT_TRUE(w.run_until_message());
    ASSERT_EQ(w.last_message(), "Clear OK!!!");
    EXPECT_TRUE(sim::meter(meter).records.empty());
    // Cleared again with no read since: how many is not known.
    sim::meter(meter).records = meter_with(2).records;
    ClearMemoryClick(w);
    ASSERT_TRUE(w.run_until_message());
    history_wait();
    HistoryDb db;
    std::string error;
    ASSERT_TRUE(open_history_for_reading(db, file, error)) << error;
    std::vector<AuditEvent> events;
    ASSERT_TRUE(audit_events(db.handle(), "", events, error)) << error;
    // Beside the thermometers the read brought into the register:
    std::erase_if(events, [](const AuditEvent& e) { return e.kind == "thermometer added"; });
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].kind, "read");
    EXPECT_THAT(events[1].details, testing::HasSubstr("\"source\":\"window\""));
    EXPECT_THAT(events[1].details,
                testing::HasSubstr("\"new\":4,\"already_kept\":0,\"complete\":true"));
    EXPECT_EQ(events[2].details, "{\"source\":\"window\",\"erased\":4,\"after_complete_read\":"
                                 "true,\"kept_by_read\":1}");
    EXPECT_EQ(events[3].details, "{\"source\":\"window\",\"erased\":\"unknown\","
                                 "\"after_complete_read\":false,\"kept_by_read\":-1}");
}

// At either pace, a clear right after a complete read names that read and
// the records it erased.
TEST_F(ReadHistory, AClearRightAfterACompleteReadNamesThatReadAtEitherPace) {
    std::int64_t read = 0;
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "at the meter's pace" : "one record every half second");
        set_fast_read(fast, 1000);
        const int meter = sim::plug(meter_with(3));
        connect();
        read_all();
        ASSERT_EQ(w.status, "Read Finish");
        ClearMemoryClick(w);
        ASSERT_TRUE(w.run_until_message());
        ASSERT_EQ(w.last_message(), "Clear OK!!!");
        EXPECT_TRUE(sim::meter(meter).records.empty());
        history_wait();
        set_fast_read(false);
        HistoryDb db;
        std::string error;
        ASSERT_TRUE(open_history_for_reading(db, file, error)) << error;
        std::vector<AuditEvent> events;
        ASSERT_TRUE(audit_events(db.handle(), "", events, error)) << error;
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, "clear");
        EXPECT_EQ(events.back().details, "{\"source\":\"window\",\"erased\":3,"
                                         "\"after_complete_read\":true,\"kept_by_read\":" +
                                             std::to_string(++read) + "}");
        db.close();
        Connect_btnClick(w); // the next meter is connected afresh
        release_device();
        sim::reset();
    }
}

TEST_F(ReadHistory, AHistoryThatCannotBeWrittenNeverStopsAClear) {
    fs::create_directories(top / "data");
    fs::permissions(top / "data", fs::perms::owner_all | fs::perms::others_write);
    const int meter = sim::plug(meter_with(3));
    connect();
    read_all();
    ClearMemoryClick(w);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Clear OK!!!");
    EXPECT_TRUE(sim::meter(meter).records.empty());
    history_wait();
    EXPECT_THAT(take_history_message(),
                testing::HasSubstr("The clear of the meter is not recorded in the history"));
}

// Whole first pages, garbage after them: the file opens, and the read's
// first record finds the damage.
TEST_F(ReadHistory, AHistoryDamagedInsideIsMovedAsideOnceAndTheReadGoesIntoANewOne) {
    const std::string damaged = make_damaged_history(file, 3000);
    const sim::Meter m = meter_with(6);
    sim::plug(m);
    connect();
    read_all();
    EXPECT_EQ(w.status, "Read Finish");
    read_all(); // a second read finds nothing to tell
    EXPECT_EQ(w.status, "Read Finish");
    const std::vector<std::string> errors = error_texts();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].find("The history " + file + " was damaged: it was moved to " + file +
                             ".damaged-"),
              0u)
        << errors[0];
    EXPECT_NE(errors[0].find("a new one started"), std::string::npos) << errors[0];
    // Every record of the read is in the new file, each once.
    std::vector<std::string> expected;
    for (std::uint32_t i = 0; i < m.records.size(); ++i) {
        expected.push_back(csv_line(i, encode_record_reply(m.records[i]), false));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept_lines(), expected);
    // The new file's trail says why it starts again, the read is an event
    // of it (the second read's too), and its chain holds.
    HistoryDb db;
    std::string error;
    ASSERT_TRUE(open_history_for_reading(db, file, error)) << error;
    std::vector<AuditEvent> events;
    ASSERT_TRUE(audit_events(db.handle(), "", events, error)) << error;
    // The six thermometers into the new file's register, then the read.
    ASSERT_EQ(events.size(), 10u);
    EXPECT_EQ(events[0].kind, "migration");
    EXPECT_EQ(events[1].kind, "damaged file moved aside");
    EXPECT_THAT(events[1].details, testing::HasSubstr("\"moved_to\":\"" + file + ".damaged-"));
    for (std::size_t i = 2; i < 8; ++i) {
        EXPECT_EQ(events[i].kind, "thermometer added");
    }
    EXPECT_EQ(events[8].kind, "read");
    EXPECT_THAT(events[8].details,
                testing::HasSubstr("\"new\":6,\"already_kept\":0,\"complete\":true"));
    EXPECT_THAT(events[9].details,
                testing::HasSubstr("\"new\":0,\"already_kept\":6,\"complete\":true"));
    ChainCheck chain;
    ASSERT_TRUE(verify_chain(db.handle(), chain, error)) << error;
    EXPECT_TRUE(chain.intact) << chain.where << ": " << chain.why;
    EXPECT_EQ(chain.records, 6);
    // The damaged file as it was, under its new name.
    int aside = 0;
    for (const auto& e : fs::directory_iterator(top / "data")) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("history.sqlite3.damaged-") && !name.ends_with("-wal") &&
            !name.ends_with("-shm")) {
            aside += 1;
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            EXPECT_TRUE(bytes.str() == damaged) << name << " was written over";
        }
    }
    EXPECT_EQ(aside, 1);
}

// Damage found at the open (not a database) or only at a later record
// (the one the meter gives to the hundredth after an import, which reads
// the damaged table): moved aside once, one message, the whole read in
// the new file.
TEST_F(ReadHistory, DamageFoundAtTheOpenOrALaterRecordMovesTheFileAsideOnce) {
    const sim::Meter m = meter_with(6);
    struct Case {
        const char* step;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"the open",
         [&] {
             fs::create_directories(top / "data");
             fs::permissions(top / "data", fs::perms::owner_all);
             std::ofstream(file) << std::string(4096, 'z');
         }},
        {"a later record",
         [&] {
             HistoryDb db;
             std::string error;
             std::string note;
             ASSERT_TRUE(open_history_for_writing(db, file, error, note)) << error;
             ASSERT_TRUE(db.begin_batch(error)) << error;
             HistoryRead read;
             read.started = "2020-05-01T10:00:00";
             read.source = "import last.csv";
             const std::int64_t id = db.add_read(read, error);
             // The last record as a CSV gives it: tenths, cut off.
             RecordFields tenths = m.records.back();
             tenths.targetTemp = static_cast<std::uint16_t>(tenths.targetTemp / 10 * 10);
             tenths.blackBodyTemp = static_cast<std::uint16_t>(tenths.blackBodyTemp / 10 * 10);
             tenths.difference = static_cast<std::int16_t>(tenths.difference / 10 * 10);
             ASSERT_TRUE(db.add_record(id, {0, tenths, std::nullopt}, error)) << error;
             ASSERT_TRUE(db.commit(error)) << error;
             db.close();
             damage_page_of(file, "refinements");
         }},
    };
    std::vector<std::string> expected;
    for (std::uint32_t i = 0; i < m.records.size(); ++i) {
        expected.push_back(csv_line(i, encode_record_reply(m.records[i]), false));
    }
    std::sort(expected.begin(), expected.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        c.damage();
        w.messages.clear();
        sim::plug(m);
        connect();
        read_all();
        EXPECT_EQ(w.status, "Read Finish");
        // The writer may tell it at the next read's start; that read finds
        // nothing more to tell.
        read_all();
        const std::vector<std::string> errors = error_texts();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], testing::HasSubstr(" was damaged: it was moved to "));
        EXPECT_EQ(kept_lines(), expected);
        int aside = 0;
        for (const auto& e : fs::directory_iterator(top / "data")) {
            const std::string name = e.path().filename().string();
            aside += name.starts_with("history.sqlite3.damaged-") && !name.ends_with("-wal") &&
                     !name.ends_with("-shm");
        }
        EXPECT_EQ(aside, 1);
        // The next case starts from nothing.
        Connect_btnClick(w);
        release_device();
        sim::reset();
        install_read_history({});
        fs::remove_all(top / "data");
        install_read_history(file);
    }
}

// One cause, one box: a disk with no room fails the history and the archive
// on the same tick, and one message names both.
TEST_F(ReadHistory, ADiskWithNoRoomIsToldOnceForTheHistoryAndTheArchive) {
    const fs::path reads = top / "data" / "reads";
    set_read_archive_folder(reads.string());
    w.onTicked = [](SeqTimer, double) {
        archive_wait();
        history_wait();
    };
    sim::plug(meter_with(5));
    connect();
    {
        const FullDisk disk(0);
        read_all();
        archive_wait();
    }
    w.onTicked = nullptr;
    disable_read_archive();
    EXPECT_EQ(w.status, "Read Finish");
    const std::vector<std::string> errors = error_texts();
    ASSERT_THAT(errors, testing::SizeIs(1));
    EXPECT_EQ(errors[0].find("This read is not kept in the history or in " + reads.string() + ": " +
                             file + ": "),
              0u)
        << errors[0];
    EXPECT_NE(errors[0].find("File too large"), std::string::npos) << errors[0];
    EXPECT_TRUE(errors[0].ends_with(". The read goes on without them.")) << errors[0];
}

} // namespace
