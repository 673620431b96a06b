// The objects of the built-in workbook.
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/automation/entered_text.h"
#include "spreadsheet/automation/object_model.h"
#include "spreadsheet/builtin/builtin_workbook.h"
#include "spreadsheet/builtin/row_buffer.h"

namespace {

using automation::DispatchPtr;
using automation::Error;
using automation::Value;
using model::Kind;

// State shared through ApplicationPtr by the application object and every Workbooks object taken
// from it; `workbooks` keeps each added workbook so Visible can finish them and Quit can discard
// them.
struct ApplicationState {
    WorkbookOutput output;
    bool visible = false;
    bool displayAlerts = true;
    bool quit = false;
    std::vector<WorkbookPtr> workbooks;
};

using ApplicationPtr = std::shared_ptr<ApplicationState>;

// model::alignment raises BAD_ALIGNMENT for unknown values; the numeric and named forms of left,
// centre and right reach the same Align, so 2 and -4131 both give LXW_ALIGN_LEFT.
std::uint8_t lxw_alignment(std::int32_t value) {
    switch (model::alignment(value)) {
    case model::Align::General:
        return LXW_ALIGN_NONE;
    case model::Align::Left:
        return LXW_ALIGN_LEFT;
    case model::Align::Center:
        return LXW_ALIGN_CENTER;
    case model::Align::Right:
        return LXW_ALIGN_RIGHT;
    case model::Align::Fill:
        return LXW_ALIGN_FILL;
    case model::Align::Justify:
        return LXW_ALIGN_JUSTIFY;
    case model::Align::CenterAcross:
        return LXW_ALIGN_CENTER_ACROSS;
    }
    // Reached only for a value outside the enum.
    return LXW_ALIGN_NONE;
}

// A bool or int is stored as it is and keeps the cell's format; any other type makes as_text raise
// TYPE_MISMATCH. Text is read with the cell's current number format, and the format it returns
// replaces the cell's. Each branch clears `text` unless the cell is text, so no stale string
// remains.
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
    const std::string& text = model::as_text(value);
    // Checked before anything is assigned, so text that is too long leaves the cell unchanged.
    model::check_text_length(text);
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

// An object of one workbook: every call fails once its application quit.
class BookObject : public model::ModelObject {
  public:
    BookObject(Kind kind, WorkbookPtr wb) : ModelObject(kind), wb_(std::move(wb)) {}

  protected:
    // Runs before every call, so an object kept after Quit fails with APPLICATION_QUIT; the flag
    // is set in ApplicationObject::do_call.
    void before_call() override {
        if (wb_->applicationQuit) {
            throw Error(model::APPLICATION_QUIT);
        }
    }
    // Shared with every object taken from this one and with the application's list.
    WorkbookPtr wb_;
};

class FontObject : public BookObject {
  public:
    FontObject(WorkbookPtr wb, std::int32_t row, std::int32_t column)
        : BookObject(Kind::Font, std::move(wb)), row_(row), column_(column) {}

  protected:
    // Only Bold reaches here. The value is converted before buffered_cell, so a type mismatch adds
    // no cell entry to the buffer.
    void do_put(const std::string&, const Value& value) override {
        const bool bold = model::as_bool(value);
        buffered_cell(*wb_, row_, column_).format.bold = bold;
    }

  private:
    std::int32_t row_;
    std::int32_t column_;
};

class CellObject : public BookObject {
  public:
    CellObject(WorkbookPtr wb, std::int32_t row, std::int32_t column)
        : BookObject(Kind::Cell, std::move(wb)), row_(row), column_(column) {}

  protected:
    // Font is the only get on a cell; the font object refers to the same row and column, so its
    // writes land in the buffered cell, not in a copy.
    Value do_get(const std::string&, std::span<const std::int32_t>) override {
        return DispatchPtr(std::make_shared<FontObject>(wb_, row_, column_));
    }
    // The last branch is NumberFormatLocal, the only other member ModelObject lets through. The
    // text is stored as given; format_for decides later whether it counts as general.
    void do_put(const std::string& member, const Value& value) override {
        if (member == "Value") {
            set_value(buffered_cell(*wb_, row_, column_), value);
        } else if (member == "HorizontalAlignment") {
            const std::uint8_t align = lxw_alignment(model::as_int(value));
            buffered_cell(*wb_, row_, column_).format.align = align;
        } else {
            const std::string& format = model::as_text(value);
            buffered_cell(*wb_, row_, column_).format.numberFormat = format;
        }
    }

  private:
    std::int32_t row_;
    std::int32_t column_;
};

class ColumnObject : public BookObject {
  public:
    ColumnObject(WorkbookPtr wb, std::int32_t column)
        : BookObject(Kind::Column, std::move(wb)), column_(column) {}

  protected:
    void do_put(const std::string&, const Value& value) override {
        const std::int32_t width = model::as_int(value);
        // Width is checked before writability, so a bad width raises BAD_COLUMN_WIDTH even on a
        // closed workbook. Widths are kept per column, the last put wins, and they are written
        // only when the workbook is finished.
        model::check_column_width(width);
        check_writable(*wb_);
        wb_->columnWidths[column_] = width;
    }

  private:
    std::int32_t column_;
};

class WorksheetObject : public BookObject {
  public:
    explicit WorksheetObject(WorkbookPtr wb) : BookObject(Kind::Worksheet, std::move(wb)) {}

