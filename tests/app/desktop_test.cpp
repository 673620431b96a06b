// What the desktop shows of the window: its icon, the whole caption of a
// message box, and the whole status text at every scale.
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/Unit1.h"
#include "app/message_box.h"
#include "sequencer/sequencer.h"

namespace {

TEST(Desktop, WindowIconHasItsSixteenPixelForm) {
    TForm1 form;
    const QIcon icon = form.windowIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_TRUE(icon.availableSizes().contains(QSize(16, 16)));
    EXPECT_TRUE(icon.availableSizes().contains(QSize(128, 128)));
}

TEST(Desktop, MessageBoxIsWideEnoughForItsWholeTitle) {
    int width = 0;
    QTimer::singleShot(50, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        width = box->width();
        box->accept();
    });
    show_message_box(MessageKind::Message, QStringLiteral("OK"));
    QFont bold = QApplication::font();
    bold.setBold(true);
    // Caption text plus room for the title bar's icon and buttons.
    EXPECT_GE(width, QFontMetrics(bold).horizontalAdvance(APPLICATION_TITLE) + 150);
    EXPECT_GE(width, message_box_min_width(APPLICATION_TITLE));
}

// The columns of the status bar's picture that hold text (dark pixels), in
// device-independent pixels.
std::pair<double, double> text_columns(QWidget* bar) {
    const QImage image = bar->grab().toImage();
    int first = image.width();
    int last = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) < 100) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    const double ratio = image.devicePixelRatio();
    return {first / ratio, last / ratio};
}

TEST(Desktop, StatusTextIsWhollyVisibleRightOfTheProgressBar) {
    reset_sequencer();
    TForm1 form;
    form.show();
    for (const char* text : {"Please Wait", "Empty Record Read Finish", "Clear OK"}) {
        form.set_status_text(text);
        QApplication::processEvents();
        QLabel* field = form.StatusField;
        const QFontMetrics fm(field->font());
        // The field is tall enough for the text and has room for all of it.
        EXPECT_LE(fm.height(), field->contentsRect().height()) << text;
        EXPECT_GE(field->contentsRect().width(), fm.horizontalAdvance(field->text())) << text;
        // Drawn right of the progress bar, and clear of the bar's right edge,
        // where a window frame may cut it.
        const auto [first, last] = text_columns(form.StatusBar1);
        ASSERT_GE(last, first) << text << ": no text drawn";
        EXPECT_GT(first, form.ProgressBar1->geometry().right()) << text;
        EXPECT_LE(last, form.StatusBar1->width() - 4) << text;
    }
}

} // namespace
