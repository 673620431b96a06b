// Where the records of a read go: CSV or JSON lines to stdout as they
// arrive, or to a file (-o) that is written under a temporary name beside
// it and put in place only when every record is in; or the built-in
// workbook, finished into the file the same way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "frames.h"
#include "options.h"

struct RecordOutput {
    OutputFormat format = OutputFormat::Csv;
    bool fahrenheit = false;
    bool force = false;
    std::string target; // -o FILE; empty: stdout
    std::FILE* file = nullptr;
    bool ownsFile = false;
    std::string tempPath; // csv/json: the file being written
    std::string tempDir;  // xlsx: private folder the finished workbook lands in
    bool workbookOpen = false;
    std::string placeError; // set by the workbook's hand-over of its file
};

// "FILE exists" unless --force: checked before the meter is asked anything.
bool output_target_free(const RecordOutput& o, std::string& error);
bool open_output(RecordOutput& o, std::FILE* out, std::string& error);
bool write_header(RecordOutput& o, std::string& error);
bool write_record(RecordOutput& o, std::uint32_t index, ReplyView reply, std::string& error);
// Puts the file in place (or flushes stdout).
bool finish_output(RecordOutput& o, std::string& error);
// Drops what was written to a temporary name. Never fails.
void abandon_output(RecordOutput& o);
