// Writes the seed corpus of the fuzz entries (run by hand when the seeds
// change): record replies made by the protocol's own encoder, short
// replies, and event streams for the sequences.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/frames.h"
#include "protocol/record.h"
#include "tests/support/typical_record.h"

namespace {

// kx2740 takes one event each time it waits for the meter: a stream for it
// ends in enough time passing (25 ms a step) for a whole read.
std::vector<std::uint8_t> with_time(std::vector<std::uint8_t> bytes) {
    for (int i = 0; i < 400; ++i) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    return bytes;
}

// A read whose replies all come late: the stream, then `stretches` of the
// longest time passing (6.4 s at the timer's pace, 256 ms at the meter's).
std::vector<std::uint8_t> with_long_time(std::vector<std::uint8_t> bytes, int stretches) {
    for (int i = 0; i < stretches; ++i) {
        bytes.push_back(0);
        bytes.push_back(255);
    }
    return bytes;
}

std::vector<std::uint8_t> appended(std::vector<std::uint8_t> bytes,
                                   const std::vector<std::uint8_t>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

void write(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> reply_bytes(const ReplyFrame& f, std::uint8_t index) {
    std::vector<std::uint8_t> bytes(f.begin(), f.end());
    bytes.push_back(index);
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    const auto cells = corpus / "reply_cells";
    const auto seq = corpus / "sequence";
    std::filesystem::create_directories(cells);
    std::filesystem::create_directories(seq);

    struct Seed {
        const char* name;
        RecordFields f;
    };
    const RecordFields typical = typical_record();
    std::vector<Seed> seeds = {{"typical", typical}};
    RecordFields f = typical;
    f.hour = 24;
    seeds.push_back({"hour24", f});
    f = typical;
    f.hour = 0;
    f.minute = 0;
    seeds.push_back({"midnight", f});
    f = typical;
    f.minute = 60;
    seeds.push_back({"minute60", f});
    f = typical;
    f.date = pack_date(2023, 2, 29);
    seeds.push_back({"feb29_2023", f});
    f = typical;
    f.date = pack_date(2024, 2, 29);
    seeds.push_back({"feb29_2024", f});
    f = typical;
    f.date = 0xFFFF;
    f.hour = 0xFF;
    f.minute = 0xFF;
    f.targetTemp = 0xFFFF;
    f.blackBodyTemp = 0;
    f.difference = -32768;
    f.irtVersion = 0xFFFF;
    seeds.push_back({"extremes", f});
    for (const Seed& s : seeds) {
        write(cells / (std::string("record_") + s.name), reply_bytes(encode_record_reply(s.f), 5));
    }
    ReplyFrame count{};
    count[0] = FRAME_HEAD;
    count[REPLY_OFF_ECHO] = CMD_RECORD_COUNT;
    count[REPLY_OFF_COUNT] = 3;
    count[REPLY_OFF_SHORT_MARK] = REPLY_MARK;
    write(cells / "short_count", reply_bytes(count, 0));

    // Sequence streams: op (0 connect, 1 read, 2 clear), record count, events.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> streams = {
        {"connect_plain", {0, 3, 0, 40}},
        {"connect_silent", {0, 3, 5, 0, 200}},
        {"connect_late", {0, 3, 4, 150, 0, 250}},
        {"read_plain", {1, 4, 0, 255, 0, 255}},
        {"read_late_3s", {1, 6, 4, 150, 0, 255, 0, 255, 0, 255, 0, 255}},
        {"read_duplicated", {1, 5, 3, 8, 0, 255, 0, 255}},
        {"read_wrong_mark", {1, 3, 0, 10, 3, 2, 0, 20, 3, 0, 0, 255}},
        {"read_unplug", {1, 8, 0, 30, 7, 1, 0, 255}},
        {"read_replug", {1, 8, 0, 30, 8, 0, 0, 255}},
        {"read_stray_record",
         {1,  4,  0,  8,  6,  30, 31, 0x51, 0xDA, 1,  2,  3,  4,  5,  6,  7,    8, 9, 10, 11,
          12, 13, 14, 15, 16, 17, 18, 19,   20,   21, 22, 23, 24, 25, 26, 0xA5, 0, 0, 255}},
        {"read_excel_fails", {1, 4, 9, 0, 20, 0, 255}},
        {"read_write_fails", {1, 4, 0, 12, 9, 1, 0, 255}},
        {"read_lost_reply", {1, 4, 0, 8, 3, 16, 0, 40, 3, 16, 0, 255}},
        {"read_fast_lost_reply", {1, 24 + 6, 0, 8, 3, 16, 0, 255, 3, 16, 0, 255, 0, 255}},
        {"read_fast_late", {1, 24 + 5, 4, 3, 0, 255, 0, 255, 4, 60, 0, 255, 0, 255}},
        // Every reply between two and three reply waits late: each request
        // is answered during its third wait and still owes two replies.
        {"read_two_owed", with_long_time({1, 4, 14, 180}, 16)},
        {"read_fast_two_owed", with_long_time({1, 24 + 4, 4, 125}, 120)},
        // The same, with the reply to record 1's second send lost (its
        // requests go out 4.5 s apart, the first at 13.5 s): the reply to
        // its third send is still owed after the lost one.
        {"read_fast_lost_between_late",
         with_long_time(appended(with_long_time({1, 24 + 4, 4, 125}, 54), {0, 176, 3, 16}), 100)},
        {"clear_plain", {2, 3, 0, 40}},
        {"tool_plain", with_time({3, 4})},
        {"tool_lost_reply", with_time({3, 4, 0, 0, 3, 16})},
        {"tool_lost_count_reply", with_time({3, 8, 3, 16})},
        {"tool_late_and_duplicated", with_time({3, 5, 4, 4, 3, 8})},
        {"tool_two_owed", with_time({3, 4, 4, 13})},
        {"tool_unplug", with_time({3, 6, 0, 0, 0, 0, 0, 0, 7, 0})},
        {"clear_zero_length", {2, 3, 3, 4, 0, 200}},
        {"clear_wrong_echo", {2, 3, 3, 1, 0, 100, 3, 0, 0, 100}},
    };
    for (const auto& [name, bytes] : streams) {
        write(seq / name, bytes);
    }
    return 0;
}
