/*
 * Feeds each read into the history by one of two roads chosen in the setup. On the writer road,
 * begin, record and finish hand the work to the history writer's functions and poll
 * take_history_failure. A failure of the read under way stops the sink through check(); one of a
 * read that has ended is kept as a single late notice. On the direct road the sink owns a
 * HistoryDb: begin_direct opens it and adds the read in a batch, record_direct adds each record
 * and commits on a timer, and finish_direct or abandon_direct writes the read's event and closes.
 * Every direct failure goes through failed(), which can recover a damaged file at most once per
 * sink by replaying kept_.
 */
#include "output/history_sink.h"

#include "history/history_recorder.h"
#include "history/history_register.h"

namespace {

using Clock = std::chrono::steady_clock;

// The deadline of the next commit on the direct road, on a steady clock so that changes to the
// wall clock do not move it.
Clock::time_point next_commit() {
    return Clock::now() + std::chrono::milliseconds(HISTORY_COMMIT_INTERVAL_MS);
}

} // namespace

// With a tell callback each notice goes out as it comes; without one it waits in notices_ until
// take_notice() joins them.
void HistorySink::notice(const std::string& text) {
    if (setup_.tell) {
        setup_.tell(text);
    } else {
        notices_.push_back(text);
    }
}

// records_ restarts on every road, even with the writer road off, where the read then goes on
// without the history and nothing is handed over.
bool HistorySink::begin(const ReadStart& start, std::string& error) {
    records_ = 0;
    if (setup_.road == HistoryRoad::Writer && !on) {
        return true;
    }
    HistoryRead read;
    read.started = history_time_now();
    // A setup without a usbSerial callback records an empty serial.
    read.usbSerial = setup_.usbSerial ? setup_.usbSerial() : std::string();
    read.programVersion = setup_.programVersion;
    read.fahrenheit = start.fahrenheit;
    read.source = setup_.source;
    if (setup_.road == HistoryRoad::Direct) {
        return begin_direct(read, error);
    }
    // What fails on the writer comes back later.
    active_ = true;
    // The writer's number for the read is what take_writer_failure later matches failures against.
    reading_ = history_begin_read(read);
    return true;
}

bool HistorySink::record(std::uint32_t index, ReplyView reply, std::string& error) {
    if (setup_.road == HistoryRoad::Direct) {
        return record_direct(index, reply, error);
    }
    // A failure the writer already found for this read stops the sink before the record is handed
    // over.
    if (!check(error)) {
        return false;
    }
    // Counted even while on is false, so completeRecords reflects the read whether or not the
    // history took it.
    records_ += 1;
    if (on) {
        history_record(index, reply);
    }
    return true;
}

bool HistorySink::finish(std::string& error) {
    if (setup_.road == HistoryRoad::Direct) {
        return finish_direct(error);
    }
    if (!check(error)) {
        return false;
    }
    // Set only by a finish that passed check(), so a stopped or abandoned read leaves the earlier
    // value.
    completeRecords = records_;
    end_on_writer(true);
    return true;
}

void HistorySink::abandon() {
    if (setup_.road == HistoryRoad::Direct) {
        abandon_direct();
    } else {
        end_on_writer(false);
    }
}

// The writer's failure while the read runs stops the sink.
bool HistorySink::check(std::string& error) {
    if (setup_.road == HistoryRoad::Direct || !active_ || !take_writer_failure()) {
        return true;
    }
    // stop_ was filled by take_writer_failure just before it returned true.
    error = not_kept_text({*stop_});
    return false;
}

std::string HistorySink::shared_cause() {
    return setup_.road == HistoryRoad::Writer && active_ ? history_disk_cause(reading_) : "";
}

// A failure found once the read was over (its last commit) is told with
// what else the writer has to tell.
std::string HistorySink::take_notice() {
    std::string text;
    if (setup_.road == HistoryRoad::Writer && on) {
        text = take_history_message();
        // Once the window is done with the read no failure can belong to an active read, so
        // take_writer_failure turns any pending one into late_.
        if (!active_) {
            take_writer_failure();
        }
        if (!late_.empty()) {
            notices_.push_back(late_);
            late_.clear();
        }
    }
    for (const std::string& n : notices_) {
        text = text.empty() ? n : text + "\n" + n;
    }
    notices_.clear();
    return text;
}

// A failure of the read under way stops the sink; one of a read the
// window is done with is told as a notice.
bool HistorySink::take_writer_failure() {
    // The writer gives only the why and the cause; the folder part always names the history.
    NotKept parts{"the history", "", ""};
    std::uint64_t read = 0;
    if (!take_history_failure(parts.why, parts.cause, read)) {
        return false;
    }
    if (active_ && read == reading_) {
        stop_ = parts;
        return true;
    }
    // Only one late line is held: a second late failure before take_notice() replaces the first.
    late_ = "The last read was not kept in full in the history: " + parts.why + ".";
    return false;
}

