/*
 * Builds the lab's settings dialog and the question it asks before accepting. The constructor
 * makes one field per entry of SETTING_KEYS, in that order, and keeps each key with its widget in
 * `fields`, which value, set_value and changes all walk. OK runs try_accept: it takes changes(),
 * checks each changed value, requires a reason, asks settings_question, and accepts only on yes.
 * The dialog writes nothing; what it accepts is left to its caller.
 */
#include "app/settings_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/history_text.h"
#include "app/message_box.h"
#include "sync/server_connection.h"

namespace {

// A value as the question shows it: quoted, "(none)" when empty.
QString shown(const std::string& value) {
    // An empty value reads "(none)" rather than as an empty pair of quotes, so a cleared setting
    // shows plainly in the question.
    return value.empty() ? QStringLiteral("(none)")
                         : QStringLiteral("\u201C%1\u201D").arg(to_qstring(value));
}

} // namespace

QString settings_question(const Settings& current, const SettingChanges& changes,
                          const QString& reason) {
    QString text = QStringLiteral("Change the lab's settings? Checks kept from now on are judged "
                                  "by them; the checks kept already keep their verdicts.\n");
    // One line per change, in the order changes() gives; the old value comes from `current`, so a
    // key going from empty to x reads "key: (none) → “x”".
    for (const auto& [key, value] : changes) {
        text += QStringLiteral("\n%1: %2 \u2192 %3")
                    .arg(to_qstring(key), shown(setting_value(current, key)), shown(value));
    }
    return text + QStringLiteral("\n\nReason: %1").arg(reason);
}

SettingsDialog::SettingsDialog(Settings settings, QWidget* parent)
    : QDialog(parent), current(std::move(settings)) {
    setWindowTitle(QStringLiteral("Settings"));
    auto* form = new QFormLayout;
    for (const SettingKey& k : SETTING_KEYS) {
        const QString value = to_qstring(setting_value(current, k.key));
        QWidget* field = nullptr;
        // Only lab.address gets a multi-line box, four lines tall; Tab there moves the focus
        // instead of typing a tab.
        if (std::string(k.key) == "lab.address") {
            auto* box = new QPlainTextEdit(value, this);
            box->setTabChangesFocus(true);
            box->setFixedHeight(box->fontMetrics().lineSpacing() * 4);
            field = box;
        } else {
            auto* box = new QLineEdit(value, this);
            box->setMinimumWidth(260);
            field = box;
        }
        field->setToolTip(to_qstring(k.meaning));
        field->setAccessibleName(to_qstring(k.key));
        form->addRow(to_qstring(k.key), field);
        fields.emplace_back(k.key, field);
    }
    Reason = new QLineEdit(this);
    Reason->setPlaceholderText(QStringLiteral("Why the settings change (required)"));
    Reason->setAccessibleName(QStringLiteral("Reason"));
    form->addRow(QStringLiteral("Reason"), Reason);
    Problem = new QLabel(this);
    Problem->setWordWrap(true);
    Problem->hide();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Change\u2026"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("The lab's settings, kept in the history; each "
                                                "change is an event with its reason."),
                                 this));
    layout->addLayout(form);
    layout->addWidget(Problem);
    layout->addWidget(buttons);
    // OK goes through try_accept, not straight to accept, so the dialog closes only after the
    // checks and the question.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { try_accept(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QString SettingsDialog::value(const std::string& key) const {
    for (const auto& [k, field] : fields) {
        if (k == key) {
            // Every field is a QLineEdit or a QPlainTextEdit, as the constructor makes them, so a
            // failed cast means the multi-line box. A key not listed gives an empty string.
            if (const auto* box = qobject_cast<const QLineEdit*>(field)) {
                return box->text();
            }
            return static_cast<const QPlainTextEdit*>(field)->toPlainText();
        }
    }
    return {};
}

void SettingsDialog::set_value(const std::string& key, const QString& text) {
    for (const auto& [k, field] : fields) {
        if (k == key) {
            if (auto* box = qobject_cast<QLineEdit*>(field)) {
                box->setText(text);
            } else {
                static_cast<QPlainTextEdit*>(field)->setPlainText(text);
            }
        }
    }
}

SettingChanges SettingsDialog::changes() const {
    SettingChanges out;
    for (const auto& [key, field] : fields) {
        std::string typed = value(key).toStdString();
        // Values are trimmed before comparing, except the address, whose lines and spacing stay as
        // typed; " 0.5 " typed over a held "0.5" is no change.
        if (key != "lab.address") {
            typed = to_qstring(typed).trimmed().toStdString();
        }
        if (typed != setting_value(current, key)) {
            out.emplace_back(key, typed);
        }
    }
    return out;
}

void SettingsDialog::try_accept() {
    const SettingChanges changed = changes();
    std::string problem;
    for (const auto& [key, value] : changed) {
        // The server setting has its own check, every other key goes to setting_problem; the first
        // bad value stops the loop, so one problem is told at a time.
        problem =
            key == SERVER_SETTING ? server_setting_problem(value) : setting_problem(key, value);
        if (!problem.empty()) {
            break;
        }
    }
    const QString reason = Reason->text().trimmed();
    // Told in this order: a bad value, then nothing changed, then a missing reason; an empty text
    // means every check passed.
    const QString told = !problem.empty()   ? to_qstring("Nothing is changed: " + problem + ".")
                         : changed.empty()  ? QStringLiteral("Nothing is changed: every value is "
                                                              "the one the history holds.")
                         : reason.isEmpty() ? QStringLiteral("Give the reason for the change.")
                                            : QString();
    Problem->setText(told);
    Problem->setVisible(!told.isEmpty());
    if (!told.isEmpty()) {
        return;
    }
    // Answering no leaves the dialog open, the values as typed and Problem hidden.
    if (ask_question(settings_question(current, changed, reason), QStringLiteral("Change"))) {
        accept();
    }
}
