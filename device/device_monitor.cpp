// The device-change notification on Linux: libudev's monitor on the hidraw
// subsystem, "udev" events (sent once udevd has processed a node, so the
// node is ready or gone), non-blocking so that a drain never waits.
#include "device/device_monitor.h"

#include <libudev.h>

#include <cstring>
#include <fcntl.h>

namespace {

udev* context = nullptr;
udev_monitor* monitor = nullptr;

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

// A second call while the monitor is open opens nothing new and returns the same descriptor.
int open_device_monitor() {
    if (monitor != nullptr) {
        return udev_monitor_get_fd(monitor);
    }
    // If udev_new fails, monitor stays null, so `ok` below is false and the cleanup path runs.
    context = udev_new();
    if (context != nullptr) {
        monitor = udev_monitor_new_from_netlink(context, "udev");
    }
    const bool ok =
        monitor != nullptr &&
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) >= 0 &&
        udev_monitor_enable_receiving(monitor) >= 0 &&
        set_nonblocking(udev_monitor_get_fd(monitor));
    // close_device_monitor releases whichever of the two was made, so a failed open leaves both
    // null and a later call can try again.
    if (!ok) {
        close_device_monitor();
        return -1;
    }
    return udev_monitor_get_fd(monitor);
}

bool drain_device_monitor(std::vector<std::string>* removedNodes) {
    if (monitor == nullptr) {
        return false;
    }
    bool changed = false;
    // With the descriptor non-blocking, receive returns null once the queue is empty, which ends
    // the loop instead of waiting.
    while (udev_device* dev = udev_monitor_receive_device(monitor)) {
        const char* action = udev_device_get_action(dev);
        const bool removed = action != nullptr && std::strcmp(action, "remove") == 0;
        // Only "add" and "remove" report a change; other actions such as "change" are consumed but
        // not counted.
        if (removed || (action != nullptr && std::strcmp(action, "add") == 0)) {
            changed = true;
        }
        const char* node = udev_device_get_devnode(dev);
        if (removed && node != nullptr && removedNodes != nullptr) {
            removedNodes->push_back(node);
        }
        udev_device_unref(dev);
    }
    return changed;
}

void close_device_monitor() {
    if (monitor != nullptr) {
        udev_monitor_unref(monitor);
        monitor = nullptr;
    }
    if (context != nullptr) {
        udev_unref(context);
        context = nullptr;
    }
}
