// Slow work (an office, a disk) off the thread that asks for it: a worker
// runs one task at a time on a thread of its own. Starting a task does not
// wait for it; the caller looks at busy() on a later tick, or waits when it
// must have the result.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Worker {
  public:
    Worker() = default;
    // Waits for the task that runs, then ends the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs `task` on the worker's thread, after the task before it has
    // finished (waited for here when it has not). A task reports its own
    // outcome; it must not throw.
    void start(std::function<void()> task);
    // True from start() until that task has returned.
    bool busy() const;
    // Waits until no task runs. At once when none was started.
    void wait();

  private:
    void loop();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> task_;
    bool running_ = false;
    bool stop_ = false;
    std::thread thread_;
};
