// The simulated meter as a backend of the HID channel, beside the HID
// library in the same program: its functions under names of their own,
// chosen at start with set_hid_backend(sim::hid_backend()).
#define hid_init kx_sim_hid_init
#define hid_exit kx_sim_hid_exit
#define hid_enumerate kx_sim_hid_enumerate
#define hid_free_enumeration kx_sim_hid_free_enumeration
#define hid_open kx_sim_hid_open
#define hid_open_path kx_sim_hid_open_path
#define hid_write kx_sim_hid_write
#define hid_read_timeout kx_sim_hid_read_timeout
#define hid_read kx_sim_hid_read
#define hid_set_nonblocking kx_sim_hid_set_nonblocking
#define hid_close kx_sim_hid_close
#define hid_error kx_sim_hid_error
#define hid_version kx_sim_hid_version
#define hid_version_str kx_sim_hid_version_str
#include "sim/hidapi_sim.cpp"

#include "sim/sim_backend.h"
#include "device/hid_channel.h"

HidBackend sim::hid_backend() {
    HidBackend b;
    b.init = kx_sim_hid_init;
    b.exit = kx_sim_hid_exit;
    b.enumerate = kx_sim_hid_enumerate;
    b.free_enumeration = kx_sim_hid_free_enumeration;
    b.open_path = kx_sim_hid_open_path;
    b.write = kx_sim_hid_write;
    b.read_timeout = kx_sim_hid_read_timeout;
    b.close = kx_sim_hid_close;
    return b;
}

void sim::plug_demo_meter(std::uint16_t vendorId, std::uint16_t productId, int replyDelayMs) {
    set_hid_backend(hid_backend());
    Meter meter;
    meter.vendorId = vendorId;
    meter.productId = productId;
    meter.records = demo_records();
    meter.faults.replyDelayMs = replyDelayMs;
    plug(meter);
}
