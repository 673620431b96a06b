#include "app/Unit1.h"

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/history_window.h"
#include "app/message_box.h"
#include "device/device_ids.h"
#include "device/device_monitor.h"
#include "device/hid_channel.h"
#include "history/history_recorder.h"
#include "history/history_register.h"
#include "sequencer/read_thread.h"
#include "sequencer/sequencer.h"

TForm1* Form1 = nullptr;

QString version_text() {
    return QStringLiteral("KX-2740MemoryReaderD") +
           QStringLiteral("%1").arg(ProgramVersion, 3, 10, QLatin1Char('0'));
}

namespace {

QFont form_font(int points, bool bold = false) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

// The application icon (packaging/icons): the 16 x 16 form first, as the
// window's own icon, with the larger ones for docks and task switchers.
QIcon window_icon() {
    QIcon icon;
    for (const char* size : {"16x16", "48x48", "128x128"}) {
        icon.addFile(
            QStringLiteral(":/icons/%1/org.kx2740.MemoryReader.png").arg(QLatin1String(size)));
    }
    return icon;
}

template <typename W> W* place(QWidget* parent, int left, int top, int width, int height) {
    auto* widget = new W(parent);
    widget->setGeometry(left, top, width, height);
    return widget;
}

// Space between the status bar's fields, and between the first field and the
// progress bar.
constexpr int STATUS_FIELD_INDENT = 6;

// The status bar's second field: it gives up its room before the first field
// does, and a text longer than its room is drawn elided in the middle. Its
// text (what a screen reader reads) stays whole.
class ElidedLabel : public QLabel {
  public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect room = contentsRect().adjusted(0, 0, -indent(), 0);
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, room.width());
        style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(),
                              shown, foregroundRole());
    }
};

} // namespace

void install_font_substitutes() {
    // The window is laid out for Tahoma; where it is missing, a condensed
    // face of about its width that has the degree signs takes its place.
    QFont::insertSubstitutions(QStringLiteral("Tahoma"), {QStringLiteral("DejaVu Sans Condensed"),
                                                          QStringLiteral("Liberation Sans Narrow"),
                                                          QStringLiteral("DejaVu Sans")});
}

TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
    install_font_substitutes();
    create_controls();

    // Creation, in this order.
    replyBuffer.fill(0);
    Connect_lab->setText(QStringLiteral("Connect:"));
    Connect_lab->setFont(form_font(15));
    Connect_lab->adjustSize();
    Connect_btn->setText(QStringLiteral("Connect"));
    Connect_btn->setFont(form_font(13));
    const QString version = version_text();
    Read_btn->setText(QStringLiteral("Read"));
    Read_btn->setFont(form_font(13));
    Uint_lab->setFont(form_font(15));
    Uint_lab->setText(QStringLiteral("Unit:"));
    Uint_lab->adjustSize();
    unit_Combo->addItem(QStringLiteral("\u2103"));
    unit_Combo->addItem(QStringLiteral("\u2109"));
    unit_Combo->setCurrentIndex(0);
    unit_Combo->setFont(form_font(13, true));
    setWindowTitle(version);
    unit_Combo->setEnabled(false);
    Read_btn->setEnabled(false);
    ClearMemory->setEnabled(false);

    // Fixed size: the menu bar and the client area below it.
    adjustSize();
    setFixedSize(sizeHint());

    connect_handlers();
    start_device_monitor();
    Form1 = this;
}

TForm1::~TForm1() {
    if (Form1 == this) {
        Form1 = nullptr;
    }
    // A read at the meter's pace ends with the window: its thread is
    // joined before the channel goes.
    read_thread_stop();
    // The notifier goes before the descriptor it watches is closed.
    if (deviceNotifier) {
        delete deviceNotifier;
        deviceNotifier = nullptr;
        close_device_monitor();
    }
}

