/*
 * Drives the main window (TForm1) against a simulated meter plugged with sim::plug. The message
 * and question sinks are swapped so that each message the window would show lands in `shown`, and
 * each question is recorded in `asked` and answered yes. Connect, read and clear run through the
 * window's timers, so tests click a button and then spin the Qt event loop until a new message
 * arrives. A few tests restore the real sinks and inspect the modal QMessageBox from a single-shot
 * timer that fires while it is open. Tests follow main in later anonymous-namespace blocks; gtest
 * registers each TEST_F at static initialisation, so their place in the file does not matter.
 */
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>

#include "app/Unit1.h"
#include "app/message_box.h"
#include "app/window_trace.h"
#include "device/device_ids.h"
#include "device/device_trace.h"
#include "device/hid_channel.h"
#include "history/history_db.h"
#include "history/history_recorder.h"
#include "sequencer/sequencer.h"
#include "sim/sim_meter.h"

namespace {

// One message passed to the message sink, kept in arrival order so tests can check both sequence
// and count.
struct Shown {
    MessageKind kind;
    QString text;
};

class WindowTest : public ::testing::Test {
  protected:
    // Simulator and sequencer are reset before the form is built, so a new window never sees a
    // meter or sequencer state left by an earlier test.
    void SetUp() override {
        sim::reset();
        reset_sequencer();
        set_message_sink([this](MessageKind kind, const QString& text) {
            shown.push_back({kind, text});
        });
        // Every question is answered true, so a ClearMemory click goes ahead without a dialog; the
        // text is kept to show whether a question was asked at all.
        set_question_sink([this](const QString& text, const QString&) {
            asked.push_back(text);
            return true;
        });
        form = std::make_unique<TForm1>();
        form->show();
    }
    // The form is destroyed while the sinks still point at this fixture's vectors; the device is
    // then released and the simulator reset, so the next test starts with nothing plugged.
    void TearDown() override {
        form.reset();
        set_message_sink({});
        set_question_sink({});
        release_device();
        sim::reset();
        reset_sequencer();
    }
    // Returns true as soon as the count passes its value on entry, spinning events in 10 ms
    // slices. Counting growth lets a test wait again for a second message; after limitMs with
    // nothing new it returns false.
    bool wait_for_message(int limitMs = 3000) {
        const std::size_t before = shown.size();
        QElapsedTimer clock;
        clock.start();
        while (shown.size() == before && clock.elapsed() < limitMs) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return shown.size() > before;
    }

