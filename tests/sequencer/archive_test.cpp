// Every read kept on disk: one CSV file per read in a private folder,
// complete or marked partial, and a folder or disk that fails never stops
// the read or the workbook.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "export/excel_export.h"
#include "output/archive_sink.h"
#include "protocol/record_rows.h"
#include "tests/export/recording_provider.h"
#include "tests/sequencer/sequencer_fixture.h"

namespace fs = std::filesystem;

namespace {

class ReadArchive : public SequenceTest {
  protected:
    void SetUp() override {
        SequenceTest::SetUp();
        char tmpl[] = "/tmp/kx-archive-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        folder = top / "data" / "reads"; // neither exists yet
        set_read_archive_folder(folder.string());
        // The disk keeps pace with the window: what the archive was handed
        // in a tick is done before the next, so what went wrong there is
        // reported through the read on the tick after.
        w.onTicked = [](SeqTimer, double) { archive_wait(); };
    }
    void TearDown() override {
        w.onTicked = nullptr;
        archive_wait();
        disable_read_archive();
        release_excel_refs();
        sheetRow = FIRST_RECORD_ROW;
        SequenceTest::TearDown();
        fs::permissions(top, fs::perms::owner_all);
        fs::remove_all(top);
    }

    void read_all() {
        read_all_without_waiting();
        archive_wait();
    }
    void read_all_without_waiting() {
        Read_btnClick(w);
        w.run_until(w.now + 600000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (fs::is_directory(folder)) {
            for (const auto& e : fs::directory_iterator(folder)) {
                names.push_back(e.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // What the archive must hold for the first n records of the meter.
    static std::string expected_csv(const sim::Meter& m, std::size_t n, bool fahrenheit) {
        std::string text = csv_header(fahrenheit);
        for (std::size_t i = 0; i < n; ++i) {
            text += csv_line(static_cast<std::uint32_t>(i), encode_record_reply(m.records[i]),
                             fahrenheit);
        }
        return text;
    }
    int error_reports() const {
        return static_cast<int>(std::count_if(w.messages.begin(), w.messages.end(),
                                              [](const auto& m) { return m.error; }));
    }
    bool workbook_shown() const {
        const auto lines = excel.described();
        return !lines.empty() && lines.back() == "Application.Visible = true : bool";
    }

    fs::path top;
    fs::path folder;
    recording::RecordingProvider excel;
};

bool is_final_name(const std::string& name) {
    // "2026-12-16 14-03-22.csv", or "2026-12-16 14-03-22 (2).csv" for a
    // second read within the same second.
    const bool stamp = name.size() >= 23 && name[4] == '-' && name[10] == ' ' && name[13] == '-';
    return stamp && (name.substr(19) == ".csv" || name.substr(19, 2) == " (") &&
           name.ends_with(".csv") && name.find("partial") == std::string::npos;
}

TEST_F(ReadArchive, ReadIsKeptAsACsvFileOfItsOwnInAPrivateFolder) {
    for (int unit : {0, 1}) {
        SCOPED_TRACE(unit);
        const sim::Meter m = meter_with(5);
        const int meter = sim::plug(m);
        connect();
        w.unit = unit;
        read_all();
        ASSERT_EQ(w.status, "Read Finish");
        EXPECT_EQ(error_reports(), 0);
        const fs::path file = last_archive_file();
        EXPECT_EQ(file.parent_path(), folder);
        EXPECT_TRUE(is_final_name(file.filename().string())) << file;
        EXPECT_EQ(contents(file), expected_csv(m, 5, unit == 1));
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        Connect_btnClick(w);
        sim::unplug(meter);
    }
    // Two reads in the same second get two files.
    EXPECT_EQ(files().size(), 2u);
}

// Written as they arrive, and private while it is written whatever the
// umask (000 here: nothing takes a bit away).
TEST_F(ReadArchive, RowsAreOnDiskAsTheyArriveAndAFailedReadKeepsThemAsPartial) {
    const mode_t mask = ::umask(0);
    const sim::Meter m = meter_with(6);
    const int meter = sim::plug(m);
    connect();
    // Records 0..2 answered (commands 4..6), then silence.
    sim::meter(meter).faults.silentFromCommand = 7;
    Read_btnClick(w);
    w.run_until(w.now + 60000, [] { return recordIndex == 2; });
    archive_wait();
    const fs::path during = last_archive_file();
    EXPECT_EQ(during.filename().string().substr(19), " partial.csv");
    EXPECT_EQ(contents(during), expected_csv(m, 2, false)); // flushed per record
    struct stat st {};
    ASSERT_EQ(::lstat(during.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::umask(mask);
    ASSERT_TRUE(w.run_until_message());
    ASSERT_EQ(w.last_message(), "Read Fail!!!");
    archive_wait();
    EXPECT_EQ(last_archive_file(), during);
    EXPECT_EQ(contents(during), expected_csv(m, 3, false));
    EXPECT_EQ(files().size(), 1u);
    EXPECT_EQ(error_reports(), 0);
}

TEST_F(ReadArchive, ReadFailingBeforeItsFirstRecordLeavesNoFile) {
    const int meter = sim::plug(meter_with(3));
    connect();
    // Link check and count answered (commands 2, 3), the first record not.
    sim::meter(meter).faults.silentFromCommand = 4;
    Read_btnClick(w);
    ASSERT_TRUE(w.run_until_message());
    ASSERT_EQ(w.last_message(), "Read Fail!!!");
    archive_wait();
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(error_reports(), 0);
}

TEST_F(ReadArchive, EmptyReadAndArchiveOffLeaveNoFile) {
    const int meter = sim::plug(meter_with(0));
    connect();
    read_all();
    EXPECT_EQ(w.status, "Empty Record Read Finish");
    EXPECT_TRUE(files().empty());
    sim::meter(meter).records = meter_with(2).records;
    disable_read_archive(); // --no-archive
    read_all();
    EXPECT_EQ(w.status, "Read Finish");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(error_reports(), 0);
}

TEST_F(ReadArchive, UnusableFolderIsReportedOnceAndTheReadGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* why;
    };
    const fs::path elsewhere = top / "elsewhere";
    const Case cases[] = {
        {"symlink",
         [&] {
             fs::create_directories(elsewhere);
             fs::permissions(elsewhere, fs::perms::owner_all);
             fs::create_directories(folder.parent_path());
             fs::create_directory_symlink(elsewhere, folder);
         },
         "symbolic link"},
        {"writable by others",
         [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::all);
         },
         "other users can write to it"},
        {"not the user's",
         [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::owner_all);
             ASSERT_EQ(chown(folder.c_str(), 12345, 12345), 0);
         },
         "another user"},
        {"under a file", [&] { std::ofstream(top / "data") << "not a folder"; },
         "/data: it is not a folder"},
        // The history beside it is refused as well: reads/ is not made in it.
        {"inside a data folder another user made",
         [&] {
             fs::create_directories(top / "data");
             fs::permissions(top / "data", fs::perms::all);
             ASSERT_EQ(chown((top / "data").c_str(), 12345, 12345), 0);
         },
         "/data: it belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(top / "data");
        fs::remove_all(elsewhere);
        c.plant();
        const int meter = sim::plug(meter_with(3));
        connect();
        excel.clear();
        w.messages.clear();
        read_all();
        EXPECT_EQ(w.status, "Read Finish");
        ASSERT_EQ(error_reports(), 1);
        EXPECT_NE(w.messages[0].text.find(c.why), std::string::npos) << w.messages[0].text;
        EXPECT_TRUE(workbook_shown());
        EXPECT_EQ(std::count_if(excel.calls().begin(), excel.calls().end(),
                                [](const recording::Call& call) {
                                    return call.object == "Worksheet" && call.member == "Cells" &&
                                           call.args.at(1) == 2 && call.args.at(0) >= 3;
                                }),
                  3);
        EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere));
        if (std::string(c.name).starts_with("inside")) {
            EXPECT_FALSE(fs::exists(folder));
        }
        Connect_btnClick(w);
        sim::unplug(meter);
    }
}

TEST_F(ReadArchive, FullDiskStopsTheArchiveOnceNotTheReadNorTheWorkbook) {
    const sim::Meter m = meter_with(8);
    sim::plug(m);
    connect();
    // Room for the header, two records and a part of the third.
    {
        const FullDisk disk(expected_csv(m, 2, false).size() + 10);
        read_all();
    }
    EXPECT_EQ(w.status, "Read Finish");
    EXPECT_EQ(error_reports(), 1);
    EXPECT_TRUE(workbook_shown());
    EXPECT_TRUE(
        std::any_of(excel.calls().begin(), excel.calls().end(),
                    [](const recording::Call& call) { return call.object == "Cell(10,2)"; }));
    // The whole records stay, under the name of an incomplete read; the
    // torn third line does not.
    const fs::path file = last_archive_file();
    EXPECT_EQ(file.filename().string().substr(19), " partial.csv");
    EXPECT_EQ(contents(file), expected_csv(m, 2, false));
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(ReadArchive, FullDiskBeforeTheFirstRecordLeavesNoFile) {
    const sim::Meter m = meter_with(3);
    sim::plug(m);
    connect();
    for (const std::size_t room :
         {std::size_t{0}, csv_header(false).size() - 1, csv_header(false).size() + 5}) {
        SCOPED_TRACE(room);
        w.messages.clear();
        {
            const FullDisk disk(room);
            read_all();
        }
        EXPECT_EQ(w.status, "Read Finish");
        EXPECT_EQ(error_reports(), 1);
        EXPECT_TRUE(files().empty());
        EXPECT_EQ(last_archive_file(), "");
    }
}

// A disk that holds the archive's worker until the test lets it go (or, so
// that a handler that waits for it cannot hang the test, a minute passes).
struct HeldDisk {
    std::mutex lock;
    std::condition_variable opened;
    bool held = false;
    int calls = 0; // pieces of disk work that came by
};
HeldDisk heldDisk;

void wait_for_held_disk() {
    std::unique_lock lock(heldDisk.lock);
    heldDisk.calls += 1;
    heldDisk.opened.wait_for(lock, std::chrono::seconds(60), [] { return !heldDisk.held; });
}

class SlowDisk {
  public:
    SlowDisk() {
        const std::lock_guard guard(heldDisk.lock);
        heldDisk.held = true;
        heldDisk.calls = 0;
        set_archive_disk_hook(wait_for_held_disk);
    }
    ~SlowDisk() { release(); }
    void release() {
        {
            const std::lock_guard guard(heldDisk.lock);
            heldDisk.held = false;
        }
        heldDisk.opened.notify_all();
        archive_wait();
        set_archive_disk_hook(nullptr);
    }
    int calls() const {
        const std::lock_guard guard(heldDisk.lock);
        return heldDisk.calls;
    }
};

TEST_F(ReadArchive, NoHandlerWaitsForTheArchivesDiskAndItsRecordsLandInOrder) {
    w.onTicked = nullptr; // the disk does not keep pace
    const sim::Meter m = meter_with(12);
    sim::plug(m);
    connect();
    SlowDisk disk;
    read_all_without_waiting();
    // The whole read went by, ticks and workbook, while the archive's first
    // piece of work (making its folder) was still held up.
    EXPECT_EQ(w.status, "Read Finish");
    EXPECT_EQ(w.progressPos, 12);
    EXPECT_TRUE(workbook_shown());
    EXPECT_FALSE(fs::exists(folder));
    disk.release();
    // The folder and file, twelve records, the end: each on the worker.
    EXPECT_EQ(disk.calls(), 14);
    const fs::path file = last_archive_file();
    EXPECT_TRUE(is_final_name(file.filename().string())) << file;
    EXPECT_EQ(contents(file), expected_csv(m, 12, false));
    EXPECT_EQ(files().size(), 1u);
    EXPECT_EQ(error_reports(), 0);
}

TEST_F(ReadArchive, FullDiskDuringTheReadIsReportedOnceThroughTheReadOnTheNextTick) {
    const sim::Meter m = meter_with(6);
    sim::plug(m);
    connect();
    // For each read timer tick: the records handed over and the error
    // reports by its end.
    std::vector<std::pair<int, int>> ticks;
    w.onTicked = [&](SeqTimer timer, double) {
        archive_wait();
        if (timer == SeqTimer::ReadRecordTimer) {
            ticks.emplace_back(recordIndex, error_reports());
        }
    };
    {
        // Room for the header, two records and a part of the third.
        const FullDisk full(expected_csv(m, 2, false).size() + 10);
        read_all();
    }
    EXPECT_EQ(w.status, "Read Finish");
    ASSERT_EQ(error_reports(), 1);
    const std::string& text = w.messages.back().text;
    EXPECT_EQ(text.find("This read is not kept in " + folder.string() + ": cannot write ("), 0u)
        << text;
    EXPECT_TRUE(text.ends_with("). The read goes on without it.")) << text;
    // The tick that handed record 2 over did not wait for its write; the
    // next one took the archive's problem.
    const auto handed =
        std::find_if(ticks.begin(), ticks.end(), [](const auto& t) { return t.first == 3; });
    ASSERT_NE(handed, ticks.end());
    EXPECT_EQ(handed->second, 0);
    ASSERT_NE(handed + 1, ticks.end());
    EXPECT_EQ((handed + 1)->second, 1);
    EXPECT_EQ(contents(last_archive_file()), expected_csv(m, 2, false));
}

TEST_F(ReadArchive, FullDiskFoundAfterTheReadEndedIsToldWhenTheNextReadStarts) {
    w.onTicked = nullptr;
    const sim::Meter m = meter_with(4);
    sim::plug(m);
    connect();
    {
        SlowDisk disk;
        read_all_without_waiting();
        ASSERT_EQ(w.status, "Read Finish");
        // The disk fills up before the archive's worker comes to the records.
        const FullDisk full(csv_header(false).size() + 10);
        disk.release();
    }
    // No whole record went in: the file is gone.
    EXPECT_EQ(error_reports(), 0);
    EXPECT_EQ(last_archive_file(), "");
    EXPECT_TRUE(files().empty());
    w.onTicked = [](SeqTimer, double) { archive_wait(); };
    read_all();
    EXPECT_EQ(w.status, "Read Finish");
    ASSERT_EQ(error_reports(), 1);
    EXPECT_EQ(w.messages.back().text.find("The last read was not kept in full: cannot write ("), 0u)
        << w.messages.back().text;
    EXPECT_EQ(contents(last_archive_file()), expected_csv(m, 4, false));
    EXPECT_EQ(files().size(), 1u);
}

} // namespace
