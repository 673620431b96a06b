#include "app/message_box.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace {
MessageSink& sink() {
    static MessageSink current;
    return current;
}

QuestionSink& question_sink() {
    static QuestionSink current;
    return current;
}

// Wide enough for the whole caption, and centred on the screen, not over
// the window.
void size_and_centre(QMessageBox& box) {
    // The box sizes itself to its layout, so a spacer across the layout's
    // bottom sets its least width.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(message_box_min_width(APPLICATION_TITLE), 0,
                                      QSizePolicy::Fixed, QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    if (box.layout()) {
        box.layout()->activate();
    }
    box.adjustSize();
    QWidget* active = QApplication::activeWindow();
    if (QScreen* screen = active ? active->screen() : QGuiApplication::primaryScreen()) {
        box.move(screen->geometry().center() - box.rect().center());
    }
}
} // namespace

int message_box_min_width(const QString& title) {
    // The window manager draws the caption in its own, usually bold and
    // larger, font beside an icon and up to three buttons: allow for both.
    QFont font = QApplication::font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    return QFontMetrics(font).horizontalAdvance(title) + 160;
}

void set_message_sink(MessageSink s) {
    sink() = std::move(s);
}

void show_message_box(MessageKind kind, const QString& text) {
    if (sink()) {
        sink()(kind, text);
        return;
    }
    make_message_box(kind, text)->exec();
}

std::unique_ptr<QMessageBox> make_message_box(MessageKind kind, const QString& text) {
    auto box = std::make_unique<QMessageBox>(kind == MessageKind::Error ? QMessageBox::Critical
                                                                        : QMessageBox::NoIcon,
                                             APPLICATION_TITLE, text, QMessageBox::Ok);
    size_and_centre(*box);
    return box;
}

void set_question_sink(QuestionSink s) {
    question_sink() = std::move(s);
}

bool ask_question(const QString& text, const QString& accept) {
    if (question_sink()) {
        return question_sink()(text, accept);
    }
    QMessageBox box(QMessageBox::Warning, APPLICATION_TITLE, text, QMessageBox::NoButton);
    QPushButton* yes = box.addButton(accept, QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    cancel->setFocus();
    size_and_centre(box);
    box.exec();
    return box.clickedButton() == yes;
}
