/*
 * Turns the window thread's calls into events that run one by one on a single writer worker, which
 * alone touches the `Session` (open file, current read, open batch). Results flow back through
 * `Shared`: text fields behind its mutex, which the window thread takes and empties, and two
 * atomic counters. A read's records go into batches; each batch is committed when its deadline
 * passes or at the end of the read. A damaged file is recovered once per read by replaying the
 * copies kept so far, and any other failure is told once and closes the file. Setting changes,
 * documents and the stop are queued on the same writer, so they run after what was handed over
 * before them.
 */
#include "history/history_recorder.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "files/full_disk.h"
#include "worker/worker.h"

namespace {

using Clock = std::chrono::steady_clock;

// One hand-over from the window thread; only the fields of its `kind` are used, and `complete`
// serves both End (ran to its end) and Clear (came after a complete read).
struct Event {
    enum Kind { Begin, Record, End, Clear } kind = Record;
    HistoryRead read;         // Begin
    std::uint64_t number = 0; // Begin: the read's number
    NewRecord record;         // Record
    bool complete = false;    // End; Clear: after a complete read
    long erased = -1;         // Clear
};

// What the window thread and the writer share.
struct Shared {
    // Guards the strings and `afterRead` below; the two counters are atomics and are read without
    // it.
    std::mutex lock;
    std::string message; // for the window thread
    std::string failure; // why a read is not kept, with its cause
    std::string failureCause;
    // The number of the failed read, so the window can match the failure to the read it reported;
    // numbers start at 1.
    std::uint64_t failedRead = 0;
    // Set when the writer begins a read, before any failure, so a cause asked for another read's
    // number gives "".
    std::uint64_t diskRead = 0; // the read `diskCause` was found for
    std::string diskCause;      // files::full_disk_cause of the file
    std::string afterReadStatus; // the window's status field
    std::function<std::string(sqlite3*)> afterRead;
    std::string file;
    std::atomic<std::uint64_t> commits{0};
    std::atomic<std::uint64_t> readsKept{0};
};
Shared shared;
// The window thread's own copy, which lets `history_file` return a reference without locking; the
// writer reads `shared.file` instead.
std::string windowFile;       // the window thread's copy
std::uint64_t readsBegun = 0; // on the window thread

// The writer's own state, touched by its tasks only.
struct Session {
    HistoryDb db;
    std::string file;
    // -1 while no read is going or its row could not be added; `record` and `end` then drop their
    // events.
    std::int64_t readId = -1;
    KeptCounts counts;
    // The last read that ran to its end with all its records kept.
    std::int64_t lastCompleteRead = -1;
    bool failed = false; // this read no longer goes into the history
    bool batchOpen = false;
    Clock::time_point batchDeadline;
    // The read so far, for a new file when the file is found damaged (once
    // a read); `ended` once its end came (whether it ran to it).
    HistoryRead read;
    std::uint64_t number = 0;
    // Replayed by `recover` into the new file; it stops growing after a recovery, because a second
    // damage in the same read is not recovered.
    std::vector<NewRecord> records;
    // Passed to `add_read_again`, so a damage found at the end replays the read's event as well.
    std::optional<bool> ended;
    bool recovered = false;
};

// Joins messages with a newline, so several that arrive between two `take_history_message` calls
// are all kept.
void tell(const std::string& text) {
    const std::lock_guard<std::mutex> guard(shared.lock);
    shared.message = shared.message.empty() ? text : shared.message + "\n" + text;
}

// The file was found damaged: it goes aside, and the read so far goes into
// a new one. False with `why` when that failed too.
bool recover(Session& s, std::string& why) {
    // The open batch belonged to the file now put aside, so it is not committed; `record` opens a
    // fresh one.
    s.batchOpen = false;
    std::string note;
    const bool reopened = s.db.recover_from_damage(note, why);
    if (!note.empty()) {
        tell(note);
    }
    if (!reopened ||
        (s.readId = add_read_again(s.db, s.read, s.records, s.counts, why, s.ended)) < 0) {
        return false;
    }
    shared.commits.fetch_add(1);
    return true;
}

// Tries a recovery only once per read, and only for a Damaged fault on an open file; when that
// works the read goes on. Otherwise `why` (possibly rewritten by `recover`) is posted only on the
// read's first failure. The records are dropped, the batch rolled back and the file closed.
void fail_read(Session& s, std::string why) {
    if (!s.failed && !s.recovered && s.db.is_open() && s.db.fault() == HistoryFault::Damaged) {
        s.recovered = true;
        if (recover(s, why)) {
            return;
        }
    }
    if (!s.failed) {
        const std::lock_guard<std::mutex> guard(shared.lock);
        shared.failure = why;
        shared.failedRead = s.number;
        // A cause is looked up only for a full disk; any other fault leaves it empty.
        shared.failureCause =
            s.db.fault() == HistoryFault::Full ? files::full_disk_cause(s.file) : "";
    }
    s.failed = true;
    s.records.clear();
    s.db.rollback();
    s.batchOpen = false;
    // A file that failed is opened afresh at the next read.
    s.db.close();
}

void commit(Session& s) {
    // Without an open batch there is nothing to commit; a failed commit goes through `fail_read`,
    // which may recover a damaged file.
    if (!s.batchOpen) {
        return;
    }
    s.batchOpen = false;
    std::string error;
    if (!s.db.commit(error)) {
        fail_read(s, error);
        return;
    }
    shared.commits.fetch_add(1);
}

std::string writer_file() {
    // Copied under the lock because the window thread can change the file at any time.
    const std::lock_guard<std::mutex> guard(shared.lock);
    return shared.file;
}

// The file open for writing; false with `error`.
bool ensure_open(Session& s, std::string& error, const std::string& file = writer_file()) {
    // An already open handle is kept only when it is for the same file; any other file is closed
    // first, and the reopen's note goes to the message.
    if (s.db.is_open() && s.db.file() == file) {
        return true;
    }
    s.db.close();
    std::string note;
    const bool opened = open_history_for_writing(s.db, file, error, note);
    if (!note.empty()) {
        tell(note);
    }
    return opened;
}

void begin(Session& s, const HistoryRead& read, std::uint64_t number) {
    // Commits a batch left open, for example by a read whose End never came, before the state is
    // reset.
    commit(s);
    s.failed = false;
    s.recovered = false;
    s.readId = -1;
    // The file is fixed here for the whole read: `record` and `end` use the open handle and never
    // call `writer_file`, so a change made in the middle of a read takes effect at the next Begin.
    s.file = writer_file();
    s.read = read;
    s.number = number;
    s.counts = {};
    s.lastCompleteRead = -1;
    {
        const std::string cause = files::full_disk_cause(s.file);
        const std::lock_guard<std::mutex> guard(shared.lock);
        shared.diskRead = number;
        shared.diskCause = cause;
    }
    s.records.clear();
    s.ended.reset();
    std::string error;
    if (!ensure_open(s, error, s.file)) {
        fail_read(s, error);
        return;
    }
    if (!s.db.begin_batch(error)) {
        fail_read(s, error);
        return;
    }
    s.batchOpen = true;
    // With a 500 ms interval, a read begun at time t has its first batch committed at t+500 ms
    // through `after_event`, even if no record arrives.
    s.batchDeadline = Clock::now() + std::chrono::milliseconds(HISTORY_COMMIT_INTERVAL_MS);
    s.readId = s.db.add_read(read, error);
    if (s.readId < 0) {
        fail_read(s, error);
    }
}

void record(Session& s, const NewRecord& r) {
    if (s.failed || s.readId < 0) {
        return;
    }
    if (!s.recovered) {
        // Kept before the database is touched, so a record whose add finds the file damaged is
        // part of the replay.
        s.records.push_back(r);
    }
    std::string error;
    if (!s.batchOpen) {
        if (!s.db.begin_batch(error)) {
            fail_read(s, error);
            return;
        }
        s.batchOpen = true;
        s.batchDeadline = Clock::now() + std::chrono::milliseconds(HISTORY_COMMIT_INTERVAL_MS);
    }
    Kept kept = Kept::New;
    if (!s.db.add_record(s.readId, r, error, &kept)) {
        fail_read(s, error);
        return;
    }
    s.counts.count(kept);
}

// The read's event, in its last batch (or with the read again in a new
// file, when this file is found damaged now).
void end(Session& s, bool complete) {
    std::string error;
    if (s.failed || s.readId < 0) {
        return;
    }
    // Set before writing, so that a recovery started by this step replays the event too.
    s.ended = complete;
    if (!s.batchOpen && s.db.begin_batch(error)) {
        s.batchOpen = true;
    }
    // When `begin_batch` failed, `error` already holds its reason for `fail_read`.
    if (!s.batchOpen || !s.db.add_read_event(s.readId, s.read, s.counts, complete, error)) {
        fail_read(s, error);
    } else {
        commit(s);
    }
    // `commit` may have failed the read, so `failed` is checked again before the read counts as
    // the last complete one.
    if (!s.failed && complete) {
        s.lastCompleteRead = s.readId;
    }
}

// One event or setting in a batch of its own; "" or the problem.
std::string in_own_batch(Session& s, const std::function<bool(std::string&)>& work,
                         const std::string& file = writer_file()) {
    // Commits the current read's batch first, so that the work is not rolled into it.
    commit(s);
    std::string error;
    // A failed batch is rolled back; the file stays open for what comes. A
    // file found damaged goes aside, and the work is done in a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (ensure_open(s, error, file) && s.db.begin_batch(error)) {
            if (!work(error)) {
                s.db.rollback();
            } else if (s.db.commit(error)) {
                shared.commits.fetch_add(1);
                return {};
            }
        }
        // A second attempt happens only after the first left an open file with a Damaged fault and
        // the recovery reopened a new one; any other error is returned at once.
        if (attempt > 0 || !s.db.is_open() || s.db.fault() != HistoryFault::Damaged) {
            break;
        }
        std::string note;
        const bool reopened = s.db.recover_from_damage(note, error);
        if (!note.empty()) {
            tell(note);
        }
        if (!reopened) {
            break;
        }
    }
    return error;
}

