/*
 * Starts the window program's trace on an opened file, and sends a failed trace write to stderr
 * and to one message box.
 */
#include "app/window_trace.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <cstdio>

#include "app/message_box.h"
#include "device/device_trace.h"

bool start_window_trace(const std::string& path, const std::string& program, std::string& error) {
    files::Fd fd = open_trace_file(path, false, {}, {}, error, false);
    if (!fd) {
        return false;
    }
    // Set before the trace starts, so a failure of its very first write is told too.
    tell_trace_failure_in_window();
    start_trace(std::move(fd), path, program);
    return true;
}

void tell_trace_failure_in_window() {
    on_trace_failure([](const std::string& failure) {
        std::fprintf(stderr, "kx2740-reader: %s\n", failure.c_str());
        // The write may be in the middle of a tick: the box comes after it.
        QString text = QString::fromStdString(failure);
        text[0] = text[0].toUpper();
        text += QStringLiteral(". The trace ends there; reads go on.");
        // A queued call runs on the application object's thread, so the box comes from the
        // window's event loop whichever thread reports the failure.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [text] { show_message_box(MessageKind::Message, text); },
            Qt::QueuedConnection);
    });
}
