// The register of thermometers: entries that a read brings in, changes as
// events with old and new values, what is due on a given day, a register
// CSV taken whole or not at all, and verify finding a change behind the
// program's back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sqlite3.h>

#include "history/history_audit.h"
#include "history/history_db.h"
#include "history/history_register.h"
#include "protocol/record_rows.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Day = std::chrono::sys_days;

// Dereferences the parsed result without a check, so callers must pass a well-formed YYYY-MM-DD
// day.
Day day(const char* text) {
    return *parse_day(text);
}

// Builds one check record taken on the given day of 2024 at 09:30. The black body is set to target
// minus difference, so the three stay consistent; with difference 20 it is 3637. Only the last
// serial byte varies, and it tells the test thermometers apart.
RecordFields check_on(std::uint8_t serialLast, int month, int dayOfMonth, std::int16_t difference) {
    RecordFields f;
    f.date = pack_date(2024, month, dayOfMonth);
    f.hour = 9;
    f.minute = 30;
    f.targetTemp = 3657;
    f.blackBodyTemp = static_cast<std::uint16_t>(3657 - difference);
    f.difference = difference;
    f.serial = {0, 0, 0, 0, 0, 0, 0x12, serialLast};
    f.irtVersion = 0x0102;
    return f;
}

// Gives the text form of the serial that check_on writes. The bytes 00…00 12 and the last byte
// become 16 upper-case hex digits: 1 gives "0000000000001201", 0xEE gives "00000000000012EE". The
// buffer of 17 holds those digits and the terminator.
std::string serial_of(std::uint8_t last) {
    char text[17];
    std::snprintf(text, sizeof text, "00000000000012%02X", last);
    return text;
}

// Fixture giving each test its own temporary directory, with XDG_CONFIG_HOME pointed inside it and
// a history database opened for writing under "data". Helpers wrap batch, commit and error
// plumbing so that each test states only what it checks.
class Register : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array rather
        // than a literal pointer.
        char tmpl[] = "/tmp/kx-register-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        ::setenv("XDG_CONFIG_HOME", (top / "config").c_str(), 1);
        std::string error;
        std::string note;
        ASSERT_TRUE(
            open_history_for_writing(db, (top / "data" / HISTORY_FILE_NAME).string(), error, note))
            << error;
    }
    // The database is closed before its directory is removed, and the variable is unset so it does
    // not leak into later tests.
    void TearDown() override {
        db.close();
        ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(top);
    }

    // Stores one read and all its records inside a single batch. Each record carries its position
    // i and the raw bytes of its encoded reply, and the commit makes them visible to the register
    // queries.
    void read(const std::vector<RecordFields>& records) {
        std::string error;
        ASSERT_TRUE(db.begin_batch(error)) << error;
        HistoryRead r;
        r.started = "2024-03-04T10:00:00";
        r.source = "window";
        const std::int64_t id = db.add_read(r, error);
        for (std::uint32_t i = 0; i < records.size(); ++i) {
            const ReplyFrame reply = encode_record_reply(records[i]);
            ASSERT_TRUE(db.add_record(id, {i, records[i], raw_record(reply)}, error)) << error;
        }
        ASSERT_TRUE(db.commit(error)) << error;
    }

    // Loads the register, starts from the stored entry for this serial (or a bare one holding only
    // the serial), and applies each field. An empty result from set_entry_field means the value
    // was accepted. It returns the number of changes set_thermometer reports, which counts the
    // fields that actually differ.
    int set(const std::string& serial,
            const std::vector<std::pair<std::string, std::string>>& fields) {
        std::string error;
        std::vector<ThermometerEntry> entries;
        EXPECT_TRUE(read_register(db.handle(), entries, error)) << error;
        ThermometerEntry e;
        e.serial = serial;
        for (const ThermometerEntry& c : entries) {
            // If no entry has this serial, e keeps only the serial set above. That is how a
            // thermometer never read gets added.
            e = c.serial == serial ? c : e;
        }
        for (const auto& [field, value] : fields) {
            EXPECT_EQ(set_entry_field(e, field, value), "");
        }
        int changes = 0;
        EXPECT_TRUE(db.begin_batch(error)) << error;
        EXPECT_TRUE(db.set_thermometer(e, "a test", changes, error)) << error;
        EXPECT_TRUE(db.commit(error)) << error;
        return changes;
    }

    // within is how many days ahead count as due soon; 0 looks at today only.
    std::vector<ThermometerDue> due(const char* today, long within = 0) {
        std::vector<ThermometerDue> out;
        std::string error;
        EXPECT_TRUE(register_due(db.handle(), day(today), within, out, error)) << error;
        return out;
    }

    // Runs the chain check and the register check into the same ChainCheck. intact, where and why
    // then describe whichever part failed.
    ChainCheck verified() {
        ChainCheck check;
        std::string error;
        EXPECT_TRUE(verify_chain(db.handle(), check, error)) << error;
        EXPECT_TRUE(verify_register(db.handle(), check, error)) << error;
        return check;
    }

    std::vector<AuditEvent> events() {
        std::vector<AuditEvent> out;
        std::string error;
        EXPECT_TRUE(audit_events(db.handle(), "", out, error)) << error;
        return out;
    }

    fs::path top;
    HistoryDb db;
};

