/*
 * Fixed sample records for the tests; the after-midnight one copies the typical record and changes
 * only its time, black-body temperature and difference.
 */
#include "tests/support/typical_record.h"

RecordFields typical_record() {
    RecordFields f;
    f.date = pack_date(2020, 4, 7);
    f.hour = 13;
    f.minute = 7;
    f.targetTemp = 3657;
    f.blackBodyTemp = 3700;
    f.serial = {0x00, 0x0A, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x5B};
    f.irtVersion = 0x0102;
    f.difference = -43;
    return f;
}

RecordFields typical_record_after_midnight() {
    RecordFields f = typical_record();
    f.hour = 0;
    f.minute = 5;
    f.blackBodyTemp = 3600;
    f.difference = 57;
    return f;
}
