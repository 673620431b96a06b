// The window's reads and clears kept in the history too: the history's sink hands
// every record to the history's writer thread, and what that writer has to
// tell goes to the window's error report through the read, once per read.
#pragma once

#include <string>

#include "output/record_sink.h"

// `file` is the history file (history.sqlite3 in the data folder); empty
// keeps no history, once what was handed over is committed.
void install_read_history(const std::string& file);

// The history's sink, for the window's read.
RecordSink& read_history_sink();

// A clear of the meter, as an event in the history (handed to its writer:
// a history that cannot be written never stops the clear). The records
// erased are known from the complete read of this connection, if any.
void clear_in_history(bool afterCompleteRead);
