#include "read_history.h"

#include "device_ids.h"
#include "hid_channel.h"
#include "history_recorder.h"
#include "server_sync.h"

namespace {

// Hands each record of the window's read to the history's writer thread;
// what that writer has to tell comes back as the sink's notices.
class HistorySink final : public RecordSink {
  public:
    bool begin(const ReadStart& start, std::string& error) override {
        (void)error; // the writer tells its problems itself
        records = 0;
        if (!installed) {
            return true;
        }
        HistoryRead read;
        read.started = history_time_now();
        read.usbSerial = opened_device_serial();
        read.programVersion = ProgramVersion;
        read.fahrenheit = start.fahrenheit;
        read.source = "window";
        history_begin_read(read);
        return true;
    }

    bool record(std::uint32_t index, ReplyView reply, std::string& error) override {
        (void)error;
        records += 1;
        if (installed) {
            history_record(index, reply);
        }
        return true;
    }

    bool finish(std::string& error) override {
        (void)error;
        completeRecords = records;
        end(true);
        return true;
    }

    // A failed read's records are checks all the same.
    void abandon() override { end(false); }

    std::string take_notice() override { return installed ? take_history_message() : ""; }

    bool installed = false;
    long records = 0;          // of the read under way
    long completeRecords = -1; // of the last read that ran to its end, -1: none

  private:
    void end(bool complete) const {
        if (installed) {
            history_end_read(complete);
        }
    }
};
HistorySink sink;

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
    sink.installed = !file.empty();
    sink.completeRecords = -1;
}

RecordSink& read_history_sink() {
    return sink;
}

void clear_in_history(bool afterCompleteRead) {
    // The complete read must also have come after the last clear.
    const bool read = afterCompleteRead && sink.completeRecords >= 0;
    if (sink.installed) {
        history_clear(read ? sink.completeRecords : -1, read);
    }
    sink.completeRecords = -1;
}
