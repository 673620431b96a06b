// Command frames sent to the meter and the checks applied to its replies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t FRAME_SIZE = 8;
inline constexpr std::size_t REPLY_SIZE = 64;

using CommandFrame = std::array<std::uint8_t, FRAME_SIZE>;
using ReplyFrame = std::array<std::uint8_t, REPLY_SIZE>;
using ReplyView = std::span<const std::uint8_t, REPLY_SIZE>;

inline constexpr std::uint8_t FRAME_HEAD = 0x51;
inline constexpr std::uint8_t FRAME_MARK = 0xA3;
inline constexpr std::uint8_t REPLY_MARK = 0xA5;

inline constexpr std::uint8_t CMD_LINK_CHECK = 0xBA;
inline constexpr std::uint8_t CMD_RECORD_COUNT = 0x2B;
inline constexpr std::uint8_t CMD_READ_RECORD = 0xDA;
inline constexpr std::uint8_t CMD_CLEAR_MEMORY = 0x52;

// Offsets within a command frame.
inline constexpr std::size_t FRAME_OFF_HEAD = 0;
inline constexpr std::size_t FRAME_OFF_CODE = 1;
inline constexpr std::size_t FRAME_OFF_PARAM_LO = 2;
inline constexpr std::size_t FRAME_OFF_PARAM_HI = 3;
inline constexpr std::size_t FRAME_OFF_MARK = 6;
inline constexpr std::size_t FRAME_OFF_CHECKSUM = 7;

// Offsets within a reply.
inline constexpr std::size_t REPLY_OFF_ECHO = 1;
inline constexpr std::size_t REPLY_OFF_COUNT = 2;
inline constexpr std::size_t REPLY_OFF_SHORT_MARK = 6;
inline constexpr std::size_t REPLY_OFF_RECORD_MARK = 28;

// Templates: parameter bytes and checksum zero, except the link check,
// which carries its checksum already and is sent as stored on connect.
inline constexpr CommandFrame LINK_CHECK_FRAME = {0x51, 0xBA, 0, 0, 0, 0, 0xA3, 0xAE};
inline constexpr CommandFrame RECORD_COUNT_TEMPLATE = {0x51, 0x2B, 0, 0, 0, 0, 0xA3, 0};
inline constexpr CommandFrame READ_RECORD_TEMPLATE = {0x51, 0xDA, 0, 0, 0, 0, 0xA3, 0};
inline constexpr CommandFrame CLEAR_MEMORY_TEMPLATE = {0x51, 0x52, 0, 0, 0, 0, 0xA3, 0};

// Writes into the last byte the low 8 bits of the sum of all bytes before it.
void frame_checksum(std::span<std::uint8_t, FRAME_SIZE> frame);

// A template copied, the record index filled in (low byte first) where the
// command takes one, and the checksum computed.
CommandFrame link_check_frame();
CommandFrame record_count_frame();
CommandFrame read_record_frame(std::uint16_t index);
CommandFrame clear_memory_frame();

// Reply checks. A short reply echoes the command in byte 1 and ends with
// REPLY_MARK in byte 6; a record reply carries the mark in byte 28.
bool is_short_reply(ReplyView reply, std::uint8_t command);
bool is_record_reply(ReplyView reply);
// Bytes 2..3 of a record-count reply, low byte first.
std::uint16_t reply_record_count(ReplyView reply);

inline std::uint16_t read_u16le(ReplyView buf, std::size_t off) {
    return static_cast<std::uint16_t>(buf[off] | (buf[off + 1] << 8));
}
inline void put_u16le(std::span<std::uint8_t, REPLY_SIZE> buf, std::size_t off,
                      std::uint16_t value) {
    buf[off] = static_cast<std::uint8_t>(value & 0xFF);
    buf[off + 1] = static_cast<std::uint8_t>(value >> 8);
}
