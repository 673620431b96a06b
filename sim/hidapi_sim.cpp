// The hidapi functions, with C linkage as <hidapi/hidapi.h> declares them,
// answered by the simulated devices. Linking kx_sim in place of
// libhidapi-hidraw puts the production channel in front of the model.
// Return values and errno follow hidapi 0.13.1's hidraw backend: -1 on
// error or unplug, 0 on read time-out, report ID byte first on reads.
#include "sim/sim_state.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <thread>

using namespace sim::detail;

namespace {

std::wstring globalError;

wchar_t* wide_copy(const wchar_t* text) {
    const std::size_t n = std::wcslen(text) + 1;
    auto* copy = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
    std::wmemcpy(copy, text, n);
    return copy;
}

bool usable(hid_device* dev) {
    if (dev == nullptr || handles().count(dev) == 0) {
        errno = EINVAL;
        return false;
    }
    if (!dev->device->present) {
        errno = ENODEV;
        dev->error = L"No such device";
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int hid_init(void) {
    return 0;
}

int hid_exit(void) {
    return 0;
}

hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    deliver_due_replies();
    hid_device_info* head = nullptr;
    hid_device_info** tail = &head;
    for (const DevicePtr& d : devices()) {
        const sim::Meter& m = d->meter;
        if (!d->present || (vendor_id != 0 && vendor_id != m.vendorId) ||
            (product_id != 0 && product_id != m.productId)) {
            continue;
        }
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        info->path = strdup(m.path.c_str());
        info->vendor_id = m.vendorId;
        info->product_id = m.productId;
        info->serial_number = wide_copy(L"");
        info->manufacturer_string = wide_copy(L"Simulated");
        info->product_string = wide_copy(m.speaksProtocol ? L"KX-2740" : L"HID device");
        info->usage_page = 0xFF00;
        info->usage = 1;
        info->interface_number = 0;
        info->bus_type = HID_API_BUS_USB;
        *tail = info;
        tail = &info->next;
    }
    if (head != nullptr) {
        ++enumerations;
    }
    return head;
}

void hid_free_enumeration(hid_device_info* devs) {
    if (devs != nullptr) {
        --enumerations;
    }
    while (devs != nullptr) {
        hid_device_info* next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

hid_device* hid_open_path(const char* path) {
    deliver_due_replies();
    DevicePtr d = path != nullptr ? find_present(path) : nullptr;
    if (d == nullptr) {
        globalError = L"No such file or directory";
        errno = ENOENT;
        return nullptr;
    }
    if (d->meter.faults.denyAccess) {
        globalError = L"Permission denied";
        errno = EACCES;
        return nullptr;
    }
    auto* dev = new hid_device_{d, {}, {}};
    handles().insert(dev);
    globalError.clear();
    return dev;
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id,
                     const wchar_t* serial_number) {
    (void)serial_number; // the simulated devices have no serial string
    hid_device_info* all = hid_enumerate(vendor_id, product_id);
    hid_device* dev = nullptr;
    if (all != nullptr) {
        dev = hid_open_path(all->path);
    } else {
        globalError = L"No such device";
    }
    hid_free_enumeration(all);
    return dev;
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    deliver_due_replies();
    if (!usable(dev)) {
        return -1;
    }
    const sim::Faults& faults = dev->device->meter.faults;
    const int command = static_cast<int>(dev->device->written.size()) + 1;
    if (faults.failWrites ||
        (faults.failWritesFromCommand && command >= *faults.failWritesFromCommand)) {
        errno = EIO;
        dev->error = L"Input/output error";
        return -1;
    }
    if (data == nullptr || length == 0 || length > INPUT_REPORT_SIZE) {
        errno = EINVAL;
        dev->error = L"Invalid argument";
        return -1;
    }
    handle_output_report(*dev->device, data, length);
    dev->error.clear();
    return static_cast<int>(length);
}

namespace {
constexpr std::int64_t SLEEP_MARGIN_US = 200;
} // namespace

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    deliver_due_replies();
    if (!usable(dev)) {
        return -1;
    }
    // On a virtual clock a report is there or not: the model never waits.
    // On the steady clock the read sleeps until a reply is due or the time
    // is up (negative milliseconds: no limit, as hidapi has it).
    if (milliseconds != 0 && on_steady_clock()) {
        const std::int64_t deadline =
            milliseconds < 0 ? INT64_MAX : steady_us() + std::int64_t{milliseconds} * 1000;
        while (dev->queue.empty()) {
            const std::int64_t now = steady_us();
            if (now >= deadline) {
                break;
            }
            const std::int64_t wake = std::min(deadline, next_reply_us(*dev->device));
            // The system's sleep overshoots by up to about 100 us; the last
            // stretch is yielded away so a reply comes when it is due.
            if (wake - now > SLEEP_MARGIN_US) {
                std::this_thread::sleep_for(
                    std::chrono::microseconds(wake - now - SLEEP_MARGIN_US));
            } else if (wake > now) {
                std::this_thread::yield();
            }
            deliver_due_replies();
            if (!usable(dev)) {
                return -1;
            }
        }
    }
    if (milliseconds > 0 && !on_steady_clock() && wait_hook()) {
        // Virtual time: the hook moves the clock on while the read waits.
        const std::int64_t deadline = now_ms() + milliseconds;
        while (dev->queue.empty() && now_ms() < deadline) {
            wait_hook()(deadline, next_reply_ms(*dev->device));
            deliver_due_replies();
            if (!usable(dev)) {
                return -1;
            }
        }
    }
    dev->error.clear();
    if (dev->queue.empty()) {
        return 0;
    }
    const InputReport report = dev->queue.front();
    dev->queue.pop_front();
    const std::size_t n = std::min(length, report.size());
    std::copy_n(report.begin(), n, data);
    return static_cast<int>(n);
}

int hid_read(hid_device* dev, unsigned char* data, size_t length) {
    return hid_read_timeout(dev, data, length, 0);
}

int hid_set_nonblocking(hid_device* dev, int nonblock) {
    (void)nonblock;
    return usable(dev) ? 0 : -1;
}

void hid_close(hid_device* dev) {
    if (dev == nullptr || handles().erase(dev) == 0) {
        return;
    }
    delete dev;
}

const wchar_t* hid_error(hid_device* dev) {
    const std::wstring& text =
        (dev != nullptr && handles().count(dev) != 0) ? dev->error : globalError;
    return text.empty() ? L"Success" : text.c_str();
}

const hid_api_version* hid_version(void) {
    static const hid_api_version version{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                         HID_API_VERSION_PATCH};
    return &version;
}

const char* hid_version_str(void) {
    return HID_API_VERSION_STR;
}

} // extern "C"
