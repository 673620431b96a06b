/*
 * Runs the given tasks one at a time on a single thread that the first start or start_at creates.
 * The mutex guards the queue, the one timed task, running_ and stop_, and changed_ wakes both the
 * loop and wait() whenever any of these changes.
 */
#include "worker/worker.h"

#include <utility>

Worker::~Worker() {
    // Queued tasks finish first; stop_ then ends the loop, which drops a timed task not yet due.
    wait();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Worker::start_thread() {
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { loop(); });
    }
}

void Worker::start(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        start_thread();
    }
    changed_.notify_all();
}

void Worker::start_at(std::chrono::steady_clock::time_point when, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        timed_ = std::move(task);
        timedAt_ = when;
        start_thread();
    }
    changed_.notify_all();
}

bool Worker::busy() const {
    std::lock_guard lock(mutex_);
    return running_ || !tasks_.empty();
}

void Worker::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !running_ && tasks_.empty(); });
}

void Worker::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto ready = [this] {
            return stop_ || !tasks_.empty() ||
                   (timed_ && std::chrono::steady_clock::now() >= timedAt_);
        };
        if (timed_) {
            changed_.wait_until(lock, timedAt_, ready);
        } else {
            changed_.wait(lock, ready);
        }
        std::function<void()> task;
        if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
        } else if (timed_ && std::chrono::steady_clock::now() >= timedAt_) {
            task = std::move(timed_);
            timed_ = nullptr;
        } else if (stop_) {
            return;
        } else {
            // The wait can end at the deadline with nothing ready; loop again to re-read timedAt_,
            // which start_at may have moved.
            continue;
        }
        running_ = true;
        lock.unlock();
        task();
        task = nullptr; // what it holds goes before it counts as finished
        lock.lock();
        running_ = false;
        // Wakes wait(), whose condition running_ and the queue now decide.
        changed_.notify_all();
    }
}
