// Texts the History window's tables, chart and window share.
#pragma once

#include <QString>
#include <string>

inline QString to_qstring(const std::string& s) {
    return QString::fromStdString(s);
}

// A check's time as the window shows it, "2026-02-03 08:10", from the
// history's "2026-02-03T08:10" (which the files and the tool keep).
inline QString shown_time(const std::string& iso) {
    QString text = QString::fromStdString(iso);
    if (text.size() > 10 && text[10] == QLatin1Char('T')) {
        text[10] = QLatin1Char(' ');
    }
    return text;
}

// The sign of the unit shown, in headings and the chart's axis.
inline QString unit_sign(bool fahrenheit) {
    return fahrenheit ? QStringLiteral("\u2109") : QStringLiteral("\u2103");
}
