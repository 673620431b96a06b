#include "read_history.h"

#include "device_ids.h"
#include "hid_channel.h"
#include "history_recorder.h"
#include "read_archive.h"

namespace {

void tell_window(WindowPort& w) {
    const std::string message = take_history_message();
    if (!message.empty()) {
        w.report_error(message);
    }
}

void begin(WindowPort& w, bool fahrenheit) {
    // What the last read's end left to tell comes first.
    tell_window(w);
    HistoryRead read;
    read.started = history_time_now();
    read.usbSerial = opened_device_serial();
    read.programVersion = ProgramVersion;
    read.fahrenheit = fahrenheit;
    read.source = "window";
    history_begin_read(read);
}

void record(WindowPort& w, std::uint32_t index, ReplyView reply) {
    history_record(index, reply);
    tell_window(w);
}

void end(WindowPort& w, bool complete) {
    (void)complete; // a failed read's records are checks all the same
    history_end_read();
    tell_window(w);
}

} // namespace

void install_read_history(const std::string& file) {
    if (file.empty()) {
        stop_history(); // what was handed over is committed first
    }
    set_history_file(file);
    ReadKeeper keeper;
    if (!file.empty()) {
        keeper.begin = begin;
        keeper.record = record;
        keeper.end = end;
    }
    set_read_keeper(keeper);
}
