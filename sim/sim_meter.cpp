// The KX-2740 model: records, the four commands, fault knobs, scripted
// exchanges. Layouts come from the protocol headers (declared once there);
// the device tests check the replies against literal offsets byte by byte.
#include "sim/sim_state.h"

#include "protocol/frames.h"
#include "protocol/record.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace sim {
namespace detail {

// Balanced by the enumeration calls: raised when hid_enumerate returns a non-empty list, lowered
// when hid_free_enumeration gets a non-null one, so a non-zero open_enumeration_count means a list
// was never freed.
int enumerations = 0;

namespace {

// Empty means the steady clock; set_clock installs a virtual one and reset empties it again.
std::function<std::int64_t()> nowSource;

std::int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr std::uint8_t REPLY_REPORT_ID = 0;
constexpr std::uint8_t REPLY_HEAD = FRAME_HEAD;
constexpr std::uint8_t SHORT_REPLY_LENGTH = 8;
constexpr std::uint8_t RECORD_REPLY_LENGTH = 30;
constexpr std::uint8_t NOT_THE_MARK = 0x00;
constexpr std::uint8_t WRONG_ECHO_XOR = 0xFF;
// Offsets into the input report: byte 0 is the report ID and byte 1 the length byte, so the reply
// frame starts at byte 2.
constexpr std::size_t INPUT_OFF_LENGTH = 1;
constexpr std::size_t INPUT_OFF_PAYLOAD = 2; // ReplyFrame byte k = input byte k + 2
// The most payload that fits after the report ID and length byte; input_report cuts anything
// longer.
constexpr std::size_t MAX_PAYLOAD_BYTES = INPUT_REPORT_SIZE - INPUT_OFF_PAYLOAD;

// Sum modulo 256: for example 0xF0 + 0x20 = 0x110 gives 0x10.
std::uint8_t additive_sum(const std::uint8_t* bytes, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += bytes[i];
    }
    return static_cast<std::uint8_t>(sum & 0xFF);
}

// Zero-filled, so bytes past the payload are 0; the length byte is written as given and never
// checked against `n`.
InputReport input_report(std::uint8_t lengthByte, const std::uint8_t* payload, std::size_t n) {
    InputReport r{};
    r[0] = REPLY_REPORT_ID;
    r[INPUT_OFF_LENGTH] = lengthByte;
    std::copy_n(payload, std::min(n, MAX_PAYLOAD_BYTES), r.begin() + INPUT_OFF_PAYLOAD);
    return r;
}

// Head, the echoed command code, `data` little-endian at the count offset, and the short mark; the
// checksum is left for model_answer to write.
ReplyFrame short_reply(std::uint8_t code, std::uint16_t data) {
    ReplyFrame f{};
    f[0] = REPLY_HEAD;
    f[REPLY_OFF_ECHO] = code;
    put_u16le(f, REPLY_OFF_COUNT, data);
    f[REPLY_OFF_SHORT_MARK] = REPLY_MARK;
    return f;
}

// A write reaches the model only with enough bytes for a whole frame after the two leading bytes,
// the expected first byte, the frame's head and mark, and a checksum equal to the sum of the
// frame's other bytes; anything else is still recorded in `written` but gets no answer.
bool valid_command(const std::uint8_t* data, std::size_t length) {
    constexpr std::size_t frameAt = 2; // after report ID and length byte
    if (length < frameAt + FRAME_SIZE || data[0] != 0x3F) {
        return false;
    }
    const std::uint8_t* frame = data + frameAt;
    return frame[FRAME_OFF_HEAD] == FRAME_HEAD && frame[FRAME_OFF_MARK] == FRAME_MARK &&
           frame[FRAME_OFF_CHECKSUM] == additive_sum(frame, FRAME_SIZE - 1);
}

// On the virtual clock readyAtUs stays 0 and only readyAtMs counts; delivering at once makes a
// zero-delay reply readable straight away.
void queue_reply(Device& d, const InputReport& report, int delayMs) {
    d.pending.push_back(
        {now_ms() + delayMs, report, on_steady_clock() ? steady_us() + delayMs * 1000 : 0});
    deliver_due_replies();
}

// `n` counts only valid commands that reached the model, starting at 1; the faults are copied so
// the per-command overrides below never change the meter's stored settings.
void model_answer(Device& d, const std::uint8_t* frame) {
    const int n = ++d.commands;
    Faults faults = d.meter.faults;
    // Stored checks join the records before the command is answered, so a record count asked as
    // command `n` already includes them.
    for (const StoredCheck& check : faults.storedChecks) {
        if (check.beforeCommand == n) {
            d.meter.records.push_back(check.record);
        }
    }
    // Replies still pending are dropped with the device, and every handle on it fails from then
    // on.
    if (faults.unplugOnCommand && *faults.unplugOnCommand == n) {
        d.present = false;
        d.pending.clear();
        return;
    }
    if (faults.silentFromCommand && n >= *faults.silentFromCommand) {
        return;
    }
    // A lost reply to a clear still empties the records, so a retry sees an empty meter.
    if (faults.lostReplyOnCommand && *faults.lostReplyOnCommand == n) {
        // The meter did what it was asked; only its answer never arrives.
        if (frame[FRAME_OFF_CODE] == CMD_CLEAR_MEMORY) {
            d.meter.records.clear();
        }
        return;
    }
    // With replyFaultsOnCommand set, the reply faults and delay act only on that one command;
    // every other command gets a clean, immediate reply.
    if (faults.replyFaultsOnCommand && *faults.replyFaultsOnCommand != n) {
        faults.wrongEcho = false;
        faults.wrongMark = false;
        faults.zeroLengthReports = false;
        faults.duplicateReplies = false;
        faults.replyDelayMs = 0;
    }
    // A per-command delay wins over both the general delay and the reset above.
    if (const auto delay = faults.replyDelayOnCommand.find(n);
        delay != faults.replyDelayOnCommand.end()) {
        faults.replyDelayMs = delay->second;
    }
    const std::uint8_t code = frame[FRAME_OFF_CODE];
    ReplyFrame f{};
    std::uint8_t length = SHORT_REPLY_LENGTH;
    std::size_t markAt = REPLY_OFF_SHORT_MARK;
    switch (code) {
    case CMD_LINK_CHECK:
        f = short_reply(code, 0);
        break;
    case CMD_RECORD_COUNT:
        f = short_reply(code, static_cast<std::uint16_t>(d.meter.records.size()));
        break;
    case CMD_READ_RECORD: {
        // Little-endian index: low byte 0x05 and high byte 0x01 ask for record 261.
        const std::size_t index = frame[FRAME_OFF_PARAM_LO] | (frame[FRAME_OFF_PARAM_HI] << 8);
        if (index >= d.meter.records.size()) {
            // Unknown codes, like a missing record, get no reply at all.
            return; // no such record: the meter stays silent
        }
        f = encode_record_reply(d.meter.records[index]);
        length = RECORD_REPLY_LENGTH;
        markAt = REPLY_OFF_RECORD_MARK;
        break;
    }
    case CMD_CLEAR_MEMORY:
        d.meter.records.clear();
        f = short_reply(code, 0);
        break;
    default:
        return;
    }
    if (faults.wrongEcho) {
        f[REPLY_OFF_ECHO] ^= WRONG_ECHO_XOR;
    }
    if (faults.wrongMark || (faults.wrongMarkOnCommand && *faults.wrongMarkOnCommand == n)) {
        f[markAt] = NOT_THE_MARK;
    }
    // The checksum is computed after the corruptions, so a wrong echo or mark still passes the
    // checksum test; for a short reply of length 8 it lands in byte 7 as the sum of bytes 0 to 6.
    f[length - 1] = additive_sum(f.data(), length - 1u);
    // Set after the checksum: the payload still travels, only the length byte says 0.
    if (faults.zeroLengthReports) {
        length = 0;
    }
    // The whole frame is copied, not just `length` bytes, so the bytes after the declared length
    // are the zeros of the frame.
    const InputReport report = input_report(length, f.data(), f.size());
    queue_reply(d, report, faults.replyDelayMs);
    // The copy uses the same delay, so both reports become due together and arrive back to back.
    if (faults.duplicateReplies) {
        queue_reply(d, report, faults.replyDelayMs);
    }
}

// Upper-case byte pairs separated by spaces, e.g. {0xAB, 0x05} gives "AB 05"; used only in
// mismatch messages.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) {
            s += ' ';
        }
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xF];
    }
    return s;
}

