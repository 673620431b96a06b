#include "sequencer/read_history.h"

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "history/history_recorder.h"
#include "output/history_sink.h"
#include "sync/server_sync.h"

namespace {

// The window's reads go through the history's writer thread; what it has
// to tell comes back as the sink's notices, for the window's error report.
HistorySink sink({HistoryRoad::Writer, "window", ProgramVersion, opened_device_serial, nullptr,
                  nullptr});

} // namespace

void install_read_history(const std::string& file) {
    if (file.empty()) {
        stop_history(); // what was handed over is committed first
    }
    set_history_file(file);
    // Each read kept goes on to the lab's server, when one is set.
    if (file.empty()) {
        set_history_after_read(nullptr);
    } else {
        sync_after_each_read();
    }
    sink.on = !file.empty();
    sink.completeRecords = -1;
}

RecordSink& read_history_sink() {
    return sink;
}

void clear_in_history(bool afterCompleteRead) {
    // The complete read must also have come after the last clear.
    const bool read = afterCompleteRead && sink.completeRecords >= 0;
    if (sink.on) {
        history_clear(read ? sink.completeRecords : -1, read);
    }
    sink.completeRecords = -1;
}