void clear(Session& s, long erased, bool afterCompleteRead) {
    // -1 unless the clear follows a complete read that was kept, because `lastCompleteRead` is
    // reset at each Begin and set only by an end that did not fail.
    const std::int64_t keptRead = afterCompleteRead ? s.lastCompleteRead : -1;
    const std::string problem = in_own_batch(s, [&](std::string& error) {
        EventDetails details;
        details.add("source", "window");
        if (erased >= 0) {
            details.add("erased", static_cast<std::int64_t>(erased));
        } else {
            details.add("erased", "unknown");
        }
        details.add("after_complete_read", afterCompleteRead).add("kept_by_read", keptRead);
        return s.db.add_event("clear", details, error);
    });
    if (!problem.empty()) {
        tell("The clear of the meter is not recorded in the history: " + problem + ".");
    }
    // Reset so that a later clear does not name the same read again.
    s.lastCompleteRead = -1;
}

Session session;
// Declared after the session it works on, so that it has ended first.
Worker writer;

// A batch open since its deadline is committed, whether records come or not.
void commit_when_due() {
    // Tasks from `start_at` may run after their batch was already committed and a new one opened
    // with a later deadline; they then do nothing, and the event that opened the new batch has
    // scheduled its own.
    if (session.batchOpen && Clock::now() >= session.batchDeadline) {
        commit(session);
    }
}

