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
        (void)error; // what fails comes back later
        records = 0;
        if (!installed) {
            return true;
        }
        active_ = true;
        HistoryRead read;
        read.started = history_time_now();
        read.usbSerial = opened_device_serial();
        read.programVersion = ProgramVersion;
        read.fahrenheit = start.fahrenheit;
        read.source = "window";
        reading_ = history_begin_read(read);
        return true;
    }

    bool record(std::uint32_t index, ReplyView reply, std::string& error) override {
        if (!check(error)) {
            return false;
        }
        records += 1;
        if (installed) {
            history_record(index, reply);
        }
        return true;
    }

    bool finish(std::string& error) override {
        if (!check(error)) {
            return false;
        }
        completeRecords = records;
        end(true);
        return true;
    }

    // A failed read's records are checks all the same.
    void abandon() override { end(false); }

    // The writer's failure while the read runs stops the sink.
    bool check(std::string& error) override {
        if (!active_ || !take_failure()) {
            return true;
        }
        error = not_kept_text({*stop_});
        return false;
    }

    std::optional<NotKept> stop() override { return stop_; }

    std::string shared_cause() override { return active_ ? history_disk_cause(reading_) : ""; }

    // A failure found once the read was over (its last commit) is told with
    // what else the writer has to tell.
    std::string take_notice() override {
        if (!installed) {
            return "";
        }
        std::string text = take_history_message();
        if (!active_) {
            take_failure();
        }
        if (!late_.empty()) {
            text = text.empty() ? late_ : text + "\n" + late_;
            late_.clear();
        }
        return text;
    }

    bool installed = false;
    long records = 0;          // of the read under way
    long completeRecords = -1; // of the last read that ran to its end, -1: none

  private:
    // A failure of the read under way stops the sink; one of a read the
    // window is done with is told as a notice.
    bool take_failure() {
        NotKept parts{"the history", "", ""};
        std::uint64_t read = 0;
        if (!take_history_failure(parts.why, parts.cause, read)) {
            return false;
        }
        if (active_ && read == reading_) {
            stop_ = parts;
            return true;
        }
        late_ = "The last read was not kept in full in the history: " + parts.why + ".";
        return false;
    }

    void end(bool complete) {
        active_ = false;
        if (installed) {
            history_end_read(complete);
        }
    }

    bool active_ = false; // a read is handed over
    std::uint64_t reading_ = 0;
    std::optional<NotKept> stop_;
    std::string late_;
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
