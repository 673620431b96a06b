#include "history_recorder.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "full_disk.h"
#include "worker.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Event {
    enum Kind { Begin, Record, End } kind = Record;
    HistoryRead read;         // Begin
    std::uint64_t number = 0; // Begin: the read's number
    NewRecord record;         // Record
};

// What the window thread and the writer share.
struct Shared {
    std::mutex lock;
    std::string message; // for the window thread
    std::string failure; // why a read is not kept, with its cause
    std::string failureCause;
    std::uint64_t failedRead = 0;
    std::uint64_t diskRead = 0; // the read `diskCause` was found for
    std::string diskCause;      // files::full_disk_cause of the file
    std::string file;
    std::atomic<std::uint64_t> commits{0};
    std::atomic<std::uint64_t> readsKept{0};
};
Shared shared;
std::string windowFile;       // the window thread's copy
std::uint64_t readsBegun = 0; // on the window thread

// The writer's own state, touched by its tasks only.
struct Session {
    HistoryDb db;
    std::string file;
    std::int64_t readId = -1;
    bool failed = false; // this read no longer goes into the history
    bool batchOpen = false;
    Clock::time_point batchDeadline;
    // The read so far, for a new file when the file is found damaged (once
    // a read).
    HistoryRead read;
    std::uint64_t number = 0;
    std::vector<NewRecord> records;
    bool recovered = false;
};

void tell(const std::string& text) {
    const std::lock_guard<std::mutex> guard(shared.lock);
    shared.message = shared.message.empty() ? text : shared.message + "\n" + text;
}

// The file was found damaged: it goes aside, and the read so far goes into
// a new one. False with `why` when that failed too.
bool recover(Session& s, std::string& why) {
    s.batchOpen = false;
    std::string note;
    const bool reopened = s.db.recover_from_damage(note, why);
    if (!note.empty()) {
        tell(note);
    }
    if (!reopened || (s.readId = add_read_again(s.db, s.read, s.records, why)) < 0) {
        return false;
    }
    shared.commits.fetch_add(1);
    return true;
}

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

void begin(Session& s, const HistoryRead& read, std::uint64_t number, const std::string& file) {
    commit(s);
    s.failed = false;
    s.recovered = false;
    s.readId = -1;
    s.file = file;
    s.read = read;
    s.number = number;
    {
        const std::string cause = files::full_disk_cause(file);
        const std::lock_guard<std::mutex> guard(shared.lock);
        shared.diskRead = number;
        shared.diskCause = cause;
    }
    s.records.clear();
    std::string error;
    if (!s.db.is_open()) {
        std::string note;
        if (!open_history_for_writing(s.db, file, error, note)) {
            if (!note.empty()) {
                tell(note);
            }
            fail_read(s, error);
            return;
        }
        if (!note.empty()) {
            tell(note);
        }
    }
    if (!s.db.begin_batch(error)) {
        fail_read(s, error);
        return;
    }
    s.batchOpen = true;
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
    if (!s.db.add_record(s.readId, r, error)) {
        fail_read(s, error);
    }
}

Session session;
// Declared after the session it works on, so that it has ended first.
Worker writer;

// A batch open since its deadline is committed, whether records come or not.
void commit_when_due() {
    if (session.batchOpen && Clock::now() >= session.batchDeadline) {
        commit(session);
    }
}

void after_event() {
    commit_when_due();
    if (session.batchOpen) {
        writer.start_at(session.batchDeadline, commit_when_due);
    }
}

void run_event(const Event& e) {
    switch (e.kind) {
    case Event::Begin: {
        std::string file;
        {
            const std::lock_guard<std::mutex> guard(shared.lock);
            file = shared.file;
        }
        begin(session, e.read, e.number, file);
        break;
    }
    case Event::Record:
        record(session, e.record);
        break;
    case Event::End:
        commit(session);
        if (!session.failed && session.readId >= 0) {
            shared.readsKept.fetch_add(1);
        }
        session.readId = -1;
        session.records.clear();
        break;
    }
    after_event();
}

void hand_over(Event e) {
    writer.start([e = std::move(e)] { run_event(e); });
}

struct StopAtExit {
    ~StopAtExit() { stop_history(); }
} stopAtExit;

} // namespace

void set_history_file(const std::string& file) {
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
    e.record.fields = record_fields(reply);
    e.record.raw = raw_record(reply);
    hand_over(std::move(e));
}

void history_end_read() {
    if (windowFile.empty()) {
        return;
    }
    Event e;
    e.kind = Event::End;
    hand_over(std::move(e));
}

bool take_history_failure(std::string& why, std::string& cause, std::uint64_t& read) {
    const std::lock_guard<std::mutex> guard(shared.lock);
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