    std::vector<Shown> shown;
    std::vector<QString> asked;
    std::unique_ptr<TForm1> form;
};

TEST_F(WindowTest, StartsWithCaptionCelsiusAndOnlyConnectEnabled) {
    EXPECT_EQ(form->windowTitle(), "KX-2740MemoryReaderD002");
    ASSERT_EQ(form->unit_Combo->count(), 2);
    // Item 0 is the Celsius sign and item 1 the Fahrenheit sign; Celsius is the starting choice.
    EXPECT_EQ(form->unit_Combo->itemText(0), QString::fromUtf8("\u2103"));
    EXPECT_EQ(form->unit_Combo->itemText(1), QString::fromUtf8("\u2109"));
    EXPECT_EQ(form->unit_Combo->currentText(), QString::fromUtf8("\u2103"));
    EXPECT_EQ(form->unit_index(), 0);
    EXPECT_TRUE(form->Connect_btn->isEnabled());
    EXPECT_FALSE(form->unit_Combo->isEnabled());
    EXPECT_FALSE(form->Read_btn->isEnabled());
    EXPECT_FALSE(form->ClearMemory->isEnabled());
    EXPECT_EQ(form->Connect_btn->text(), "Connect");
    EXPECT_EQ(form->Read_btn->text(), "Read");
    EXPECT_EQ(form->ClearMemory->text(), "ClearMemory");
    EXPECT_EQ(form->Connect_lab->text(), "Connect:");
    EXPECT_EQ(form->Uint_lab->text(), "Unit:");
    // No timer runs before a button is pressed; their intervals are checked below.
    for (QTimer* t :
         {form->Connect_Timer, form->Rev_Timer, form->ReadRecordTimer, form->Delete_Timer}) {
        EXPECT_FALSE(t->isActive());
    }
    EXPECT_EQ(form->Connect_Timer->interval(), 100);
    EXPECT_EQ(form->Rev_Timer->interval(), 100);
    EXPECT_EQ(form->ReadRecordTimer->interval(), 250);
    EXPECT_EQ(form->Delete_Timer->interval(), 100);
}

TEST_F(WindowTest, ClientAreaSitsBelowTheMenuBarWithTheControlsInPlace) {
    // QRect::bottom() is inclusive, so the client area begins one pixel below the menu bar: a
    // bottom of 20 puts its top at 21.
    EXPECT_EQ(form->ClientArea->geometry(),
              QRect(0, form->menuBar()->geometry().bottom() + 1, 590, 212));
    struct Place {
        QWidget* widget;
        QRect rect;
    };
    for (const Place& p :
         {Place{form->Connect_btn, {113, 15, 169, 33}}, Place{form->StatusBar1, {0, 193, 590, 19}},
          Place{form->ProgressBar1, {0, 193, 150, 19}}, Place{form->Read_btn, {24, 120, 258, 57}},
          Place{form->unit_Combo, {113, 69, 169, 21}},
          Place{form->ClearMemory, {304, 120, 273, 57}}}) {
        // The class name in the failure message tells which widget is out of place.
        EXPECT_EQ(p.widget->geometry(), p.rect) << p.widget->metaObject()->className();
    }
    EXPECT_EQ(form->Connect_lab->pos(), QPoint(24, 24));
    EXPECT_EQ(form->Uint_lab->pos(), QPoint(60, 72));
    // The labels grew to their captions and do not run into the controls.
    EXPECT_LE(form->Connect_lab->geometry().right(), 112);
    EXPECT_LE(form->Uint_lab->geometry().right(), 112);
    EXPECT_EQ(form->Connect_lab->font().pointSize(), 15);
    EXPECT_EQ(form->Connect_btn->font().pointSize(), 13);
    EXPECT_EQ(form->Read_btn->font().pointSize(), 13);
    EXPECT_EQ(form->unit_Combo->font().pointSize(), 13);
    EXPECT_TRUE(form->unit_Combo->font().bold());
    EXPECT_EQ(form->ClearMemory->font().pointSize(), 8);
    EXPECT_TRUE(form->ClearMemory->font().bold());
    // The progress bar lies over the status bar's left end.
    EXPECT_GT(form->ClientArea->children().indexOf(form->ProgressBar1),
              form->ClientArea->children().indexOf(form->StatusBar1));
    EXPECT_FALSE(form->ProgressBar1->isTextVisible());
}

TEST_F(WindowTest, CannotBeResizedOrMaximised) {
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    // Equal minimum and maximum sizes fix the window's size, and it must already be at that size.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_EQ(form->size(), form->minimumSize());
}

TEST_F(WindowTest, AboutShowsTheVersionText) {
    form->About1->trigger();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, MessageKind::Message);
    EXPECT_EQ(shown[0].text, "KX-2740MemoryReaderD002");
}

TEST_F(WindowTest, RealMessageBoxHasTheTitleNoIconAndAnOkButton) {
    // With the sink cleared the window shows a real QMessageBox. Its modal loop blocks trigger(),
    // so the 50 ms timer reads the box from inside that loop and accepts it, which lets trigger()
    // return.
    set_message_sink({});
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::Warning;
    QMessageBox::StandardButtons buttons;
    QTimer::singleShot(50, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = box->standardButtons();
        box->accept();
    });
    form->About1->trigger();
    EXPECT_EQ(title, "KX-2740 Memory Reader");
    EXPECT_EQ(text, "KX-2740MemoryReaderD002");
    EXPECT_EQ(icon, QMessageBox::NoIcon);
    EXPECT_EQ(buttons, QMessageBox::Ok);
}

