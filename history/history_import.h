// Reads written before the history existed: a read archive's CSV file or
// the output of `kx2740 read -f csv`, added record by record. A record the
// history holds already is never kept a second time: from a file in
// Celsius it is the same record when its texts are those of the kept one,
// from a file in Fahrenheit when the kept one shows the same texts in
// Fahrenheit. Each import is an event with the file's name and SHA-256 and
// its counts; the name as shown_text() gives it (a byte that is not
// UTF-8 kept as \xff), so that the history holds UTF-8 only.
#pragma once

#include <optional>
#include <string>

#include "history/history_db.h"

// One CSV line of a read (without its line end) back into the record's
// fields and its 0-based index; nullopt when it is not such a line. The
// temperatures come back at the tenth the line shows (in Fahrenheit, the
// Celsius hundredths nearest to what gives the line's text), and
// `precision` holds what the texts allow: a "0.3" cut off is 0.30 to 0.39.
struct CsvRecord {
    std::uint32_t index = 0;
    RecordFields fields;
    FilePrecision precision;
};
std::optional<CsvRecord> parse_csv_record(const std::string& line, bool fahrenheit);

// A record of an export of a history (kx2740 history records -f csv|json):
// the read's cells, then first_read, difference_hundredths, limit,
// guard_band, verdict, decided and rule. The difference comes back to the
// hundredth, the verdict as that history kept it. nullopt when the cells
// are not such a record (a "what if" has no kept verdict).
struct ExportedRecord {
    CsvRecord record;
    std::string firstRead;
    KeptVerdict kept;
};
std::optional<ExportedRecord> parse_exported_record(const std::vector<std::string>& cells,
                                                    bool fahrenheit);

// A line longer than this is no record: it is passed over, never held
// whole in memory.
inline constexpr std::size_t MAX_CSV_LINE = 64 * 1024;

struct ImportResult {
    long added = 0;         // records new to the history
    long already = 0;       // records it held already
    long skipped = 0;       // lines that are not records (a cut-off last line)
    long longLines = 0;     // of them, lines longer than MAX_CSV_LINE, passed over
    long firstLongLine = 0; // the first of them (the header is line 1)
    bool badInput = false;  // false returned because of the file, not of the history
};

// A read's CSV (a read archive, kx2740 read -f csv) is judged as the
// settings say, on the worst case its tenths allow (the largest |difference|
// a text cut off stands for), never on the tenth shown; such a record's
// rule ends in IMPORT_PRECISION_NOTE. An export of a history (kx2740
// history records -f csv, or -f json) keeps each record's verdict, limit,
// guard band, rule and first read as that history kept them; the event
// then names it as an export.
//
// The read's start comes from an archive file's name ("2026-12-16
// 14-03-22.csv", also "… (2).csv" and "… partial.csv"), else from the
// file's modification time. Lines may end in LF or CRLF. False with `error`
// when the file cannot be read or is not a read's CSV (a first line longer
// than MAX_CSV_LINE is none, and is not read further); nothing of it is
// then kept.
bool import_csv_file(HistoryDb& db, const std::string& file, ImportResult& result,
                     std::string& error);
