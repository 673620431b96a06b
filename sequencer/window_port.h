// What the sequences see of the window: the controls' enabled states and
// the connect button's caption, the status text, the progress bar, message
// boxes, the four timers and the unit list. The window implements it with
// Qt; the tests implement it with a recorder running in virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

enum class Control { Connect_btn, unit_Combo, Read_btn, ClearMemory };

enum class SeqTimer { Connect_Timer, Rev_Timer, ReadRecordTimer, Delete_Timer };

inline constexpr int CONNECT_TIMER_MS = 100;
inline constexpr int REV_TIMER_MS = 100;
inline constexpr int READ_RECORD_TIMER_MS = 250;
inline constexpr int DELETE_TIMER_MS = 100;

// The workbook place of reads into LibreOffice Calc.
inline constexpr const char* CALC_PLACE = "Calc";

class WindowPort {
  public:
    virtual ~WindowPort() = default;
    virtual void set_enabled(Control control, bool enabled) = 0;
    virtual void set_connect_caption(const std::string& caption) = 0;
    // The first field of the status bar.
    virtual void set_status_text(const std::string& text) = 0;
    virtual void set_progress_max(int maximum) = 0;
    virtual void set_progress_position(int position) = 0;
    // A modal message box; returns when the user has closed it.
    virtual void show_message(const std::string& text) = 0;
    // A modal question with Erase and Cancel, Cancel the default; true when
    // the user chose Erase. Returns when the user has answered.
    virtual bool ask_erase(const std::string& question) = 0;
    // The default error report: a modal error box with the error's text.
    virtual void report_error(const std::string& text) = 0;
    // Turning a running timer on again leaves its period as it is.
    virtual void set_timer(SeqTimer timer, bool on) = 0;
    // Item index of the unit list: 1 is Fahrenheit, anything else Celsius.
    virtual int unit_index() = 0;

    // The second field of the status bar, at its right end: a read's count
    // and time left, then where its records went. `path` is the whole path
    // of the file the text names by its name only (empty: it names none).
    virtual void set_status_detail(const std::string& text, const std::string& path) {
        (void)text;
        (void)path;
    }
    // Where a finished read's records went: CALC_PLACE, or the workbook's
    // file (its whole path); empty while unknown.
    virtual std::string workbook_place() { return {}; }
    // A timer's period from its next start on.
    virtual void set_timer_interval(SeqTimer timer, int ms) {
        (void)timer;
        (void)ms;
    }
    // The read's Stop button (and Esc): shown only while a read runs.
    virtual void set_stop_visible(bool visible) { (void)visible; }
    // Milliseconds on a steady clock (the tests' virtual one).
    virtual std::int64_t now_ms() {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
};