TEST_F(WindowTest, ErrorOutOfATimerHandlerIsReportedAndTheTimerStaysOn) {
    QTimer timer;
    timer.setInterval(10);
    int ticks = 0;
    // guarded() turns an exception in the handler into an Error message carrying the exception's
    // text, while the timer keeps firing.
    QObject::connect(&timer, &QTimer::timeout, guarded([&] {
        ++ticks;
        throw std::runtime_error("spreadsheet gone");
    }));
    timer.start();
    ASSERT_TRUE(wait_for_message());
    EXPECT_EQ(shown[0].kind, MessageKind::Error);
    EXPECT_EQ(shown[0].text, "spreadsheet gone");
    EXPECT_TRUE(timer.isActive());
    // The timer ticks again (a loaded machine may let two ticks into one
    // look at the event queue).
    ASSERT_TRUE(wait_for_message());
    EXPECT_GE(ticks, 2);
}

TEST_F(WindowTest, ConnectButtonConnectsToTheMeterThroughTheTimers) {
    sim::Meter meter;
    meter.vendorId = kDeviceVendorId;
    meter.productId = kDeviceProductId;
    sim::plug(meter);
    // Connecting runs on timers, so its message comes later; hence the wait.
    form->Connect_btn->click();
    ASSERT_TRUE(wait_for_message());
    EXPECT_EQ(shown.back().text, "Connect OK!!!");
    EXPECT_EQ(form->Connect_btn->text(), "Disonnect");
    EXPECT_TRUE(form->Read_btn->isEnabled());
    EXPECT_TRUE(form->unit_Combo->isEnabled());
    EXPECT_TRUE(form->ClearMemory->isEnabled());
    // Disconnecting reports at once, with no wait.
    form->Connect_btn->click();
    EXPECT_EQ(shown.back().text, "DisConnect OK!!!");
    EXPECT_FALSE(form->Read_btn->isEnabled());
}

// The meter's own calibration past its day (reference.due): told in the
// status field after Connect, once.
TEST_F(WindowTest, AnExpiredCalibrationOfTheMeterIsToldAfterConnect) {
    // mkdtemp rewrites the XXXXXX in tmpl in place; tmpl then names the folder removed at the end.
    char tmpl[] = "/tmp/kx-window-reference-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/data/" + HISTORY_FILE_NAME;
    {
        HistoryDb db;
        std::string error;
        std::string note;
        bool changed = false;
        ASSERT_TRUE(open_history_for_writing(db, file, error, note)) << error;
        ASSERT_TRUE(db.begin_batch(error));
        // A due date long past marks the meter's calibration as expired.
        ASSERT_TRUE(db.set_setting("reference.due", "2001-02-03", "a test", changed, error));
        ASSERT_TRUE(db.commit(error));
    }
    set_history_file(file);
    sim::Meter meter;
    meter.vendorId = kDeviceVendorId;
    meter.productId = kDeviceProductId;
    sim::plug(meter);
    form->Connect_btn->click();
    ASSERT_TRUE(wait_for_message());
    QElapsedTimer clock;
    clock.start();
    // history_wait lets the history work run before events are processed; the loop stops once the
    // text mentions the expiry, or after 10 s.
    while (!form->StatusField->text().contains("expired") && clock.elapsed() < 10000) {
        history_wait();
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(form->StatusField->text(),
              "The meter's own calibration expired on 2001-02-03 (reference.due): its checks are "
              "not traceable until it is calibrated again.");
    // Once: a second Connect leaves the status field alone.
    form->Connect_btn->click();
    // The first click disconnects. The field is cleared, and the second click reconnects, so an
    // empty field afterwards shows the expiry was not told again.
    form->StatusField->clear();
    form->Connect_btn->click();
    ASSERT_TRUE(wait_for_message());
    history_wait();
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(form->StatusField->text(), "");
    // Stopping the history and clearing its file keeps later tests off the temporary database.
    stop_history();
    set_history_file({});
    std::filesystem::remove_all(tmpl);
}

TEST_F(WindowTest, AFailedTraceWriteIsToldOnceAndTheConnectGoesOn) {
    // --trace /dev/full: a disk with no room.
    tell_trace_failure_in_window();
    // /dev/full can be opened, but every write to it fails with ENOSPC, which the window reports
    // as "No space left on device".
    start_trace(files::Fd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), "/dev/full",
                "kx2740-reader 2");
    sim::Meter meter;
    meter.vendorId = kDeviceVendorId;
    meter.productId = kDeviceProductId;
    sim::plug(meter);
    form->Connect_btn->click();
    // Waits message by message until Connect OK!!! arrives, giving up if 10 s pass with nothing
    // new.
    while (wait_for_message(10000) && shown.back().text != "Connect OK!!!") {
    }
    // A short extra wait gives a late repeat of the failure message the chance to show up and be
    // counted.
    wait_for_message(300);
    stop_trace();
    on_trace_failure({});
    std::vector<QString> texts;
    for (const Shown& s : shown) {
        texts.push_back(s.text);
    }
    const QString told = QStringLiteral("The trace /dev/full could not be written: No space left "
                                        "on device. The trace ends there; reads go on.");
    // Exactly one trace message and one successful connect: the failure is told once and does not
    // stop the connect.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), told), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), QStringLiteral("Connect OK!!!")), 1);
}

