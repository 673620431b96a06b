#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/record_sink.h"

namespace {

// A sink that logs its calls and fails the one it is told to.
struct LogSink : RecordSink {
    LogSink(std::string n, std::vector<std::string>& l) : name(std::move(n)), log(l) {}
    bool begin(const ReadStart&, std::string& error) override { return step("begin", error); }
    bool record(std::uint32_t index, ReplyView, std::string& error) override {
        return step("record" + std::to_string(index), error);
    }
    bool finish(std::string& error) override { return step("finish", error); }
    void abandon() override { log.push_back(name + ".abandon"); }
    bool step(const std::string& what, std::string& error) {
        log.push_back(name + "." + what);
        if (what == failAt) {
            error = name + " failed at " + what;
            return false;
        }
        return true;
    }
    std::string name;
    std::vector<std::string>& log;
    std::string failAt;
};

void reported(void* context, const std::string& error) {
    static_cast<std::vector<std::string>*>(context)->push_back("report: " + error);
}

struct Read {
    bool begun = false;
    int recorded = 0;
    bool finished = false;
};

// begin, two records, finish; abandon at the first failure, as a read does.
Read run_read(SinkList& list) {
    Read r;
    std::string error;
    const ReplyFrame reply{};
    r.begun = sinks_begin(list, {false, 2}, error);
    for (std::uint32_t i = 0; r.begun && i < 2; ++i) {
        if (!sinks_record(list, i, ReplyView(reply), error)) {
            sinks_abandon(list);
            return r;
        }
        r.recorded += 1;
    }
    if (r.begun) {
        r.finished = sinks_finish(list, error);
        if (!r.finished) {
            sinks_abandon(list);
        }
    } else {
        sinks_abandon(list);
    }
    return r;
}

} // namespace

// A sink the read does not need is reported once when it fails, abandoned,
// and left out of the rest of the read, which goes on; a needed sink that
// fails ends the read and is abandoned with every sink still in it, and a
// sink that finished is never abandoned.
TEST(SinkList, AnOptionalSinkFailsAloneANeededOneEndsTheRead) {
    struct Case {
        const char* what;
        bool failingNeeded;
        const char* failAt;
        bool finished;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"all well",
         false,
         "",
         true,
         {"need.begin", "archive.begin", "need.record0", "archive.record0", "need.record1",
          "archive.record1", "need.finish", "archive.finish"}},
        {"archive full at record 0",
         false,
         "record0",
         true,
         {"need.begin", "archive.begin", "need.record0", "archive.record0", "archive.abandon",
          "report: archive failed at record0", "need.record1", "need.finish"}},
        {"archive fails to finish",
         false,
         "finish",
         true,
         {"need.begin", "archive.begin", "need.record0", "archive.record0", "need.record1",
          "archive.record1", "need.finish", "archive.finish", "archive.abandon",
          "report: archive failed at finish"}},
        {"output fails at record 1",
         true,
         "record1",
         false,
         {"need.begin", "archive.begin", "need.record0", "archive.record0", "need.record1",
          "need.abandon", "archive.abandon"}},
        {"output fails to finish",
         true,
         "finish",
         false,
         {"need.begin", "archive.begin", "need.record0", "archive.record0", "need.record1",
          "archive.record1", "need.finish", "need.abandon", "archive.abandon"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> log;
        LogSink need("need", log);
        LogSink archive("archive", log);
        (c.failingNeeded ? need : archive).failAt = c.failAt;
        SinkList list;
        list.report = reported;
        list.reportContext = &log;
        add_sink(list, need, true);
        add_sink(list, archive, false);
        const Read r = run_read(list);
        EXPECT_EQ(r.finished, c.finished);
        EXPECT_EQ(log, c.log);
    }
}

namespace {

// A sink whose work runs elsewhere: a failure found there comes back at the
// next check, a notice at the next call of the list.
struct LateSink : LogSink {
    using LogSink::LogSink;
    bool check(std::string& error) override {
        log.push_back(name + ".check");
        if (!lateFailure.empty()) {
            error.swap(lateFailure);
            return false;
        }
        return true;
    }
    std::string take_notice() override {
        std::string text;
        text.swap(notice);
        return text;
    }
    std::string lateFailure;
    std::string notice;
};

} // namespace

// A failure that a sink finds after its call is handled as if the call had
// failed (reported once, abandoned, left out); a notice is told whether or
// not its sink is still live, and never stops it.
TEST(SinkList, LateFailuresCountAsFailuresNoticesOnlyAsTexts) {
    std::vector<std::string> log;
    LogSink need("need", log);
    LateSink archive("archive", log);
    SinkList list;
    list.report = reported;
    list.reportContext = &log;
    add_sink(list, need, true);
    add_sink(list, archive, false);
    std::string error;
    const ReplyFrame reply{};

    archive.notice = "the last read was not kept";
    EXPECT_TRUE(sinks_begin(list, {false, 2}, error));
    EXPECT_TRUE(sinks_check(list, error));
    archive.lateFailure = "disk full";
    EXPECT_TRUE(sinks_check(list, error));
    EXPECT_TRUE(sinks_check(list, error));
    EXPECT_TRUE(sinks_record(list, 0, ReplyView(reply), error));
    archive.notice = "moved aside";
    EXPECT_TRUE(sinks_finish(list, error));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "need.begin", "archive.begin", "report: the last read was not kept",
                       "archive.check", "archive.check", "archive.abandon", "report: disk full",
                       "need.record0", "need.finish", "report: moved aside"}));
}

