// The progress bar of a read on a terminal's stderr.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

// "  120/1000 [######..............]  480 rec/s  0:01 left"
std::string progress_text(unsigned done, unsigned total, double elapsedSeconds);

struct ProgressBar {
    std::FILE* err = nullptr; // null: no bar
    unsigned total = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDrawn{};
};

// Redraws at most ten times a second, and always for the last record.
void show_progress(ProgressBar& bar, unsigned done);
// Erases the bar (after the last record, a failure or a signal): the
// cursor is back at the start of a blank line, where the closing line or
// the error goes.
void end_progress(ProgressBar& bar);
