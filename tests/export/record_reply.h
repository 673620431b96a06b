// A typical record for the export tests, built into a reply with the
// protocol's own encoder.
#pragma once

#include "frames.h"
#include "record.h"

// 2020/4/7 1:07PM, 36.5 against 37.0, difference -0.43, version 0x0102.
inline RecordFields sample_fields() {
    RecordFields f;
    f.date = 0x2887;
    f.hour = 13;
    f.minute = 7;
    f.targetTemp = 3657;
    f.blackBodyTemp = 3700;
    f.serial = {0x00, 0x0A, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x5B};
    f.irtVersion = 0x0102;
    f.difference = -43;
    return f;
}

inline ReplyFrame record_reply(const RecordFields& f) {
    return encode_record_reply(f);
}
