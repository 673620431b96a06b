#include "history_recorder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Event {
    enum Kind { Begin, Record, End } kind = Record;
    HistoryRead read; // Begin
    NewRecord record; // Record
};

struct Writer {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Event> queue;
    bool busy = false;
    bool stopping = false;
    std::thread thread;
    std::string message; // for the window thread
    std::string file;
    std::atomic<std::uint64_t> commits{0};
    std::atomic<std::uint64_t> readsKept{0};
};
Writer writer;
std::string windowFile; // the window thread's copy

// The writer thread's own state.
struct Session {
    HistoryDb db;
    std::int64_t readId = -1;
    bool failed = false; // this read no longer goes into the history
    bool batchOpen = false;
    Clock::time_point batchDeadline;
};

void tell(const std::string& text) {
    const std::lock_guard<std::mutex> guard(writer.lock);
    writer.message = writer.message.empty() ? text : writer.message + "\n" + text;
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
    writer.commits.fetch_add(1);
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

void run_writer() {
    Session s;
    std::unique_lock<std::mutex> guard(writer.lock);
    for (;;) {
        if (s.batchOpen) {
            writer.wake.wait_until(guard, s.batchDeadline,
                                   [] { return !writer.queue.empty() || writer.stopping; });
        } else {
            writer.wake.wait(guard, [] { return !writer.queue.empty() || writer.stopping; });
        }
        std::deque<Event> events;
        events.swap(writer.queue);
        const std::string file = writer.file;
        const bool stopping = writer.stopping;
        writer.busy = true;
        guard.unlock();
        for (const Event& e : events) {
            switch (e.kind) {
            case Event::Begin:
                begin(s, e.read, file);
                break;
            case Event::Record:
                record(s, e.record);
                break;
            case Event::End:
                commit(s);
                if (!s.failed && s.readId >= 0) {
                    writer.readsKept.fetch_add(1);
                }
                s.readId = -1;
                break;
            }
        }
        if (s.batchOpen && (Clock::now() >= s.batchDeadline || stopping)) {
            commit(s);
        }
        guard.lock();
        writer.busy = false;
        if (writer.queue.empty()) {
            writer.idle.notify_all();
            if (stopping) {
                break;
            }
        }
    }
    guard.unlock();
    commit(s);
}

void hand_over(Event e) {
    {
        const std::lock_guard<std::mutex> guard(writer.lock);
        if (!writer.thread.joinable()) {
            writer.stopping = false;
            writer.thread = std::thread(run_writer);
        }
        writer.queue.push_back(std::move(e));
    }
    writer.wake.notify_one();
}

struct StopAtExit {
    ~StopAtExit() { stop_history(); }
} stopAtExit;

} // namespace

void set_history_file(const std::string& file) {
    windowFile = file;
    const std::lock_guard<std::mutex> guard(writer.lock);
    writer.file = file;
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
    const std::lock_guard<std::mutex> guard(writer.lock);
    std::string text;
    text.swap(writer.message);
    return text;
}

void history_wait() {
    std::unique_lock<std::mutex> guard(writer.lock);
    writer.idle.wait(guard, [] { return writer.queue.empty() && !writer.busy; });
}

std::uint64_t history_commits() {
    return writer.commits.load();
}

std::uint64_t history_reads_kept() {
    return writer.readsKept.load();
}

void stop_history() {
    {
        const std::lock_guard<std::mutex> guard(writer.lock);
        if (!writer.thread.joinable()) {
            return;
        }
        writer.stopping = true;
    }
    writer.wake.notify_one();
    writer.thread.join();
    const std::lock_guard<std::mutex> guard(writer.lock);
    writer.stopping = false;
}
