// The local times the program's files are named and stamped with.
#pragma once

#include <ctime>
#include <string>

// The local date and time as the program's files are named after it:
// "2026-12-16 14-03-22".
std::string file_time_stamp();
// `when` in local time, written by strftime's `format`.
std::string local_time_text(std::time_t when, const char* format);
