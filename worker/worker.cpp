#include "worker.h"

#include <utility>

Worker::~Worker() {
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

void Worker::start(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { loop(); });
        }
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
        changed_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) {
            return;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        running_ = true;
        lock.unlock();
        task();
        task = nullptr; // what it holds goes before it counts as finished
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}
