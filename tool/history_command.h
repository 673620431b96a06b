// kx2740's side of the history: `kx2740 history [summary|records|import
// FILE...|audit|verify]`, `kx2740 config`, the records of `kx2740 read
// --history` kept as they arrive (and the read as an event), and a clear as
// an event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frames.h"
#include "history_db.h"
#include "options.h"
#include "record_sink.h"
#include "tool.h"

// The history file kx2740 uses: history.sqlite3 in the window's data folder.
std::string tool_history_file();

int command_history(const ToolOptions& opt, const ToolIo& io);
// kx2740 config [KEY [VALUE]]: the history's settings.
int command_config(const ToolOptions& opt, const ToolIo& io);
// kx2740 thermometers [set SERIAL|import FILE|export]: the register.
int command_thermometers(const ToolOptions& opt, const ToolIo& io);
// kx2740 due [--within DAYS]: status EXIT_DUE when something is due.
int command_due(const ToolOptions& opt, const ToolIo& io);
// Before a read: the meter's own calibration told once on stderr when it
// has expired (reference.due).
void warn_reference_expired(const ToolIo& io);

// A clear of the meter as an event in the history: the records erased and
// the read of this run that kept them (-1: none). A history that cannot be
// written never undoes the clear: one line on stderr says so.
void record_clear(const ToolIo& io, long erased, std::int64_t keptByRead);

// read --history as a sink the read does not need: the database opened
// before the first record, a commit at least every half second and at the
// end. A problem ends the sink alone (the read's list tells it once on
// stderr, and the read goes on to exit with status 4), and nothing of that
// read stays in the history. A file found damaged is moved aside, once, and
// the read so far goes into a new one. Abandoned after a failed read, it
// keeps the records read before the failure all the same. A thermometer of
// the read that the register has out of service or retired is told on stderr.
class HistorySink : public RecordSink {
  public:
    explicit HistorySink(const ToolIo& io) : io_(io) {}
    bool begin(const ReadStart& read, std::string& error) override;
    bool record(std::uint32_t index, ReplyView reply, std::string& error) override;
    bool finish(std::string& error) override;
    void abandon() override;
    // The history's id of the read once it is kept whole; -1 before.
    std::int64_t kept_read() const { return keptRead_; }

  private:
    bool failed(const std::string& why, std::string& error);

    const ToolIo& io_;
    bool begun_ = false;
    bool failed_ = false;
    HistoryDb db_;
    std::int64_t readId_ = -1;
    std::int64_t keptRead_ = -1;
    HistoryRead read_;
    KeptCounts counts_;
    std::vector<NewRecord> records_; // for a new file
    std::optional<bool> ended_;      // once the read ended: whether it ran to its end
    bool recovered_ = false;
    std::set<std::string> serials_; // the thermometers of this read
    std::chrono::steady_clock::time_point nextCommit_;
};