// The frame is compared by its first FRAME_SIZE bytes after the two leading ones; a mismatch is
// recorded, gets no reply and leaves the position where it is, so the next request is held against
// the same exchange.
void script_answer(Device& d, const std::uint8_t* data, std::size_t length) {
    const std::size_t frameAt = 2;
    const std::uint8_t* frame = data + std::min(frameAt, length);
    const std::size_t frameLen = length > frameAt ? std::min(length - frameAt, FRAME_SIZE) : 0;
    if (d.scriptPos >= d.script.size()) {
        d.mismatches.push_back("request " + hex(frame, frameLen) + " after the end of the script");
        return;
    }
    const Exchange& ex = d.script[d.scriptPos];
    if (data[0] != 0x3F || frameLen != ex.request.size() ||
        !std::equal(ex.request.begin(), ex.request.end(), frame)) {
        d.mismatches.push_back("exchange " + std::to_string(d.scriptPos) + ": expected " +
                               hex(ex.request.data(), ex.request.size()) + ", got " +
                               hex(frame, frameLen));
        return;
    }
    ++d.scriptPos;
    // A plain `reply` is sent with its own size as length byte, then each scripted reply with its
    // explicit length byte, all with the meter's general delay.
    if (!ex.reply.empty()) {
        queue_reply(d,
                    input_report(static_cast<std::uint8_t>(ex.reply.size()), ex.reply.data(),
                                 ex.reply.size()),
                    d.meter.faults.replyDelayMs);
    }
    for (const ScriptedReply& r : ex.replies) {
        queue_reply(d, input_report(r.lengthByte, r.payload.data(), r.payload.size()),
                    d.meter.faults.replyDelayMs);
    }
}

