// Where the records of a read go: CSV or JSON lines to stdout as they
// arrive, or to a file (-o) that is written under a private temporary name
// beside it (0600, checked by descriptor before it is renamed) and put in
// place only when every record is in; or the built-in workbook, finished
// into the file the same way. Its folder must be one other users cannot
// write to, unless it is sticky. With --force, -o replaces a regular file
// of the user's with a new one (0600) and writes into a FIFO or a
// character device of the user's as into stdout; nothing else is replaced.
// A file that cannot be put in place goes to the next free name beside it
// ("records (2).csv"), or when its temporary was taken, into a private
// folder of ours. -o /dev/null writes nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "export/excel_export.h"
#include "files/private_files.h"
#include "output/output_format.h"
#include "output/record_sink.h"
#include "protocol/frames.h"
#include "protocol/record_rows.h"

struct RecordOutput {
    OutputFormat format = OutputFormat::Csv;
    bool fahrenheit = false;
    LineEnd lineEnd = LineEnd::Lf; // of CSV lines (--crlf)
    bool force = false;
    std::string target; // -o FILE; empty: stdout
    // True ends the wait for a FIFO's reader (a signal came).
    std::function<bool()> stopped;
    bool stream = false;  // the target is a FIFO or a character device
    bool discard = false; // -o /dev/null: nothing is written
    std::string refuge;   // kept records' folder when the target's is not ours; empty: the default
    files::Fd tempLock;   // xlsx: the temporary folder, locked while it is ours
    std::FILE* file = nullptr; // stdout or the stream: written as they go
    bool ownsFile = false;
    files::Folder folder;     // a file target's folder
    files::NewFile temp;      // csv/json: the file being written
    std::string tempDir;      // xlsx: private folder the finished workbook lands in
    RecordsWorkbook workbook; // xlsx: the workbook of this read
    bool workbookOpen = false;
    std::string placeError; // set by the workbook's hand-over of its file
};

// What -o FILE writes: lines (CSV, JSON), which also go into a FIFO or a
// character device of the user's; or a workbook or a document (PDF), only
// ever a regular file.
enum class TargetKind { Lines, Workbook, Document };
// "FILE exists" unless --force; with it, what --force cannot write: checked
// before the meter or the history is asked anything. `stream`: the target
// is a FIFO or a character device.
bool output_target_free(const std::string& target, bool force, TargetKind kind, bool& stream,
                        std::string& error);
// The same for a read's output, which then knows whether it is a stream.
bool output_target_free(RecordOutput& o, std::string& error);
// What a killed run left beside the target: a temporary's whole records
// become FILE.partial (or FILE.partial.1, ...), and the temporary goes.
// One line per temporary for the user; empty when there was none.
std::string keep_leftovers(RecordOutput& o);
bool open_output(RecordOutput& o, std::FILE* out, std::string& error);
bool write_header(RecordOutput& o, std::string& error);
bool write_record(RecordOutput& o, std::uint32_t index, ReplyView reply, std::string& error);
// Puts the file in place (or flushes stdout).
bool finish_output(RecordOutput& o, std::string& error);
// After a failed read: the records written so far are kept as
// "FILE.partial" (csv and json), or when that is there "FILE.partial.1"
// and on: a new file, never one that is there.
// Returns what the error line ends with: where they are, why they are not
// kept, or nothing when there is nothing to keep.
std::string keep_partial_output(RecordOutput& o);
// Drops what was written to a temporary name. Never fails.
void abandon_output(RecordOutput& o);

// The output the user asked for (stdout or -o) as the read's needed sink.
// Abandoned after the meter failed (`keepRead`), it keeps the records
// written so far as FILE.partial, and `keptNote` says what became of them.
class OutputSink : public RecordSink {
  public:
    OutputSink(RecordOutput& output, std::FILE* out) : o_(output), out_(out) {}
    bool begin(const ReadStart& read, std::string& error) override;
    bool record(std::uint32_t index, ReplyView reply, std::string& error) override;
    bool finish(std::string& error) override;
    void abandon() override;

    bool keepRead = false;
    std::string keptNote;

  private:
    RecordOutput& o_;
    std::FILE* out_;
};
