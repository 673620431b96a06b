#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "worker/worker.h"

using namespace std::chrono_literals;

// Tasks run one at a time, in the order they were given, on a thread that
// is not the caller's; giving one never waits for those before it.
TEST(Worker, RunsTasksInOrderOffTheCallersThreadWithoutWaiting) {
    Worker worker;
    EXPECT_FALSE(worker.busy());
    worker.wait(); // nothing given: returns at once
    std::vector<int> order;
    std::thread::id ran;
    std::atomic<bool> release{false};
    worker.start([&] {
        ran = std::this_thread::get_id();
        while (!release) {
            std::this_thread::yield();
        }
        order.push_back(1);
    });
    worker.start([&] { order.push_back(2); }); // queued behind the first
    EXPECT_TRUE(worker.busy());
    release = true;
    worker.wait();
    EXPECT_FALSE(worker.busy());
    EXPECT_NE(ran, std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// What a task holds is let go before the task counts as finished, and a
// worker that goes waits for its task.
TEST(Worker, FinishesItsTaskBeforeItGoes) {
    auto held = std::make_shared<int>(7);
    std::atomic<bool> done{false};
    {
        Worker worker;
        worker.start([held, &done] {
            std::this_thread::sleep_for(20ms);
            done = true;
        });
        worker.wait();
        EXPECT_EQ(held.use_count(), 1);
        worker.start([&done] {
            std::this_thread::sleep_for(20ms);
            done = false;
        });
    }
    EXPECT_FALSE(done);
}

// A timed task runs once its time has come, after the tasks given before it;
// a later one takes the place of one not yet run, and busy() does not count
// it while it waits.
TEST(Worker, RunsATimedTaskWhenItIsDueAndKeepsOnlyTheLastOne) {
    Worker worker;
    std::vector<int> order;
    std::atomic<int> ran{0};
    std::chrono::steady_clock::time_point ranAt{};
    const auto soon = std::chrono::steady_clock::now() + 30ms;
    worker.start_at(soon, [&] { order.push_back(-1); });
    worker.start_at(soon, [&] {
        order.push_back(0);
        ranAt = std::chrono::steady_clock::now();
        ran = 1;
    });
    EXPECT_FALSE(worker.busy());
    worker.start([&] { order.push_back(1); });
    worker.wait();
    // At most what a user would wait for, on a loaded machine too.
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         ran == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    worker.wait();
    ASSERT_EQ(ran, 1);
    EXPECT_GE(ranAt, soon);
    EXPECT_EQ(order, (std::vector<int>{1, 0}));
}
