/*
 * Implements a small automation object tree (application, workbooks, workbook, worksheets,
 * worksheet, cell, column, font) whose gets, puts and calls are served by writing an .xlsx file
 * with libxlsxwriter. Cells are buffered per row in a shared WorkbookState and written out in
 * constant-memory mode as soon as a cell lookup reaches a later row, so rows must be visited from
 * top to bottom. Setting the application's Visible to true finishes each workbook that still takes
 * changes: remaining rows and column widths are written, the file is closed, given a new
 * timestamped name in the output folder and handed to output.openFile. Quit discards unfinished
 * workbooks and makes every object that still holds one raise an error.
 */
#include "builtin_workbook.h"

#include <cerrno>
#include <clocale>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <locale.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>
#include <xlsxwriter.h>

#include "entered_text.h"

namespace {

using automation::Error;
using automation::Value;

// Row and column limits of an .xlsx worksheet, counted from 1 as the automation callers give them;
// MAX_TEXT_CHARS is the cell text limit, in characters.
constexpr std::int32_t MAX_ROW = 1048576;
constexpr std::int32_t MAX_COLUMN = 16384;
constexpr std::int32_t MAX_COLUMN_WIDTH = 255;
constexpr std::size_t MAX_TEXT_CHARS = 32767;
constexpr int MAX_NAME_TRIES = 1000;
constexpr const char* FILE_NAME_PREFIX = "KX-2740 records ";
constexpr const char* APPLICATION_QUIT = "The spreadsheet application has quit.";

// ---------------------------------------------------------------------------
// Workbook state

struct CellFormat {
    // The defaulted <=> lets CellFormat key the formats map, so cells with equal formatting share
    // one libxlsxwriter format.
    bool bold = false;
    std::uint8_t align = LXW_ALIGN_NONE;
    std::string numberFormat;
    auto operator<=>(const CellFormat&) const = default;
};

enum class CellKind { Empty, Boolean, Number, Text };

// Only the member that matches kind is meaningful; set_value clears text whenever the kind is not
// Text.
struct BufferedCell {
    CellKind kind = CellKind::Empty;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    CellFormat format;
};

struct WorkbookState {
    WorkbookOutput output;
    lxw_workbook* book = nullptr;
    lxw_worksheet* sheet = nullptr;
    std::string tempDir;  // private folder of the file being written
    std::string tempFile; // the file libxlsxwriter writes at the finish
    // Rows not written out yet, by row number, each by column number.
    std::map<std::int32_t, std::map<std::int32_t, BufferedCell>> rows;
    // Starts at 0 so row 1 can be written; cells in this row or above it are refused.
    std::int32_t lastWrittenRow = 0; // rows up to this one are in the file
    std::map<std::int32_t, std::int32_t> columnWidths;
    std::map<CellFormat, lxw_format*> formats;
    // Empty while the workbook takes changes; afterwards why it does not.
    std::string closedReason;
    bool applicationQuit = false;

    WorkbookState() = default;
    // Not copyable because the state owns the libxlsxwriter book and the temporary files, which
    // the destructor discards.
    WorkbookState(const WorkbookState&) = delete;
    WorkbookState& operator=(const WorkbookState&) = delete;
    ~WorkbookState();
};

using WorkbookPtr = std::shared_ptr<WorkbookState>;

// Shared by the application object and the workbooks object; the workbooks list lets Visible and
// Quit reach every workbook added.
struct ApplicationState {
    WorkbookOutput output;
    bool visible = false;
    bool displayAlerts = true;
    bool quit = false;
    std::vector<WorkbookPtr> workbooks;
};

using ApplicationPtr = std::shared_ptr<ApplicationState>;

// ---------------------------------------------------------------------------
// Small helpers

[[noreturn]] void unknown_name() {
    throw Error(automation::UNKNOWN_NAME);
}

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

void check(lxw_error err, const char* what) {
    if (err != LXW_NO_ERROR) {
        throw Error(std::string("The workbook could not be written (") + what +
                    "): " + lxw_strerror(err) + ".");
    }
}

// libxlsxwriter returns a null pointer when it cannot create an object; that becomes an Error
// here.
template <typename T> T* check_ptr(T* ptr, const char* what) {
    if (!ptr) {
        throw Error(std::string("The workbook could not be written (") + what +
                    "): out of memory or no temporary space.");
    }
    return ptr;
}

// A Value must hold exactly the requested alternative: an integer is not taken as a boolean, nor
// text as a number.
bool as_bool(const Value& value) {
    if (const auto* b = std::get_if<bool>(&value)) {
        return *b;
    }
    throw Error("Type mismatch.");
}

std::int32_t as_int(const Value& value) {
    if (const auto* i = std::get_if<std::int32_t>(&value)) {
        return *i;
    }
    throw Error("Type mismatch.");
}

const std::string& as_text(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) {
        return *s;
    }
    throw Error("Type mismatch.");
}

