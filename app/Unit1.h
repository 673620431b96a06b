// The main window: connect, unit, read and clear controls, the status bar
// with the progress bar over its left end, the About menu and the four
// timers that drive the sequences.
#pragma once

#include <QMainWindow>

#include "sequencer/window_port.h"

class QComboBox;
class QLabel;
class QMenu;
class QAction;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QStatusBar;
class QTimer;

inline constexpr int CLIENT_WIDTH = 590;
inline constexpr int CLIENT_HEIGHT = 212;
inline constexpr int PROGRESS_BAR_WIDTH = 150;
inline constexpr int STOP_BUTTON_WIDTH = 48;

class TForm1 : public QMainWindow, public WindowPort {
  public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // WindowPort
    void set_enabled(Control control, bool enabled) override;
    void set_connect_caption(const std::string& caption) override;
    void set_status_text(const std::string& text) override;
    void set_progress_max(int maximum) override;
    void set_progress_position(int position) override;
    void show_message(const std::string& text) override;
    bool ask_erase(const std::string& question) override;
    void report_error(const std::string& text) override;
    void set_timer(SeqTimer timer, bool on) override;
    int unit_index() override;
    void set_status_detail(const std::string& text, const std::string& path) override;
    std::string workbook_place() override;
    void set_timer_interval(SeqTimer timer, int ms) override;
    void set_stop_visible(bool visible) override;

    // --demo: the caption and the status bar say that the meter is simulated.
    void show_simulated_meter();

    void About1Click();
    void History1Click();
    void FormClose();

    QWidget* ClientArea;
    QAction* About1;
    QAction* History1;
    QLabel* Connect_lab;
    QLabel* Uint_lab;
    QPushButton* Connect_btn;
    QStatusBar* StatusBar1;
    QLabel* StatusField;
    QLabel* StatusDetail; // the status bar's second field, at its right end
    QProgressBar* ProgressBar1;
    // Beside the progress bar, shown only while a read runs; Esc presses it.
    QPushButton* Stop_btn;
    QPushButton* Read_btn;
    QComboBox* unit_Combo;
    QPushButton* ClearMemory;
    QTimer* Connect_Timer;
    QTimer* Rev_Timer;
    QTimer* ReadRecordTimer;
    QTimer* Delete_Timer;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void create_controls();
    void connect_handlers();
    void start_device_monitor();
    QTimer* timer(SeqTimer t) const;
    QWidget* control(Control c) const;
    // Runs a handler of the sequencer under the default error report.
    template <typename F> void run_handler(F handler);

    // After the first Connect: the meter's own calibration, when it has
    // expired, told once in the status field (the settings read on the
    // history's writer).
    void tell_reference_once();

    QSocketNotifier* deviceNotifier = nullptr;
    bool referenceTold = false;
};

// Where reads go, for the status bar after a read: "Calc", or the last
// workbook file shown (noted from the export's worker thread).
void note_workbook_place(const std::string& place);

// Tahoma, or a face of about its width where it is missing.
void install_font_substitutes();

// The version text of caption and About: "KX-2740MemoryReaderD002".
QString version_text();
// What the caption and the status bar add with a simulated meter.
inline const QString SIMULATED_CAPTION_SUFFIX = QStringLiteral(" \u2014 simulated meter");
inline const QString SIMULATED_STATUS =
    QStringLiteral("Simulated meter: demo records, no real one");

extern TForm1* Form1;