void after_event() {
    commit_when_due();
    if (session.batchOpen) {
        // Every event made while a batch is open schedules a commit at that batch's deadline;
        // records at t+100 and t+200 both schedule t+500, and whichever runs later finds nothing
        // to commit.
        writer.start_at(session.batchDeadline, commit_when_due);
    }
}

void run_event(const Event& e) {
    switch (e.kind) {
    case Event::Begin:
        begin(session, e.read, e.number);
        break;
    case Event::Record:
        record(session, e.record);
        break;
    case Event::End: {
        end(session, e.complete);
        // The read counts as kept only if it neither failed nor lost its read id.
        const bool kept = !session.failed && session.readId >= 0;
        if (kept) {
            shared.readsKept.fetch_add(1);
        }
        // Cleared so that stray Record events after the End are dropped until the next Begin.
        session.readId = -1;
        session.records.clear();
        std::function<std::string(sqlite3*)> afterRead;
        {
            const std::lock_guard<std::mutex> guard(shared.lock);
            // Copied under the lock and run outside it, so the window's set and take calls do not
            // wait while the task runs.
            afterRead = shared.afterRead;
        }
        // `fail_read` closes the file, so a failed read never reaches the task.
        if (kept && afterRead && session.db.is_open()) {
            std::string status = afterRead(session.db.handle());
            const std::lock_guard<std::mutex> guard(shared.lock);
            shared.afterReadStatus = std::move(status);
        }
        break;
    }
    case Event::Clear:
        clear(session, e.erased, e.complete);
        break;
    }
    after_event();
}

