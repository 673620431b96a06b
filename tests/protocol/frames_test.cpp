/*
 * Checks the eight-byte command frames and the reply checks against fixed bytes. A frame's last
 * byte is the low byte of the sum of the seven before it, and a reply is judged by the command
 * byte it echoes at offset 1 and by where its end mark sits.
 */
#include <gtest/gtest.h>

#include "protocol/frames.h"

namespace {

// Builds a zeroed reply with only the listed offsets set, so each case shows just the bytes its
// check reads.
ReplyFrame reply_with(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    ReplyFrame r{};
    for (auto [offset, value] : bytes) {
        r[offset] = value;
    }
    return r;
}

TEST(Frames, ChecksumIsTheLowByteOfTheSum) {
    // 0x51 + 0x2B + 0xA3 is 0x11F, and its low byte 0x1F is written to offset 7.
    CommandFrame count = {0x51, 0x2B, 0, 0, 0, 0, 0xA3, 0};
    frame_checksum(count);
    EXPECT_EQ(count[7], 0x1F);
    // The 0x99 already at offset 7 is overwritten, not summed: 0x51 + 0xDA + 0x34 + 0x12 + 0xA3 is
    // 0x214, which gives 0x14.
    CommandFrame read = {0x51, 0xDA, 0x34, 0x12, 0, 0, 0xA3, 0x99};
    frame_checksum(read);
    EXPECT_EQ(read[7], 0x14);
}

TEST(Frames, CommandsGoOutAsTheTableGivesThem) {
    EXPECT_EQ(link_check_frame(), (CommandFrame{0x51, 0xBA, 0, 0, 0, 0, 0xA3, 0xAE}));
    EXPECT_EQ(LINK_CHECK_FRAME, link_check_frame());
    EXPECT_EQ(record_count_frame(), (CommandFrame{0x51, 0x2B, 0, 0, 0, 0, 0xA3, 0x1F}));
    EXPECT_EQ(clear_memory_frame(), (CommandFrame{0x51, 0x52, 0, 0, 0, 0, 0xA3, 0x46}));
    EXPECT_EQ(read_record_frame(0), (CommandFrame{0x51, 0xDA, 0, 0, 0, 0, 0xA3, 0xCE}));
    EXPECT_EQ(read_record_frame(0x1234), (CommandFrame{0x51, 0xDA, 0x34, 0x12, 0, 0, 0xA3, 0x14}));
    EXPECT_EQ(read_record_frame(0xFFFF), (CommandFrame{0x51, 0xDA, 0xFF, 0xFF, 0, 0, 0xA3, 0xCC}));
}

TEST(Replies, ShortReplyNeedsEchoAndEndMark) {
    EXPECT_TRUE(is_short_reply(reply_with({{1, 0x2B}, {6, 0xA5}}), CMD_RECORD_COUNT));
    EXPECT_FALSE(is_short_reply(reply_with({{1, 0x2B}}), CMD_RECORD_COUNT));
    // With the end mark at offset 28 instead of 6, this is a record reply, not a short one.
    EXPECT_FALSE(is_short_reply(reply_with({{1, 0x2B}, {28, 0xA5}}), CMD_RECORD_COUNT));
    EXPECT_FALSE(is_short_reply(reply_with({{1, 0xBA}, {6, 0xA5}}), CMD_RECORD_COUNT));
    EXPECT_TRUE(is_short_reply(reply_with({{1, 0x52}, {6, 0xA5}}), CMD_CLEAR_MEMORY));
}

TEST(Replies, RecordReplyIsJudgedByByte28) {
    EXPECT_TRUE(is_record_reply(reply_with({{1, 0xDA}, {28, 0xA5}})));
    EXPECT_FALSE(is_record_reply(reply_with({{1, 0xDA}, {6, 0xA5}})));
    EXPECT_FALSE(is_record_reply(reply_with({{1, 0xDB}, {28, 0xA5}})));
}

TEST(Replies, RecordCountIsLowByteFirst) {
    EXPECT_EQ(reply_record_count(reply_with({{2, 0x00}, {3, 0x01}})), 256);
    EXPECT_EQ(reply_record_count(reply_with({{2, 0xFF}, {3, 0xFF}})), 65535);
    EXPECT_EQ(reply_record_count(reply_with({{2, 42}})), 42);
}

} // namespace
