// The window's reads going into the history as they arrive. The window
// thread only hands each record over; a worker of its own opens the
// file, adds the records and commits at least every half second and at the
// end of the read, so no window handler waits on the disk. What fails there
// (a locked, read-only file, a full disk) is told once per read and never
// stops the read. A file found damaged is moved aside and the read so far
// goes into a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "history/history_db.h"
#include "history/history_documents.h"
#include "history/history_settings.h"
#include "protocol/frames.h"

inline constexpr int HISTORY_COMMIT_INTERVAL_MS = 500;

// The history file; empty turns the history off (its state at start).
void set_history_file(const std::string& file);
const std::string& history_file();

// The read sequence's side, on the window thread: a read with records
// starts (its number is returned, 0 with the history off), one accepted
// record reply (index 0-based), the read ends.
// The end of a read is an event with its counts (`complete`: it ran to its
// end; a failed read's records are checks all the same).
std::uint64_t history_begin_read(const HistoryRead& read);
void history_record(std::uint32_t index, ReplyView reply);
void history_end_read(bool complete = true);

// A clear of the meter as an event: the records erased (-1: not known) and
// whether a complete read of this connection came before it; the event
// then names that read when the history kept it.
void history_clear(long erased, bool afterCompleteRead);

// Work the History window hands over, done on the writer so that the
// window thread never waits on the file; `done` runs on the writer (post
// it to the window's thread) with "" or the problem.
// A setting of `file` changed (as an event; nothing when it held that value).
void history_change_setting(const std::string& file, const std::string& key,
                            const std::string& value, const std::string& origin,
                            std::function<void(std::string)> done);
// Several settings of `file` changed at once, in one transaction, each
// an event that keeps `reason` (the History window's Settings…): all or
// none.
void history_change_settings(const std::string& file,
                             const std::vector<std::pair<std::string, std::string>>& values,
                             const std::string& origin, const std::string& reason,
                             std::function<void(std::string)> done);
// The register's entry of entry.serial made `entry` (each change an event).
void history_change_thermometer(const std::string& file, const ThermometerEntry& entry,
                                const std::string& origin, std::function<void(std::string)> done);
// The settings of `file` (the defaults when there is none yet), read on the
// writer; `done` gets them and "" or the problem.
void history_read_settings(const std::string& file,
                           std::function<void(Settings, std::string)> done);
// `file` opened for writing, which brings an older schema up to date.
void history_bring_up_to_date(const std::string& file, std::function<void(std::string)> done);

// Why a read (by its number) is not kept in the history, once per read,
// and the cause it may share with other files that failed
// (files::full_disk_cause); false when nothing failed since the last call.
bool take_history_failure(std::string& why, std::string& cause, std::uint64_t& read);
// The cause a failure of that read for want of room would have
// (files::full_disk_cause of the file), once the writer has begun it.
std::string history_disk_cause(std::uint64_t read);
// Work the writer does after each read it kept, with the history open
// (the sync with the lab's server, sync/): its one line, "" when all went
// well, is kept for take_history_after_read_status(). The window thread
// never waits on it; the next read's records wait on the writer's queue.
void set_history_after_read(std::function<std::string(sqlite3*)> task);
// The last such line since the last call ("" when none): for the window's
// status field, not a box.
std::string take_history_after_read_status();
// A certificate of `file` issued on the writer: the checks read, the PDF
// made and written, its number and event kept (history_documents.h).
void history_issue_certificate(const std::string& file, const CertificateRequest& request,
                               std::function<void(IssuedDocument)> done);
// The same for the report of a read.
void history_issue_read_report(const std::string& file, const ReadReportRequest& request,
                               std::function<void(IssuedDocument)> done);

// What the writer has to tell since the last call: a problem (once per
// read) or a damaged file moved aside. Empty when there is nothing.
std::string take_history_message();

// Waits until every record handed over is committed (tests, benchmarks).
void history_wait();
// Counts the commits: a History window that sees it change shows the new
// records.
std::uint64_t history_commits();
// Counts the reads whose records are all committed.
std::uint64_t history_reads_kept();
// Ends the writer after what was handed over is committed (the program's
// end does it by itself).
void stop_history();
