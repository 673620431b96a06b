// Fuzz entry for everything that reads bytes coming from the meter: the
// reply checks, the record decoder and the record's texts. Built as a
// libFuzzer target with clang (-DKX2740_FUZZ=ON); the protocol tests also
// run it over a fixed set of random replies under the sanitizers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/frames.h"
#include "protocol/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReplyFrame reply{};
    std::copy_n(data, std::min(size, reply.size()), reply.begin());
    const ReplyView view(reply);

    (void)is_short_reply(view, reply[REPLY_OFF_ECHO]);
    (void)is_record_reply(view);
    (void)reply_record_count(view);

    const std::uint16_t index = size > REPLY_SIZE ? data[REPLY_SIZE] : 0;
    const _TEMP_RECORD r = decode_record(index, view);
    for (bool fahrenheit : {false, true}) {
        const std::size_t lengths[] = {
            format_date(r.date).size(),
            format_time_12h(r.hour, r.minute).size(),
            format_temperature(r.targetTemp, fahrenheit).size(),
            format_temperature(r.blackBodyTemp, fahrenheit).size(),
            format_difference(r.difference, fahrenheit).size(),
            format_irt_version(r.irtVersion).size(),
            r.serialNumber.size(),
        };
        // Every text has a bounded length whatever the bytes were.
        if (*std::max_element(std::begin(lengths), std::end(lengths)) > 16) {
            std::abort();
        }
    }
    return 0;
}