void HistorySink::end_on_writer(bool complete) {
    active_ = false;
    if (on) {
        history_end_read(complete);
    }
}

bool HistorySink::failed(const std::string& why, std::string& error) {
    // Recovery is tried only for an open file the database reports as damaged, and at most once
    // per sink; any other fault, or a failure after recovery, ends the direct road.
    if (!failed_ && !recovered_ && db_.is_open() && db_.fault() == HistoryFault::Damaged) {
        recovered_ = true;
        std::string note;
        std::string problem;
        const bool reopened = db_.recover_from_damage(note, problem);
        if (!note.empty()) {
            notice(note);
        }
        // A read that ended is committed whole with its event; one under way
        // goes on in a batch of its own.
        if (reopened &&
            (readId_ = add_read_again(db_, read_, kept_, counts_, problem, ended_)) >= 0 &&
            (ended_ || db_.begin_batch(problem))) {
            nextCommit_ = next_commit();
            return true;
        }
        // recovered_ is now true, so this call reaches the final branch with the recovery's own
        // problem text.
        return failed(problem, error);
    }
    error = "this read is not kept in the history: " + why;
    // failed_ makes abandon_direct do nothing, since the batch is rolled back and the file closed
    // here.
    failed_ = true;
    db_.rollback();
    db_.close();
    return false;
}

bool HistorySink::begin_direct(const HistoryRead& read, std::string& error) {
    const std::string file = setup_.file ? setup_.file() : std::string();
    std::string problem;
    std::string note;
    begun_ = true;
    if (file.empty()) {
        // db_ is not open here, so failed() cannot try a recovery.
        return failed("no data folder (neither XDG_DATA_HOME nor HOME is set)", error);
    }
    if (!open_history_for_writing(db_, file, problem, note)) {
        return failed(problem, error);
    }
    if (!note.empty()) {
        notice(note);
    }
    read_ = read;
    counts_ = {};
    if (!db_.begin_batch(problem) || (readId_ = db_.add_read(read_, problem)) < 0) {
        return failed(problem, error);
    }
    nextCommit_ = next_commit();
    return true;
}

bool HistorySink::record_direct(std::uint32_t index, ReplyView reply, std::string& error) {
    std::string problem;
    Kept kept = Kept::New;
    const NewRecord r{index, record_fields(reply), raw_record(reply)};
    // The record joins kept_ before it is added, so a recovery caused by this very add replays it;
    // after a recovery nothing more is kept, since no second one is tried.
    if (!recovered_) {
        kept_.push_back(r);
    }
    if (!db_.add_record(readId_, r, problem, &kept)) {
        return failed(problem, error);
    }
    counts_.count(kept);
    serials_.insert(format_serial(reply));
    // Each timed commit closes the batch and opens the next, so only records since the last commit
    // are lost to a rollback.
    if (Clock::now() >= nextCommit_) {
        if (!db_.commit(problem) || !db_.begin_batch(problem)) {
            return failed(problem, error);
        }
        nextCommit_ = next_commit();
    }
    return true;
}

bool HistorySink::finish_direct(std::string& error) {
    std::string problem;
    ended_ = true;
    // A failure that recovery mends still ends as a kept read: ended_ is already set, so the new
    // file gets the read with its event.
    if ((!db_.add_read_event(readId_, read_, counts_, true, problem) || !db_.commit(problem)) &&
        !failed(problem, error)) {
        return false;
    }
    keptRead_ = readId_;
    // The register is read through the open handle, so this must come before close.
    tell_register_status();
    db_.close();
    return true;
}

void HistorySink::tell_register_status() {
    std::vector<ThermometerEntry> entries;
    std::string problem;
    // A register that cannot be read is passed over in silence.
    if (!read_register(db_.handle(), entries, problem)) {
        return;
    }
    for (const ThermometerEntry& e : entries) {
        if (serials_.count(e.serial) != 0 && e.status != STATUS_IN_SERVICE) {
            notice("thermometer " + e.serial + " is " + e.status +
                   " in the register: its checks are kept, but it is not to be used");
        }
    }
}

void HistorySink::abandon_direct() {
    if (!begun_ || failed_) {
        return; // nothing begun, or rolled back and closed already
    }
    std::string problem;
    std::string error;
    ended_ = false;
    // false marks the event as a read that did not run to its end; its records are kept all the
    // same.
    if ((!db_.add_read_event(readId_, read_, counts_, false, problem) || !db_.commit(problem)) &&
        !failed(problem, error)) {
        // Nobody reads the list's report after a failed read: told here.
        notice(error);
        return;
    }
    db_.close();
}
