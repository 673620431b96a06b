// Each of the three sequences against the simulated meter with each fault
// injected at each of its commands. A row states the outcome: the message,
// the status text, the controls, the connect button's caption, the ticks
// (of the sequence's own timer, counted from the click) at which commands
// were written, the workbook and its rows, and whether the device change
// disconnected. Every row also ends with no handle or enumeration open.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <vector>

#include "export/excel_export.h"
#include "output/archive_sink.h"
#include "tests/export/recording_provider.h"
#include "tests/sequencer/sequencer_fixture.h"

namespace {

// The three sequences under test; timer_of gives each one the timer whose ticks the outcome
// counts.
enum class Seq { Connect, Read, Clear };
// fault_name indexes its names by the enumerator's value, so a new fault must take the same
// position in both lists.
enum class Fault {
    Silence,
    WrongEcho,
    NoEndMark,
    ZeroLength,
    FailedWrite,
    Unplug,
    // The faulty command's reply comes 3000 ms late.
    LateReply,
    DuplicatedReply,
    // A second meter holding 5 records, plugged after the tested one; it must never be written to.
    SecondMeter,
    // An unrelated device plugged before the meter; it must never be written to.
    UnrelatedFirst,
    // The reply to the faulty command never arrives.
    LostReply,
    // The faulty command's first two sends are answered late, after its third send.
    TwoLateReplies,
};

struct Row {
    Seq seq;
    Fault fault;
    int command; // the sequence's n-th command (1-based) is the faulty one; 0: the whole bus
    // Compared verbatim with the string run() builds.
    const char* outcome;
};

// Read: 1 link check, 2 count, 3..5 records 0..2, 6 closing link check.
// Clear: 1 link check, 2 clear. Connect: 1 link check. The meter holds 3.
// Outcome: message ("-" for none) | status | controls Connect_btn,
// unit_Combo, Read_btn, ClearMemory and the caption | ticks at which the
// meter took a command | workbook (none, shown, quit) and its record rows,
// each holding its own record | "disc" when a device change disconnected.
// A report of length 0 is no reply, so the send it answered stays owed:
// the next command waits for it as long after the last send as the answer
// took from the first, and 11 ticks more (zero length at 1 and 2).
const Row ROWS[] = {
    // clang-format off
    {Seq::Connect, Fault::Silence, 1,
     "Connect Fail!!! | The meter did not answer | 1000 Connect | 2 14 26 38 | none 0"},
    {Seq::Connect, Fault::WrongEcho, 1,
     "Connect OK!!! | - | 1111 Disonnect | 2 | none 0"},
    {Seq::Connect, Fault::NoEndMark, 1,
     "Connect OK!!! | - | 1111 Disonnect | 2 | none 0"},
    {Seq::Connect, Fault::ZeroLength, 1,
     "Connect OK!!! | - | 1111 Disonnect | 2 14 | none 0"},
    {Seq::Connect, Fault::FailedWrite, 1,
     "Connect Fail!!! | The meter did not answer | 1000 Connect | - | none 0"},
    {Seq::Connect, Fault::Unplug, 1,
     "Connect Fail!!! | The meter did not answer | 1000 Connect | 2 | none 0"},
    {Seq::Connect, Fault::LateReply, 1,
     "Connect OK!!! | - | 1111 Disonnect | 2 14 | none 0"},
    {Seq::Connect, Fault::DuplicatedReply, 1,
     "Connect OK!!! | - | 1111 Disonnect | 2 | none 0"},
    {Seq::Connect, Fault::SecondMeter, 0,
     "Connect OK!!! | - | 1111 Disonnect | 2 | none 0"},
    {Seq::Connect, Fault::UnrelatedFirst, 0,
     "Connect OK!!! | - | 1111 Disonnect | 2 | none 0"},
    {Seq::Read, Fault::Silence, 1,
     "Read Fail!!! | - | 1111 Disonnect | 1 13 25 37 | none 0"},
    {Seq::Read, Fault::Silence, 2,
     "Read Fail!!! | - | 1111 Disonnect | 1 3 15 27 39 | none 0"},
    {Seq::Read, Fault::Silence, 4,
     "Read Fail!!! | - | 1111 Disonnect | 1 3 6 8 20 32 44 | quit 1"},
    {Seq::Read, Fault::Silence, 6,
     "Read Fail!!! | - | 1111 Disonnect | 1 3 6 8 10 12 24 36 48 | quit 3"},
    {Seq::Read, Fault::WrongEcho, 1,
     "- | Read Finish | 1111 Disonnect | 1 3 5 8 10 12 14 | shown 3"},
    {Seq::Read, Fault::WrongEcho, 2,
     "- | Read Finish | 1111 Disonnect | 1 3 5 8 10 12 14 | shown 3"},
    {Seq::Read, Fault::WrongEcho, 4,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 14 | shown 3"},
    {Seq::Read, Fault::WrongEcho, 6,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 | shown 3"},
    {Seq::Read, Fault::NoEndMark, 1,
     "- | Read Finish | 1111 Disonnect | 1 3 5 8 10 12 14 | shown 3"},
    {Seq::Read, Fault::NoEndMark, 2,
     "- | Read Finish | 1111 Disonnect | 1 3 5 8 10 12 14 | shown 3"},
    {Seq::Read, Fault::NoEndMark, 4,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 14 | shown 3"},
    {Seq::Read, Fault::NoEndMark, 6,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 | shown 3"},
    {Seq::Read, Fault::ZeroLength, 1,
     "- | Read Finish | 1111 Disonnect | 1 13 37 40 42 44 46 | shown 3"},
    {Seq::Read, Fault::ZeroLength, 2,
     "- | Read Finish | 1111 Disonnect | 1 3 15 39 41 43 45 | shown 3"},
    {Seq::Read, Fault::ZeroLength, 4,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 20 44 46 | shown 3"},
    {Seq::Read, Fault::ZeroLength, 6,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 24 | shown 3"},
    {Seq::Read, Fault::FailedWrite, 1,
     "Read Fail!!! | - | 1111 Disonnect | - | none 0"},
    {Seq::Read, Fault::FailedWrite, 2,
     "Read Fail!!! | - | 1111 Disonnect | 1 | none 0"},
    {Seq::Read, Fault::FailedWrite, 4,
     "Read Fail!!! | - | 1111 Disonnect | 1 3 6 | quit 1"},
    {Seq::Read, Fault::FailedWrite, 6,
     "Read Fail!!! | - | 1111 Disonnect | 1 3 6 8 10 | quit 3"},
    {Seq::Read, Fault::Unplug, 1,
     "Read Fail!!! | - | 1000 Connect | 1 | none 0 | disc"},
    {Seq::Read, Fault::Unplug, 2,
     "Read Fail!!! | - | 1000 Connect | 1 3 | none 0 | disc"},
    {Seq::Read, Fault::Unplug, 4,
     "Read Fail!!! | - | 1000 Connect | 1 3 6 8 | quit 1 | disc"},
    {Seq::Read, Fault::Unplug, 6,
     "Read Fail!!! | - | 1000 Connect | 1 3 6 8 10 12 | quit 3 | disc"},
    {Seq::Read, Fault::LateReply, 1,
     "- | Read Finish | 1111 Disonnect | 1 13 16 19 21 23 25 | shown 3"},
    {Seq::Read, Fault::LateReply, 2,
     "- | Read Finish | 1111 Disonnect | 1 3 15 19 21 23 25 | shown 3"},
    {Seq::Read, Fault::LateReply, 4,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 20 23 25 | shown 3"},
    {Seq::Read, Fault::LateReply, 6,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 24 | shown 3"},
    {Seq::Read, Fault::DuplicatedReply, 1,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 | shown 3"},
    {Seq::Read, Fault::DuplicatedReply, 2,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 | shown 3"},
    {Seq::Read, Fault::DuplicatedReply, 4,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 | shown 3"},
    {Seq::Read, Fault::DuplicatedReply, 6,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 | shown 3"},
    {Seq::Read, Fault::SecondMeter, 0,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 | shown 3"},
    {Seq::Read, Fault::UnrelatedFirst, 0,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 | shown 3"},
    {Seq::Clear, Fault::Silence, 1,
     "Clear Fail!!! | - | 0000 Disonnect | 1 13 25 37 | none 0"},
    {Seq::Clear, Fault::Silence, 2,
     "Clear Fail!!! | Clear | 0000 Disonnect | 1 4 16 28 40 | none 0"},
    {Seq::Clear, Fault::WrongEcho, 1,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 4 7 | none 0"},
    {Seq::Clear, Fault::WrongEcho, 2,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 4 7 | none 0"},
    {Seq::Clear, Fault::NoEndMark, 1,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 4 7 | none 0"},
    {Seq::Clear, Fault::NoEndMark, 2,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 4 7 | none 0"},
    {Seq::Clear, Fault::ZeroLength, 1,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 13 37 | none 0"},
    {Seq::Clear, Fault::ZeroLength, 2,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 4 16 | none 0"},
    {Seq::Clear, Fault::FailedWrite, 1,
     "Clear Fail!!! | - | 0000 Disonnect | - | none 0"},
    {Seq::Clear, Fault::FailedWrite, 2,
     "Clear Fail!!! | Clear | 0000 Disonnect | 1 | none 0"},
    {Seq::Clear, Fault::Unplug, 1,
     "Clear Fail!!! | - | 1000 Connect | 1 | none 0 | disc"},
    {Seq::Clear, Fault::Unplug, 2,
     "Clear Fail!!! | Clear | 1000 Connect | 1 4 | none 0 | disc"},
    {Seq::Clear, Fault::LateReply, 1,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 13 32 | none 0"},
    {Seq::Clear, Fault::LateReply, 2,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 4 16 | none 0"},
    {Seq::Clear, Fault::DuplicatedReply, 1,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 4 | none 0"},
    {Seq::Clear, Fault::DuplicatedReply, 2,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 4 | none 0"},
    {Seq::Clear, Fault::SecondMeter, 0,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 4 | none 0"},
    {Seq::Clear, Fault::UnrelatedFirst, 0,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 4 | none 0"},
    {Seq::Connect, Fault::LostReply, 1,
     "Connect OK!!! | - | 1111 Disonnect | 2 14 | none 0"},
    {Seq::Read, Fault::LostReply, 1,
     "- | Read Finish | 1111 Disonnect | 1 13 37 40 42 44 46 | shown 3"},
    {Seq::Read, Fault::LostReply, 2,
     "- | Read Finish | 1111 Disonnect | 1 3 15 39 41 43 45 | shown 3"},
    {Seq::Read, Fault::LostReply, 4,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 20 44 46 | shown 3"},
    {Seq::Read, Fault::LostReply, 6,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 24 | shown 3"},
    {Seq::Clear, Fault::LostReply, 1,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 13 37 | none 0"},
    {Seq::Clear, Fault::LostReply, 2,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 4 16 | none 0"},
    {Seq::Read, Fault::TwoLateReplies, 1,
     "- | Read Finish | 1111 Disonnect | 1 13 25 32 35 37 39 41 | shown 3"},
    {Seq::Read, Fault::TwoLateReplies, 2,
     "- | Read Finish | 1111 Disonnect | 1 3 15 27 34 36 38 40 | shown 3"},
    {Seq::Read, Fault::TwoLateReplies, 4,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 20 32 39 41 | shown 3"},
    {Seq::Read, Fault::TwoLateReplies, 6,
     "- | Read Finish | 1111 Disonnect | 1 3 6 8 10 12 24 36 | shown 3"},
    {Seq::Clear, Fault::TwoLateReplies, 1,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 13 25 32 | none 0"},
    {Seq::Clear, Fault::TwoLateReplies, 2,
     "Clear OK!!! | Clear OK | 1111 Disonnect | 1 4 16 28 | none 0"},
    // clang-format on
};

// Gives the lower-case names used in the failure trace and in printed rows.
const char* seq_name(Seq s) {
    switch (s) {
    case Seq::Connect:
        return "connect";
    case Seq::Read:
        return "read";
    case Seq::Clear:
        return "clear";
    }
    // Reached only for a value that is none of the three enumerators.
    return "";
}

const char* fault_name(Fault f) {
    static const char* names[] = {"silence",      "wrong echo",
                                  "no end mark",  "zero length",
                                  "failed write", "unplug",
                                  "late reply",   "duplicated reply",
                                  "second meter", "unrelated HID device first",
                                  "lost reply",   "two late replies"};
    // names has one entry per enumerator, twelve in all, in declaration order, so the cast indexes
    // it directly.
    return names[static_cast<int>(f)];
}

// The count includes the directory's own descriptor and its dot entries. Callers only compare two
// counts, so that fixed offset cancels; if the directory cannot be opened, the count is 0.
int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

class FaultMatrix : public SequenceTest {
  protected:
    // Resets the workbook globals that a read leaves set, so the next test starts with no workbook
    // at the first record row.
    void TearDown() override {
        release_excel_refs();
        sheetRow = FIRST_RECORD_ROW;
        SequenceTest::TearDown();
    }

    SeqTimer timer_of(Seq s) const {
        switch (s) {
        case Seq::Connect:
            return SeqTimer::Connect_Timer;
        case Seq::Read:
            return SeqTimer::ReadRecordTimer;
        case Seq::Clear:
            return SeqTimer::Delete_Timer;
        }
        // Reached only for a value that is none of the three enumerators.
        return SeqTimer::Connect_Timer;
    }

    // Runs one row from a fresh bus and returns its outcome in the table's form.
    std::string run(const Row& row) {
        // Every row starts from scratch. The device handle is released, the simulated bus emptied
        // and the sequencer reset, device IDs included. The workbook globals and recording are
        // cleared, and the window is put back in its start state.
        release_device();
        sim::reset();
        reset_sequencer();
        release_excel_refs();
        sheetRow = FIRST_RECORD_ROW;
        w.install_clock();
        w.messages.clear();
        w.status.clear();
        excel.clear();
        // In the order Connect_btn, unit_Combo, Read_btn, ClearMemory, only Connect_btn is enabled
        // before connecting, which the controls column shows as 1000.
        w.enabled = {true, false, false, false};
        w.connectCaption = "Connect";

        // -1 means no other device; otherwise that device's writes are checked to stay empty.
        int other = -1;
        if (row.fault == Fault::UnrelatedFirst) {
            other = sim::plug(sim::other_device());
        }
        // Three records, which the table's command numbering for the read assumes.
        const int meter = sim::plug(meter_with(3));
        if (row.fault == Fault::SecondMeter) {
            other = sim::plug(meter_with(5));
        }
        // Read and clear need a connection; the connect's message is dropped so that only the
        // sequence's own messages make up the outcome.
        if (row.seq != Seq::Connect) {
            connect();
            w.messages.clear();
        }
        // The meter has already taken base reports, so the row's n-th command is the meter's (base
        // + n)-th. For example, a read after the one-report connect, with command 4, gives at = 5:
        // the request for record 1.
        const int base = static_cast<int>(sim::written_reports(meter).size());
        const int at = base + row.command;
        sim::Faults& f = sim::meter(meter).faults;
        // Command 0 leaves at equal to base; the two faults that use it set nothing here, since
        // the devices plugged above make them.
        switch (row.fault) {
        case Fault::Silence:
            f.silentFromCommand = at;
            break;
        case Fault::WrongEcho:
            f.wrongEcho = true;
            f.replyFaultsOnCommand = at;
            break;
        case Fault::NoEndMark:
            f.wrongMarkOnCommand = at;
            break;
        case Fault::ZeroLength:
            f.zeroLengthReports = true;
            f.replyFaultsOnCommand = at;
            break;
        case Fault::FailedWrite:
            f.failWritesFromCommand = at;
            break;
        case Fault::Unplug:
            f.unplugOnCommand = at;
            break;
        case Fault::LateReply:
            f.replyDelayMs = 3000;
            f.replyFaultsOnCommand = at;
            break;
        case Fault::DuplicatedReply:
            f.duplicateReplies = true;
            f.replyFaultsOnCommand = at;
            break;
        case Fault::LostReply:
            f.lostReplyOnCommand = at;
            break;
        case Fault::TwoLateReplies: {
            // The command's first two sends are answered only after its
            // third was: 28 and 18 ticks after them (2 and 6 ticks late).
            const int tick = row.seq == Seq::Read ? READ_RECORD_TIMER_MS : DELETE_TIMER_MS;
            f.replyDelayOnCommand[at] = 28 * tick;
            f.replyDelayOnCommand[at + 1] = 18 * tick;
            break;
        }
        case Fault::SecondMeter:
        case Fault::UnrelatedFirst:
            break;
        }

        const SeqTimer timer = timer_of(row.seq);
        switch (row.seq) {
        case Seq::Connect:
            Connect_btnClick(w);
            break;
        case Seq::Read:
            Read_btnClick(w);
            break;
        case Seq::Clear:
            ClearMemoryClick(w);
            break;
        }
        // Tick count at the click; the outcome lists ticks relative to it.
        const int first = w.ticks(timer);
        std::string ticks;
        std::size_t writes = sim::written_reports(meter).size();
        // Advances the clock one timer tick at a time, for at most 400 ticks and 1000 ms per step.
        // The relative tick is noted whenever the meter holds more reports than before, so several
        // writes within one tick show as a single entry.
        for (int i = 0; i < 400 && w.timer_on(timer); ++i) {
            const int before = w.ticks(timer);
            w.run_until(w.now + 1000, [&] { return w.ticks(timer) > before; });
            if (sim::written_reports(meter).size() > writes) {
                ticks += (ticks.empty() ? "" : " ") + std::to_string(w.ticks(timer) - first);
                writes = sim::written_reports(meter).size();
            }
        }
        // After the timer stops, ten more seconds must pass without it restarting.
        w.run_for(10000); // nothing more may happen
        EXPECT_FALSE(w.timer_on(timer));
        if (other >= 0) {
            EXPECT_TRUE(sim::written_reports(other).empty()) << "the other device was written to";
        }

        std::string message;
        bool disconnected = false;
        // The last message other than the disconnect becomes the outcome's message, prefixed
        // "error " when flagged as an error; a disconnect only adds the trailing "disc".
        for (const auto& m : w.messages) {
            if (m.text == "DisConnect OK!!!") {
                disconnected = true;
            } else {
                message = m.error ? "error " + m.text : m.text;
            }
        }
        std::string controls;
        for (Control c :
             {Control::Connect_btn, Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
            // One digit per control, 1 when enabled; for example "1111" while connected and idle.
            controls += w.is_enabled(c) ? '1' : '0';
        }
        const auto lines = excel.described();
        std::string workbook = "none";
        if (!lines.empty()) {
            // The workbook is judged by its last call: a made-visible call gives "shown", a quit
            // gives "quit", and anything else gives "open".
            workbook = lines.back() == "Application.Visible = true : bool" ? "shown"
                       : lines.back() == "Application.Quit()"              ? "quit"
                                                                           : "open";
        }
        // Record rows, each of which must hold its own record (serial).
        int rows = 0;
        // Only Value writes to column 9, other than Cell(2,9), count as record rows. The k-th,
        // from 0, must hold the 16-character serial ending in k as two hex digits, e.g.
        // "0000000000000002" for the third, so a skipped or repeated record shows as a mismatch.
        for (const recording::Call& call : excel.calls()) {
            if (call.kind == "Cell" && call.member == "Value" && call.object.ends_with(",9)") &&
                call.object != "Cell(2,9)") {
                // 16 characters plus the terminating null.
                char expected[17];
                std::snprintf(expected, sizeof expected, "00000000000000%02X", rows);
                EXPECT_EQ(call.textValue, expected) << call.object;
                ++rows;
            }
        }
        const auto dash = [](const std::string& t) { return t.empty() ? std::string("-") : t; };
        // For example, an unplug at the read's first command yields "Read Fail!!! | - | 1000
        // Connect | 1 | none 0 | disc".
        std::string outcome = dash(message) + " | " + dash(w.status) + " | " + controls + " " +
                              w.connectCaption + " | " + dash(ticks) + " | " + workbook + " " +
                              std::to_string(rows);
        if (disconnected) {
            outcome += " | disc";
        }

        // With the device released, no handle or enumeration of the simulated bus may remain open.
        release_device();
        EXPECT_EQ(sim::open_handle_count(), 0);
        EXPECT_EQ(sim::open_enumeration_count(), 0);
        return outcome;
    }

    recording::RecordingProvider excel;
};

TEST_F(FaultMatrix, EachFaultAtEachCommandOfEachSequence) {
    // Descriptors are counted around the whole table, so a leak in any row changes the final
    // count.
    const int fdsBefore = open_fds();
    for (const Row& row : ROWS) {
        SCOPED_TRACE(std::string(seq_name(row.seq)) + ", " + fault_name(row.fault) + " at " +
                     std::to_string(row.command));
        const std::string outcome = run(row);
        // With KX_PRINT_MATRIX set, each row is printed in the table's layout instead of being
        // compared.
        if (getenv("KX_PRINT_MATRIX") != nullptr) {
            std::printf("    {Seq::%s, Fault::%s, %d, \"%s\"},\n", seq_name(row.seq),
                        fault_name(row.fault), row.command, outcome.c_str());
            continue;
        }
        EXPECT_EQ(outcome, row.outcome);
    }
    EXPECT_EQ(open_fds(), fdsBefore);
}

TEST_F(FaultMatrix, ThousandConnectsAndAHundredReadsLeaveTheDescriptorCountAsItWas) {
    // mkdtemp replaces the XXXXXX in place, so tmpl then names the directory that is removed at
    // the end.
    char tmpl[] = "/tmp/kx-cycles-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Reads are archived under the temporary folder, so the archive's files are part of the
    // descriptor check.
    set_read_archive_folder(std::string(tmpl) + "/reads");
    const int meter = sim::plug(meter_with(2));
    const int fdsBefore = open_fds();
    for (int i = 0; i < 1000; ++i) {
        Connect_btnClick(w);
        ASSERT_TRUE(w.run_until_message());
        ASSERT_EQ(w.last_message(), "Connect OK!!!");
        Connect_btnClick(w);
        ASSERT_EQ(w.last_message(), "DisConnect OK!!!");
        ASSERT_LE(sim::open_handle_count(), 1); // the read channel until the next open
    }
    connect();
    for (int i = 0; i < 100; ++i) {
        // Every tenth read loses the meter's answers half-way and fails.
        if (i % 10 == 9) {
            // The read sends a link check, the count and record 0 first, so silence from its
            // fourth command cuts it off at record 1; the status is then expected to be empty.
            sim::meter(meter).faults.silentFromCommand =
                static_cast<int>(sim::written_reports(meter).size()) + 4;
        }
        Read_btnClick(w);
        w.run_until(w.now + 60000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
        ASSERT_EQ(w.status, i % 10 == 9 ? "" : "Read Finish") << i;
        // The fault is lifted after each read, so only every tenth read fails.
        sim::meter(meter).faults.silentFromCommand.reset();
    }
    // Waits for the archive to finish before descriptors are counted.
    archive_wait();
    EXPECT_EQ(open_fds(), fdsBefore);
    // While connected, two handles are open, and releasing the device closes both.
    EXPECT_EQ(sim::open_handle_count(), 2);
    release_device();
    EXPECT_EQ(sim::open_handle_count(), 0);
    disable_read_archive();
    std::filesystem::remove_all(tmpl);
}

} // namespace
