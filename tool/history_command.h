// kx2740's side of the history: `kx2740 history [summary|records|import
// FILE...]`, and the records of `kx2740 read --history` kept as they arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "frames.h"
#include "history_db.h"
#include "options.h"
#include "tool.h"

// The history file kx2740 uses: history.sqlite3 in the window's data folder.
std::string tool_history_file();

int command_history(const ToolOptions& opt, const ToolIo& io);

// read --history: the database opened before the first record, a commit
// at least every half second and at the end. A problem is told once on
// stderr and the read goes on; `failed` then makes the exit status 4.
struct HistoryFeed {
    bool on = false;
    bool failed = false;
    HistoryDb db;
    std::int64_t readId = -1;
    std::chrono::steady_clock::time_point nextCommit;
};
void history_feed_begin(HistoryFeed& feed, const ToolOptions& opt, const ToolIo& io);
void history_feed_record(HistoryFeed& feed, const ToolIo& io, std::uint32_t index, ReplyView reply);
// Commits what is left; false when the history could not keep the read.
bool history_feed_end(HistoryFeed& feed, const ToolIo& io);
