// kx2740's side of the history: `kx2740 history [summary|records|import
// FILE...|audit|verify]`, `kx2740 config`, the records of `kx2740 read
// --history` kept as they arrive (and the read as an event), and a clear as
// an event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/history_db.h"
#include "output/history_sink.h"
#include "protocol/frames.h"
#include "tool/options.h"
#include "tool/tool.h"

// The history file kx2740 uses: history.sqlite3 in the window's data folder.
std::string tool_history_file();

int command_history(const ToolOptions& opt, const ToolIo& io);
// kx2740 config [KEY [VALUE]]: the history's settings.
int command_config(const ToolOptions& opt, const ToolIo& io);
// kx2740 thermometers [set SERIAL|import FILE|export]: the register.
int command_thermometers(const ToolOptions& opt, const ToolIo& io);
// kx2740 due [--within DAYS]: status EXIT_DUE when something is due,
// EXIT_DONE when nothing is, and another one when it could not look (no
// history: EXIT_OUTPUT_FAILED with its path).
int command_due(const ToolOptions& opt, const ToolIo& io);
// Before a read: the meter's own calibration told once on stderr when it
// has expired (reference.due).
void warn_reference_expired(const ToolIo& io);

// A clear of the meter as an event in the history: the records erased and
// the read of this run that kept them (-1: none). A history that cannot be
// written never undoes the clear: one line on stderr says so.
void record_clear(const ToolIo& io, long erased, std::int64_t keptByRead);

// After read --history: the history sent to the lab's server when
// server.service is set. A failed send is one line on stderr and
// EXIT_SYNC_FAILED (the records stay for the next sync); no server set,
// EXIT_DONE and nothing said.
int sync_after_read(const ToolOptions& opt, const ToolIo& io);

// read --history: the history's sink (output/history_sink.h) on kx2740's
// own road, its notices on stderr.
HistorySink tool_history_sink(const ToolIo& io);
