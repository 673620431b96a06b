// Builds read-record replies as the meter sends them.
#pragma once

#include <array>
#include <cstdint>

#include "frames.h"
#include "record.h"

struct RecordFields {
    std::uint16_t date = 0x2887; // 2020/4/7
    std::uint8_t hour = 13;
    std::uint8_t minute = 7;
    std::uint16_t target = 3657;
    std::uint16_t blackBody = 3700;
    std::array<std::uint8_t, REC_SERIAL_LEN> serial = {0x00, 0x0A, 0xFF, 0x10,
                                                       0x20, 0x30, 0x40, 0x5B};
    std::uint16_t irtVersion = 0x0102;
    std::int16_t difference = -43;
};

inline void put_u16le(ReplyFrame& reply, std::size_t off, std::uint16_t value) {
    reply[off] = static_cast<std::uint8_t>(value & 0xFF);
    reply[off + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline ReplyFrame record_reply(const RecordFields& f) {
    ReplyFrame reply{};
    reply[REPLY_OFF_ECHO] = CMD_READ_RECORD;
    put_u16le(reply, REC_OFF_DATE, f.date);
    reply[REC_OFF_MINUTE] = f.minute;
    reply[REC_OFF_HOUR] = f.hour;
    put_u16le(reply, REC_OFF_TARGET, f.target);
    put_u16le(reply, REC_OFF_BLACKBODY, f.blackBody);
    for (std::size_t i = 0; i < REC_SERIAL_LEN; ++i) {
        reply[REC_OFF_SERIAL + i] = f.serial[i];
    }
    put_u16le(reply, REC_OFF_IRT_VERSION, f.irtVersion);
    put_u16le(reply, REC_OFF_DIFFERENCE, static_cast<std::uint16_t>(f.difference));
    reply[REPLY_OFF_RECORD_MARK] = REPLY_MARK;
    return reply;
}
