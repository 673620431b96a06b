#include "message_box.h"

#include <QApplication>
#include <QLayout>
#include <QMessageBox>
#include <QScreen>

namespace {
MessageSink& sink() {
    static MessageSink current;
    return current;
}
} // namespace

void set_message_sink(MessageSink s) {
    sink() = std::move(s);
}

void show_message_box(MessageKind kind, const QString& text) {
    if (sink()) {
        sink()(kind, text);
        return;
    }
    QMessageBox box(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    APPLICATION_TITLE, text, QMessageBox::Ok);
    // Centred on the screen, not over the window.
    if (box.layout()) {
        box.layout()->activate();
    }
    box.adjustSize();
    QWidget* active = QApplication::activeWindow();
    if (QScreen* screen = active ? active->screen() : QGuiApplication::primaryScreen()) {
        box.move(screen->geometry().center() - box.rect().center());
    }
    box.exec();
}