// due.interval is set before any read, so new entries take 180 rather than 365. Serial 1 appears
// twice in the first read and again in the second, yet it must be added once: two entries and two
// "thermometer added" events in all.
TEST_F(Register, AReadAddsAnUnknownThermometerWithTheDefaultIntervalOnce) {
    std::string error;
    bool changed = false;
    ASSERT_TRUE(db.begin_batch(error));
    ASSERT_TRUE(db.set_setting("due.interval", "180", "a test", changed, error)) << error;
    ASSERT_TRUE(db.commit(error));
    read({check_on(1, 3, 4, 20), check_on(1, 3, 5, 20), check_on(2, 3, 5, 20)});
    read({check_on(1, 3, 4, 20)});
    std::vector<ThermometerEntry> entries;
    ASSERT_TRUE(read_register(db.handle(), entries, error)) << error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].serial, serial_of(1));
    EXPECT_EQ(entries[0].intervalDays, 180);
    EXPECT_EQ(entries[0].status, "in service");
    long added = 0;
    for (const AuditEvent& e : events()) {
        // A true comparison adds 1 to the count.
        added += e.kind == "thermometer added";
    }
    EXPECT_EQ(added, 2);
    EXPECT_TRUE(verified().intact);
}

struct DueCase {
    const char* name;
    std::int16_t difference; // 20: pass, 90: fail at the default 0.3
    const char* status;
    const char* today;
    long within;
    Standing standing;
    bool listed;
};

