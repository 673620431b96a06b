// A history damaged inside, as a failing disk or a torn write leaves one: a
// real SQLite file whose first pages are whole (it opens, its schema reads)
// and whose later pages are garbage.
#pragma once

#include <string>

// Makes `file` (its folder private, created where missing) a history with
// `records` records in one read, then writes garbage over every page from
// the third on, a page at a time with the file's own page size. Returns
// the damaged file's bytes.
std::string make_damaged_history(const std::string& file, int records);

// Writes garbage over the first page of one table or index of the history
// `file` (closed: its write-ahead log is in the file), as a failing disk
// leaves one: the rest still reads. Only a statement that reads that table
// finds the damage. Returns the damaged file's bytes.
std::string damage_page_of(const std::string& file, const char* table);
