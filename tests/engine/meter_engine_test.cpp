// The meter engine on its own: events in, decisions out, with the window's
// rules and kx2740's. A reply carries no index, so what a user would see of
// a fault here is a record taken for the one after it.
#include <gtest/gtest.h>

#include "engine/meter_engine.h"
#include "protocol/record.h"

namespace {

struct Rules {
    const char* name;
    EngineRules rules;
};
const Rules BOTH[] = {{"window", WINDOW_RULES}, {"kx2740", TOOL_RULES}};

// The meter's answer to reading record `index`: a record reply whose serial
// ends in the index (the reply itself does not say which index it answers).
ReplyFrame record_reply(std::uint8_t index) {
    RecordFields fields{};
    fields.serial[7] = index;
    return encode_record_reply(fields);
}

MeterEngine engine_with(const EngineRules& rules) {
    MeterEngine e;
    e.rules = rules;
    return e;
}

TEST(MeterEngine, TwoLateRepliesToOneRequestAreBothDroppedBeforeTheNextIsSent) {
    for (const Rules& r : BOTH) {
        SCOPED_TRACE(r.name);
        MeterEngine e = engine_with(r.rules);
        // Record 1 is sent three times; the first two waits run out, and the
        // reply to the first send answers the third.
        ASSERT_EQ(engine_begin(e, read_record_request(1)), Next::Send);
        ASSERT_EQ(engine_sent(e, true), Next::AwaitReply);
        ASSERT_EQ(engine_wait_ended(e), Next::Send);
        ASSERT_EQ(engine_sent(e, true), Next::AwaitReply);
        ASSERT_EQ(engine_wait_ended(e), Next::Send);
        ASSERT_EQ(engine_sent(e, true), Next::AwaitReply);
        ASSERT_EQ(engine_report(e, record_reply(1)), Next::Accepted);
        EXPECT_EQ(e.accepted, record_reply(1));
        engine_done(e);

        // The replies to the second and third sends are still to come:
        // record 2 is not sent until both have been dropped.
        EXPECT_EQ(engine_begin(e, read_record_request(2)), Next::AwaitOwed);
        EXPECT_EQ(engine_report(e, record_reply(1)), Next::AwaitOwed);
        EXPECT_EQ(engine_report(e, record_reply(1)), Next::Send);
        EXPECT_EQ(e.accepted, record_reply(1)); // a dropped reply is not taken
        ASSERT_EQ(engine_sent(e, true), Next::AwaitReply);
        EXPECT_EQ(engine_report(e, record_reply(2)), Next::Accepted);
        EXPECT_EQ(e.accepted, record_reply(2));
    }
}

TEST(MeterEngine, OwedRepliesThatNeverComeAreGivenUpAfterOneWait) {
    for (const Rules& r : BOTH) {
        SCOPED_TRACE(r.name);
        MeterEngine e = engine_with(r.rules);
        engine_begin(e, read_record_request(1));
        engine_sent(e, true);
        engine_wait_ended(e);
        engine_sent(e, true);
        engine_wait_ended(e);
        engine_sent(e, true);
        ASSERT_EQ(engine_report(e, record_reply(1)), Next::Accepted);
        engine_done(e);
        ASSERT_EQ(engine_begin(e, read_record_request(2)), Next::AwaitOwed);
        ASSERT_EQ(engine_report(e, record_reply(1)), Next::AwaitOwed);
        // The second one is lost: after the wait the request goes out, and
        // a meter that never sends it owes nothing more.
        EXPECT_EQ(engine_wait_ended(e), Next::Send);
        ASSERT_EQ(engine_sent(e, true), Next::AwaitReply);
        EXPECT_EQ(engine_report(e, record_reply(2)), Next::Accepted);
        engine_done(e);
        EXPECT_EQ(engine_begin(e, read_record_request(3)), Next::Send);
    }
}

TEST(MeterEngine, AChannelOpenedAnewOwesNothing) {
    MeterEngine e = engine_with(WINDOW_RULES);
    engine_begin(e, read_record_request(1));
    engine_sent(e, true);
    engine_wait_ended(e);
    engine_sent(e, true);
    ASSERT_EQ(engine_report(e, record_reply(1)), Next::Accepted);
    engine_done(e);
    ASSERT_EQ(engine_begin(e, read_record_request(2)), Next::AwaitOwed);
    // Whatever the old channel owed never comes through the new one.
    engine_forget(e);
    EXPECT_EQ(e.next, Next::Send);
    EXPECT_EQ(e.owed, 0);
}

} // namespace
