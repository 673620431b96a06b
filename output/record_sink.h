// Where the records of a read go. Every writer of records (the workbook, a
// CSV or JSON stream or file, the read archive, the history) is a sink with
// the same four calls, and a read feeds its records into a list of sinks;
// no sink knows another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frames.h"

struct ReadStart {
    bool fahrenheit = false;
    std::uint32_t total = 0; // records the meter holds
};

// How a sink the read can do without tells that it stopped: what is not
// kept ("the history", a folder), why, and the cause it may share with
// another sink's stop (one full disk: files::full_disk_cause); empty when
// it is its own.
struct NotKept {
    std::string what;
    std::string why;
    std::string cause;
};
// "This read is not kept in WHAT: WHY. The read goes on without it.", and
// for several stops of one cause one such text that names each.
std::string not_kept_text(const std::vector<NotKept>& stops);

class RecordSink {
  public:
    virtual ~RecordSink() = default;
    // A read starts. False, with `error` set, when the sink cannot take it.
    virtual bool begin(const ReadStart& read, std::string& error) = 0;
    // One accepted record reply (index 0-based, in order, each once).
    virtual bool record(std::uint32_t index, ReplyView reply, std::string& error) = 0;
    // Every record is in: the sink puts what it wrote in place.
    virtual bool finish(std::string& error) = 0;
    // The read failed (or the sink did): the sink keeps what it must keep of
    // the records it had and lets go of the rest. Never fails.
    virtual void abandon() = 0;

    // A sink whose work runs off the reading thread (on a worker) learns of
    // its failures later than the call that caused them; the read asks
    // here, between its other calls, for what went wrong since. False, with
    // `error` set, when the sink's work failed: it then counts as failed as
    // if a call had.
    virtual bool check(std::string& error) {
        (void)error;
        return true;
    }
    // What the sink has to tell that does not stop it (a problem of an
    // earlier read's end, a damaged file moved aside), once; empty when
    // there is nothing.
    virtual std::string take_notice() { return {}; }
    // Right after a call that failed: the failure in parts, for a sink the
    // read can do without, so that stops of one cause are told together.
    // Nothing: its error is told as it is.
    virtual std::optional<NotKept> stop() { return std::nullopt; }
    // The cause a stop of this sink would have if its disk were full
    // (files::full_disk_cause of where it writes), once known; empty when
    // none. Known off the reading thread, never looked up by this call.
    virtual std::string shared_cause() { return {}; }
};

// A read's sinks. A sink the read needs (the one the user asked for) fails
// the read when it fails. Any other (the archive, the history) is reported
// once through `report`, abandoned and left out of the rest of the read,
// which goes on; the stops found in one call of the list that share a
// cause (the disk they are on is full) are reported in one text. A stop
// whose cause another live sink could share is held up to `holdMs` on the
// caller's clock (`nowMs`, set before each call), so that the other's stop
// of that cause, found a moment later, joins its text; it is told when
// that time is up, the other can no longer stop for it, or the read ends.
// Every sink's notices go through `report` too, after each call of the
// list.
struct SinkList {
    struct Entry {
        RecordSink* sink = nullptr;
        bool needed = false;
        bool live = false;
    };
    std::vector<Entry> entries;
    void (*report)(void* context, const std::string& error) = nullptr;
    void* reportContext = nullptr;
    std::int64_t holdMs = 0; // 0: every stop is told in the call that found it
    std::int64_t nowMs = 0;
    std::vector<NotKept> held;
    std::int64_t heldSinceMs = 0;
};

void add_sink(SinkList& list, RecordSink& sink, bool needed);
// Each returns false, with `error` set, when a needed sink failed; the read
// then ends with sinks_abandon().
bool sinks_begin(SinkList& list, const ReadStart& read, std::string& error);
bool sinks_record(SinkList& list, std::uint32_t index, ReplyView reply, std::string& error);
bool sinks_finish(SinkList& list, std::string& error);
void sinks_abandon(SinkList& list);
// Between the calls above (a tick of the read): every live sink's check().
bool sinks_check(SinkList& list, std::string& error);
