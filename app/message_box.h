// Every message box and error report of the window goes through one
// function, so that tests can put a recorder in its place.
#pragma once

#include <QString>
#include <functional>
#include <memory>

class QMessageBox;
class QWidget;

enum class MessageKind { Message, Error };

// Shows a modal box and returns when it is closed. The default shows the
// real box: no icon and an OK button for a message, an error icon for an
// error report, the application title as caption.
using MessageSink = std::function<void(MessageKind kind, const QString& text)>;

void set_message_sink(MessageSink sink); // empty: the real boxes
// The least width of a real box, so that the window manager shows its
// whole caption.
int message_box_min_width(const QString& title);
void show_message_box(MessageKind kind, const QString& text);
// The real box that show_message_box() shows, sized and placed, not yet
// shown (tests look at what a screen reader gets of it).
std::unique_ptr<QMessageBox> make_message_box(MessageKind kind, const QString& text);

// A modal question with an accepting and a cancelling button, the
// cancelling one the default (Enter and Escape answer Cancel); true when the
// accepting button was chosen. Tests put a recorder in its place.
using QuestionSink = std::function<bool(const QString& text, const QString& accept)>;
void set_question_sink(QuestionSink sink); // empty: the real box
bool ask_question(const QString& text, const QString& accept);

inline const QString APPLICATION_TITLE = QStringLiteral("KX-2740 Memory Reader");

// Wraps a handler so that an error raised out of it is shown by the
// default error report instead of unwinding through the event loop.
template <typename F> auto guarded(F handler) {
    return [handler]() mutable {
        try {
            handler();
        } catch (const std::exception& e) {
            show_message_box(MessageKind::Error, QString::fromUtf8(e.what()));
        } catch (...) {
            show_message_box(MessageKind::Error, QString());
        }
    };
}