// Handles are indices into devices() as plug returned them; unplugged devices stay in the vector,
// so a handle stays valid until reset.
Device& device_at(int handle) {
    auto& all = devices();
    if (handle < 0 || static_cast<std::size_t>(handle) >= all.size()) {
        throw std::out_of_range("sim: no device with handle " + std::to_string(handle));
    }
    return *all[static_cast<std::size_t>(handle)];
}

} // namespace

std::vector<DevicePtr>& devices() {
    static std::vector<DevicePtr> all;
    return all;
}

// The open hid_device_ pointers; usable and hid_error accept a pointer only while it is in here,
// and hid_close removes it.
std::set<hid_device_*>& handles() {
    static std::set<hid_device_*> open;
    return open;
}

std::int64_t now_ms() {
    return nowSource ? nowSource() : steady_ms();
}

bool on_steady_clock() {
    return !nowSource;
}

std::int64_t steady_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// INT64_MAX when nothing is pending, which leaves the wait hook only the read's deadline.
std::int64_t next_reply_ms(const Device& device) {
    std::int64_t next = INT64_MAX;
    for (const PendingReply& r : device.pending) {
        next = std::min(next, r.readyAtMs);
    }
    return next;
}

WaitHook& waitHookFn() {
    static WaitHook hook;
    return hook;
}

const WaitHook& wait_hook() {
    return waitHookFn();
}

// Entries queued on the virtual clock carry no microsecond time, so their millisecond time is
// scaled instead.
std::int64_t next_reply_us(const Device& device) {
    std::int64_t next = INT64_MAX;
    for (const PendingReply& r : device.pending) {
        next = std::min(next, r.readyAtUs != 0 ? r.readyAtUs : r.readyAtMs * 1000);
    }
    return next;
}

// Every open handle on the device gets its own copy; a handle whose queue holds QUEUE_CAP reports
// loses this one, the others still get it.
void broadcast(const Device& device, const InputReport& report) {
    for (hid_device_* h : handles()) {
        if (h->device.get() == &device && h->queue.size() < QUEUE_CAP) {
            h->queue.push_back(report);
        }
    }
}

