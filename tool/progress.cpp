/*
 * Builds the one-line progress bar of a read and draws it on stderr. Each redraw returns to the
 * start of the line with a carriage return and erases the rest with an erase-to-end-of-line
 * sequence. show_progress throttles redraws through ProgressBar::lastDrawn. end_progress uses that
 * same field to know whether anything was drawn, then nulls err so later calls draw nothing.
 */
#include "tool/progress.h"

#include <cmath>

namespace {

constexpr int BAR_WIDTH = 24;
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);

// Rounds to whole seconds and prints minutes without a cap: 125.4 gives 125, then "2:05".
std::string minutes_seconds(double seconds) {
    const long s = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

} // namespace

std::string progress_text(unsigned done, unsigned total, double elapsedSeconds) {
    // Truncated, not rounded: 120 of 1000 gives 120 * 24 / 1000 = 2.88, so 2 marks; a zero total
    // draws a full bar.
    const int filled =
        total == 0 ? BAR_WIDTH : static_cast<int>(static_cast<double>(done) * BAR_WIDTH / total);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(BAR_WIDTH - filled), '.');
    char text[160];
    // Without elapsed time or a first record there is no rate to divide by, so no estimate is
    // shown.
    if (elapsedSeconds <= 0 || done == 0) {
        std::snprintf(text, sizeof text, "%6u/%u [%s]", done, total, bar.c_str());
        return text;
    }
    // 120 records in 0.25 s give 480 rec/s; the 880 left take 1.83 s, shown as "0:02".
    const double rate = done / elapsedSeconds;
    const std::string left = minutes_seconds((total - done) / rate);
    std::snprintf(text, sizeof text, "%6u/%u [%s] %6.0f rec/s %s left", done, total, bar.c_str(),
                  rate, left.c_str());
    return text;
}

void show_progress(ProgressBar& bar, unsigned done) {
    if (bar.err == nullptr) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (done != bar.total && now - bar.lastDrawn < REDRAW_EVERY) {
        return;
    }
    bar.lastDrawn = now;
    const double elapsed = std::chrono::duration<double>(now - bar.start).count();
    std::fprintf(bar.err, "\r%s\033[K", progress_text(done, bar.total, elapsed).c_str());
    std::fflush(bar.err);
}

void end_progress(ProgressBar& bar) {
    // lastDrawn keeps its zero time point until the first draw, so a bar never shown leaves the
    // line alone.
    if (bar.err != nullptr && bar.lastDrawn != std::chrono::steady_clock::time_point{}) {
        std::fputs("\r\033[K", bar.err); // the bar's line, blank for what comes next
        std::fflush(bar.err);
    }
    bar.err = nullptr;
}
