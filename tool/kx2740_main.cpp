// kx2740: the program around run_kx2740(). The real program links the
// system's hidapi; the demo build (KX2740_DEMO) links the simulated meter
// and plugs it in for --demo.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tool/tool.h"

#include "device/device_ids.h"
#ifdef KX2740_DEMO
#include "sim/sim_meter.h"
#else
#include "sim/sim_backend.h"
#endif

namespace {

void on_stop_signal(int sig) {
    stopSignal = sig;
}

// A standard descriptor that was closed (kx2740 count >&-) is held by
// /dev/null opened the other way round, so that no file the program opens
// (the meter's node, the trace) takes its number, and a write to stdout or a
// read of stdin still fails as on a closed one.
void hold_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
            if (held != fd && held >= 0) {
                ::dup2(held, fd);
                ::close(held);
            }
        }
    }
}

#ifdef KX2740_DEMO
void plug_demo_meter() {
    sim::Meter meter;
    meter.vendorId = kDeviceVendorId;
    meter.productId = kDeviceProductId;
    meter.records = sim::demo_records();
    meter.faults.replyDelayMs = 2;
    sim::plug(meter);
}
#endif

} // namespace

int main(int argc, char* argv[]) {
    hold_closed_standard_descriptors();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART; // writes go on; a wait for the meter ends early
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &action, nullptr);
    }
    // A file-size limit makes a write fail (status 4, nothing left behind)
    // instead of ending the program with its temporary file in place.
    std::signal(SIGXFSZ, SIG_IGN);

    ToolIo io;
    io.errIsTerminal = ::isatty(STDERR_FILENO) == 1;
    io.inIsTerminal = ::isatty(STDIN_FILENO) == 1;
#ifdef KX2740_DEMO
    io.plugDemoMeter = plug_demo_meter;
#else
    // --demo: the simulated meter in place of the HID library.
    io.plugDemoMeter = [] { sim::plug_demo_meter(kDeviceVendorId, kDeviceProductId, 2); };
#endif
    // Closing stdout is the last check of what was printed (a full disk
    // may only show there).
    const int status = finish_stdout(
        stdout, stderr, run_kx2740(std::vector<std::string>(argv + 1, argv + argc), io), true);
    if (stopSignal != 0) {
        // Ended by a signal: say so to the parent in the usual way.
        std::signal(stopSignal, SIG_DFL);
        std::raise(stopSignal);
    }
    return status;
}