  protected:
    // ModelObject has already checked the argument count, so Columns has args[0] and Cells has
    // args[0] and args[1]. Columns checks its column with row 1, which is always inside the sheet.
    Value do_get(const std::string& member, std::span<const std::int32_t> args) override {
        if (member == "Columns") {
            model::check_position(1, args[0]);
            return DispatchPtr(std::make_shared<ColumnObject>(wb_, args[0]));
        }
        model::check_position(args[0], args[1]);
        // Writes out every buffered row above this one. If rows 1 and 3 are buffered, Cells(5, 1)
        // writes both and sets lastWrittenRow to 3: row 4 can still be filled, row 3 then raises
        // "written out already".
        touch_row(*wb_, args[0]);
        return DispatchPtr(std::make_shared<CellObject>(wb_, args[0], args[1]));
    }
};

class WorksheetsObject : public BookObject {
  public:
    explicit WorksheetsObject(WorkbookPtr wb) : BookObject(Kind::Worksheets, std::move(wb)) {}

  protected:
    Value do_get(const std::string&, std::span<const std::int32_t> args) override {
        // Only the first sheet exists; Item(0) or Item(2) raises NO_SUCH_SHEET.
        if (args[0] != 1) {
            throw Error(model::NO_SUCH_SHEET);
        }
        return DispatchPtr(std::make_shared<WorksheetObject>(wb_));
    }
};

class WorkbookObject : public BookObject {
  public:
    explicit WorkbookObject(WorkbookPtr wb) : BookObject(Kind::Workbook, std::move(wb)) {}

  protected:
    Value do_get(const std::string&, std::span<const std::int32_t>) override {
        return DispatchPtr(std::make_shared<WorksheetsObject>(wb_));
    }
};

// An object of the application: every call fails once it quit.
class AppObject : public model::ModelObject {
  public:
    AppObject(Kind kind, ApplicationPtr app) : ModelObject(kind), app_(std::move(app)) {}

  protected:
    void before_call() override {
        if (app_->quit) {
            throw Error(model::APPLICATION_QUIT);
        }
    }
    ApplicationPtr app_;
};

class WorkbooksObject : public AppObject {
  public:
    explicit WorkbooksObject(ApplicationPtr app) : AppObject(Kind::Workbooks, std::move(app)) {}

  protected:
    // new_workbook can raise before the list changes, so a failed Add leaves the application as it
    // was.
    Value do_call(const std::string&) override {
        WorkbookPtr wb = new_workbook(app_->output);
        app_->workbooks.push_back(wb);
        return DispatchPtr(std::make_shared<WorkbookObject>(std::move(wb)));
    }
};

void open_finished(const WorkbookState& wb, const std::string& path) {
    // With no handOver, or when it returns false, the path is split at its last slash:
    // "/a/b/x.xlsx" gives name "x.xlsx" and folder "/a/b"; a path without a slash gives folder
    // ".".
    if (!wb.output.handOver || !wb.output.handOver(path)) {
        const std::size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
        throw automation::NotShownError(
            "The records were saved to " + path +
            ", but no application opened it. Open the file \"" + name + "\" from the folder " +
            folder + " yourself, and copy it somewhere safe: a cache folder may be cleaned.");
    }
}

// Finishes every workbook that still takes changes and opens each file.
void show_workbooks(ApplicationState& app) {
    for (const WorkbookPtr& wb : app.workbooks) {
        // A workbook with a closedReason was already finished or failed, so setting Visible to
        // true twice writes no second file. An exception from one workbook stops the loop, leaving
        // later ones unfinished.
        if (wb->closedReason.empty()) {
            const std::string path = finish_workbook(*wb);
            open_finished(*wb, path);
        }
    }
}

class ApplicationObject : public AppObject {
  public:
    explicit ApplicationObject(ApplicationPtr app) : AppObject(Kind::Application, std::move(app)) {}

  protected:
    Value do_get(const std::string&, std::span<const std::int32_t>) override {
        return DispatchPtr(std::make_shared<WorkbooksObject>(app_));
    }
    // The else branch is DisplayAlerts. Setting Visible to false only stores the flag.
    void do_put(const std::string& member, const Value& value) override {
        if (member == "Visible") {
            app_->visible = model::as_bool(value);
            if (app_->visible) {
                show_workbooks(*app_);
            }
        } else {
            app_->displayAlerts = model::as_bool(value);
        }
    }
    // Quit is the only call. Unfinished workbooks are discarded; finished ones keep their files
    // because their temp place is already empty.
    Value do_call(const std::string&) override {
        app_->quit = true;
        for (const WorkbookPtr& wb : app_->workbooks) {
            if (wb->closedReason.empty()) {
                discard(*wb);
            }
            // Set on every workbook so Workbook objects still held by a caller fail from now on.
            wb->applicationQuit = true;
        }
        // Releases the application's references; each WorkbookState is destroyed when its last
        // object goes, and its destructor's discard then does nothing more.
        app_->workbooks.clear();
        return {};
    }
};

} // namespace

// Each call builds an independent application with its own state and workbook list.
automation::DispatchPtr new_builtin_application(const WorkbookOutput& output) {
    auto app = std::make_shared<ApplicationState>();
    app->output = output;
    return std::make_shared<ApplicationObject>(std::move(app));
}