// Each case reads and configures a fresh serial, so the thermometers from earlier cases stay in
// the register. That is why the newest one is found with back(), its serial being the highest so
// far.
TEST_F(Register, WhatIsDueOnAGivenDay) {
    // One check on 2024-03-04 and an interval of 30 days: due on 2024-04-03.
    const DueCase cases[] = {
        {"a day before the interval's end", 20, "in service", "2024-04-02", 0, Standing::Fine,
         false},
        {"on the interval's last day", 20, "in service", "2024-04-03", 0, Standing::DueToday, true},
        {"40 days after the check", 20, "in service", "2024-04-13", 0, Standing::Overdue, true},
        {"14 days ahead", 20, "in service", "2024-03-20", 14, Standing::DueSoon, true},
        {"15 days ahead", 20, "in service", "2024-03-19", 14, Standing::Fine, false},
        {"the last check failed", 90, "in service", "2024-03-05", 0, Standing::Overdue, true},
        {"retired", 20, "retired", "2024-05-01", 0, Standing::Overdue, false},
        {"out of service", 90, "out of service", "2024-03-05", 0, Standing::Overdue, false},
    };
    std::uint8_t serial = 1;
    for (const DueCase& c : cases) {
        read({check_on(serial, 3, 4, c.difference)});
        set(serial_of(serial), {{"interval", "30"}, {"status", c.status}});
        const std::vector<ThermometerDue> all = due(c.today, c.within);
        const ThermometerDue& t = all.back();
        EXPECT_EQ(t.entry.serial, serial_of(serial));
        EXPECT_EQ(t.standing, c.standing) << c.name;
        EXPECT_EQ(t.listedAsDue, c.listed) << c.name;
        // Every CSV line begins with the 16-digit serial.
        EXPECT_EQ(register_csv_line(t).substr(0, 16), serial_of(serial));
        serial += 1;
    }
    // A thermometer never checked is due now.
    set(serial_of(0xEE), {{"model", "IR-7"}});
    // 0xEE sorts after every serial used by the cases. The expected line shows the default
    // interval 365, "now" as the next due and "overdue" as the standing, because no check exists.
    const ThermometerDue never = due("2024-03-05").back();
    EXPECT_EQ(never.standing, Standing::Overdue);
    EXPECT_EQ(register_csv_line(never),
              serial_of(0xEE) + ",IR-7,,,365,in service,,,,now,overdue\n");
}

// Only a passed last check puts the next check off: after a conditional
// one (within the guard band of the limit), a failed one or none, the
// thermometer is due now, whatever the day. Each kind of last check on the
// day before, the day of and the day after the interval's end (a check on
// 2024-03-04, 30 days), with and without a guard band.
TEST_F(Register, OnlyAPassedLastCheckPutsTheNextOneOff) {
    // A difference of nullopt means no read at all, so the thermometer has no last check.
    struct Kind {
        const char* name;
        std::optional<std::int16_t> difference; // at the default limit of 0.3
        const char* withoutGuard;               // the verdicts kept
        const char* withGuard;                  // guard band 0.05
    };
    const Kind kinds[] = {
        {"pass", 10, "pass", "pass"},
        {"conditional", 28, "pass", "conditional"},
        {"fail", 40, "fail", "fail"},
        {"none", std::nullopt, "", ""},
    };
    const char* const days[] = {"2024-04-02", "2024-04-03", "2024-04-04"};
    // Standings for a passed check, indexed like days: the day before the 30 days end, the last
    // day, and the day after.
    const Standing whenPassed[] = {Standing::Fine, Standing::DueToday, Standing::Overdue};
    // The serial keeps counting across both guard-band settings, giving eight separate
    // thermometers, so the second setting never sees a verdict left by the first.
    std::uint8_t serial = 1;
    for (const char* guard : {"0", "0.05"}) {
        bool changed = false;
        std::string error;
        ASSERT_TRUE(db.begin_batch(error)) << error;
        ASSERT_TRUE(db.set_setting("guard-band", guard, "a test", changed, error)) << error;
        ASSERT_TRUE(db.commit(error)) << error;
        for (const Kind& k : kinds) {
            if (k.difference) {
                read({check_on(serial, 3, 4, *k.difference)});
            }
            set(serial_of(serial), {{"interval", "30"}});
            // guard is compared as std::string so contents are compared, not pointers.
            const std::string verdict = guard == std::string("0") ? k.withoutGuard : k.withGuard;
            for (int d = 0; d < 3; ++d) {
                const std::string name =
                    std::string(k.name) + ", guard band " + guard + ", " + days[d];
                const std::vector<ThermometerDue> all = due(days[d]);
                // Earlier thermometers are listed too, so the one under test is searched for by
                // serial.
                const auto t = std::find_if(all.begin(), all.end(), [&](const ThermometerDue& x) {
                    return x.entry.serial == serial_of(serial);
                });
                ASSERT_NE(t, all.end()) << name;
                EXPECT_EQ(t->lastVerdict, verdict) << name;
                const bool passed = verdict == "pass";
                EXPECT_EQ(t->standing, passed ? whenPassed[d] : Standing::Overdue) << name;
                // A passed check is listed as due only from its last day on. Any other verdict is
                // listed on all three days.
                EXPECT_EQ(t->listedAsDue, !passed || d > 0) << name;
                EXPECT_EQ(t->nextDue.has_value(), passed) << name;
                EXPECT_EQ(register_csv_line(*t).find(",now,") != std::string::npos, !passed)
                    << name;
            }
            serial += 1;
        }
    }
}

