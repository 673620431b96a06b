// The record the tests and the fuzz seeds start from, made into a reply by
// the protocol's own encoder (encode_record_reply).
#pragma once

#include "protocol/record.h"

// 2020/4/7 1:07PM: 36.5 against 37.0, difference -0.43, version 0x0102,
// serial 000AFF102030405B.
RecordFields typical_record();
// The same thermometer just after midnight: 00:05, 36.5 against 36.0,
// difference +0.57.
RecordFields typical_record_after_midnight();
