// Fuzz entry for every road a record takes from the meter, in virtual time
// against the simulated meter: the window's three sequences (driven by
// their timers) and `kx2740 read` (driven by its blocking waits, which the
// simulated meter turns into virtual time). The input picks the program and
// the meter's record count, then a stream of events (time passing, reply
// faults switched on and off, lost, late and duplicated replies, reports
// nobody asked for, silence, unplugging and replugging, failing writes, a
// failing spreadsheet) while it runs. When the input ends the meter falls
// silent, and the run must end within its bound with one of its own
// outcomes: a finished read holds exactly the count of rows, row i holding
// record i; a failure is a message (and, for kx2740, no file); the controls
// are in a state the window knows; no handle is left open. The history is
// on in both programs (a file of its own per run): every record the read
// delivered is kept in it once, a clean read of the same memory afterwards
// adds only what the first did not deliver, and the chain of links holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "export/excel_export.h"
#include "history/history_audit.h"
#include "history/history_db.h"
#include "history/history_query.h"
#include "output/archive_sink.h"
#include "protocol/record_rows.h"
#include "sequencer/read_history.h"
#include "sim/sim_meter.h"
#include "tests/export/recording_provider.h"
#include "tests/support/tool_run.h"
#include "tests/support/virtual_window.h"
#include "tool/history_command.h"
#include "tool/tool.h"

