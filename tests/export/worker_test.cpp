#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "worker.h"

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
