// The lab's settings (the ones `kx2740 config` sets) in a dialog of their
// own, opened by the History window's Settings…: each key with its value as
// the history holds it, editable. OK checks every value, then shows each
// change as old → new and asks for confirmation; a reason is required, and
// every change's event keeps it. The dialog only asks: the window hands the
// changes to the history's writer.
#pragma once

#include <QDialog>
#include <QString>
#include <string>
#include <utility>
#include <vector>

#include "history/history_settings.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;

using SettingChanges = std::vector<std::pair<std::string, std::string>>;

class SettingsDialog : public QDialog {
  public:
    SettingsDialog(Settings current, QWidget* parent = nullptr);

    // A key's value as typed.
    QString value(const std::string& key) const;
    void set_value(const std::string& key, const QString& text);
    // The keys whose value differs from the history's, in the order listed.
    SettingChanges changes() const;
    // OK: accepts when every value is good, something changed, a reason is
    // given and the question old → new was answered yes; else it stays
    // open and Problem says why (nothing asked).
    void try_accept();

    QLineEdit* Reason;
    QLabel* Problem;

  private:
    Settings current;
    std::vector<std::pair<std::string, QWidget*>> fields;
};

// The question OK asks: each change old → new, and the reason.
QString settings_question(const Settings& current, const SettingChanges& changes,
                          const QString& reason);