namespace {

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

enum class Op { Connect, Read, Clear, ToolRead };

sim::Meter make_meter(int records) {
    sim::Meter m;
    m.vendorId = kDeviceVendorId;
    m.productId = kDeviceProductId;
    for (int i = 0; i < records; ++i) {
        sim::Record r;
        r.date = sim::pack_date(2021, 1 + i % 12, 1 + i % 28);
        r.hour = static_cast<std::uint8_t>(i % 24);
        r.minute = static_cast<std::uint8_t>(i % 60);
        r.targetTemp = static_cast<std::uint16_t>(3600 + i);
        r.blackBodyTemp = 3700;
        r.serial[7] = static_cast<std::uint8_t>(i);
        m.records.push_back(r);
    }
    return m;
}

bool op_timer_on(const VirtualWindow& w, Op op) {
    switch (op) {
    case Op::Connect:
        return w.timer_on(SeqTimer::Connect_Timer);
    case Op::Read:
        return w.timer_on(SeqTimer::ReadRecordTimer);
    case Op::Clear:
        return w.timer_on(SeqTimer::Delete_Timer);
    case Op::ToolRead:
        break;
    }
    return false;
}

// What the stream did that can make a reply look like another one: a
// report injected, the delay changed while replies may be pending, or
// duplicated replies that come late (four replies for two sends).
struct Confusion {
    // The delay of a meter that answers at once (1 ms in kx2740's runs, so
    // that the program waits): a reply pending at a change from it still
    // comes within its own wait.
    int promptDelayMs = 0;
    bool injected = false;
    bool delayChanged = false;
    bool duplicated = false;
    bool delayed = false;
    bool any() const { return injected || delayChanged || (duplicated && delayed); }
};

// One event of the stream.
// `w` is null for kx2740, which sees no device-change notification and
// writes no workbook; `now` is the virtual clock; `longestDelayMs` is the
// longest reply delay so far (the meter's last replies may come that long
// after it falls silent).
void apply_event(Input& in, VirtualWindow* w, std::int64_t& now, int& meter,
                 recording::RecordingProvider& excel, Confusion& confusion, int& longestDelayMs) {
    const std::uint8_t e = in.next();
    sim::Faults& faults = sim::meter(meter).faults;
    switch (e % 10) {
    case 0:
    case 1:
    case 2: // time passes: up to 6.4 s
        if (w != nullptr) {
            // At the meter's pace the read timer ticks every millisecond:
            // shorter stretches (up to 256 ms) keep a run quick.
            w->run_for((fast_read() ? 1 : 25) * (1 + in.next()));
        } else {
            now += 25 * (1 + in.next());
        }
        break;
    case 3: { // reply faults from now on, or the next reply lost
        const std::uint8_t bits = in.next();
        if (bits & 16) {
            faults.lostReplyOnCommand = static_cast<int>(sim::written_reports(meter).size()) + 1;
            break;
        }
        faults.wrongEcho = bits & 1;
        faults.wrongMark = bits & 2;
        faults.zeroLengthReports = bits & 4;
        faults.duplicateReplies = bits & 8;
        faults.replyFaultsOnCommand.reset();
        confusion.duplicated = confusion.duplicated || faults.duplicateReplies;
        break;
    }
    case 4: { // late replies: in steps of 20 ms (event 4), or of 40 ms (14, 24, ...)
        // up to 10.2 s, past two resends at the timer's pace (3 s apart), so
        // that two replies to one request are still owed when it is answered
        const int delay = (e < 10 ? 20 : 40) * in.next();
        // From no delay to one is harmless (nothing is pending); from one
        // delay to another lets a later reply overtake an earlier one.
        confusion.delayChanged =
            confusion.delayChanged ||
            (faults.replyDelayMs != confusion.promptDelayMs && delay != faults.replyDelayMs);
        confusion.delayed = confusion.delayed || delay > 0;
        longestDelayMs = std::max(longestDelayMs, delay);
        faults.replyDelayMs = delay;
        break;
    }
    case 5: // silence, or speech again
        if (faults.silentFromCommand) {
            faults.silentFromCommand.reset();
        } else {
            faults.silentFromCommand = 1;
        }
        break;
    case 6: { // a report nobody asked for: length byte and up to 31 payload bytes
        const std::uint8_t length = in.next();
        std::uint8_t payload[62] = {};
        const std::size_t n = in.next() % 32;
        for (std::size_t i = 0; i < n; ++i) {
            payload[i] = in.next();
        }
        if (sim::plugged(meter)) {
            sim::inject_report(meter, length, payload);
            confusion.injected = true;
        }
        break;
    }
    case 7: // unplugged, with or without a notification
        if (sim::plugged(meter)) {
            sim::unplug(meter);
            if ((in.next() & 1) && w != nullptr) {
                device_change(*w);
            }
        }
        break;
    case 8: // plugged in again on the same node (a new device)
        meter = sim::plugged(meter) ? sim::replug(meter) : sim::plug(sim::meter(meter));
        if ((in.next() & 1) && w != nullptr) {
            device_change(*w);
        }
        break;
    case 9: // failing writes, or the spreadsheet failing at a later call
        if (in.next() & 1) {
            faults.failWrites = !faults.failWrites;
        } else {
            excel.fail_at_call(1 + in.next() % 64);
        }
        break;
    }
}

// The control states the window's table names, caption included.
bool known_state(const VirtualWindow& w) {
    const bool c = w.is_enabled(Control::Connect_btn);
    const bool u = w.is_enabled(Control::unit_Combo);
    const bool r = w.is_enabled(Control::Read_btn);
    const bool m = w.is_enabled(Control::ClearMemory);
    const bool connectCaption = w.connectCaption == "Connect";
    if (!c && !u && !r && !m) {
        return true; // running, or a failed clear
    }
    if (c && u && r && m) {
        return true; // connected; read ended; clear succeeded
    }
    if (c && !u && !r && connectCaption) {
        return true; // after start, disconnected, connect failed
    }
    return false;
}

// True when every record row holds the meter's record of its index
// (make_meter's serial ends in the index).
bool rows_in_order(const recording::RecordingProvider& excel) {
    for (const recording::Call& call : excel.calls()) {
        if (call.kind == "Cell" && call.member == "Value" && call.object.ends_with(",9)") &&
            call.object != "Cell(2,9)") {
            const int row = std::atoi(call.object.c_str() + 5);
            char expected[17];
            std::snprintf(expected, sizeof expected, "00000000000000%02X", row - FIRST_RECORD_ROW);
            if (call.textValue != expected) {
                return false;
            }
        }
    }
    return true;
}

int rows_written(const recording::RecordingProvider& excel) {
    std::set<std::int32_t> rows;
    for (const recording::Call& call : excel.calls()) {
        if (call.object == "Worksheet" && call.member == "Cells" && call.args.size() == 2 &&
            call.args[0] >= FIRST_RECORD_ROW) {
            rows.insert(call.args[0]);
        }
    }
    return static_cast<int>(rows.size());
}

// A folder of the fuzz program's own for kx2740's output file.
const std::filesystem::path& output_folder() {
    static const std::filesystem::path folder = [] {
        char tmpl[] = "/tmp/kx2740-fuzz-XXXXXX";
        require(::mkdtemp(tmpl) != nullptr);
        return std::filesystem::path(tmpl);
    }();
    return folder;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        require(end != std::string::npos); // every line is whole
        lines.push_back(text.substr(at, end + 1 - at));
        at = end + 1;
    }
    return lines;
}

