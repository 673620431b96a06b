// The record's columns, declared once: the heading (in each unit), the
// worksheet's text, the plain text of CSV and JSON with its key, and the
// cell's number format and alignment. Every writer of records (the
// worksheet's rows and header, CSV and JSON lines and their header) reads
// this table, so a new column is one entry here.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol/record.h"

enum class RecordField { Index, Date, Time, IrtVersion, Target, BlackBody, Difference, Serial };

struct RecordColumn {
    RecordField field;
    const char* heading;      // without the unit
    bool headingHasUnit;      // "(℃)" or "(℉)" follows the heading
    const char* jsonKey;      // the key in a JSON line
    bool jsonNumber;          // a number in JSON, else a string
    const char* numberFormat; // the cell's number format, put before its value; "" for none
    bool alignRight;          // the cell is aligned right
};

// In the worksheet the columns start at B; row 2 holds the headings.
inline constexpr RecordColumn RECORD_COLUMNS[] = {
    {RecordField::Index, "Index", false, "index", true, "", false},
    {RecordField::Date, "Date", false, "date", false, "", false},
    {RecordField::Time, "Time", false, "time", false, "", true},
    {RecordField::IrtVersion, "IRT Version", false, "irt_version", false, "", true},
    {RecordField::Target, "Target TEMP", true, "target", true, "0.0", true},
    {RecordField::BlackBody, "BlackBody", true, "blackbody", true, "0.0", true},
    {RecordField::Difference, "Difference", true, "difference", true, "0.0", true},
    {RecordField::Serial, "SerialNumber", false, "serial", false, "@", true},
};

// "Target TEMP(℃)", "Index".
std::string column_heading(const RecordColumn& column, bool fahrenheit);
// The heading of the column of `field`, for a table that shows some of the
// columns in an order of its own.
std::string field_heading(RecordField field, bool fahrenheit);
// The worksheet's text of a field ("2020/4/7", "1:07PM", "- 2.2"); the
// Index is written as a number and has none.
std::string cell_text(RecordField field, const _TEMP_RECORD& record, bool fahrenheit);
// The plain text of CSV and JSON ("2020-04-07", "13:07", "-2.2").
std::string data_text(RecordField field, const _TEMP_RECORD& record, bool fahrenheit);