void TForm1::create_controls() {
    setWindowTitle(QStringLiteral("KX2740_Record_Reader"));
    setWindowIcon(window_icon());
    setFont(form_font(8));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    menuBar()->setNativeMenuBar(false);
    About1 = menuBar()->addAction(QStringLiteral("About"));
    History1 = menuBar()->addAction(QStringLiteral("History\u2026"));

    ClientArea = new QWidget(this);
    ClientArea->setFixedSize(CLIENT_WIDTH, CLIENT_HEIGHT);
    ClientArea->setAutoFillBackground(true);
    ClientArea->setBackgroundRole(QPalette::Button);
    setCentralWidget(ClientArea);

    Connect_lab = place<QLabel>(ClientArea, 24, 24, 60, 13);
    Uint_lab = place<QLabel>(ClientArea, 60, 72, 39, 13);
    Connect_btn = place<QPushButton>(ClientArea, 113, 15, 169, 33);
    StatusBar1 = place<QStatusBar>(ClientArea, 0, 193, 590, 19);
    StatusBar1->setSizeGripEnabled(false);
    // The progress bar covers the left end of the bar: the fields are laid
    // out right of it, the first one's text standing right, next to the
    // second. The first field always has the room of its whole text; the
    // second takes what is left, up to its own text's width.
    StatusBar1->setContentsMargins(PROGRESS_BAR_WIDTH + STATUS_FIELD_INDENT, 0, 0, 0);
    StatusField = new QLabel(StatusBar1);
    StatusField->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    StatusField->setIndent(STATUS_FIELD_INDENT);
    StatusField->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    StatusBar1->addWidget(StatusField, 1);
    StatusDetail = new ElidedLabel(StatusBar1);
    StatusDetail->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    StatusDetail->setIndent(STATUS_FIELD_INDENT);
    StatusBar1->addPermanentWidget(StatusDetail);
    ProgressBar1 = place<QProgressBar>(ClientArea, 0, 193, PROGRESS_BAR_WIDTH, 19);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->raise();
    Stop_btn = place<QPushButton>(ClientArea, PROGRESS_BAR_WIDTH, 193, STOP_BUTTON_WIDTH, 19);
    Stop_btn->setText(QStringLiteral("Stop"));
    Stop_btn->setToolTip(QStringLiteral("Stop the read (Esc): the records read so far are kept"));
    Stop_btn->setAccessibleName(QStringLiteral("Stop the read"));
    // Out of the tab order the window's controls keep; Esc reaches it.
    Stop_btn->setFocusPolicy(Qt::NoFocus);
    Stop_btn->hide();
    Stop_btn->raise();
    Read_btn = place<QPushButton>(ClientArea, 24, 120, 258, 57);
    unit_Combo = place<QComboBox>(ClientArea, 113, 69, 169, 21);
    unit_Combo->setEditable(false);
    ClearMemory = place<QPushButton>(ClientArea, 304, 120, 273, 57);
    ClearMemory->setText(QStringLiteral("ClearMemory"));
    ClearMemory->setFont(form_font(8, true));

    // Enter on a focused button presses it, as Space does.
    for (QPushButton* button : {Connect_btn, Read_btn, ClearMemory}) {
        button->setAutoDefault(true);
    }
    // Names for screen readers; each label names the control beside it.
    Connect_lab->setBuddy(Connect_btn);
    Uint_lab->setBuddy(unit_Combo);
    unit_Combo->setAccessibleName(QStringLiteral("Unit"));
    ProgressBar1->setAccessibleName(QStringLiteral("Read progress"));
    // The bar is named; its fields are read as the texts they show.
    StatusBar1->setAccessibleName(QStringLiteral("Status"));

    setTabOrder(Connect_btn, ProgressBar1);
    setTabOrder(ProgressBar1, Read_btn);
    setTabOrder(Read_btn, unit_Combo);
    setTabOrder(unit_Combo, ClearMemory);
    ProgressBar1->setFocusPolicy(Qt::NoFocus);

    auto make_timer = [this](int interval) {
        auto* t = new QTimer(this);
        t->setInterval(interval);
        t->setTimerType(Qt::PreciseTimer);
        return t;
    };
    Connect_Timer = make_timer(CONNECT_TIMER_MS);
    Rev_Timer = make_timer(REV_TIMER_MS);
    ReadRecordTimer = make_timer(READ_RECORD_TIMER_MS);
    Delete_Timer = make_timer(DELETE_TIMER_MS);
}

template <typename F> void TForm1::run_handler(F handler) {
    guarded([this, &handler] { handler(*this); })();
}

void TForm1::connect_handlers() {
    QObject::connect(About1, &QAction::triggered, this, guarded([this] { About1Click(); }));
    QObject::connect(History1, &QAction::triggered, this, guarded([this] { History1Click(); }));
    QObject::connect(Connect_btn, &QPushButton::clicked, this,
                     [this] { run_handler(Connect_btnClick); });
    QObject::connect(Read_btn, &QPushButton::clicked, this, [this] { run_handler(Read_btnClick); });
    QObject::connect(ClearMemory, &QPushButton::clicked, this,
                     [this] { run_handler(ClearMemoryClick); });
    QObject::connect(Stop_btn, &QPushButton::clicked, this, [this] { run_handler(Stop_btnClick); });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    QObject::connect(escape, &QShortcut::activated, this, [this] {
        if (Stop_btn->isVisible()) {
            run_handler(Stop_btnClick);
        }
    });
    QObject::connect(Connect_Timer, &QTimer::timeout, this,
                     [this] { run_handler(Connect_TimerTimer); });
    QObject::connect(Rev_Timer, &QTimer::timeout, this, [this] { run_handler(Rev_TimerTimer); });
    QObject::connect(ReadRecordTimer, &QTimer::timeout, this,
                     [this] { run_handler(ReadRecordTimerTimer); });
    QObject::connect(Delete_Timer, &QTimer::timeout, this,
                     [this] { run_handler(Delete_TimerTimer); });
    // What the history's writer did after a read (the sync with the lab's
    // server) that failed: one line in the status field, once.
    auto* afterRead = new QTimer(this);
    afterRead->setInterval(1000);
    QObject::connect(afterRead, &QTimer::timeout, this, [this] {
        if (const std::string line = take_history_after_read_status(); !line.empty()) {
            set_status_text(line);
        }
    });
    afterRead->start();
}

