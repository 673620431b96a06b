// The window program's --trace: the file opened as kx2740 opens its trace,
// and a failed write told once, in a message box, while the window goes on.
#pragma once

#include <string>

// Opens `path` (see open_trace_file: no --force here, and no word of it)
// and starts the trace. False and `error` set when it cannot be used.
bool start_window_trace(const std::string& path, const std::string& program, std::string& error);
// From now on the first failed write of the trace is told in one message
// box (shown from the window's event loop) and on stderr.
void tell_trace_failure_in_window();
