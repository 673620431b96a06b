#include "history_recorder.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "worker.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Event {
    enum Kind { Begin, Record, End } kind = Record;
    HistoryRead read; // Begin
    NewRecord record; // Record
};

// What the window thread and the writer share.
struct Shared {
    std::mutex lock;
    std::string message; // for the window thread
    std::string file;
    std::atomic<std::uint64_t> commits{0};
    std::atomic<std::uint64_t> readsKept{0};
};
Shared shared;
std::string windowFile; // the window thread's copy

// The writer's own state, touched by its tasks only.
struct Session {
    HistoryDb db;
    std::int64_t readId = -1;
    bool failed = false; // this read no longer goes into the history
    bool batchOpen = false;
    Clock::time_point batchDeadline;
};

void tell(const std::string& text) {
    const std::lock_guard<std::mutex> guard(shared.lock);
    shared.message = shared.message.empty() ? text : shared.message + "\n" + text;
}

void fail_read(Session& s, const std::string& why) {
    if (!s.failed) {
        tell("This read is not kept in the history: " + why + ". The read goes on without it.");
    }
    s.failed = true;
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

void begin(Session& s, const HistoryRead& read, const std::string& file) {
    commit(s);
    s.failed = false;
    s.readId = -1;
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
        begin(session, e.read, file);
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

void history_begin_read(const HistoryRead& read) {
    if (windowFile.empty()) {
        return;
    }
    Event e;
    e.kind = Event::Begin;
    e.read = read;
    hand_over(std::move(e));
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
    });
    writer.wait();
}
