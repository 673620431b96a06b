// An independent look into the office: a bridge of its own to the office of
// a cache folder, and what a worksheet cell holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

enum class CellType { Empty, Number, Text, Formula };

struct CellState {
    CellType type = CellType::Empty;
    double number = 0.0;
    std::string text;
    std::string format;
    bool bold = false;
    bool rightAligned = false;
};

struct SheetState {
    // Cells by (row, column), 1-based like the object model; rows 1..rows,
    // columns 1..columns.
    std::vector<std::vector<CellState>> cells;
    // Column widths in 1/100 mm, index 0 = column A.
    std::vector<std::int32_t> widths;
    bool visible = false;
    const CellState& at(int row, int column) const { return cells.at(row - 1).at(column - 1); }
};

// The running office of `cacheFolder` (pid), or -1.
pid_t office_pid(const std::string& cacheFolder);
// Every spreadsheet document open in that office, first sheet read over
// `rows` x `columns`. Empty when no office answers.
std::vector<SheetState> read_documents(const std::string& cacheFolder, int rows, int columns);
