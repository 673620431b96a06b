// kx2740 against the simulated meter on the steady clock, through the real
// channel code. Prints figures; checks nothing.
//   tool_bench              all figures (memory in child processes)
//   tool_bench rss FORMAT N one read of N records in FORMAT, then its peak RSS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "protocol/frames.h"
#include "sim/sim_meter.h"
#include "tool/tool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t FULL_METER = 65535;

void plug_meter(std::size_t records, int replyDelayMs) {
    release_device();
    sim::reset();
    const std::vector<sim::Record> demo = sim::demo_records();
    sim::Meter m;
    m.vendorId = kDeviceVendorId;
    m.productId = kDeviceProductId;
    m.records.reserve(records);
    for (std::size_t i = 0; i < records; ++i) {
        m.records.push_back(demo[i % demo.size()]);
    }
    m.faults.replyDelayMs = replyDelayMs;
    sim::plug(m);
}

// Seconds for one kx2740 run.
double run_tool(const std::vector<std::string>& args) {
    ToolIo io;
    io.out = std::fopen("/dev/null", "w");
    const auto start = Clock::now();
    const int status = run_kx2740(args, io);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fclose(io.out);
    if (status != EXIT_DONE) {
        std::fprintf(stderr, "kx2740 ended with %d\n", status);
        std::exit(1);
    }
    return seconds;
}

// Seconds for the same requests through the channel alone: what the
// simulated meter and the channel cost, without the program's own work.
double run_channel_only(std::size_t records, int replyDelayMs) {
    plug_meter(records, replyDelayMs);
    const auto start = Clock::now();
    open_device(kDeviceVendorId, kDeviceProductId);
    std::array<std::uint8_t, REPORT_SIZE> reply{};
    for (std::size_t i = 0; i < records; ++i) {
        const CommandFrame f = read_record_frame(static_cast<std::uint16_t>(i));
        write_report(f.data(), f.size());
        if (wait_report(reply, 1000) == 0) {
            std::fprintf(stderr, "no reply\n");
            std::exit(1);
        }
    }
    release_device();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int rss_child(const std::string& format, std::size_t records) {
    plug_meter(records, 0);
    const long before = peak_rss_kib();
    std::vector<std::string> args = {"--quiet", "read", "-f", format};
    std::string file;
    if (format == "xlsx") {
        file = "/tmp/kx2740-bench-" + std::to_string(::getpid()) + ".xlsx";
        args.insert(args.end(), {"-o", file});
    }
    const double seconds = run_tool(args);
    // The model's copy of every report written to it: each a 64-byte vector
    // (with the allocator's 16 bytes) in a vector of vectors.
    const auto& log = sim::written_reports(0);
    const double logMb =
        (log.capacity() * sizeof(log[0]) + log.size() * (REPORT_SIZE + 16)) / 1048576.0;
    std::printf("%-5s %5zu records in %.2f s; peak RSS %.1f MB: %.1f MB before the read (the "
                "simulated meter's records included), %.1f MB the model's log of written "
                "reports\n",
                format.c_str(), records, seconds, peak_rss_kib() / 1024.0, before / 1024.0, logMb);
    if (!file.empty()) {
        ::unlink(file.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc == 4 && std::strcmp(argv[1], "rss") == 0) {
        return rss_child(argv[2], std::strtoul(argv[3], nullptr, 10));
    }
    // The simulated meter's 2 ms is kept to the microsecond: the kernel's
    // default 50 us timer slack would be the model's delay, not the reader's.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    std::printf("kx2740 reading the simulated meter through the channel\n");
    for (const char* format : {"csv", "json"}) {
        plug_meter(FULL_METER, 0);
        const double tool = run_tool({"--quiet", "read", "-f", format});
        const double channel = run_channel_only(FULL_METER, 0);
        std::printf("replies at once, %-4s: %zu records in %.3f s = %.0f records/s, %.2f us per "
                    "record (channel and simulated meter alone %.2f us; the program's own %.2f "
                    "us)\n",
                    format, FULL_METER, tool, FULL_METER / tool, tool * 1e6 / FULL_METER,
                    channel * 1e6 / FULL_METER, (tool - channel) * 1e6 / FULL_METER);
    }
    constexpr std::size_t LATENCY_RECORDS = 1000;
    plug_meter(LATENCY_RECORDS, 2);
    const double slow = run_tool({"--quiet", "read"});
    // The read makes three requests besides the records (link check, count,
    // closing link check).
    const double perRequest = slow * 1e3 / (LATENCY_RECORDS + 3);
    const double channelSlow = run_channel_only(LATENCY_RECORDS, 2) * 1e3 / LATENCY_RECORDS;
    std::printf("reply latency 2 ms: %zu records in %.3f s = %.3f ms per record, %.3f ms per "
                "request (channel and simulated meter alone %.3f ms: the model's sleep overshoots "
                "by %.0f us; the program's own %.1f us)\n",
                LATENCY_RECORDS, slow, slow * 1e3 / LATENCY_RECORDS, perRequest, channelSlow,
                (channelSlow - 2.0) * 1e3, (perRequest - channelSlow) * 1e3);
    std::fflush(stdout);

    // Memory flat in the number of records: a tenth of a full meter, then a
    // full one. The simulated meter keeps a copy of every report written to
    // it (about 90 bytes each), which is part of the growth.
    for (const char* format : {"csv", "json", "xlsx"}) {
        for (const std::size_t records : {FULL_METER / 10, FULL_METER}) {
            const std::string command =
                std::string("'") + argv[0] + "' rss " + format + " " + std::to_string(records);
            if (std::system(command.c_str()) != 0) {
                return 1;
            }
        }
    }
    return 0;
}
