// The simulated meter: a model of the KX-2740 that stands behind the hidapi
// functions the channel uses. Test programs and the demo link the sim
// library in place of the system's hidapi, so the production channel code
// runs unchanged against it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/device_ids.h"
#include "protocol/record.h"

namespace sim {

// One stored record, in the fields the meter keeps (date packed as
// pack_date() makes it).
using Record = RecordFields;
using ::pack_date;

// The model. An output report counts as a command when it
// carries report ID 0x3F and a valid frame at bytes 2..9 (head 0x51, mark
// 0xA3, checksum); anything else is recorded in written_reports and ignored.
// Replies are input reports as hidraw gives them: byte 0 report ID 0, byte 1
// the length byte, bytes 2..63 the ReplyFrame (frame byte k = input byte k+2):
//   short reply (length 8):   51 code d0 d1 d2 d3 A5 cs
//     link check: data 0; record count: count low, high; clear: data 0
//     (clear empties the records first)
//   record reply (length 30): 51 DA, then at frame bytes 2..27 the record
//     (date 2, minute 4, hour 5, target 10, blackbody 12, serial 14..21,
//     IRT version 22, difference 26; little-endian), A5 at 28, cs at 29
// cs is the additive checksum of the bytes before it (not examined by the
// reader). No reply to: an index at or past the record count, an unknown
// command code, a device with speaksProtocol false.
//
// A check made at the meter while a program talks to it: `record` is
// stored just before the meter takes command `beforeCommand`.
struct StoredCheck {
    int beforeCommand;
    RecordFields record;
};

// Fault knobs. Commands are counted from 1 over the life of the meter.
struct Faults {
    std::optional<int> silentFromCommand; // no reply to this command and every later one
    int replyDelayMs = 0;                 // a reply becomes readable this long after the command
    bool wrongEcho = false;               // replies echo a wrong command code
    bool wrongMark = false; // replies lack REPLY_MARK (byte 6, or byte 28 for records)
    std::optional<int> wrongMarkOnCommand; // only this command's reply lacks the mark
    bool zeroLengthReports = false;        // replies come with length byte 0
    bool failWrites = false;               // hid_write returns -1
    bool denyAccess = false;               // hid_open_path fails with EACCES
    bool duplicateReplies = false;         // every reply comes twice
    // When set, the reply faults above (wrongEcho, wrongMark,
    // zeroLengthReports, duplicateReplies, replyDelayMs) apply to this
    // command's reply only.
    std::optional<int> replyFaultsOnCommand;
    std::optional<int> failWritesFromCommand; // hid_write returns -1 for this command and later
    std::optional<int> unplugOnCommand;    // the meter takes this command, then is gone (no reply)
    std::optional<int> lostReplyOnCommand; // this command's reply is lost on the way (only it)
    std::vector<StoredCheck> storedChecks; // records stored during the exchange
    // Command n's reply comes replyDelayOnCommand[n] ms after it, whatever
    // replyDelayMs says (a meter slow with one command's answer).
    std::map<int, int> replyDelayOnCommand;
};

struct Meter {
    // The build's meter IDs.
    std::uint16_t vendorId = kDeviceVendorId;
    std::uint16_t productId = kDeviceProductId;
    // Node path. Empty, or already taken by a plugged device: plug() gives
    // it a free "/dev/hidraw-simN" (meter(h).path tells which).
    std::string path;
    std::vector<Record> records;
    Faults faults;
    bool speaksProtocol = true; // false: another HID device, it never answers
};

// A HID device that is not a meter (by default a mouse's IDs).
Meter other_device(std::uint16_t vendorId = 0x046D, std::uint16_t productId = 0xC077);

// Time source for reply delays, in milliseconds. Tests install their
// virtual clock (after reset(), which goes back to the steady clock). A
// reply is readable once now >= time of its command + replyDelayMs. On a
// virtual clock reads never wait for it; on the steady clock a read with a
// time-out (hid_read_timeout with milliseconds != 0) blocks until a reply is
// due or the time-out has passed, as a real device node does.
void set_clock(std::function<std::int64_t()> nowMs);
// On a virtual clock, a read with a time-out that finds nothing calls this
// hook until a report is there or the time-out has passed: the hook moves
// the virtual clock on (to at most the earlier of `deadlineMs` and
// `nextReplyMs`, the time the next pending reply comes due, INT64_MAX when
// none is) and may change the meter in between, as time passing would.
// A program that blocks in its reads (kx2740) runs in virtual time so.
// Empty (the default, and after reset()): such a read does not wait.
using WaitHook = std::function<void(std::int64_t deadlineMs, std::int64_t nextReplyMs)>;
void set_wait_hook(WaitHook hook);

// The HID interfaces present, in enumeration order. Devices that are not
// meters (other vendor/product IDs) can stand among them.
// reset() unplugs everything and forgets it; hid_device handles still open
// stay valid (failing with -1) until hid_close, so the channel never dangles.
void reset();                 // no devices, no history
int plug(const Meter& meter); // returns a handle for the calls below
void unplug(int meter);       // gone from the enumeration; its open handles fail
// Unplugged and plugged in again at once on the same path, as a new device
// (a new node identity); records and faults are kept. Returns its handle.
int replug(int meter);
// What the system tells apart for each node: a text unique to one plugging
// of one device, empty for a path no device has. The channel's node
// identity reader for tests (set_node_identity_reader).
std::string node_identity(const std::string& path);
bool plugged(int meter);
Meter& meter(int handle); // live access to records and faults

// Puts one input report (report ID 0, the given length byte, the payload
// zero-padded to 62 bytes) into the queue of every handle open on the meter
// now, as the device sending it unasked would.
void inject_report(int meter, std::uint8_t lengthByte, std::span<const std::uint8_t> payload);

// What the meter saw: every output report written to it (64 bytes each),
// and how many hid_device handles are open right now across all meters.
const std::vector<std::vector<std::uint8_t>>& written_reports(int meter);
int open_handle_count();
int open_enumeration_count(); // hid_enumerate lists not yet freed

// Scripted exchange: when set, the meter ignores its model and answers
// each written report with the next scripted reply, checking that the
// request matches. A mismatch is recorded and answered with nothing (the
// script does not move on). Replies come with length byte = reply size and
// after replyDelayMs; the transport faults (failWrites, denyAccess, unplug)
// still apply, the reply faults do not. An empty reply means "no answer".
struct ScriptedReply {
    std::uint8_t lengthByte = 0;
    std::vector<std::uint8_t> payload; // up to 62 bytes, zero-padded
};
struct Exchange {
    std::vector<std::uint8_t> request; // the 8 frame bytes expected
    std::vector<std::uint8_t> reply;   // payload bytes of the input report (up to 62)
    // Further input reports sent for this request after `reply`, in order,
    // each with its own length byte (a replayed trace keeps what was received).
    std::vector<ScriptedReply> replies;
};
void script(int meter, std::vector<Exchange> exchanges);
std::vector<std::string> script_mismatches(int meter);
bool script_finished(int meter); // every scripted exchange took place

// A trace as the command-line reader writes it (--trace), as scripted
// exchanges for script(). Lines: "<seconds> > <frame bytes in hex>" for a
// report sent, "<seconds> < <length byte> <payload bytes>" for a report
// received (payload zero-padded to 62 bytes), anything else starting with
// "#" or "<seconds> ." a note. Each request takes the replies that follow it
// up to the next request; replies before the first request (queued input
// that the reader flushed) are dropped. On a malformed line: nullopt, and
// `error` says which line.
std::optional<std::vector<Exchange>> exchanges_from_trace(const std::string& text,
                                                          std::string& error);

// The demo meter's memory: 40 records of four thermometers checked monthly
// over most of a year, one of them drifting out of tolerance.
std::vector<Record> demo_records();

} // namespace sim