void hand_over(Event e) {
    writer.start([e = std::move(e)] { run_event(e); });
}

// Destroyed at program exit before `writer` and `session`, which are declared earlier, so
// `stop_history` still has a live worker.
struct StopAtExit {
    ~StopAtExit() { stop_history(); }
} stopAtExit;

} // namespace

void set_history_file(const std::string& file) {
    // The writer picks this up at the next Begin or setting; a read already going stays in its own
    // file.
    windowFile = file;
    const std::lock_guard<std::mutex> guard(shared.lock);
    shared.file = file;
}

const std::string& history_file() {
    return windowFile;
}

std::uint64_t history_begin_read(const HistoryRead& read) {
    if (windowFile.empty()) {
        return 0;
    }
    Event e;
    e.kind = Event::Begin;
    e.read = read;
    // The pre-increment makes the first number 1, so 0 can only mean the history is off.
    e.number = ++readsBegun;
    const std::uint64_t number = e.number;
    hand_over(std::move(e));
    return number;
}

void history_record(std::uint32_t index, ReplyView reply) {
    if (windowFile.empty()) {
        return;
    }
    Event e;
    e.kind = Event::Record;
    e.record.index = index;
    // The reply's fields are taken out here, on the window thread, and the event carries them to
    // the writer.
    e.record.fields = record_fields(reply);
    e.record.raw = raw_record(reply);
    hand_over(std::move(e));
}

void history_end_read(bool complete) {
    if (windowFile.empty()) {
        return;
    }
    Event e;
    e.kind = Event::End;
    e.complete = complete;
    hand_over(std::move(e));
}

void history_clear(long erased, bool afterCompleteRead) {
    if (windowFile.empty()) {
        return;
    }
    Event e;
    e.kind = Event::Clear;
    e.erased = erased;
    e.complete = afterCompleteRead;
    hand_over(std::move(e));
}

void history_change_setting(const std::string& file, const std::string& key,
                            const std::string& value, const std::string& origin,
                            std::function<void(std::string)> done) {
    // Goes through `in_own_batch` with the given file, which then becomes the session's open file;
    // `changed` is not used.
    writer.start([file, key, value, origin, done = std::move(done)] {
        const std::string problem = in_own_batch(
            session,
            [&](std::string& error) {
                bool changed = false;
                return session.db.set_setting(key, value, origin, changed, error);
            },
            file);
        after_event();
        if (done) {
            done(problem);
        }
    });
}

void history_change_settings(const std::string& file,
                             const std::vector<std::pair<std::string, std::string>>& values,
                             const std::string& origin, const std::string& reason,
                             std::function<void(std::string)> done) {
    // One batch for every pair: the first `set_setting` that fails returns false, and the whole
    // batch is rolled back.
    writer.start([file, values, origin, reason, done = std::move(done)] {
        const std::string problem = in_own_batch(
            session,
            [&](std::string& error) {
                for (const auto& [key, value] : values) {
                    bool changed = false;
                    if (!session.db.set_setting(key, value, origin, changed, error, reason)) {
                        return false;
                    }
                }
                return true;
            },
            file);
        after_event();
        if (done) {
            done(problem);
        }
    });
}