// A QProgressBar resets itself when its value falls outside a new range. Here max 10 with position
// 10, then max 3, must leave the value at 3 rather than empty, and position 4 must clamp to 3.
TEST_F(WindowTest, ProgressPastASmallerMaximumIsClampedNotEmptied) {
    // A read of 10, then a read of 3: the bar's maximum drops below its
    // position.
    form->set_progress_max(10);
    form->set_progress_position(10);
    form->set_progress_max(3);
    EXPECT_EQ(form->ProgressBar1->value(), 3);
    EXPECT_EQ(form->ProgressBar1->maximum(), 3);
    form->set_progress_position(1);
    EXPECT_EQ(form->ProgressBar1->value(), 1);
    form->set_progress_position(4);
    EXPECT_EQ(form->ProgressBar1->value(), 3);
}

TEST_F(WindowTest, ChannelErrorDisconnectsWithoutTheWindowDeciding) {
    sim::Meter meter;
    meter.vendorId = kDeviceVendorId;
    meter.productId = kDeviceProductId;
    // plug returns a handle, which unplug uses below.
    const int m = sim::plug(meter);
    form->Connect_btn->click();
    ASSERT_TRUE(wait_for_message());
    ASSERT_EQ(shown.back().text, "Connect OK!!!");
    sim::unplug(m); // no udev event: only the failing channel tells
    const std::size_t before = shown.size();
    // The sink answers the erase question yes; the write then meets the unplugged channel and
    // fails.
    form->ClearMemory->click();
    EXPECT_EQ(asked.size(), 1u); // no read was made
    ASSERT_TRUE(wait_for_message());
    // The clear ends with the connection, through its failure.
    ASSERT_EQ(shown.size(), before + 2);
    EXPECT_EQ(shown[before].text, "DisConnect OK!!!");
    EXPECT_EQ(shown[before + 1].text, "Clear Fail!!!");
    // The window is back in its unconnected state, driven by the channel's failure rather than by
    // any decision of its own.
    EXPECT_TRUE(form->Connect_btn->isEnabled());
    EXPECT_FALSE(form->ClearMemory->isEnabled());
    EXPECT_EQ(form->Connect_btn->text(), "Connect");
}

} // namespace

