// Where the built-in workbook keeps its files: a private temporary folder
// inside the output folder while a workbook is written, and a new file of
// its own name in the output folder once it is finished and checked.
#pragma once

#include <string>

struct TempPlace {
    std::string dir;  // private folder of the file being written
    std::string file; // the file libxlsxwriter writes at the finish
};

// The folder finished workbooks go to: `wanted` when it can be a private
// folder (made when missing, see files::open_private_folder); else a new
// private folder of this run in $TMPDIR, else in /tmp as a last resort
// (files::open_refuge_folder), and `notice` names every folder refused
// and the one used. Empty (and the notice says why) when none can be used.
std::string workbook_folder(const std::string& wanted, std::string& notice);

// Makes the output folder (private, see files::open_private_folder), a new
// private temporary folder inside it and the empty file in that. Raises
// automation::Error.
TempPlace create_temp_place(const std::string& outputFolder);

// Removes the temporary folder with everything in it. Never raises.
void remove_temp_place(TempPlace& place);

// Removes every temporary folder of an unfinished workbook in the output
// folder (those a killed run left). Only call it when no other run of the
// program writes into the folder. Never raises.
void remove_unfinished_workbooks(const std::string& outputFolder);

// Gives the finished file `tempFile` a new name of its own in the output
// folder ("KX-2740 records <date> <time>.xlsx", numbered when taken),
// never replacing a file that is there; returns the path. Raises
// automation::Error.
std::string place_finished_file(const std::string& tempFile, const std::string& outputFolder);
