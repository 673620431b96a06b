#include "worker.h"

#include <utility>

Worker::~Worker() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !running_; });
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Worker::start(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !running_; });
    task_ = std::move(task);
    running_ = true;
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { loop(); });
    }
    lock.unlock();
    changed_.notify_all();
}

bool Worker::busy() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void Worker::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !running_; });
}

void Worker::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || task_; });
        if (!task_) {
            return;
        }
        std::function<void()> task = std::move(task_);
        task_ = nullptr;
        lock.unlock();
        task();
        task = nullptr; // what it holds goes before it counts as finished
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}