// A folder of the fuzz program's own for the history (and the window's
// archive), emptied before each run and removed when the program ends.
const std::filesystem::path& fresh_data_folder() {
    static char name[] = "/tmp/kx2740-fuzz-data-XXXXXX";
    static const std::filesystem::path folder = [] {
        require(::mkdtemp(name) != nullptr);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(name, ignored);
        });
        return std::filesystem::path(name);
    }();
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove_all(e.path());
    }
    return folder;
}

// A record's line without its index: the record as the history knows it
// (the same record may come at another index in another read).
std::string without_index(const std::string& line) {
    return line.substr(line.find(',') + 1);
}

// The record lines of a read's CSV text (header first), without index.
std::vector<std::string> delivered_lines(const std::string& text) {
    std::vector<std::string> lines = lines_of(text);
    require(!lines.empty() && lines[0] == csv_header(false));
    lines.erase(lines.begin());
    for (std::string& line : lines) {
        line = without_index(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> memory_lines(const sim::Meter& model) {
    std::vector<std::string> lines;
    for (const sim::Record& r : model.records) {
        lines.push_back(without_index(csv_line(0, encode_record_reply(r), false)));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Each record of `a` and of `b`, as often as the one that has it more often
// (a read keeps equal records of its own each once, and finds those of an
// earlier read kept).
std::vector<std::string> kept_of_both(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
    std::vector<std::string> both;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    return both;
}

// The records the history keeps, without index and sorted, once its chain
// of links is found intact over all of them; none when there is no file.
std::vector<std::string> kept_lines(const std::string& file) {
    HistoryDb db;
    std::string error;
    if (!open_history_for_reading(db, file, error)) {
        require(error.empty());
        return {};
    }
    ChainCheck check;
    require(verify_chain(db.handle(), check, error) && check.intact);
    std::vector<KeptRecord> kept;
    require(history_each_record(
        db.handle(), {},
        [&kept](KeptRecord&& r) {
            kept.push_back(std::move(r));
            return true;
        },
        error));
    require(check.records == static_cast<long>(kept.size()));
    std::vector<std::string> lines;
    for (const KeptRecord& r : kept) {
        lines.push_back(without_index(csv_line(r.index, kept_reply(r), false)));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string file_text(const std::filesystem::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
}

// kx2740 read -o FILE against the meter, in virtual time: the events of the
// stream happen while the program waits for the meter.
void run_tool(Input& in, int records) {
    const sim::Meter model = make_meter(records);
    int meter = sim::plug(model);
    std::int64_t now = 0;
    sim::set_clock([&now] { return now; });
    recording::RecordingProvider unused;
    Confusion confusion;
    int longestDelayMs = 0;
    bool silenced = false;
    // A meter that answers at once would never make the program wait.
    sim::meter(meter).faults.replyDelayMs = 1;
    confusion.promptDelayMs = 1;
    sim::set_wait_hook([&](std::int64_t deadline, std::int64_t nextReply) {
        const std::int64_t target = nextReply > now ? std::min(deadline, nextReply) : deadline;
        if (in.more()) {
            const std::int64_t before = now;
            apply_event(in, nullptr, now, meter, unused, confusion, longestDelayMs);
            now = std::min(now, std::max(target, before));
            sim::Faults& faults = sim::meter(meter).faults;
            faults.replyDelayMs = std::max(faults.replyDelayMs, 1);
            return;
        }
        if (!silenced) {
            // The input has ended: the meter falls silent.
            sim::meter(meter).faults.silentFromCommand = 1;
            silenced = true;
        }
        now = target;
    });

    const std::filesystem::path file = output_folder() / "records.csv";
    // The history in a folder of this run's own.
    require(::setenv("XDG_DATA_HOME", fresh_data_folder().c_str(), 1) == 0);
    const std::string history = tool_history_file();
    ToolIo io;
    io.clock = [&now] { return now * 1000; };
    stopSignal = 0;
    const ToolRun run = run_kx2740_in_memory(
        {"--timeout", "100", "--quiet", "read", "--history", "-o", file.string()}, io);
    const int status = run.status;
    const std::string& err = run.err;
    sim::set_wait_hook({});

    // Every request ends within three reply waits and the wait for replies
    // owed to it (at most four more).
    require(now <= static_cast<std::int64_t>(records + 3) * 8 * 100);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(output_folder())) {
        left.push_back(e.path().filename().string());
    }
    // The records the read delivered, as its file has them.
    std::vector<std::string> delivered;
    if (status == EXIT_DONE) {
        require(err.empty());
        require(left.size() == 1 && left[0] == "records.csv");
        const std::string text = file_text(file);
        delivered = delivered_lines(text);
        const std::vector<std::string> lines = lines_of(text);
        require(!lines.empty() && lines[0] == csv_header(false));
        if (!confusion.injected) {
            require(static_cast<int>(lines.size()) == records + 1);
        }
        if (!confusion.any()) {
            // Late, slow, lost or duplicated replies shift no row.
            for (int i = 0; i < records; ++i) {
                require(lines[static_cast<std::size_t>(i) + 1] ==
                        csv_line(static_cast<std::uint32_t>(i),
                                 encode_record_reply(model.records[static_cast<std::size_t>(i)]),
                                 false));
            }
        }
        std::filesystem::remove(file);
    } else {
        require(status == EXIT_METER_FAILED);
        require(err.starts_with("kx2740: ") && err.ends_with("\n"));
        // Neither the file nor a temporary; at most the records read, whole
        // and in order, in the partial file the message names.
        const std::filesystem::path partial = file.string() + ".partial";
        require(left.empty() || (left.size() == 1 && left[0] == partial.filename().string()));
        if (!left.empty()) {
            require(err.find("are kept in " + partial.string()) != std::string::npos ||
                    err.find("is kept in " + partial.string()) != std::string::npos);
            const std::string text = file_text(partial);
            delivered = delivered_lines(text);
            const std::vector<std::string> lines = lines_of(text);
            require(lines.size() >= 2 && lines.size() <= static_cast<std::size_t>(records) + 1 &&
                    lines[0] == csv_header(false));
            for (std::size_t i = 1; !confusion.any() && i < lines.size(); ++i) {
                require(lines[i] == csv_line(static_cast<std::uint32_t>(i - 1),
                                             encode_record_reply(model.records[i - 1]), false));
            }
            std::filesystem::remove(partial);
        }
    }
    release_device();
    require(sim::open_handle_count() == 0 && sim::open_enumeration_count() == 0);
    // Each record the read delivered is in the history once, a failed
    // read's too.
    require(kept_lines(history) == delivered);

    // The same memory read again from a meter that answers well: only what
    // the first read did not deliver is added.
    sim::reset();
    sim::meter(sim::plug(model)).faults.replyDelayMs = 1;
    sim::set_wait_hook([&now](std::int64_t deadline, std::int64_t nextReply) {
        now = nextReply > now ? std::min(deadline, nextReply) : deadline;
    });
    const ToolRun again = run_kx2740_in_memory(
        {"--timeout", "100", "--quiet", "read", "--history", "-o", file.string()}, io);
    sim::set_wait_hook({});
    require(again.status == EXIT_DONE && again.err.empty());
    std::filesystem::remove(file);
    release_device();
    require(kept_lines(history) == kept_of_both(delivered, memory_lines(model)));
}

} // namespace

// The crypto library sets itself up once, at its first digest, and keeps
// that for the process: done here, before any input, so that libFuzzer's
// leak check of an input never counts it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)sha256_hex("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    // KX2740_FUZZ_ONLY=window or =tool keeps a run to one program (for a
    // count of runs of each).
    static const char* only = std::getenv("KX2740_FUZZ_ONLY");
    const std::uint8_t pick = in.next();
    Op op = static_cast<Op>(pick % 4);
    if (only != nullptr && std::string(only) == "tool") {
        op = Op::ToolRead;
    } else if (only != nullptr && std::string(only) == "window") {
        op = static_cast<Op>(pick % 3);
    }
    const std::uint8_t sizeByte = in.next();
    const int records = sizeByte % 24;
    // The window's read at the meter's pace (--fast) as well as at its ticks.
    const bool fast = (sizeByte / 24) % 2 == 1;
    if (op == Op::ToolRead) {
        release_device();
        sim::reset();
        run_tool(in, records);
        sim::reset();
        return 0;
    }

    release_device();
    sim::reset();
    reset_sequencer();
    release_excel_refs();
    sheetRow = FIRST_RECORD_ROW;
    set_node_identity_reader(sim::node_identity);
    // The history and the read's archive in folders of this run's own.
    const std::filesystem::path folder = fresh_data_folder();
    const std::string history = (folder / "history" / HISTORY_FILE_NAME).string();
    install_read_history(history);
    set_read_archive_folder((folder / "reads").string());
    const sim::Meter model = make_meter(records);
    // The records the read delivered, as its archive has them.
    std::vector<std::string> delivered;
    {
        VirtualWindow w;
        recording::RecordingProvider excel;
        int meter = sim::plug(model);

        if (op != Op::Connect) {
            Connect_btnClick(w);
            require(w.run_until_message() && w.last_message() == "Connect OK!!!");
        }
        set_fast_read(fast && op == Op::Read);
        const std::size_t before = w.messages.size();
        switch (op) {
        case Op::Connect:
            Connect_btnClick(w);
            break;
        case Op::Read:
            Read_btnClick(w);
            break;
        case Op::Clear:
            ClearMemoryClick(w);
            break;
        case Op::ToolRead:
            break;
        }
        Confusion confusion;
        int longestDelayMs = 0;
        while (in.more() && op_timer_on(w, op)) {
            apply_event(in, &w, w.now, meter, excel, confusion, longestDelayMs);
        }
        // The meter falls silent: the sequence ends within its bound.
        sim::meter(meter).faults.silentFromCommand = 1;
        const int interval = op == Op::Read ? READ_RECORD_TIMER_MS : CONNECT_TIMER_MS;
        constexpr int BOUND_TICKS = 200;
        // At the meter's pace a request is over after four sends a reply
        // wait (1 s) apart, and the wait for what it still owes. Replies
        // sent before the silence still come, each starting a request over.
        const std::int64_t bound =
            (fast && op == Op::Read ? 10 * 1000
                                    : static_cast<std::int64_t>(BOUND_TICKS) * interval) +
            longestDelayMs;
        w.run_until(w.now + bound, [&] { return !op_timer_on(w, op); });
        require(!op_timer_on(w, op));

        std::vector<std::string> outcomes;
        for (std::size_t i = before; i < w.messages.size(); ++i) {
            if (!w.messages[i].error && w.messages[i].text != "DisConnect OK!!!") {
                outcomes.push_back(w.messages[i].text);
            }
        }
        switch (op) {
        case Op::Connect:
            require(outcomes.size() == 1 &&
                    (outcomes[0] == "Connect OK!!!" || outcomes[0] == "Connect Fail!!!"));
            break;
        case Op::Read:
            if (outcomes.empty()) {
                require(w.status == "Read Finish" || w.status == "Empty Record Read Finish");
            } else {
                require(outcomes.size() == 1 && outcomes[0] == "Read Fail!!!");
            }
            require(rows_written(excel) <= std::max(w.progressMax, 0));
            if (w.status == "Read Finish") {
                require(rows_written(excel) == w.progressMax);
                // Late, slow or duplicated replies shift no row.
                require(confusion.any() || rows_in_order(excel));
            }
            require(recordIndex == 0 && !workbookOpen && sheetRow == FIRST_RECORD_ROW);
            break;
        case Op::Clear:
            require(outcomes.size() == 1 &&
                    (outcomes[0] == "Clear OK!!!" || outcomes[0] == "Clear Fail!!!"));
            break;
        case Op::ToolRead:
            break;
        }
        require(known_state(w));
        release_device();
        require(sim::open_handle_count() == 0 && sim::open_enumeration_count() == 0);
        release_excel_refs();
        archive_wait();
        if (std::filesystem::exists(folder / "reads")) {
            for (const auto& e : std::filesystem::directory_iterator(folder / "reads")) {
                require(op == Op::Read && delivered.empty());
                delivered = delivered_lines(file_text(e.path()));
            }
        }
    }
    set_read_archive_folder({});
    install_read_history({}); // once all is committed
    // Each record the read delivered is in the history once, a failed
    // read's too; a connect or a clear keeps none.
    require(kept_lines(history) == delivered);

    if (op == Op::Read) {
        // The same memory read again from a meter that answers well: only
        // what the first read did not deliver is added.
        sim::reset();
        reset_sequencer();
        sheetRow = FIRST_RECORD_ROW;
        install_read_history(history);
        {
            VirtualWindow w;
            recording::RecordingProvider excel;
            sim::plug(model);
            Connect_btnClick(w);
            require(w.run_until_message() && w.last_message() == "Connect OK!!!");
            set_fast_read(true);
            Read_btnClick(w);
            w.run_until(w.now + 60 * 1000, [&] { return !op_timer_on(w, Op::Read); });
            require(w.status == "Read Finish" || w.status == "Empty Record Read Finish");
            release_device();
            release_excel_refs();
        }
        install_read_history({});
        require(kept_lines(history) == kept_of_both(delivered, memory_lines(model)));
    }
    sim::reset();
    set_node_identity_reader({});
    return 0;
}
