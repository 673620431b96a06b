// The status bar as a user sees and hears it: the first field's text drawn
// whole and clear of the progress bar, the second field giving up its room
// first, and every text of the window read by a screen reader as shown
// (Qt's accessibility interfaces, which the AT-SPI bridge passes on).
#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>

#include "app/Unit1.h"
#include "app/message_box.h"
#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "export/excel_export.h"
#include "sequencer/sequencer.h"
#include "sim/sim_meter.h"
#include "spreadsheet/choice/spreadsheet_provider.h"

namespace {

// A read's workbook is renamed to this and the file's own name: longer than
// the status bar.
const std::string LONG_NAME_PREFIX =
    "KX-2740 records of the night ward's infrared thermometers, checked before the audit ";

QString heard(QWidget* widget, QAccessible::Text what = QAccessible::Name) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
    return a ? a->text(what) : QStringLiteral("<no interface>");
}

QString shown(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        return label->text();
    }
    return qobject_cast<QAbstractButton*>(widget)->text().remove(QLatin1Char('&'));
}

QRect in_client_area(QWidget* widget, QWidget* area) {
    return {widget->mapTo(area, QPoint(0, 0)), widget->size()};
}

class StatusBarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        reset_sequencer();
        ASSERT_TRUE(folder.isValid());
        WorkbookOutput output;
        output.folder = folder.filePath(QStringLiteral("workbooks")).toStdString();
        output.handOver = [](const std::string& path) {
            const std::filesystem::path made(path);
            const std::filesystem::path renamed =
                made.parent_path() / (LONG_NAME_PREFIX + made.filename().string());
            std::filesystem::rename(made, renamed);
            note_workbook_place(renamed.string());
            return true;
        };
        register_builtin_workbook(output);
        // Each message as the real box shows it, and what a screen reader
        // gets of that box.
        set_message_sink([this](MessageKind kind, const QString& text) {
            messages << text;
            std::unique_ptr<QMessageBox> box = make_message_box(kind, text);
            box->show();
            QStringList labels;
            for (QLabel* label : box->findChildren<QLabel*>()) {
                if (label->text() == text) {
                    labels << heard(label);
                }
            }
            EXPECT_EQ(labels, QStringList{text});
            EXPECT_EQ(heard(box.get()), APPLICATION_TITLE);
            EXPECT_EQ(heard(box->button(QMessageBox::Ok)), "OK");
            box->close();
        });
        set_question_sink([](const QString&, const QString&) { return true; });
        set_fast_read(true);
        form = std::make_unique<TForm1>();
        form->show();
    }
    void TearDown() override {
        form.reset();
        reset_export();
        note_workbook_place({});
        set_message_sink({});
        set_question_sink({});
        release_device();
        sim::reset();
        reset_sequencer();
    }

    bool wait_until(const std::function<bool()>& done, int limitMs = 20000) {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < limitMs) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return done();
    }
    bool wait_for_message(const QString& text) {
        return wait_until([&] { return messages.contains(text); });
    }
    int plug_demo_meter() {
        sim::Meter meter;
        meter.vendorId = kDeviceVendorId;
        meter.productId = kDeviceProductId;
        meter.records = sim::demo_records();
        meter.faults.replyDelayMs = 2;
        return sim::plug(meter);
    }
    // The read's workbook, as it is named once shown.
    QString workbook() const {
        const QFileInfoList made =
            QDir(folder.filePath(QStringLiteral("workbooks"))).entryInfoList({"*.xlsx"});
        return made.size() == 1 ? made[0].absoluteFilePath() : QString();
    }

    // Every text the window shows in its status bar and on its buttons is
    // what a screen reader gets; the second field's whole path is its
    // description, as it is its tooltip. The first field has the room of its
    // whole text, right of the progress bar.
    void expect_heard_as_shown(const char* when) {
        SCOPED_TRACE(when);
        for (QWidget* w : std::initializer_list<QWidget*>{form->StatusField, form->StatusDetail,
                                                          form->Connect_btn, form->Read_btn,
                                                          form->ClearMemory}) {
            EXPECT_EQ(heard(w), shown(w)) << w->metaObject()->className();
        }
        EXPECT_EQ(heard(form->StatusDetail, QAccessible::Description),
                  form->StatusDetail->toolTip());
        EXPECT_EQ(heard(form->StatusBar1), "Status");
        const QRect field = in_client_area(form->StatusField, form->ClientArea);
        EXPECT_GE(field.left(), form->ProgressBar1->geometry().right() + 1);
        EXPECT_LE(field.right(), in_client_area(form->StatusDetail, form->ClientArea).left());
        EXPECT_LE(form->StatusField->fontMetrics().horizontalAdvance(form->StatusField->text()),
                  form->StatusField->contentsRect().width() - form->StatusField->indent());
    }

    QTemporaryDir folder;
    QStringList messages;
    std::unique_ptr<TForm1> form;
};