void expect_args(std::span<const std::int32_t> args, std::size_t count) {
    if (args.size() != count) {
        throw Error("Wrong number of arguments.");
    }
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is the two bytes 0xC3
// 0xA9, and only the first counts, giving 1.
std::size_t utf8_length(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

// libxlsxwriter formats numbers through the C library's locale; this keeps
// the "C" rules on the calling thread while it writes.
class CNumericScope {
  public:
    CNumericScope() {
        // The "C" locale is created once per process and installed only on this thread through
        // uselocale; when newlocale fails, nothing is changed and the destructor has nothing to
        // restore.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        if (cLocale) {
            previous_ = uselocale(cLocale);
        }
    }
    ~CNumericScope() {
        if (previous_) {
            uselocale(previous_);
        }
    }
    CNumericScope(const CNumericScope&) = delete;
    CNumericScope& operator=(const CNumericScope&) = delete;

  private:
    locale_t previous_ = locale_t(0);
};

// ---------------------------------------------------------------------------
// Files

std::string temp_root() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir && *dir ? dir : "/tmp";
}

void remove_temp_files(WorkbookState& wb) {
    // The file is unlinked before the folder because rmdir removes only an empty directory;
    // clearing the paths makes a second call do nothing.
    if (!wb.tempFile.empty()) {
        ::unlink(wb.tempFile.c_str());
        wb.tempFile.clear();
    }
    if (!wb.tempDir.empty()) {
        ::rmdir(wb.tempDir.c_str());
        wb.tempDir.clear();
    }
}

// Drops an unfinished workbook with everything it wrote to disk. Never raises.
void discard(WorkbookState& wb) {
    if (wb.book) {
        // libxlsxwriter closes a worksheet's row file only when it writes the
        // workbook out.
        if (wb.sheet && wb.sheet->optimize_tmpfile) {
            std::fclose(wb.sheet->optimize_tmpfile);
            wb.sheet->optimize_tmpfile = nullptr;
        }
        // The sheet pointer is cleared along with the book because the worksheet is freed with its
        // workbook.
        lxw_workbook_free(wb.book);
        wb.book = nullptr;
        wb.sheet = nullptr;
    }
    wb.rows.clear();
    remove_temp_files(wb);
}

WorkbookState::~WorkbookState() {
    discard(*this);
}

// A private folder and, inside it, the empty file the workbook goes into.
void create_temp_file(WorkbookState& wb) {
    std::string dir = temp_root() + "/kx2740-workbook-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, hence the mutable buffer; it creates the folder
    // readable by its owner only.
    if (!::mkdtemp(dir.data())) {
        throw Error("No temporary folder could be created in " + temp_root() + ": " +
                    errno_text(errno) + ".");
    }
    wb.tempDir = dir;
    const std::string file = dir + "/workbook.xlsx";
    // O_EXCL guarantees the file is new, and 0600 keeps it to its owner; the descriptor is closed
    // at once because only the path is kept.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Error("No temporary file could be created in " + dir + ": " + errno_text(errno) +
                    ".");
    }
    ::close(fd);
    wb.tempFile = file;
}

