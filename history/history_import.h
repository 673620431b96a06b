// Reads written before the history existed: a read archive's CSV file or
// the output of `kx2740 read -f csv`, added record by record. Importing a
// file again adds nothing.
#pragma once

#include <optional>
#include <string>

#include "history_db.h"

// One CSV line of a read (without its line end) back into the record's
// fields and its 0-based index; nullopt when it is not such a line. The
// temperatures come back at the tenth the line shows (in Fahrenheit, the
// Celsius hundredths nearest to what gives the line's text).
struct CsvRecord {
    std::uint32_t index = 0;
    RecordFields fields;
};
std::optional<CsvRecord> parse_csv_record(const std::string& line, bool fahrenheit);

// A line longer than this is no record: it is passed over, never held
// whole in memory.
inline constexpr std::size_t MAX_CSV_LINE = 64 * 1024;

struct ImportResult {
    long records = 0;       // lines added or found again
    long skipped = 0;       // lines that are not records (a cut-off last line)
    long longLines = 0;     // lines longer than MAX_CSV_LINE, passed over
    long firstLongLine = 0; // the first of them (the header is line 1)
};

// The read's start comes from an archive file's name ("2026-12-16
// 14-03-22.csv", also "… (2).csv" and "… partial.csv"), else from the
// file's modification time. False with `error` when the file cannot be
// read or is not a read's CSV (a first line longer than MAX_CSV_LINE is
// none, and is not read further); nothing of it is then kept.
bool import_csv_file(HistoryDb& db, const std::string& file, ImportResult& result,
                     std::string& error);