// stable_partition keeps due replies in their queued order, so replies with the same delay arrive
// in the order they were queued.
void deliver_due_replies() {
    const std::int64_t now = now_ms();
    const std::int64_t nowUs = on_steady_clock() ? steady_us() : 0;
    for (const DevicePtr& d : devices()) {
        auto& p = d->pending;
        auto due = std::stable_partition(p.begin(), p.end(), [now, nowUs](const PendingReply& r) {
            return r.readyAtUs != 0 && nowUs != 0 ? nowUs >= r.readyAtUs : now >= r.readyAtMs;
        });
        for (auto it = p.begin(); it != due; ++it) {
            broadcast(*d, it->report);
        }
        p.erase(p.begin(), due);
    }
}

// Every write is recorded first, even to a device that does not speak the protocol or with a bad
// frame; a script, once set, takes the place of the model.
void handle_output_report(Device& d, const std::uint8_t* data, std::size_t length) {
    d.written.emplace_back(data, data + length);
    if (!d.meter.speaksProtocol) {
        return;
    }
    if (d.scripted) {
        script_answer(d, data, length);
    } else if (valid_command(data, length)) {
        model_answer(d, data + 2);
    }
}

DevicePtr find_present(const char* path) {
    for (const DevicePtr& d : devices()) {
        if (d->present && d->meter.path == path) {
            return d;
        }
    }
    return nullptr;
}

} // namespace detail

using namespace detail;

// Enumerates as a plain HID device, records writes and never answers.
Meter other_device(std::uint16_t vendorId, std::uint16_t productId) {
    Meter m;
    m.vendorId = vendorId;
    m.productId = productId;
    m.speaksProtocol = false;
    return m;
}

void set_clock(std::function<std::int64_t()> nowMs) {
    nowSource = std::move(nowMs);
}

void set_wait_hook(WaitHook hook) {
    waitHookFn() = std::move(hook);
}

// Devices are marked absent before they are dropped because open handles still share them; the
// open handles themselves and the plug counter are kept.
void reset() {
    for (const DevicePtr& d : devices()) {
        d->present = false; // handles still open on it fail from now on
    }
    devices().clear();
    nowSource = nullptr;
    waitHookFn() = nullptr;
}

// The path loop gives an empty or taken path the first free "/dev/hidraw-simN": with sim0 and sim1
// present, it tries sim0, then sim1, then settles on sim2.
int plug(const Meter& m) {
    static int plugs = 0;
    auto d = std::make_shared<Device>();
    d->meter = m;
    d->plugNumber = ++plugs;
    for (int n = 0; d->meter.path.empty() || find_present(d->meter.path.c_str()); ++n) {
        d->meter.path = "/dev/hidraw-sim" + std::to_string(n);
    }
    devices().push_back(d);
    return static_cast<int>(devices().size() - 1);
}

void unplug(int handle) {
    Device& d = device_at(handle);
    d.present = false;
    d.pending.clear();
}

// The new device gets a copy of the meter, records and faults included, under a new handle and
// plug number; with the old one absent its path is usually kept.
int replug(int handle) {
    Meter m = device_at(handle).meter;
    unplug(handle);
    return plug(m);
}

// Empty when no present device has that path; a replug changes the number, so a replugged device
// shows a new identity.
std::string node_identity(const std::string& path) {
    const DevicePtr d = find_present(path.c_str());
    return d ? "sim-plug-" + std::to_string(d->plugNumber) : std::string();
}

bool plugged(int handle) {
    return device_at(handle).present;
}

Meter& meter(int handle) {
    return device_at(handle).meter;
}

// Due replies go out first, so an injected report queues behind them; nothing is sent while the
// device is unplugged.
void inject_report(int handle, std::uint8_t lengthByte, std::span<const std::uint8_t> payload) {
    deliver_due_replies();
    const Device& d = device_at(handle);
    if (d.present) {
        broadcast(d, input_report(lengthByte, payload.data(), payload.size()));
    }
}

