#include "message_box.h"

#include <QApplication>
#include <QMessageBox>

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
    box.exec();
}
