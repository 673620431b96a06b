// Texts the History window's tables, chart and window share.
#pragma once

#include <QString>
#include <string>

inline QString to_qstring(const std::string& s) {
    return QString::fromStdString(s);
}

// The sign of the unit shown, in headings and the chart's axis.
inline QString unit_sign(bool fahrenheit) {
    return fahrenheit ? QStringLiteral("\u2109") : QStringLiteral("\u2103");
}
