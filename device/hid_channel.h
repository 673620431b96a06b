// The only way to the meter: finds it among the HID interfaces by vendor and
// product ID, keeps a write channel and a read channel to it, sends 64-byte
// output reports and polls for input reports without blocking.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr std::size_t REPORT_SIZE = 64;
inline constexpr std::uint8_t OUTPUT_REPORT_ID = 0x3F;
inline constexpr std::size_t MAX_PAYLOAD = 62;

// Why the last open_device() found no usable interface.
enum class OpenProblem {
    None,         // the meter is open
    NotFound,     // no interface with the vendor and product ID is present
    AccessDenied, // a matching interface exists but could not be opened for lack of permission
    OpenFailed,   // a matching interface exists but could not be opened
};

extern bool deviceAttached;

bool open_device(std::uint16_t vendorId, std::uint16_t productId);
void close_device();
// Sends one output report: 0x3F, n, the n payload bytes, zeros. n <= 62.
bool write_report(const std::uint8_t* data, std::size_t n);
// One look for an input report, waiting at most about 1 ms. On a report,
// input bytes 2..63 go to dst[0..61] and the length byte is returned.
// Nothing read (or a read error) returns 0 and leaves dst unchanged.
std::uint8_t poll_report(std::span<std::uint8_t, REPORT_SIZE> dst);

OpenProblem last_open_problem();
// True while the interface opened by the last successful open_device() is
// still among the present interfaces.
bool opened_device_present();
// True once a write or read on the open channels failed since the last
// open_device(); such an error means the meter has most likely gone.
bool channel_fault_seen();
// The same, and forgets the fault: each failure is acted on once.
bool take_channel_fault();
// Releases every handle; used at exit.
void release_device();

// Waits up to timeoutMs (0: only looks) for one input report, as
// poll_report() takes it: one hid_read_timeout() call. For programs that may
// block, such as the command-line reader.
std::uint8_t wait_report(std::span<std::uint8_t, REPORT_SIZE> dst, int timeoutMs);

// One HID interface as the system lists it.
struct HidInterface {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;  // UTF-8, empty when the device gives none
    std::string product; // UTF-8, empty when the device gives none
};
// The present HID interfaces in enumeration order, one entry per node path;
// vendorId and productId 0 list every interface, else only those that match.
std::vector<HidInterface> list_hid_interfaces(std::uint16_t vendorId, std::uint16_t productId);
// Opens the interface at `path` the way open_device() opens the first match,
// when it is present with the vendor and product ID.
bool open_device_path(const std::string& path, std::uint16_t vendorId, std::uint16_t productId);
