// A read at the meter's pace asks for its records on a thread of its own: the
// blocking request loop kx2740 runs, with the window's engine and rules, over
// the same channel. While the thread runs nothing else touches the channel;
// the window thread takes the accepted replies at its ticks and gives them to
// the sinks and the workbook in their order, as a read at the timer's pace
// does.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/frames.h"

// The clock the thread keeps. The window runs on the steady clock (all
// empty); a test in virtual time holds the thread in its waits until the
// virtual clock has moved on.
struct ReadThreadTime {
    // Microseconds on the window's clock; empty: the steady clock.
    std::function<std::int64_t()> nowUs;
    // On the window thread, just before the thread starts.
    std::function<void()> begins;
    // On the thread, the last thing it does.
    std::function<void()> ends;
    // On the window thread, before it joins a thread asked to stop: whatever
    // holds the thread in a wait lets it go.
    std::function<void()> release;
};
void set_read_thread_time(ReadThreadTime time);

// How the thread's requests ended.
enum class ReadThreadEnd {
    Running,
    Done,    // every record, and the closing link check, answered
    Failed,  // a request got no acceptable reply
    Gone,    // the channel failed (a write or a read)
    Absent,  // the meter was no longer there when a device change was looked at
    Stopped, // read_thread_stop()
};

// Records from..total-1, then the closing link check, each asked for as
// soon as the last was answered; a reply is waited for `replyWaitMs`.
void read_thread_start(std::int32_t from, std::int32_t total, int replyWaitMs);
// Started and not joined yet.
bool read_thread_running();
// Appends the accepted replies that came since the last take, in order.
// Once the result is not Running, every reply is taken and the thread is
// joined: the engine and the replies still owed are the window's again.
ReadThreadEnd read_thread_take(std::vector<ReplyFrame>& into);
// The set of devices changed: the thread looks, before its next send or
// after its current wait, whether the meter is still there. False when the
// thread has stopped asking already: the caller looks itself once it has
// joined it.
bool read_thread_ask_presence();
// Asked and not looked at by the thread before it ended.
bool read_thread_presence_unchecked();
// Stops the thread (at once, or within one short wait) and joins it.
void read_thread_stop();
