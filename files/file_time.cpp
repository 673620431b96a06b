/*
 * Formats a time as local-time text through strftime; file_time_stamp applies it to the current
 * time.
 */
#include "files/file_time.h"

std::string local_time_text(std::time_t when, const char* format) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

std::string file_time_stamp() {
    return local_time_text(std::time(nullptr), "%Y-%m-%d %H-%M-%S");
}