const std::vector<std::vector<std::uint8_t>>& written_reports(int handle) {
    return device_at(handle).written;
}

int open_handle_count() {
    return static_cast<int>(handles().size());
}

int open_enumeration_count() {
    return enumerations;
}

// Starts the script from its first exchange and forgets earlier mismatches.
void script(int handle, std::vector<Exchange> exchanges) {
    Device& d = device_at(handle);
    d.scripted = true;
    d.script = std::move(exchanges);
    d.scriptPos = 0;
    d.mismatches.clear();
}

std::vector<std::string> script_mismatches(int handle) {
    return device_at(handle).mismatches;
}

bool script_finished(int handle) {
    const Device& d = device_at(handle);
    return d.scripted && d.scriptPos == d.script.size();
}

// Forty records, month by month, each month holding the four thermometers in order; month index m
// stands for month 2+m on day 3+(m*5)%20, e.g. m=3 gives day 18 and m=4 day 3.
std::vector<Record> demo_records() {
    // Four thermometers checked once a month, February to November 2026,
    // against a blackbody near 37.0: A reads a little high, B low (and
    // failed once), C drifts upwards out of the 0.3 tolerance, and D, on the
    // night ward, is checked at 23:xx or just after midnight.
    struct Thermometer {
        std::array<std::uint8_t, 8> serial;
        std::uint16_t irtVersion;
        std::array<std::int16_t, 10> differences; // hundredths, month by month
    };
    static const Thermometer thermometers[] = {
        {{0x00, 0x0A, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x5B},
         0x0102,
         {8, 12, 15, 3, 11, 6, 10, 14, 4, 7}},
        {{0x00, 0x27, 0x40, 0x0A, 0x1D, 0x2E, 0x5B, 0x07},
         0x0110,
         {-14, -18, -19, -21, -12, -36, -16, -11, -19, -15}},
        {{0x00, 0x27, 0x40, 0x0A, 0x3A, 0x0F, 0x5B, 0x13},
         0x0201,
         {2, 6, 9, 14, 17, 22, 27, 31, 36, 41}},
        {{0x19, 0x5C, 0x00, 0x00, 0x04, 0xD2, 0x66, 0xA1},
         0x1A0F,
         {-13, 4, 0, -16, 12, -21, 5, -11, 3, 1}},
    };
    std::vector<Record> records;
    for (int m = 0; m < 10; ++m) {
        const int month = 2 + m;
        const int day = 3 + (m * 5) % 20;
        for (int t = 0; t < 4; ++t) {
            const Thermometer& th = thermometers[t];
            Record r;
            r.date = pack_date(2026, month, day);
            switch (t) {
            case 0:
                r.hour = 8;
                r.minute = static_cast<std::uint8_t>(10 + m);
                break;
            case 1:
                r.hour = 10;
                r.minute = static_cast<std::uint8_t>(5 + m * 3);
                break;
            case 2: // noon, or just after
                r.hour = static_cast<std::uint8_t>(m % 2 == 0 ? 12 : 13);
                r.minute = static_cast<std::uint8_t>(20 + m);
                break;
            default: // late at night, or after midnight the next day
                r.hour = static_cast<std::uint8_t>(m % 2 == 0 ? 23 : 0);
                r.minute = static_cast<std::uint8_t>(m % 2 == 0 ? 40 + m : 15 + m);
                // On odd months D's check after midnight is dated the next day; the latest such
                // day is 19, so it stays within its month.
                if (m % 2 != 0) {
                    r.date = pack_date(2026, month, day + 1);
                }
                break;
            }
            // Between 3698 and 3703: for B in month index 5, (35+3)%6 = 2 gives 3700, and its
            // difference of -36 gives a target of 3664.
            r.blackBodyTemp = static_cast<std::uint16_t>(3698 + (m * 7 + t * 3) % 6);
            r.difference = th.differences[static_cast<std::size_t>(m)];
            r.targetTemp = static_cast<std::uint16_t>(r.blackBodyTemp + r.difference);
            r.serial = th.serial;
            r.irtVersion = th.irtVersion;
            records.push_back(r);
        }
    }
    return records;
}

} // namespace sim
