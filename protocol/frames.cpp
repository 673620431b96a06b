/*
 * Builds the 8-byte command frames sent to the meter and tests its 64-byte replies. Each builder
 * copies a constant template, fills in any index, then hands it to finished(), which writes the
 * checksum last so that it covers every byte set before it.
 */
#include "protocol/frames.h"

void frame_checksum(std::span<std::uint8_t, FRAME_SIZE> frame) {
    unsigned sum = 0;
    // The last byte is left out of the sum, so an old checksum there never counts: bytes summing
    // to 0x1F3 give 0xF3.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        sum += frame[i];
    }
    frame[FRAME_OFF_CHECKSUM] = static_cast<std::uint8_t>(sum & 0xFF);
}

namespace {
CommandFrame finished(CommandFrame frame) {
    frame_checksum(frame);
    return frame;
}
} // namespace

CommandFrame link_check_frame() {
    return finished(LINK_CHECK_FRAME);
}
CommandFrame record_count_frame() {
    return finished(RECORD_COUNT_TEMPLATE);
}
CommandFrame clear_memory_frame() {
    return finished(CLEAR_MEMORY_TEMPLATE);
}

CommandFrame read_record_frame(std::uint16_t index) {
    CommandFrame frame = READ_RECORD_TEMPLATE;
    frame[FRAME_OFF_PARAM_LO] = static_cast<std::uint8_t>(index & 0xFF);
    frame[FRAME_OFF_PARAM_HI] = static_cast<std::uint8_t>(index >> 8);
    return finished(frame);
}

bool is_short_reply(ReplyView reply, std::uint8_t command) {
    return reply[REPLY_OFF_ECHO] == command && reply[REPLY_OFF_SHORT_MARK] == REPLY_MARK;
}

bool is_record_reply(ReplyView reply) {
    return reply[REPLY_OFF_ECHO] == CMD_READ_RECORD && reply[REPLY_OFF_RECORD_MARK] == REPLY_MARK;
}

std::uint16_t reply_record_count(ReplyView reply) {
    return read_u16le(reply, REPLY_OFF_COUNT);
}
