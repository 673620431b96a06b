// Reads a finished .xlsx file back: libxlsxwriter does not check every write
// of its temporary files, so a workbook counts as written only when its
// worksheet reads back whole, down to its last row.
#pragma once

// Private to spreadsheet/builtin/ and its tests; the rest of the program goes through the
// folder's other headers.
#if !defined(KX_INSIDE_BUILTIN) && !defined(KX_WHITE_BOX)
#error "spreadsheet/builtin/sheet_check.h is private to spreadsheet/builtin/"
#endif

#include <cstdint>
#include <string>

// Why the first worksheet of the .xlsx file at `path` is not whole: the
// archive or the worksheet cannot be read, its checksum or size is wrong, it
// does not end where a worksheet ends, or its last row is not `lastRow`
// (1-based; 0 for a sheet without rows). Empty when it is whole.
std::string finished_sheet_problem(const std::string& path, std::int32_t lastRow);
