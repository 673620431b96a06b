// The three operations (connect, read records, clear memory) as
// timer-driven state machines, their shared reply poll and send and wait
// rules, and the reaction to device changes. Everything runs on the window
// thread; each timer tick does one step and returns.
#pragma once

#include <cstdint>
#include <string>

#include "device/usb_id.h"
#include "protocol/frames.h"
#include "sequencer/window_port.h"

// Shared by all sequences.
extern bool isConnected;
extern std::uint8_t connectStep;
// Sends of the current command: the meter engine's count.
extern std::int32_t& sendCount;
extern std::uint8_t waitTicks;
extern bool replyReady;
extern ReplyFrame replyBuffer;

// Read sequence.
extern std::uint8_t readStep;
extern std::int32_t recordTotal;
extern std::int32_t recordIndex;
extern bool workbookOpen;

// Clear sequence.
extern std::uint8_t clearStep;
// A read of this connection finished and nothing has disconnected since:
// ClearMemory then erases without asking.
extern bool readFinishedSinceConnect;

// Asked before ClearMemory erases records that no finished read has copied.
inline constexpr const char* CLEAR_QUESTION =
    "ClearMemory erases every record in the meter. No complete read was made since connecting. "
    "Erase them?";

// Status texts after "Connect Fail!!!": why the connect failed.
// "Access denied: sudo kx2740 udev-rule --install (man kx2740)", with --id
// VVVV:PPPP when the IDs are not the build's (root keeps no meter.id of the
// user's).
std::string access_denied_status(UsbId id);
inline constexpr const char* OPEN_FAILED_STATUS = "The meter was found but could not be opened";
inline constexpr const char* NO_ANSWER_STATUS = "The meter did not answer";
// "No meter 1209:0001: kx2740 config meter.id VVVV:PPPP, man kx2740"
std::string no_meter_status(UsbId id);

// The vendor and product ID that connect looks for: the build settings
// unless the command line gave others for this run.
void set_device_ids(UsbId id);
UsbId device_ids();

// The read's Stop (its button, or Esc): the read ends at its next tick as a
// failed read does (what was read stays in the archive and the history, and
// it is no complete read for ClearMemory), with no message box, and the
// workbook of the records read so far is shown, the status bar saying it is
// incomplete. A workbook being started or shown is waited for first; a read
// whose every record is in finishes. Nothing is asked: nothing is lost.
void Stop_btnClick(WindowPort& w);
// The status text of a stopped read.
inline constexpr const char* READ_STOPPED_STATUS = "Read Stopped";

void Connect_btnClick(WindowPort& w);
void Connect_TimerTimer(WindowPort& w);
void Rev_TimerTimer(WindowPort& w);
// Called whenever the set of devices changed. A failed write or read on the
// channel is taken for a change by the sequences themselves.
void device_change(WindowPort& w);

// The read's pace: the read timer's ticks (the default), or the meter's
// own, where a step follows as soon as the reply before it was judged and
// a reply is waited for `replyWaitMs` before the request goes out again.
void set_fast_read(bool fast, int replyWaitMs = 1000);
bool fast_read();

// "812 / 4 000 · 1:23 left": the count read of the total, and the time the
// rest takes at the pace so far.
std::string read_progress_text(std::int32_t done, std::int32_t total, std::int64_t elapsedMs);

void Read_btnClick(WindowPort& w);
void ReadRecordTimerTimer(WindowPort& w);

void ClearMemoryClick(WindowPort& w);
void Delete_TimerTimer(WindowPort& w);

// Back to the state at program start (tests).
void reset_sequencer();