int main(int argc, char** argv) {
    // Headless unless told otherwise, test discovery included.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // The platform is chosen when QApplication is built, so it is set first; this holds for
        // test listing too.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication::setApplicationName(APPLICATION_TITLE);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

// Enter on a focused button presses it; Enter on a disabled or unfocused
// one does nothing.
TEST_F(WindowTest, EnterPressesTheFocusedButton) {
    // Read and ClearMemory start disabled, so each button is enabled by hand before its key
    // presses.
    for (QPushButton* button : {form->Connect_btn, form->Read_btn, form->ClearMemory}) {
        button->setEnabled(true);
        int clicks = 0;
        const auto counted = QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
        button->setFocus();
        // Return and Enter should each press the button once, giving two clicks.
        for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(button, &press);
        }
        EXPECT_EQ(clicks, 2) << button->text().toStdString();
        // The counting lambda holds a reference to the loop-local counter, so it is disconnected
        // before that counter goes away.
        QObject::disconnect(counted);
    }
}

// Checked through Qt's accessibility interfaces, which the AT-SPI bridge
// passes on to screen readers.
TEST_F(WindowTest, ControlsHaveAccessibleNamesAndLabelsNameTheirControls) {
    // The unit list's name: on Linux a combo box's accessible name is the
    // item shown, and the label beside it (below) names it.
    EXPECT_EQ(form->unit_Combo->accessibleName(), "Unit");
    // Names are read through QAccessibleInterface, which is what screen readers get, not through
    // the widgets' properties.
    const std::pair<QWidget*, const char*> named[] = {
        {form->ProgressBar1, "Read progress"}, {form->StatusBar1, "Status"},
        {form->Connect_btn, "Connect"},        {form->Read_btn, "Read"},
        {form->ClearMemory, "ClearMemory"},
    };
    for (const auto& [widget, name] : named) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(a, nullptr) << name;
        EXPECT_EQ(a->text(QAccessible::Name), name);
    }
    // A label's buddy is what gives the control its Label relation, checked below.
    EXPECT_EQ(form->Connect_lab->buddy(), form->Connect_btn);
    EXPECT_EQ(form->Uint_lab->buddy(), form->unit_Combo);
    const auto labelled = [](QWidget* control) {
        QStringList labels;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(control);
        // relations() yields pairs of related interface and relation type; only the label's
        // accessible name is kept.
        for (const auto& [other, relation] : a->relations(QAccessible::Label)) {
            labels << other->text(QAccessible::Name);
        }
        return labels;
    };
    EXPECT_TRUE(labelled(form->Connect_btn).contains("Connect:"));
    EXPECT_TRUE(labelled(form->unit_Combo).contains("Unit:"));
}

} // namespace

namespace {

// The real question: Erase and Cancel, Cancel the default, so that Enter
// (or Escape) erases nothing.
TEST_F(WindowTest, ClearQuestionDefaultsToCancel) {
    // Cleared so the window asks through a real QMessageBox.
    set_question_sink({});
    // Key 0 stands for clicking Erase instead of pressing a key.
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Escape), 0}) {
        SCOPED_TRACE(key);
        QString title;
        QStringList buttons;
        QString defaultButton;
        QTimer::singleShot(50, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            for (QAbstractButton* b : box->buttons()) {
                // Qt adds '&' mnemonic markers to button texts; they are stripped before
                // comparing.
                buttons << b->text().remove(QLatin1Char('&'));
            }
            defaultButton = box->defaultButton()->text().remove(QLatin1Char('&'));
            if (key != 0) {
                QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                QApplication::sendEvent(box, &press);
            } else {
                for (QAbstractButton* b : box->buttons()) {
                    if (b->text() == QLatin1String("Erase")) {
                        b->click();
                    }
                }
            }
        });
        // Blocks in the modal box until the timer's lambda closes it; the result is true only when
        // Erase was clicked.
        const bool erase = form->ask_erase(CLEAR_QUESTION);
        EXPECT_EQ(title, "KX-2740 Memory Reader");
        buttons.sort();
        EXPECT_EQ(buttons, (QStringList{"Cancel", "Erase"}));
        EXPECT_EQ(defaultButton, "Cancel");
        EXPECT_EQ(erase, key == 0);
    }
}

} // namespace
