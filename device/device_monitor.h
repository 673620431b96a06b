// Notification that the set of HID device nodes changed (libudev monitor on
// the hidraw subsystem). The window watches the descriptor and calls
// drain_device_monitor() when it becomes readable.
#pragma once

// Opens the monitor; returns its file descriptor or -1.
int open_device_monitor();
#include <string>
#include <vector>

// Reads every pending event; true if at least one hidraw node was added or
// removed. The device nodes of the removed ones ("/dev/hidraw3") are
// appended to removedNodes when it is given.
bool drain_device_monitor(std::vector<std::string>* removedNodes = nullptr);
void close_device_monitor();