void make_private_folder(const std::string& folder) {
    if (folder.empty()) {
        throw Error("No folder is set for the finished workbooks.");
    }
    std::string prefix;
    std::size_t pos = 0;
    // Creates each ancestor in turn. For "/a/b" the search starts at 1, so the leading slash is
    // skipped: prefix "/a", then "/a/b" when find returns npos. A folder that exists already is
    // accepted, a new one gets mode 0700, and a non-directory in the way is reported as ENOTDIR.
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        prefix = folder.substr(0, pos);
        if (prefix.empty() || ::mkdir(prefix.c_str(), 0700) == 0) {
            continue;
        }
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            throw Error("The folder " + prefix + " could not be created: " +
                        errno_text(err == EEXIST ? ENOTDIR : err) + ".");
        }
    }
}

std::string timestamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // Dashes in the time part keep colons out of the file name.
    std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
    return text;
}

// Copies `from` into the new file `to`, which must not exist. errno is left
// set when false is returned and nothing was created.
bool copy_to_new_file(const std::string& from, const std::string& to) {
    // The new file is created before anything is read, so a name that is taken fails with EEXIST
    // and false is returned; place_finished_file then tries the next name.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        return false;
    }
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    char buf[1 << 16];
    while (ok) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) {
            break;
        }
        ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            ok = w > 0;
            done += ok ? w : 0;
        }
    }
    // errno is saved before the close calls can overwrite it; it matters only when ok is false.
    const int err = errno;
    if (in >= 0) {
        ::close(in);
    }
    // The close result counts because a failed close can lose written data; on any failure the
    // partial copy is removed.
    ok = ::close(out) == 0 && ok;
    if (!ok) {
        ::unlink(to.c_str());
        throw Error("The workbook could not be copied to " + to + ": " + errno_text(err) + ".");
    }
    return true;
}

