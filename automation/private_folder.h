// Folders that hold the program's private files (finished workbooks, their
// temporary files, the office's private profile): created for the user
// alone, and refused when they could have been planted or changed by
// someone else.
#pragma once

#include <ctime>
#include <string>

// Why `folder` cannot hold private files: it is a symbolic link, not a
// folder, not owned by the user or writable by others. Empty when it is fine
// or does not exist yet.
std::string private_folder_problem(const std::string& folder);

// Creates `folder` (mode 0700) and any missing parent, and checks the folder
// itself with private_folder_problem(). Raises automation::Error with a text
// that names the folder and the problem.
void ensure_private_folder(const std::string& folder);

// The local date and time as the program's files are named after it:
// "2026-12-16 14-03-22".
std::string file_time_stamp();
// `when` in local time, written by strftime's `format`.
std::string local_time_text(std::time_t when, const char* format);
