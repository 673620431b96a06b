// The window's reads kept in the history too: the read archive's keeper
// hands every record to the history's writer thread and shows what that
// writer has to tell in the window's error report, once per read.
#pragma once

#include <string>

// `file` is the history file (history.sqlite3 in the data folder); empty
// keeps no history, once what was handed over is committed.
void install_read_history(const std::string& file);