namespace {

// A sink on a disk: it stops (at its next check) for want of room, with the
// cause it shares with every sink on that disk.
struct DiskSink : LateSink {
    DiskSink(std::string n, std::vector<std::string>& l, std::string disk)
        : LateSink(std::move(n), l), cause(std::move(disk)) {}
    void run_out_of_room() {
        parts = NotKept{name, name + " is full", cause};
        lateFailure = not_kept_text({*parts});
    }
    std::optional<NotKept> stop() override { return parts; }
    std::string shared_cause() override { return cause; }
    std::string cause;
    std::optional<NotKept> parts;
};

std::vector<std::string> reports(const std::vector<std::string>& log) {
    std::vector<std::string> texts;
    for (const std::string& line : log) {
        if (line.starts_with("report: ")) {
            texts.push_back(line.substr(8));
        }
    }
    return texts;
}

} // namespace

// One full disk, one message: the history's stop found a moment after the
// archive's joins it; one that does not come, or another cause, does not
// hold the message back for longer than the hold.
TEST(SinkList, StopsOfOneCauseWithinTheHoldAreToldInOneText) {
    const std::string both = "This read is not kept in archive or in history: archive is full; "
                             "history is full. The read goes on without them.";
    const std::string archiveAlone =
        "This read is not kept in archive: archive is full. The read goes on without it.";
    struct Case {
        const char* what;
        std::int64_t historyStopsAt; // -1: never
        std::string historyDisk;
        bool failsAt200; // the read fails then
        std::vector<std::pair<std::int64_t, std::string>> told;
    };
    const Case cases[] = {
        {"together", 0, "disk 1", false, {{0, both}}},
        {"a moment later", 600, "disk 1", false, {{600, both}}},
        {"never", -1, "disk 1", false, {{1000, archiveAlone}}},
        {"the read fails first", -1, "disk 1", true, {{200, archiveAlone}}},
        {"another disk",
         600,
         "disk 2",
         false,
         {{0, archiveAlone},
          {600, "This read is not kept in history: history is full. The read goes on without "
                "it."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> log;
        LogSink need("need", log);
        DiskSink archive("archive", log, "disk 1");
        DiskSink history("history", log, c.historyDisk);
        SinkList list;
        list.report = reported;
        list.reportContext = &log;
        list.holdMs = 1000;
        add_sink(list, need, true);
        add_sink(list, archive, false);
        add_sink(list, history, false);
        std::string error;
        ASSERT_TRUE(sinks_begin(list, {false, 2}, error));
        archive.run_out_of_room();
        std::vector<std::pair<std::int64_t, std::string>> told;
        for (std::int64_t t = 0; t <= 1200; t += 100) {
            list.nowMs = t;
            if (t == c.historyStopsAt) {
                history.run_out_of_room();
            }
            const std::size_t before = reports(log).size();
            if (c.failsAt200 && t == 200) {
                sinks_abandon(list);
            } else {
                EXPECT_TRUE(sinks_check(list, error));
            }
            for (std::size_t i = before; i < reports(log).size(); ++i) {
                told.emplace_back(t, reports(log)[i]);
            }
            if (c.failsAt200 && t == 200) {
                break;
            }
        }
        EXPECT_EQ(told, c.told);
    }
}
