// The history as a sink of a read, for both programs: the read's record
// (when, which meter, which program, the unit) made once at its start,
// each record kept once with its verdict, and the read's event at its end
// (a failed read's records are checks all the same). A file found damaged
// is moved aside, once a read, and the read so far goes into a new one.
// The history is never a sink the read needs: what fails there is told
// once and the read goes on without it.
//
// Two roads to the file. The window hands each record to the history's
// writer thread (history_recorder.h), so no window handler waits on the
// disk; what fails there comes back through check() and the notices. kx2740,
// which waits anyway, writes on its own thread: the file opened when the
// read begins, a commit every HISTORY_COMMIT_INTERVAL_MS and at the end; a
// problem rolls back the batch under way and ends the sink, and a
// thermometer of the read that the register has out of service or retired
// is told.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "history/history_db.h"
#include "output/record_sink.h"

enum class HistoryRoad {
    Writer, // handed to the history's writer thread (the window)
    Direct, // written on the reading thread (kx2740)
};

struct HistorySinkSetup {
    HistoryRoad road = HistoryRoad::Writer;
    std::string source;     // HistoryRead::source: "window", "kx2740"
    int programVersion = 0; // of the program that reads
    // The meter's USB serial string when a read begins.
    std::function<std::string()> usbSerial;
    // Direct: the history file when a read begins ("" when there is no
    // data folder). The writer has its own (set_history_file()).
    std::function<std::string()> file;
    // Where the sink's notices go, a line each, as they come (kx2740's
    // stderr); null keeps them for take_notice(), which the read's list
    // tells (the window's error report).
    std::function<void(const std::string&)> tell;
};

class HistorySink final : public RecordSink {
  public:
    explicit HistorySink(HistorySinkSetup setup) : setup_(std::move(setup)) {}
    bool begin(const ReadStart& start, std::string& error) override;
    bool record(std::uint32_t index, ReplyView reply, std::string& error) override;
    bool finish(std::string& error) override;
    void abandon() override;
    bool check(std::string& error) override;
    std::optional<NotKept> stop() override { return stop_; }
    std::string shared_cause() override;
    std::string take_notice() override;

    // The writer's road is taken only while a history file is set; off, a
    // read goes on without the history.
    bool on = true;
    // The records of the last read that ran to its end; -1: none since the
    // last clear (the window's clear event says whether one came first).
    long completeRecords = -1;
    // The history's id of the read once it is kept whole (Direct); -1
    // before.
    std::int64_t kept_read() const { return keptRead_; }

  private:
    void notice(const std::string& text);
    // The writer's road.
    bool take_writer_failure();
    void end_on_writer(bool complete);
    // The direct road.
    bool begin_direct(const HistoryRead& read, std::string& error);
    bool record_direct(std::uint32_t index, ReplyView reply, std::string& error);
    bool finish_direct(std::string& error);
    void abandon_direct();
    bool failed(const std::string& why, std::string& error);
    void tell_register_status();

    HistorySinkSetup setup_;
    long records_ = 0; // of the read under way
    std::vector<std::string> notices_;
    // The writer's road: a read is handed over, its number, its stop, and
    // a failure of a read the window is done with.
    bool active_ = false;
    std::uint64_t reading_ = 0;
    std::optional<NotKept> stop_;
    std::string late_;
    // The direct road.
    bool begun_ = false;
    bool failed_ = false;
    HistoryDb db_;
    std::int64_t readId_ = -1;
    std::int64_t keptRead_ = -1;
    HistoryRead read_;
    KeptCounts counts_;
    std::vector<NewRecord> kept_; // the read so far, for a new file
    std::optional<bool> ended_;   // once the read ended: whether it ran to its end
    bool recovered_ = false;
    std::set<std::string> serials_; // the thermometers of this read
    std::chrono::steady_clock::time_point nextCommit_;
};