void TForm1::start_device_monitor() {
    const int fd = open_device_monitor();
    if (fd < 0) {
        return; // without udev only channel errors tell that the meter went away
    }
    deviceNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    QObject::connect(deviceNotifier, &QSocketNotifier::activated, this, [this] {
        bool changed = false;
        guarded([&changed] {
            std::vector<std::string> removed;
            changed = drain_device_monitor(&removed);
            for (const std::string& node : removed) {
                note_node_removed(node);
            }
        })();
        if (changed) {
            run_handler(device_change);
        }
    });
}

void TForm1::show_simulated_meter() {
    setWindowTitle(version_text() + SIMULATED_CAPTION_SUFFIX);
    StatusField->setText(SIMULATED_STATUS);
}

void TForm1::About1Click() {
    show_message(version_text().toStdString());
}

// The History window is apart from this one: it shows the records of the
// history file, the new ones as reads add them.
void TForm1::History1Click() {
    show_history_window(this, history_file(), [this] { return unit_index() == 1; });
}

void TForm1::FormClose() {}

void TForm1::closeEvent(QCloseEvent* event) {
    FormClose();
    QMainWindow::closeEvent(event);
}

QTimer* TForm1::timer(SeqTimer t) const {
    switch (t) {
    case SeqTimer::Connect_Timer:
        return Connect_Timer;
    case SeqTimer::Rev_Timer:
        return Rev_Timer;
    case SeqTimer::ReadRecordTimer:
        return ReadRecordTimer;
    case SeqTimer::Delete_Timer:
        return Delete_Timer;
    }
    return Connect_Timer;
}

QWidget* TForm1::control(Control c) const {
    switch (c) {
    case Control::Connect_btn:
        return Connect_btn;
    case Control::unit_Combo:
        return unit_Combo;
    case Control::Read_btn:
        return Read_btn;
    case Control::ClearMemory:
        return ClearMemory;
    }
    return Connect_btn;
}

void TForm1::set_enabled(Control c, bool enabled) {
    control(c)->setEnabled(enabled);
}

void TForm1::set_connect_caption(const std::string& caption) {
    Connect_btn->setText(QString::fromStdString(caption));
    if (caption == "Disonnect") { // the sequencer's caption once connected
        tell_reference_once();
    }
}

void TForm1::tell_reference_once() {
    if (referenceTold || history_file().empty()) {
        return;
    }
    referenceTold = true;
    QPointer<TForm1> self(this);
    history_read_settings(history_file(), [self](const Settings& settings, const std::string&) {
        const std::string text = reference_expired_text(settings, register_today());
        if (text.empty()) {
            return;
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, text] {
                if (self) {
                    self->StatusField->setText(QString::fromStdString(text));
                }
            },
            Qt::QueuedConnection);
    });
}

void TForm1::set_status_text(const std::string& text) {
    StatusField->setText(QString::fromStdString(text));
}

void TForm1::set_stop_visible(bool visible) {
    Stop_btn->setVisible(visible);
}

void TForm1::set_progress_max(int maximum) {
    // A position past the new maximum is clamped to it (QProgressBar would
    // reset itself and show empty).
    if (ProgressBar1->value() > maximum && maximum >= ProgressBar1->minimum()) {
        ProgressBar1->setValue(maximum);
    }
    ProgressBar1->setMaximum(maximum);
}

void TForm1::set_progress_position(int position) {
    ProgressBar1->setValue(std::clamp(position, ProgressBar1->minimum(), ProgressBar1->maximum()));
}

void TForm1::show_message(const std::string& text) {
    show_message_box(MessageKind::Message, QString::fromStdString(text));
}

bool TForm1::ask_erase(const std::string& question) {
    return ask_question(QString::fromStdString(question), QStringLiteral("Erase"));
}

void TForm1::report_error(const std::string& text) {
    show_message_box(MessageKind::Error, QString::fromStdString(text));
}

void TForm1::set_timer(SeqTimer t, bool on) {
    QTimer* qt = timer(t);
    if (on && !qt->isActive()) {
        qt->start();
    } else if (!on) {
        qt->stop();
    }
}

int TForm1::unit_index() {
    return unit_Combo->currentIndex();
}

void TForm1::set_status_detail(const std::string& text, const std::string& path) {
    // Only the file's name is shown; the whole path is one hover (or one
    // question of a screen reader) away.
    const QString full = QString::fromStdString(path);
    StatusDetail->setText(QString::fromStdString(text));
    StatusDetail->setToolTip(full);
    StatusDetail->setAccessibleDescription(full);
}

namespace {
std::mutex placeMutex;
std::string workbookPlace;
} // namespace

void note_workbook_place(const std::string& place) {
    std::lock_guard lock(placeMutex);
    workbookPlace = place;
}

std::string TForm1::workbook_place() {
    std::lock_guard lock(placeMutex);
    return workbookPlace;
}

void TForm1::set_timer_interval(SeqTimer t, int ms) {
    timer(t)->setInterval(ms);
}
