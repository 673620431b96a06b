// The HID channel on hidapi's hidraw backend: the search walks
// hid_enumerate() in its order and opens the first matching interface that
// can be opened (twice: write and read channel); a poll is one
// hid_read_timeout() of at most 1 ms. This is the only file that calls hidapi.
#include "device/hid_channel.h"

#include "device/device_trace.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

bool deviceAttached = false;

namespace {

// The HID library's functions, or another backend's (set_hid_backend).
HidBackend backend = system_hid_backend();

// Every handle has this module as its one owner.
hid_device* writeChannel = nullptr;
hid_device* readChannel = nullptr;
std::string openedPath;     // path of the interface opened last
std::string openedIdentity; // its node identity at the open, empty if unknown
std::string openedSerial;   // its USB serial string, empty if it has none
bool openedRemoved = false; // a removal of openedPath was reported since
NodeIdentityReader identityReader;
OpenProblem lastProblem = OpenProblem::NotFound;
bool faultSeen = false;
bool hidapiReady = false;

void ensure_hidapi() {
    if (!hidapiReady) {
        hidapiReady = backend.init() == 0;
    }
}

void close_handle(hid_device*& handle) {
    if (handle != nullptr) {
        backend.close(handle);
        handle = nullptr;
    }
}

// Opens path; on failure says whether it was for lack of permission.
hid_device* open_path(const char* path, bool& denied) {
    errno = 0;
    hid_device* handle = backend.open_path(path);
    const int err = errno; // before anything else can touch it
    denied = handle == nullptr && (err == EACCES || err == EPERM);
    return handle;
}

std::string node_identity(const std::string& path) {
    return identityReader ? identityReader(path) : system_node_identity(path);
}

std::string read_first_line(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

std::string sysfs_node_identity(const std::string& sysfsRoot, unsigned major, unsigned minor) {
    const std::string number = std::to_string(major) + ":" + std::to_string(minor);
    const std::string link = sysfsRoot + "/dev/char/" + number;
    char resolved[PATH_MAX];
    if (realpath(link.c_str(), resolved) == nullptr) {
        return number;
    }
    std::string device = resolved;
    std::string usb;
    // The USB device is the nearest ancestor that has a bus and device number.
    for (std::string dir = device; dir.size() > 1;) {
        const std::string bus = read_first_line(dir + "/busnum");
        const std::string dev = read_first_line(dir + "/devnum");
        if (!bus.empty() && !dev.empty()) {
            usb = bus + ":" + dev;
            break;
        }
        const std::size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos || slash == 0) {
            break;
        }
        dir.resize(slash);
    }
    return number + " " + device + " usb " + usb;
}

std::string system_node_identity(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return {};
    }
    return sysfs_node_identity("/sys", major(st.st_rdev), minor(st.st_rdev));
}

void set_node_identity_reader(NodeIdentityReader reader) {
    identityReader = std::move(reader);
}

void note_node_removed(const std::string& path) {
    if (!openedPath.empty() && path == openedPath) {
        openedRemoved = true;
    }
}

namespace {
std::string utf8(const wchar_t* text);
} // namespace

bool open_device(std::uint16_t vendorId, std::uint16_t productId) {
    // Step 1, and the channels of an earlier connection released: whatever
    // this call finds, nothing from before stays open.
    deviceAttached = false;
    close_handle(writeChannel);
    close_handle(readChannel);
    openedPath.clear();
    openedIdentity.clear();
    openedSerial.clear();
    openedRemoved = false;
    faultSeen = false;
    ensure_hidapi();

    bool sawDenied = false;
    bool sawOpenFailure = false;
    hid_device_info* all = backend.enumerate(0, 0);
    for (const hid_device_info* d = all; d != nullptr; d = d->next) {
        if (d->vendor_id != vendorId || d->product_id != productId || d->path == nullptr) {
            continue;
        }
        bool denied = false;
        hid_device* candidate = open_path(d->path, denied);
        if (candidate == nullptr) {
            // Cannot be opened: counts as not matching; the search goes on.
            (denied ? sawDenied : sawOpenFailure) = true;
            continue;
        }
        writeChannel = candidate;
        // The second open is not tested: without a read channel
        // every poll finds nothing and the sequences run out of attempts.
        bool ignored = false;
        readChannel = open_path(d->path, ignored);
        openedPath = d->path;
        openedIdentity = node_identity(openedPath);
        openedSerial = utf8(d->serial_number);
        deviceAttached = true;
        break;
    }
    backend.free_enumeration(all);

    if (deviceAttached) {
        lastProblem = OpenProblem::None;
    } else if (sawDenied) {
        lastProblem = OpenProblem::AccessDenied;
    } else if (sawOpenFailure) {
        lastProblem = OpenProblem::OpenFailed;
    } else {
        lastProblem = OpenProblem::NotFound;
    }
    return deviceAttached;
}

void close_device() {
    close_handle(writeChannel);
    deviceAttached = false;
}

HidBackend system_hid_backend() {
    HidBackend b;
    b.init = hid_init;
    b.exit = hid_exit;
    b.enumerate = hid_enumerate;
    b.free_enumeration = hid_free_enumeration;
    b.open_path = hid_open_path;
    b.write = hid_write;
    b.read_timeout = hid_read_timeout;
    b.close = hid_close;
    return b;
}

