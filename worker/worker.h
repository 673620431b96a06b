// Slow work (an office, a disk) off the thread that asks for it: a worker
// runs its tasks one at a time, in the order they were given, on a thread
// of its own. Giving a task never waits; the caller looks at busy() on a
// later tick, or waits when it must have the result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class Worker {
  public:
    Worker() = default;
    // Waits for the tasks given, then ends the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs `task` on the worker's thread after the tasks given before it.
    // A task reports its own outcome; it must not throw.
    void start(std::function<void()> task);
    // Runs `task` on the worker's thread once `when` has come and the tasks
    // given before then have run. One such timed task is kept: a later call
    // takes the place of one that has not run yet, and one not yet due when
    // the worker goes is dropped.
    void start_at(std::chrono::steady_clock::time_point when, std::function<void()> task);
    // True while a task given has not returned (a timed task not yet due
    // does not count).
    bool busy() const;
    // Waits until every task given has returned. At once when none was.
    void wait();

  private:
    // The thread, at the first task (with the mutex held).
    void start_thread();
    void loop();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    std::function<void()> timed_;
    std::chrono::steady_clock::time_point timedAt_{};
    bool running_ = false; // a task taken from tasks_ runs
    bool stop_ = false;
    std::thread thread_;
};