// Two differing fields give two events; setting the interval to its current 30 again gives none.
// The test expects the location event second to last and the interval event last. Each event holds
// the old value ("" for a location never set, 365 for the default interval) and the origin.
TEST_F(Register, EachChangeIsAnEventWithOldAndNewAndVerifyFindsOneMadeBehindItsBack) {
    read({check_on(1, 3, 4, 20)});
    EXPECT_EQ(set(serial_of(1), {{"interval", "30"}, {"location", "Ward 3, room 12"}}), 2);
    EXPECT_EQ(set(serial_of(1), {{"interval", "30"}}), 0);
    const std::vector<AuditEvent> e = events();
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e[e.size() - 2].kind, "thermometer changed");
    EXPECT_EQ(e[e.size() - 2].details, "{\"serial\":\"" + serial_of(1) +
                                           "\",\"field\":\"location\",\"old\":\"\",\"new\":"
                                           "\"Ward 3, room 12\",\"origin\":\"a test\"}");
    EXPECT_THAT(e.back().details,
                HasSubstr("\"field\":\"interval\",\"old\":\"365\",\"new\":\"30\""));
    ChainCheck check = verified();
    EXPECT_TRUE(check.intact) << check.where << ": " << check.why;
    // The register refuses a change in place; with its trigger gone, verify tells.
    char* message = nullptr;
    // The UPDATE must fail while the trigger exists; sqlite3_exec allocates the message, which is
    // freed next.
    EXPECT_NE(sqlite3_exec(db.handle(), "UPDATE thermometers SET interval_days = 3650", nullptr,
                           nullptr, &message),
              SQLITE_OK);
    sqlite3_free(message);
    // With the trigger dropped, the row at version 3 is rewritten directly. verify then has to
    // report this serial and version as no longer intact.
    ASSERT_EQ(sqlite3_exec(db.handle(),
                           "DROP TRIGGER thermometers_never_changed;"
                           "UPDATE thermometers SET interval_days = 3650 WHERE version = 3",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    check = verified();
    EXPECT_FALSE(check.intact);
    EXPECT_EQ(check.where, "thermometer " + serial_of(1) + " version 3");
}

TEST_F(Register, AnImportNamesEveryBadLineAndIsTakenWholeOrNotAtAll) {
    read({check_on(1, 3, 4, 20)});
    std::string error;
    std::vector<ThermometerEntry> current;
    ASSERT_TRUE(read_register(db.handle(), current, error));
    const std::string bad = "serial,model,interval,status,note,next_due\n" + serial_of(1) +
                            ",IR-7,30,in service,\"checked, cleaned\",now\n" +
                            "12,IR-7,30,in service,,\n" + serial_of(2) + ",IR-7,0,in service,,\n" +
                            serial_of(3) + ",IR-7,30,lost,,\n" + serial_of(4) + ",\"IR-7,30\n";
    const RegisterImport refused = parse_register_csv(bad, current, 365);
    EXPECT_THAT(refused.faults,
                ElementsAre("line 3: serial: 16 hexadecimal digits, not '12'",
                            HasSubstr("line 4: interval:"), HasSubstr("line 5: status: 'lost'"),
                            "line 6: a quote is not closed"));
    // CRLF line endings and a quoted field holding ", " are accepted. The interval and status come
    // from their columns, and 365 is passed as the third argument.
    const RegisterImport good = parse_register_csv(
        "serial,model,interval,status,note\r\n" + serial_of(1) +
            ",IR-7,30,in service,\"a, b\"\r\n" + serial_of(5) + ",IR-9,90,out of service,\r\n",
        current, 365);
    EXPECT_THAT(good.faults, ::testing::IsEmpty());
    ASSERT_EQ(good.entries.size(), 2u);
    EXPECT_EQ(good.entries[0].note, "a, b");
    EXPECT_EQ(good.entries[1].status, "out of service");
    EXPECT_EQ(good.entries[1].intervalDays, 90);
    // A header without a serial column is refused with one fault.
    EXPECT_EQ(parse_register_csv("model\n", current, 365).faults.size(), 1u);
}

TEST_F(Register, AFileOfTheScheduleBeforeGetsItsThermometersFromItsChecks) {
    read({check_on(1, 3, 4, 20)});
    // The fixture database is closed so that an older-schema file can be built and opened in its
    // place.
    db.close();
    // The same file as the schema before the register (4, the documents'
    // step) kept it.
    const std::string file = (top / "older.sqlite3").string();
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &old), SQLITE_OK);
    std::string error;
    // Creates the schema as it stood at version 4, before the register existed. A read and one
    // check for serial …1201 are then inserted straight into its tables.
    ASSERT_TRUE(migrate_history(old, 4, error)) << error;
    ASSERT_EQ(
        sqlite3_exec(old,
                     "INSERT INTO reads VALUES(1, '2024-03-04T10:00:00', NULL, 2, 'C', 'w');"
                     "INSERT INTO records(date, hour, minute, irt_version, serial,"
                     " target_tenths, blackbody_tenths, difference_tenths, occurrence, target,"
                     " blackbody, difference, first_read, first_index, stamp) VALUES"
                     " (12388, 9, 10, 258, '0000000000001201', 365, 360, 5, 1, 3657, 3607,"
                     "  50, 1, 0, 811862282)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(old);
    ::chmod(file.c_str(), 0600);
    std::string note;
    // Opening the old file for writing has to create a register entry for every serial among the
    // kept checks. The resulting "thermometer added" event names the migration as its origin.
    ASSERT_TRUE(db.open(file, HistoryOpen::ReadWrite, error, note)) << error;
    std::vector<ThermometerEntry> entries;
    ASSERT_TRUE(read_register(db.handle(), entries, error));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].serial, "0000000000001201");
    EXPECT_EQ(events().back().kind, "thermometer added");
    EXPECT_THAT(events().back().details, HasSubstr("\"origin\":\"migration: checks kept before\""));
}

// On the due day itself the reference is not yet reported as expired; from the next day it is. On
// 2024-01-20 the due day lies 11 days ahead, inside 14, so it is due soon. With no settings there
// is no standing at all. The last two checks show the exact wording for a day that does not exist
// and for an interval outside 1 to 3650.
TEST(RegisterReference, TheMetersOwnCalibrationIsToldOncePast) {
    const Settings settings = {{"reference.calibrated", "2023-01-31"},
                               {"reference.due", "2024-01-31"}};
    EXPECT_EQ(reference_expired_text(settings, day("2024-01-31")), "");
    EXPECT_THAT(reference_expired_text(settings, day("2024-02-01")),
                HasSubstr("expired on 2024-01-31"));
    EXPECT_EQ(reference_due(settings, day("2024-01-20"), 14)->standing, Standing::DueSoon);
    EXPECT_FALSE(reference_due({}, day("2024-01-20"), 14));
    EXPECT_EQ(setting_problem("reference.due", "2024-02-30"),
              "reference.due: a day as YYYY-MM-DD (or nothing), not '2024-02-30'");
    EXPECT_EQ(setting_problem("due.interval", "0"),
              "due.interval: the days between checks are a whole number from 1 to 3650, not '0'");
}

} // namespace