// Gives the finished file its own name in the output folder without ever
// replacing a file that is there; returns the path.
std::string place_finished_file(const WorkbookState& wb) {
    make_private_folder(wb.output.folder);
    const std::string base = wb.output.folder + "/" + FILE_NAME_PREFIX + timestamp_now();
    for (int n = 1; n <= MAX_NAME_TRIES; ++n) {
        // The first try is base plus ".xlsx", the later ones base plus " (2).xlsx" up to "
        // (1000).xlsx".
        const std::string path =
            base + (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + ".xlsx";
        // link never replaces an existing file: it fails with EEXIST and the next name is tried.
        // On success the file has a second name without any copying, and remove_temp_files later
        // drops the temporary one.
        if (::link(wb.tempFile.c_str(), path.c_str()) == 0) {
            return path;
        }
        if (errno == EEXIST) {
            continue;
        }
        // Another file system, or one without hard links.
        if (copy_to_new_file(wb.tempFile, path)) {
            return path;
        }
        // A false return leaves errno from creating the target; only EEXIST moves on to the next
        // name.
        if (errno != EEXIST) {
            throw Error("The workbook could not be saved as " + path + ": " + errno_text(errno) +
                        ".");
        }
    }
    throw Error("No free file name was found for the workbook in " + wb.output.folder + ".");
}

// ---------------------------------------------------------------------------
// Writing rows

void check_application(const WorkbookState& wb) {
    if (wb.applicationQuit) {
        throw Error(APPLICATION_QUIT);
    }
}

void check_writable(const WorkbookState& wb) {
    check_application(wb);
    if (!wb.closedReason.empty()) {
        throw Error(wb.closedReason);
    }
}

lxw_format* format_for(WorkbookState& wb, const CellFormat& format) {
    // The default formatting is written with a null format, so libxlsxwriter uses its own default
    // and no format object is added.
    if (!format.bold && format.align == LXW_ALIGN_NONE &&
        is_general_number_format(format.numberFormat)) {
        return nullptr;
    }
    auto it = wb.formats.find(format);
    if (it != wb.formats.end()) {
        return it->second;
    }
    // Each distinct CellFormat gets one libxlsxwriter format, created on first use and then reused
    // through the map.
    lxw_format* f = check_ptr(workbook_add_format(wb.book), "format");
    if (format.bold) {
        format_set_bold(f);
    }
    if (format.align != LXW_ALIGN_NONE) {
        format_set_align(f, format.align);
    }
    if (!is_general_number_format(format.numberFormat)) {
        format_set_num_format(f, format.numberFormat.c_str());
    }
    wb.formats.emplace(format, f);
    return f;
}

void write_cell(WorkbookState& wb, std::int32_t row, std::int32_t column,
                const BufferedCell& cell) {
    lxw_format* format = format_for(wb, cell.format);
    // Automation cells count from 1, libxlsxwriter from 0: cell (1, 1) is written at (0, 0).
    const auto r = static_cast<lxw_row_t>(row - 1);
    const auto c = static_cast<lxw_col_t>(column - 1);
    switch (cell.kind) {
    case CellKind::Empty:
        // An empty cell is written only when it carries a format; without one nothing is written.
        if (format) {
            check(worksheet_write_blank(wb.sheet, r, c, format), "blank cell");
        }
        break;
    case CellKind::Boolean:
        check(worksheet_write_boolean(wb.sheet, r, c, cell.boolean, format), "boolean cell");
        break;
    case CellKind::Number:
        check(worksheet_write_number(wb.sheet, r, c, cell.number, format), "number cell");
        break;
    case CellKind::Text:
        check(worksheet_write_string(wb.sheet, r, c, cell.text.c_str(), format), "text cell");
        break;
    }
}

// Writes out every buffered row above `row`.
void write_rows_before(WorkbookState& wb, std::int32_t row) {
    const CNumericScope cNumeric;
    // Rows come out in ascending order because the map keeps its keys sorted: with rows 2, 3 and 5
    // buffered and row 5 looked up, rows 2 and 3 are written and row 5 stays in the buffer.
    while (!wb.rows.empty() && wb.rows.begin()->first < row) {
        auto node = wb.rows.extract(wb.rows.begin());
        wb.lastWrittenRow = node.key();
        for (const auto& [column, cell] : node.mapped()) {
            write_cell(wb, node.key(), column, cell);
        }
    }
}

// A cell lookup: rows are written out in order, so every row above the one
// looked up is complete.
void touch_row(WorkbookState& wb, std::int32_t row) {
    // Once the workbook is finished or discarded, a lookup does nothing here; a later put fails
    // through check_writable in buffered_cell.
    if (!wb.closedReason.empty()) {
        return;
    }
    // With lastWrittenRow at 3, looking up cell (3, 1) throws even when only its font would be
    // read.
    if (row <= wb.lastWrittenRow) {
        throw Error("Row " + std::to_string(row) +
                    " has been written out already; the workbook takes its rows from top to "
                    "bottom.");
    }
    write_rows_before(wb, row);
}

// The same row check as touch_row is needed because a cell object kept from earlier can outlive
// later lookups: keep cell (2, 1), look up (3, 1) so row 2 is written, and a put through the kept
// object then throws.
BufferedCell& buffered_cell(WorkbookState& wb, std::int32_t row, std::int32_t column) {
    check_writable(wb);
    if (row <= wb.lastWrittenRow) {
        throw Error("Row " + std::to_string(row) +
                    " has been written out already; the workbook takes its rows from top to "
                    "bottom.");
    }
    // operator[] creates the row and the cell on first use, as an empty cell with the default
    // format.
    return wb.rows[row][column];
}

// Writes the workbook into its file and gives it its place in the output
// folder; returns the path.
std::string finish_workbook(WorkbookState& wb) {
    check_writable(wb);
    try {
        // MAX_ROW + 1 lies below every possible row, so all buffered rows are written.
        write_rows_before(wb, MAX_ROW + 1);
        const CNumericScope cNumeric;
        for (const auto& [column, width] : wb.columnWidths) {
            const auto c = static_cast<lxw_col_t>(column - 1);
            check(worksheet_set_column(wb.sheet, c, c, width, nullptr), "column width");
        }
        const lxw_error err = workbook_close(wb.book);
        wb.book = nullptr; // freed by workbook_close whatever its result
        wb.sheet = nullptr;
        check(err, "file");
    } catch (const Error& e) {
        // Any failure discards the book and its temporary files and records why, so later puts
        // throw with that reason.
        discard(wb);
        wb.closedReason = std::string("The workbook could not be saved. ") + e.what();
        throw;
    }
    std::string path;
    try {
        path = place_finished_file(wb);
    } catch (const Error& e) {
        // The records are written: leave the file where it is for the user.
        const std::string kept = wb.tempFile;
        wb.tempFile.clear();
        wb.tempDir.clear();
        wb.closedReason = "The workbook has been saved to " + kept + " and takes no more changes.";
        throw Error(std::string(e.what()) + " The records were saved to " + kept + ".");
    }
    // After placing succeeds, the temporary name and folder go; the finished file lives on under
    // its new name.
    remove_temp_files(wb);
    wb.closedReason = "The workbook has been saved to " + path + " and takes no more changes.";
    return path;
}

void open_finished(const WorkbookState& wb, const std::string& path) {
    // A missing opener and one that reports failure both raise, though the file is already saved.
    if (!wb.output.openFile || !wb.output.openFile(path)) {
        throw Error("The records were saved to " + path +
                    ", but no application could be started to open it.");
    }
}

WorkbookPtr new_workbook(const WorkbookOutput& output) {
    auto wb = std::make_shared<WorkbookState>();
    wb->output = output;
    create_temp_file(*wb);
    lxw_workbook_options options{};
    // In constant-memory mode libxlsxwriter writes out a row once a later row is started, which is
    // why cells are buffered here and rows written in order; tmpdir sends its scratch files into
    // the private folder.
    options.constant_memory = LXW_TRUE;
    options.tmpdir = wb->tempDir.data();
    wb->book = check_ptr(workbook_new_opt(wb->tempFile.c_str(), &options), "workbook");
    wb->sheet = check_ptr(workbook_add_worksheet(wb->book, nullptr), "worksheet");
    return wb;
}

// Maps alignment codes 1 to 7 to libxlsxwriter constants; any other code throws.
std::uint8_t alignment(std::int32_t value) {
    switch (value) {
    case 1:
        return LXW_ALIGN_NONE;
    case 2:
        return LXW_ALIGN_LEFT;
    case 3:
        return LXW_ALIGN_CENTER;
    case 4:
        return LXW_ALIGN_RIGHT;
    case 5:
        return LXW_ALIGN_FILL;
    case 6:
        return LXW_ALIGN_JUSTIFY;
    case 7:
        return LXW_ALIGN_CENTER_ACROSS;
    default:
        throw Error("The horizontal alignment " + std::to_string(value) + " is not known.");
    }
}

// Booleans and integers are stored directly, an integer as a double. Text goes through
// interpret_entered_text with the cell's current number format, which may turn it into a number
// and may change the cell's format.
void set_value(BufferedCell& cell, const Value& value) {
    if (const auto* b = std::get_if<bool>(&value)) {
        cell.kind = CellKind::Boolean;
        cell.boolean = *b;
        cell.text.clear();
        return;
    }
    if (const auto* i = std::get_if<std::int32_t>(&value)) {
        cell.kind = CellKind::Number;
        cell.number = *i;
        cell.text.clear();
        return;
    }
    const std::string& text = as_text(value);
    // The limit is in characters, not bytes: 32767 two-byte characters (65534 bytes) pass.
    if (utf8_length(text) > MAX_TEXT_CHARS) {
        throw Error("A cell holds at most 32767 characters.");
    }
    const EnteredValue entry = interpret_entered_text(text, cell.format.numberFormat);
    cell.format.numberFormat = entry.numberFormat;
    if (entry.kind == EnteredKind::Text) {
        cell.kind = CellKind::Text;
        cell.text = text;
    } else {
        cell.kind = CellKind::Number;
        cell.number = entry.number;
        cell.text.clear();
    }
}

// ---------------------------------------------------------------------------
// Objects

class FontObject : public automation::Dispatch {
  public:
    FontObject(WorkbookPtr wb, std::int32_t row, std::int32_t column)
        : wb_(std::move(wb)), row_(row), column_(column) {}
    Value get(const std::string&, std::span<const std::int32_t>) override { unknown_name(); }
    void put(const std::string& member, const Value& value) override {
        check_application(*wb_);
        if (member != "Bold") {
            unknown_name();
        }
        // The value is converted before buffered_cell, so a type mismatch throws without creating
        // an entry for the cell.
        const bool bold = as_bool(value);
        buffered_cell(*wb_, row_, column_).format.bold = bold;
    }
    Value call(const std::string&) override { unknown_name(); }

  private:
    WorkbookPtr wb_;
    std::int32_t row_;
    std::int32_t column_;
};

class CellObject : public automation::Dispatch {
  public:
    CellObject(WorkbookPtr wb, std::int32_t row, std::int32_t column)
        : wb_(std::move(wb)), row_(row), column_(column) {}
    Value get(const std::string& member, std::span<const std::int32_t> args) override {
        check_application(*wb_);
        if (member != "Font") {
            unknown_name();
        }
        expect_args(args, 0);
        // The font object shares the workbook state, so holding it keeps that state alive.
        return automation::DispatchPtr(std::make_shared<FontObject>(wb_, row_, column_));
    }
    void put(const std::string& member, const Value& value) override {
        check_application(*wb_);
        if (member == "Value") {
            set_value(buffered_cell(*wb_, row_, column_), value);
        } else if (member == "HorizontalAlignment") {
            const std::uint8_t align = alignment(as_int(value));
            buffered_cell(*wb_, row_, column_).format.align = align;
        } else if (member == "NumberFormatLocal") {
            const std::string& format = as_text(value);
            buffered_cell(*wb_, row_, column_).format.numberFormat = format;
        } else {
            unknown_name();
        }
    }
    Value call(const std::string&) override { unknown_name(); }

  private:
    WorkbookPtr wb_;
    std::int32_t row_;
    std::int32_t column_;
};

class ColumnObject : public automation::Dispatch {
  public:
    ColumnObject(WorkbookPtr wb, std::int32_t column) : wb_(std::move(wb)), column_(column) {}
    Value get(const std::string&, std::span<const std::int32_t>) override { unknown_name(); }
    void put(const std::string& member, const Value& value) override {
        check_application(*wb_);
        if (member != "ColumnWidth") {
            unknown_name();
        }
        const std::int32_t width = as_int(value);
        // The width is checked before check_writable, so an out-of-range width is reported even on
        // a finished workbook.
        if (width < 0 || width > MAX_COLUMN_WIDTH) {
            throw Error("A column width is 0 to 255 characters, not " + std::to_string(width) +
                        ".");
        }
        check_writable(*wb_);
        // Widths are only recorded here and applied at finish; a later put for the same column
        // replaces the earlier one.
        wb_->columnWidths[column_] = width;
    }
    Value call(const std::string&) override { unknown_name(); }

  private:
    WorkbookPtr wb_;
    std::int32_t column_;
};

void check_column(std::int32_t column) {
    if (column < 1 || column > MAX_COLUMN) {
        throw Error("Column " + std::to_string(column) + " is outside the worksheet.");
    }
}

class WorksheetObject : public automation::Dispatch {
  public:
    explicit WorksheetObject(WorkbookPtr wb) : wb_(std::move(wb)) {}
    Value get(const std::string& member, std::span<const std::int32_t> args) override {
        check_application(*wb_);
        if (member == "Columns") {
            expect_args(args, 1);
            check_column(args[0]);
            return automation::DispatchPtr(std::make_shared<ColumnObject>(wb_, args[0]));
        }
        if (member == "Cells") {
            expect_args(args, 2);
            if (args[0] < 1 || args[0] > MAX_ROW) {
                throw Error("Row " + std::to_string(args[0]) + " is outside the worksheet.");
            }
            check_column(args[1]);
            // Rows are written out at lookup, not at put: looking up cell (5, 1) writes rows 1 to
            // 4 even when nothing is then put into row 5.
            touch_row(*wb_, args[0]);
            return automation::DispatchPtr(std::make_shared<CellObject>(wb_, args[0], args[1]));
        }
        unknown_name();
    }
    void put(const std::string&, const Value&) override { unknown_name(); }
    Value call(const std::string&) override { unknown_name(); }

  private:
    WorkbookPtr wb_;
};

class WorksheetsObject : public automation::Dispatch {
  public:
    explicit WorksheetsObject(WorkbookPtr wb) : wb_(std::move(wb)) {}
    Value get(const std::string& member, std::span<const std::int32_t> args) override {
        check_application(*wb_);
        if (member != "Item") {
            unknown_name();
        }
        expect_args(args, 1);
        // Only worksheet 1 exists.
        if (args[0] != 1) {
            throw Error("The workbook has no worksheet " + std::to_string(args[0]) + ".");
        }
        return automation::DispatchPtr(std::make_shared<WorksheetObject>(wb_));
    }
    void put(const std::string&, const Value&) override { unknown_name(); }
    Value call(const std::string&) override { unknown_name(); }

  private:
    WorkbookPtr wb_;
};

class WorkbookObject : public automation::Dispatch {
  public:
    explicit WorkbookObject(WorkbookPtr wb) : wb_(std::move(wb)) {}
    Value get(const std::string& member, std::span<const std::int32_t> args) override {
        check_application(*wb_);
        if (member != "Worksheets") {
            unknown_name();
        }
        expect_args(args, 0);
        return automation::DispatchPtr(std::make_shared<WorksheetsObject>(wb_));
    }
    void put(const std::string&, const Value&) override { unknown_name(); }
    Value call(const std::string&) override { unknown_name(); }

  private:
    WorkbookPtr wb_;
};

void check_running(const ApplicationState& app) {
    if (app.quit) {
        throw Error(APPLICATION_QUIT);
    }
}

class WorkbooksObject : public automation::Dispatch {
  public:
    explicit WorkbooksObject(ApplicationPtr app) : app_(std::move(app)) {}
    Value get(const std::string&, std::span<const std::int32_t>) override { unknown_name(); }
    void put(const std::string&, const Value&) override { unknown_name(); }
    Value call(const std::string& member) override {
        check_running(*app_);
        if (member != "Add") {
            unknown_name();
        }
        // new_workbook may throw; in that case nothing is added to the list.
        WorkbookPtr wb = new_workbook(app_->output);
        app_->workbooks.push_back(wb);
        return automation::DispatchPtr(std::make_shared<WorkbookObject>(std::move(wb)));
    }

  private:
    ApplicationPtr app_;
};

// Finishes every workbook that still takes changes and opens each file.
void show_workbooks(ApplicationState& app) {
    // Stops at the first workbook that fails to finish or to open; earlier ones stay saved and
    // later ones stay open. finish_workbook sets closedReason, so a second Visible = true skips
    // those done already.
    for (const WorkbookPtr& wb : app.workbooks) {
        if (wb->closedReason.empty()) {
            const std::string path = finish_workbook(*wb);
            open_finished(*wb, path);
        }
    }
}

class ApplicationObject : public automation::Dispatch {
  public:
    explicit ApplicationObject(ApplicationPtr app) : app_(std::move(app)) {}
    Value get(const std::string& member, std::span<const std::int32_t> args) override {
        check_running(*app_);
        if (member != "Workbooks") {
            unknown_name();
        }
        expect_args(args, 0);
        return automation::DispatchPtr(std::make_shared<WorkbooksObject>(app_));
    }
    void put(const std::string& member, const Value& value) override {
        check_running(*app_);
        if (member == "Visible") {
            app_->visible = as_bool(value);
            // Setting Visible to false only records it, as DisplayAlerts below is only recorded.
            if (app_->visible) {
                show_workbooks(*app_);
            }
        } else if (member == "DisplayAlerts") {
            app_->displayAlerts = as_bool(value);
        } else {
            unknown_name();
        }
    }
    Value call(const std::string& member) override {
        check_running(*app_);
        if (member != "Quit") {
            unknown_name();
        }
        app_->quit = true;
        // Saved workbooks keep their files; unfinished ones are discarded. Every state is marked,
        // so any object still holding one throws the quit message, and clearing the list lets each
        // state go once its last object is released.
        for (const WorkbookPtr& wb : app_->workbooks) {
            if (wb->closedReason.empty()) {
                discard(*wb);
            }
            wb->applicationQuit = true;
        }
        app_->workbooks.clear();
        return {};
    }

  private:
    ApplicationPtr app_;
};

} // namespace

// Each call makes an application with a state of its own.
automation::DispatchPtr new_builtin_application(const WorkbookOutput& output) {
    auto app = std::make_shared<ApplicationState>();
    app->output = output;
    return std::make_shared<ApplicationObject>(std::move(app));
}
