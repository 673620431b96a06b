// Every read is also kept on disk, whatever happens to the spreadsheet: the
// records go, as they arrive, into a CSV file of their own in the archive
// folder (the same lines as `kx2740 read -f csv`). The file is created 0600
// in a 0700 folder as "<date> <time> partial.csv", written to the system
// per record, synced at the end and renamed "<date> <time>.csv" once the
// read has all its records. A file or folder that fails is reported once
// and the read goes on without the archive; a read that fails before its
// first record leaves no file.
//
// The archive is one of the read's sinks. Its calls on the window thread
// only hand the disk work to a worker of its own, which does it in order;
// what goes wrong there comes back through the sink (check() and the next
// call, or a notice when the next read starts for a problem of a read's
// end), never to the window directly.
#pragma once

#include <string>

#include "output/record_sink.h"

// The folder the reads are kept in; created with its missing parents at the
// first read. An existing folder that is a symlink, is not the user's or is
// writable by group or others is refused. Empty turns the archive off (its
// state at start).
void set_read_archive_folder(const std::string& folder);
// Turns the archive off (--no-archive).
void disable_read_archive();
const std::string& read_archive_folder();

// The archive's sink, for the window's read.
RecordSink& read_archive_sink();

// Waits until the disk work handed over so far is done (tests; the
// program's end waits by itself).
void archive_wait();
// The file of the last read that had one, as it is named now (once
// archive_wait() has returned).
std::string last_archive_file();

// Called on the archive's worker before each piece of its disk work (tests:
// a disk that takes its time). Null for none.
void set_archive_disk_hook(void (*hook)());
