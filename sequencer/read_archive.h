// Every read is also kept on disk, whatever happens to the spreadsheet: the
// records go, as they arrive, into a CSV file of their own in the archive
// folder (the same lines as `kx2740 read -f csv`). The file is created 0600
// in a 0700 folder as "<date> <time> partial.csv", written and flushed to
// the system per record, synced at the end and renamed "<date> <time>.csv"
// once the read has all its records. A file or folder that fails is
// reported once and the read goes on without the archive; a read that
// fails before its first record leaves no file.
#pragma once

#include <cstdint>
#include <string>

#include "frames.h"
#include "window_port.h"

// The folder the reads are kept in; created with its missing parents at the
// first read. An existing folder that is a symlink, is not the user's or is
// writable by group or others is refused. Empty turns the archive off (its
// state at start).
void set_read_archive_folder(const std::string& folder);
// Turns the archive off (--no-archive).
void disable_read_archive();
const std::string& read_archive_folder();

// The read sequence's side. begin: a read with records starts; record: one
// accepted record reply (index 0-based); end: the read finished with every
// record (complete) or failed. Problems go to the window's error report,
// once per read.
void archive_begin_read(WindowPort& w, bool fahrenheit);
void archive_record(WindowPort& w, std::uint32_t index, ReplyView reply);
void archive_end_read(WindowPort& w, bool complete);

// Another keeper of every read (the history), told of the same three
// events on the window thread, whether or not the archive is on. Empty
// members are not called.
struct ReadKeeper {
    void (*begin)(WindowPort& w, bool fahrenheit) = nullptr;
    void (*record)(WindowPort& w, std::uint32_t index, ReplyView reply) = nullptr;
    void (*end)(WindowPort& w, bool complete) = nullptr;
};
void set_read_keeper(const ReadKeeper& keeper);

// Syncing and renaming a finished read's file runs off the window thread;
// a problem there is reported when the next read starts.
// Waits until the last read's file is finished (tests; the program's end
// waits by itself).
void archive_wait();
// The file of the last read that had one, as it is named now.
std::string last_archive_file();
