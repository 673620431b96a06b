// The udev monitor opens where netlink is available (not in every
// container), never blocks, and closes cleanly.
#include "device/device_monitor.h"

#include <gtest/gtest.h>

#include <fcntl.h>

TEST(DeviceMonitor, OpensNonBlockingDrainsWithoutWaitingAndCloses) {
    const int fd = open_device_monitor();
    if (fd >= 0) {
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(open_device_monitor(), fd); // opened once
    }
    drain_device_monitor(); // returns at once whether or not events wait
    std::vector<std::string> removed;
    drain_device_monitor(&removed);
    EXPECT_TRUE(removed.empty()); // no hidraw node went away meanwhile
    close_device_monitor();
    close_device_monitor();
    EXPECT_FALSE(drain_device_monitor());
}