void history_change_thermometer(const std::string& file, const ThermometerEntry& entry,
                                const std::string& origin, std::function<void(std::string)> done) {
    writer.start([file, entry, origin, done = std::move(done)] {
        const std::string problem = in_own_batch(
            session,
            [&](std::string& error) {
                int changes = 0;
                return session.db.set_thermometer(entry, origin, changes, error);
            },
            file);
        after_event();
        if (done) {
            done(problem);
        }
    });
}

void history_read_settings(const std::string& file,
                           std::function<void(Settings, std::string)> done) {
    // Uses a separate handle opened for reading, so the session's file is left as it is; running
    // on the writer means it sees every commit queued before it. If the file cannot be opened, the
    // settings stay default-constructed.
    writer.start([file, done = std::move(done)] {
        HistoryDb db;
        std::string error;
        Settings settings;
        if (open_history_for_reading(db, file, error)) {
            read_settings(db.handle(), settings, error);
        }
        if (done) {
            done(std::move(settings), error);
        }
    });
}

void history_bring_up_to_date(const std::string& file, std::function<void(std::string)> done) {
    // Opening the file for writing is what updates an older schema; the result of `ensure_open`
    // reaches `done` only through `error`.
    writer.start([file, done = std::move(done)] {
        commit(session);
        std::string error;
        ensure_open(session, error, file);
        after_event();
        if (done) {
            done(error);
        }
    });
}

bool take_history_failure(std::string& why, std::string& cause, std::uint64_t& read) {
    const std::lock_guard<std::mutex> guard(shared.lock);
    // Swapping empties the fields, so each failure is taken only once.
    if (shared.failure.empty()) {
        return false;
    }
    why.clear();
    why.swap(shared.failure);
    cause.clear();
    cause.swap(shared.failureCause);
    read = shared.failedRead;
    return true;
}

std::string history_disk_cause(std::uint64_t read) {
    const std::lock_guard<std::mutex> guard(shared.lock);
    return shared.diskRead == read ? shared.diskCause : "";
}

void set_history_after_read(std::function<std::string(sqlite3*)> task) {
    const std::lock_guard<std::mutex> guard(shared.lock);
    shared.afterRead = std::move(task);
}

std::string take_history_after_read_status() {
    const std::lock_guard<std::mutex> guard(shared.lock);
    std::string text;
    text.swap(shared.afterReadStatus);
    return text;
}

namespace {

// A document issued on the writer, after what was handed over before it.
template <typename Request, typename Issue>
void issue_on_writer(const std::string& file, const Request& request, Issue issue,
                     std::function<void(IssuedDocument)> done) {
    writer.start([file, request, issue, done = std::move(done)] {
        // Commits any open batch first, so that the document sees the records already handed over.
        commit(session);
        IssuedDocument issued;
        if (!ensure_open(session, issued.error, file)) {
            issued.outcome = Issued::Failed;
        } else {
            issued = issue(session.db, request);
        }
        if (done) {
            done(std::move(issued));
        }
    });
}

} // namespace

void history_issue_certificate(const std::string& file, const CertificateRequest& request,
                               std::function<void(IssuedDocument)> done) {
    issue_on_writer(file, request, issue_certificate, std::move(done));
}

void history_issue_read_report(const std::string& file, const ReadReportRequest& request,
                               std::function<void(IssuedDocument)> done) {
    issue_on_writer(file, request, issue_read_report, std::move(done));
}

std::string take_history_message() {
    const std::lock_guard<std::mutex> guard(shared.lock);
    std::string text;
    text.swap(shared.message);
    return text;
}

void history_wait() {
    writer.wait();
}

std::uint64_t history_commits() {
    return shared.commits.load();
}

std::uint64_t history_reads_kept() {
    return shared.readsKept.load();
}

void stop_history() {
    // What is open is committed, and the file is opened afresh later.
    writer.start([] {
        commit(session);
        session.db.close();
        session.readId = -1;
        session.failed = false;
        session.records.clear();
    });
    writer.wait();
}