void set_hid_backend(const HidBackend& b) {
    release_device();
    backend = b;
}

void release_device() {
    close_device();
    close_handle(readChannel);
    openedPath.clear();
    openedIdentity.clear();
    openedRemoved = false;
    if (hidapiReady) {
        backend.exit();
        hidapiReady = false;
    }
}

bool write_report(const std::uint8_t* data, std::size_t n) {
    if (n > MAX_PAYLOAD || (n > 0 && data == nullptr)) {
        return false;
    }
    std::array<std::uint8_t, REPORT_SIZE> report{};
    report[0] = OUTPUT_REPORT_ID; // report ID first: hidapi's contract
    report[1] = static_cast<std::uint8_t>(n);
    std::copy_n(data, n, report.begin() + 2);
    if (!deviceAttached || writeChannel == nullptr) {
        return false;
    }
    trace_sent(data, n);
    if (backend.write(writeChannel, report.data(), report.size()) < 0) {
        trace_note("write failed");
        faultSeen = true;
        return false;
    }
    return true;
}

std::uint8_t poll_report(std::span<std::uint8_t, REPORT_SIZE> dst) {
    return wait_report(dst, 1);
}

OpenProblem last_open_problem() {
    return lastProblem;
}

std::string opened_device_serial() {
    return openedSerial;
}

bool opened_device_present() {
    if (openedPath.empty() || openedRemoved) {
        return false;
    }
    ensure_hidapi();
    bool present = false;
    hid_device_info* all = backend.enumerate(0, 0);
    for (const hid_device_info* d = all; d != nullptr && !present; d = d->next) {
        present = d->path != nullptr && openedPath == d->path;
    }
    backend.free_enumeration(all);
    // The same path on a new device (replugged while nobody looked) is not
    // the device that was opened.
    return present && (openedIdentity.empty() || node_identity(openedPath) == openedIdentity);
}

bool take_channel_fault() {
    const bool seen = faultSeen;
    faultSeen = false;
    return seen;
}

bool channel_fault_seen() {
    return faultSeen;
}

std::uint8_t wait_report(std::span<std::uint8_t, REPORT_SIZE> dst, int timeoutMs) {
    if (!deviceAttached || readChannel == nullptr) {
        return 0;
    }
    std::array<std::uint8_t, REPORT_SIZE> input{}; // a short read leaves zeros
    const int got = backend.read_timeout(readChannel, input.data(), input.size(), timeoutMs);
    if (got < 0) {
        faultSeen = true;
        return 0;
    }
    if (got == 0) {
        return 0;
    }
    // Byte 0 is the report ID (hidraw hands it over first), byte 1 the
    // length, then the payload; a length byte of 0 still consumes the report.
    std::copy(input.begin() + 2, input.end(), dst.begin());
    trace_received(input[1], input.data() + 2, MAX_PAYLOAD);
    return input[1];
}

namespace {

// hidapi's wide strings (UTF-32 here) as UTF-8.
std::string utf8(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        auto c = static_cast<std::uint32_t>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace

std::vector<HidInterface> list_hid_interfaces(std::uint16_t vendorId, std::uint16_t productId) {
    ensure_hidapi();
    std::vector<HidInterface> found;
    // The library takes a 0 as "any": the IDs are compared here, exactly.
    const bool every = vendorId == 0 && productId == 0;
    hid_device_info* all = backend.enumerate(vendorId, productId);
    for (const hid_device_info* d = all; d != nullptr; d = d->next) {
        if (!every && (d->vendor_id != vendorId || d->product_id != productId)) {
            continue;
        }
        if (d->path == nullptr ||
            std::any_of(found.begin(), found.end(),
                        [d](const HidInterface& f) { return f.path == d->path; })) {
            continue; // one entry per node, even when it has several usages
        }
        found.push_back({d->path, d->vendor_id, d->product_id, utf8(d->serial_number),
                         utf8(d->product_string)});
    }
    backend.free_enumeration(all);
    return found;
}

bool open_device_path(const std::string& path, std::uint16_t vendorId, std::uint16_t productId) {
    deviceAttached = false;
    close_handle(writeChannel);
    close_handle(readChannel);
    openedPath.clear();
    openedSerial.clear();
    faultSeen = false;
    lastProblem = OpenProblem::NotFound;
    const std::vector<HidInterface> present = list_hid_interfaces(vendorId, productId);
    if (std::none_of(present.begin(), present.end(),
                     [&path](const HidInterface& i) { return i.path == path; })) {
        return false;
    }
    bool denied = false;
    writeChannel = open_path(path.c_str(), denied);
    if (writeChannel == nullptr) {
        lastProblem = denied ? OpenProblem::AccessDenied : OpenProblem::OpenFailed;
        return false;
    }
    bool ignored = false;
    readChannel = open_path(path.c_str(), ignored);
    openedPath = path;
    for (const HidInterface& i : present) {
        openedSerial = i.path == path ? i.serial : openedSerial;
    }
    deviceAttached = true;
    lastProblem = OpenProblem::None;
    return true;
}