// The window after a read into a workbook whose name is longer than the
// status bar: "Read Finish" is drawn whole, clear of the progress bar.
TEST_F(StatusBarTest, ReadFinishIsDrawnWholeBesideALongWorkbookName) {
    plug_demo_meter();
    form->Connect_btn->click();
    ASSERT_TRUE(wait_for_message("Connect OK!!!"));
    form->Read_btn->click();
    ASSERT_TRUE(wait_until([&] { return form->StatusField->text() == "Read Finish"; }));
    QApplication::processEvents();

    const QString path = workbook();
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(form->StatusDetail->text(), "40 records → " + QFileInfo(path).fileName());
    EXPECT_EQ(form->StatusDetail->toolTip(), path);
    EXPECT_EQ(heard(form->StatusDetail, QAccessible::Description), path);
    // The name is elided: the field has less room than its text.
    EXPECT_LT(form->StatusDetail->width(),
              form->StatusDetail->fontMetrics().horizontalAdvance(form->StatusDetail->text()));
    expect_heard_as_shown("after the read");

    // What the first field's text puts on the screen: the window drawn with
    // and without its ink (the same layout, the text's colour made clear).
    const QImage with = form->grab().toImage();
    QPalette clear = form->StatusField->palette();
    clear.setColor(form->StatusField->foregroundRole(), Qt::transparent);
    form->StatusField->setPalette(clear);
    const QImage without = form->grab().toImage();
    ASSERT_EQ(with.size(), without.size());
    QRect ink;
    for (int y = 0; y < with.height(); ++y) {
        for (int x = 0; x < with.width(); ++x) {
            if (with.pixel(x, y) != without.pixel(x, y)) {
                ink |= QRect(x, y, 1, 1);
            }
        }
    }
    const qreal scale = with.devicePixelRatio();
    const QRect drawn = QRectF(QPointF(ink.topLeft()) / scale, QSizeF(ink.size()) / scale).toRect();
    const QRect bar = in_client_area(form->StatusBar1, form.get());
    const QRect progress = in_client_area(form->ProgressBar1, form.get());
    const QRect detail = in_client_area(form->StatusDetail, form.get());
    const int advance = form->StatusField->fontMetrics().horizontalAdvance("Read Finish");
    ASSERT_FALSE(ink.isEmpty()) << "no \"Read Finish\" on the screen";
    EXPECT_TRUE(bar.contains(drawn)) << "drawn at " << drawn.x() << "," << drawn.y();
    EXPECT_GT(drawn.left(), progress.right()) << "under the progress bar";
    EXPECT_LT(drawn.right(), detail.left()) << "into the second field";
    EXPECT_GE(drawn.width(), advance * 9 / 10) << "cut off";
}

// Every text the window shows, after each kind of outcome, is what a
// screen reader gets; a clear, an empty read, a failed read and a
// disconnect leave no count of an earlier read in the second field. The
// progress bar keeps the last read's position.
TEST_F(StatusBarTest, EveryTextShownIsWhatAScreenReaderGets) {
    form->Connect_btn->click(); // no meter plugged in
    ASSERT_TRUE(wait_for_message("Connect Fail!!!"));
    EXPECT_EQ(form->StatusField->text().toStdString(),
              no_meter_status({kDeviceVendorId, kDeviceProductId}));
    expect_heard_as_shown("after a failed connect");

    const int meter = plug_demo_meter();
    form->Connect_btn->click();
    ASSERT_TRUE(wait_for_message("Connect OK!!!"));
    EXPECT_EQ(form->StatusField->text(), "");
    EXPECT_EQ(form->Connect_btn->text(), "Disonnect");
    expect_heard_as_shown("after a connect");

    form->Read_btn->click();
    ASSERT_TRUE(wait_until([&] { return form->StatusField->text() == "Read Finish"; }));
    EXPECT_TRUE(form->StatusDetail->text().startsWith("40 records → "));
    expect_heard_as_shown("after a read");

    form->ClearMemory->click();
    ASSERT_TRUE(wait_for_message("Clear OK!!!"));
    EXPECT_EQ(form->StatusField->text(), "Clear OK");
    EXPECT_EQ(form->StatusDetail->text(), "");
    EXPECT_EQ(form->StatusDetail->toolTip(), "");
    EXPECT_EQ(form->ProgressBar1->value(), 40);
    expect_heard_as_shown("after a clear");

    form->Read_btn->click();
    ASSERT_TRUE(
        wait_until([&] { return form->StatusField->text() == "Empty Record Read Finish"; }));
    EXPECT_EQ(form->StatusDetail->text(), "0 records");
    EXPECT_EQ(form->ProgressBar1->value(), 40);
    expect_heard_as_shown("after an empty read");

    sim::meter(meter).records = sim::demo_records();
    sim::meter(meter).faults.replyDelayMs = 50; // a read of some seconds
    form->Read_btn->click();
    ASSERT_TRUE(wait_until(
        [&] { return form->ProgressBar1->value() >= 5 && form->ProgressBar1->value() < 40; }));
    sim::unplug(meter);
    ASSERT_TRUE(wait_for_message("Read Fail!!!"));
    EXPECT_TRUE(messages.contains("DisConnect OK!!!"));
    EXPECT_EQ(form->StatusField->text(), "");
    EXPECT_EQ(form->StatusDetail->text(), "");
    EXPECT_EQ(form->Connect_btn->text(), "Connect");
    expect_heard_as_shown("after a read the meter's going away failed");
}

} // namespace

namespace {

// --demo: the caption and the status bar say the meter is simulated, and
// the caption is still the program's own.
TEST_F(StatusBarTest, ASimulatedMeterIsNamedInTheCaptionAndTheStatusBar) {
    form->show_simulated_meter();
    EXPECT_EQ(form->windowTitle(), "KX-2740MemoryReaderD002 — simulated meter");
    EXPECT_EQ(heard(form.get()), form->windowTitle());
    EXPECT_TRUE(form->StatusField->text().startsWith("Simulated meter"));
    expect_heard_as_shown("with a simulated meter");
}

} // namespace
