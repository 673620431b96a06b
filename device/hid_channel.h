// The only way to the meter: finds it among the HID interfaces by vendor and
// product ID, keeps a write channel and a read channel to it, sends 64-byte
// output reports and polls for input reports without blocking.
#pragma once

#include <cstdint>
#include <functional>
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

// The functions the channel reaches HID devices through: the HID library's
// (hidapi's C functions, as the program is linked), or another backend such
// as the simulated meter, chosen at start.
struct hid_device_;
struct hid_device_info;
struct HidBackend {
    int (*init)();
    int (*exit)();
    hid_device_info* (*enumerate)(unsigned short vendorId, unsigned short productId);
    void (*free_enumeration)(hid_device_info* devices);
    hid_device_* (*open_path)(const char* path);
    int (*write)(hid_device_* device, const unsigned char* data, std::size_t length);
    int (*read_timeout)(hid_device_* device, unsigned char* data, std::size_t length,
                        int milliseconds);
    void (*close)(hid_device_* device);
};
HidBackend system_hid_backend();
// Closes whatever is open and uses `backend` from now on.
void set_hid_backend(const HidBackend& backend);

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
// still the one present at its path: the path is listed, no removal of it
// was reported since the open, and the node's identity (where known) is the
// one it had at the open. A meter unplugged and plugged in again on the
// same node is a new device.
bool opened_device_present();
// The USB serial string of the interface opened last; empty when it has none.
std::string opened_device_serial();
// The device monitor reported that the node at `path` was removed.
void note_node_removed(const std::string& path);

// The identity of the device node at a path, empty where it cannot be told:
// the node's device number, its sysfs device and the USB bus and device
// number above it. The sysfs device's name and the USB device number change
// with every plugging.
using NodeIdentityReader = std::function<std::string(const std::string& path)>;
std::string system_node_identity(const std::string& path);
// The same below a given sysfs root, for a character device major:minor.
std::string sysfs_node_identity(const std::string& sysfsRoot, unsigned major, unsigned minor);
// Replaces the reader (tests: the simulated meter's); empty restores
// system_node_identity.
void set_node_identity_reader(NodeIdentityReader reader);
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
// vendorId and productId both 0 list every interface, else only those whose
// IDs equal both exactly.
std::vector<HidInterface> list_hid_interfaces(std::uint16_t vendorId, std::uint16_t productId);
// Opens the interface at `path` the way open_device() opens the first match,
// when it is present with the vendor and product ID.
bool open_device_path(const std::string& path, std::uint16_t vendorId, std::uint16_t productId);
