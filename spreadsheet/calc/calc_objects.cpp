#include "spreadsheet/calc/calc_objects.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/container/XNameAccess.hpp>
#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/lang/Locale.hpp>
#include <com/sun/star/sheet/XCellFormatRangesSupplier.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheets.hpp>
#include <com/sun/star/style/XStyleFamiliesSupplier.hpp>
#include <com/sun/star/table/CellHoriJustify.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/table/XCellRange.hpp>
#include <com/sun/star/table/XColumnRowRange.hpp>
#include <com/sun/star/table/XTableColumns.hpp>
#include <com/sun/star/util/NumberFormatter.hpp>
#include <com/sun/star/util/XNumberFormatTypes.hpp>
#include <com/sun/star/util/XNumberFormats.hpp>
#include <com/sun/star/util/XNumberFormatsSupplier.hpp>

#include "spreadsheet/automation/entered_text.h"
#include "spreadsheet/automation/object_model.h"
#include "spreadsheet/calc/uno_session.h"
#include "worker/worker.h"

namespace calc {

namespace {

using automation::DispatchPtr;
using automation::Error;
using automation::Value;
using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;
using model::Kind;

// css::awt::FontWeight::BOLD and NORMAL.
constexpr float WEIGHT_BOLD = 150.0f;
constexpr float WEIGHT_NORMAL = 100.0f;

// Format codes are given in the object model's own (English) notation,
// whatever the user's locale.
css::lang::Locale format_locale() {
    return css::lang::Locale("en", "US", "");
}

// Advance width of the digit "0" as a fraction of the font size, for the
// fonts a new spreadsheet uses by default (all have equal-width digits).
double digit_advance(const std::string& fontName) {
    static const std::map<std::string, double> advances = {
        {"Liberation Sans", 0.556}, {"Arial", 0.556},         {"Helvetica", 0.556},
        {"Carlito", 0.507},         {"Calibri", 0.507},       {"DejaVu Sans", 0.636},
        {"Liberation Serif", 0.5},  {"Times New Roman", 0.5},
    };
    auto it = advances.find(fontName);
    return it != advances.end() ? it->second : 0.556;
}

// Set once the program is exiting. Static destructors (the export's
// references among them) then run after the UNO runtime has unloaded its
// bridge code, so a remote reference must not be released any more: objects
// holding them are left alone, and offices that this program started for a
// workbook nobody was shown are ended without a UNO call.
std::atomic<bool> exiting{false};

struct UnoDelete {
    template <class T> void operator()(T* object) const {
        if (!exiting) {
            delete object;
        }
    }
};

template <class T, class... Args> std::shared_ptr<T> make_uno(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), UnoDelete{});
}

using SessionPtr = std::shared_ptr<Session>;

// A document and what is looked up once for it: number-format keys by code
// (and codes by key) and the width of a digit in its default font. Used
// inside Session::run() only, on the thread that puts cells and on the one
// that sends their blocks: the keys and codes known are shared under a lock.
struct Workbook : Holder {
    explicit Workbook(SessionPtr owner) : session(std::move(owner)) { session->track(this); }
    ~Workbook() override { session->untrack(this); }
    void drop() override {
        document.clear();
        formats.clear();
    }

    SessionPtr session;
    Reference<css::sheet::XSpreadsheetDocument> document;
    Reference<css::util::XNumberFormats> formats;
    std::mutex keysMutex;
    std::map<std::string, std::int32_t> keys;
    std::map<std::int32_t, std::string> codes;
    std::optional<double> digitWidthMm;

    // The key of a format looked up before; none without an office call.
    std::optional<std::int32_t> known_key(const std::string& code) {
        std::lock_guard lock(keysMutex);
        if (auto it = keys.find(code); it != keys.end()) {
            return it->second;
        }
        return std::nullopt;
    }

    std::int32_t format_key(const std::string& code) {
        if (std::optional<std::int32_t> known = known_key(code)) {
            return *known;
        }
        rtl::OUString ouCode = to_ou(code);
        std::int32_t key = formats->queryKey(ouCode, format_locale(), false);
        if (key < 0) {
            key = formats->addNew(ouCode, format_locale());
        }
        std::lock_guard lock(keysMutex);
        keys[code] = key;
        codes[key] = code;
        return key;
    }

    std::string format_code(std::int32_t key) {
        {
            std::lock_guard lock(keysMutex);
            if (auto it = codes.find(key); it != codes.end()) {
                return it->second;
            }
        }
        auto format = formats->getByKey(key);
        rtl::OUString code;
        css::lang::Locale locale;
        format->getPropertyValue("FormatString") >>= code;
        format->getPropertyValue("Locale") >>= locale;
        // The general format is named after the office's language
        // ("Standard" in German): it is known by its key instead.
        Reference<css::util::XNumberFormatTypes> types(formats, UNO_QUERY_THROW);
        std::string text = types->getStandardIndex(locale) == key ? "General" : to_std(code);
        std::lock_guard lock(keysMutex);
        return codes.emplace(key, std::move(text)).first->second;
    }

    double digit_width_mm() {
        if (!digitWidthMm) {
            Reference<css::style::XStyleFamiliesSupplier> families(document, UNO_QUERY_THROW);
            Reference<css::container::XNameAccess> cellStyles(
                families->getStyleFamilies()->getByName("CellStyles"), UNO_QUERY_THROW);
            Reference<css::beans::XPropertySet> style(cellStyles->getByName("Default"),
                                                      UNO_QUERY_THROW);
            rtl::OUString font;
            float points = 10.0f;
            style->getPropertyValue("CharFontName") >>= font;
            style->getPropertyValue("CharHeight") >>= points;
            digitWidthMm = points * digit_advance(to_std(font)) * 25.4 / 72.0;
        }
        return *digitWidthMm;
    }
};

using WorkbookPtr = std::shared_ptr<Workbook>;

// A worksheet as its cells know it.
struct Sheet : Holder {
    Sheet(SessionPtr owner, WorkbookPtr workbook, Reference<css::sheet::XSpreadsheet> s)
        : session(std::move(owner)), book(std::move(workbook)), sheet(std::move(s)) {
        session->track(this);
    }
    ~Sheet() override { session->untrack(this); }
    void drop() override { sheet.clear(); }

    SessionPtr session;
    WorkbookPtr book;
    Reference<css::sheet::XSpreadsheet> sheet;
};

using SheetPtr = std::shared_ptr<Sheet>;

// One property put of a cell, as it was made. Rows and columns count from 0,
// as the office counts them.
struct CellPut {
    enum class What : std::uint8_t { Number, Flag, Text, Format, Align };
    What what = What::Number;
    std::int32_t row = 0;
    std::int32_t column = 0;
    // Number: the value. Flag: 1 or 0. Format: the format's key. Align: a
    // CellHoriJustify.
    std::int32_t number = 0;
    std::string text; // Text
};

using Pos = std::pair<std::int32_t, std::int32_t>; // row, column

// What the puts of a block leave in one cell.
struct CellEnd {
    enum class Content : std::uint8_t { Untouched, Number, Text };
    // The cell's number format as the puts go, and whether one of them set it.
    std::int32_t format = 0;
    bool formatSet = false;
    Content content = Content::Untouched;
    double number = 0.0;
    std::string text;
    bool alignSet = false;
    std::int32_t justify = 0;

    void set_format(std::int32_t key) {
        format = key;
        formatSet = true;
    }
};

struct Rect {
    std::int32_t top, left, bottom, right;
};

// Rectangles that cover the cells of `items` (in row, then column order),
// each of cells that share one key: runs of neighbouring cells in a row,
// stacked while the rows below have the same run.
template <class Key>
std::vector<std::pair<Rect, Key>> rectangles(const std::vector<std::pair<Pos, Key>>& items) {
    using Run = std::tuple<std::int32_t, std::int32_t, Key>; // left, right, key
    std::vector<std::pair<Rect, Key>> rects;
    std::map<Run, std::size_t> above; // runs of the row above: their rectangle
    std::map<Run, std::size_t> here;
    std::int32_t row = 0;
    for (std::size_t i = 0; i < items.size();) {
        const auto& [pos, key] = items[i];
        std::size_t j = i + 1;
        while (j < items.size() && items[j].first.first == pos.first &&
               items[j].first.second == items[j - 1].first.second + 1 && items[j].second == key) {
            ++j;
        }
        if (i == 0 || pos.first != row) {
            if (i != 0 && pos.first == row + 1) {
                above = std::move(here);
            } else {
                above.clear();
            }
            here.clear();
            row = pos.first;
        }
        const Run run{pos.second, items[j - 1].first.second, key};
        if (auto it = above.find(run); it != above.end()) {
            rects[it->second].first.bottom = row;
            here[run] = it->second;
            above.erase(it);
        } else {
            here[run] = rects.size();
            rects.push_back({Rect{row, pos.second, row, items[j - 1].first.second}, key});
        }
        i = j;
    }
    return rects;
}

Reference<css::table::XCellRange> range_of(const Sheet& sheet, const Rect& r) {
    return sheet.sheet->getCellRangeByPosition(r.left, r.top, r.right, r.bottom);
}

// The number formats the cells at `positions` have in the sheet, read for
// their bounding range as a whole: one part when they all share one.
void read_formats(const Sheet& sheet, const std::vector<Pos>& positions,
                  std::map<Pos, CellEnd>& cells) {
    if (positions.empty()) {
        return;
    }
    Rect box{positions[0].first, positions[0].second, positions[0].first, positions[0].second};
    for (const Pos& p : positions) {
        box = {std::min(box.top, p.first), std::min(box.left, p.second),
               std::max(box.bottom, p.first), std::max(box.right, p.second)};
    }
    const auto range = range_of(sheet, box);
    std::int32_t key = 0;
    if (positions.size() == 1) {
        Reference<css::beans::XPropertySet>(range, UNO_QUERY_THROW)
            ->getPropertyValue("NumberFormat") >>= key;
        cells[positions[0]].format = key;
        return;
    }
    Reference<css::sheet::XCellFormatRangesSupplier> supplier(range, UNO_QUERY_THROW);
    const auto parts = supplier->getCellFormatRanges();
    const std::int32_t count = parts->getCount();
    for (std::int32_t i = 0; i < count; ++i) {
        Reference<css::beans::XPropertySet> part(parts->getByIndex(i), UNO_QUERY_THROW);
        part->getPropertyValue("NumberFormat") >>= key;
        if (count == 1) {
            for (const Pos& p : positions) {
                cells[p].format = key;
            }
            return;
        }
        const auto a =
            Reference<css::sheet::XCellRangeAddressable>(part, UNO_QUERY_THROW)->getRangeAddress();
        for (const Pos& p : positions) {
            if (p.first >= a.StartRow && p.first <= a.EndRow && p.second >= a.StartColumn &&
                p.second <= a.EndColumn) {
                cells[p].format = key;
            }
        }
    }
}

// Sends a block's puts: replays them in order to find what each cell ends
// with (the entered-text rule read with the cell's format at that put),
// then writes the values of each filled rectangle in one call and each
// number format and alignment in one call per rectangle that shares it.
void write_block(const Sheet& sheet, const std::vector<CellPut>& puts) {
    using What = CellPut::What;
    using Content = CellEnd::Content;
    Workbook& book = *sheet.book;
    std::map<Pos, CellEnd> cells;
    // A text put before any format put of the block is read with the
    // format the cell has in the sheet.
    std::vector<Pos> unknown;
    {
        std::set<Pos> known;
        for (const CellPut& p : puts) {
            const Pos pos{p.row, p.column};
            cells[pos];
            if (p.what == What::Text) {
                if (known.insert(pos).second) {
                    unknown.push_back(pos);
                }
            } else if (p.what == What::Format || p.what == What::Flag) {
                known.insert(pos);
            }
        }
    }
    read_formats(sheet, unknown, cells);

    for (const CellPut& p : puts) {
        CellEnd& c = cells[{p.row, p.column}];
        switch (p.what) {
        case What::Number:
            c.content = Content::Number;
            c.number = p.number;
            break;
        case What::Flag:
            c.set_format(book.format_key("BOOLEAN"));
            c.content = Content::Number;
            c.number = p.number;
            break;
        case What::Format:
            c.set_format(p.number);
            break;
        case What::Align:
            c.alignSet = true;
            c.justify = p.number;
            break;
        case What::Text: {
            const std::string cellFormat = book.format_code(c.format);
            const EnteredValue entered = interpret_entered_text(p.text, cellFormat);
            if (entered.kind == EnteredKind::Text) {
                c.content = Content::Text;
                c.text = p.text;
                break;
            }
            if (entered.numberFormat != cellFormat) {
                c.set_format(book.format_key(entered.numberFormat));
            }
            c.content = Content::Number;
            c.number = entered.number;
            break;
        }
        }
    }

    std::vector<std::pair<Pos, int>> filled;
    std::vector<std::pair<Pos, std::int32_t>> formats, justified;
    for (const auto& [pos, c] : cells) {
        if (c.content != Content::Untouched) {
            filled.emplace_back(pos, 0);
        }
        if (c.formatSet) {
            formats.emplace_back(pos, c.format);
        }
        if (c.alignSet) {
            justified.emplace_back(pos, c.justify);
        }
    }
    for (const auto& [r, unused] : rectangles(filled)) {
        css::uno::Sequence<css::uno::Sequence<css::uno::Any>> rows(r.bottom - r.top + 1);
        for (std::int32_t row = r.top; row <= r.bottom; ++row) {
            css::uno::Sequence<css::uno::Any> line(r.right - r.left + 1);
            for (std::int32_t column = r.left; column <= r.right; ++column) {
                const CellEnd& c = cells.at({row, column});
                // A text is taken as entered text, never parsed; an empty
                // one leaves the cell empty.
                line.getArray()[column - r.left] = c.content == Content::Number
                                                       ? css::uno::Any(c.number)
                                                       : css::uno::Any(to_ou(c.text));
            }
            rows.getArray()[row - r.top] = line;
        }
        Reference<css::sheet::XCellRangeData>(range_of(sheet, r), UNO_QUERY_THROW)
            ->setDataArray(rows);
    }
    for (const auto& [r, key] : rectangles(formats)) {
        Reference<css::beans::XPropertySet>(range_of(sheet, r), UNO_QUERY_THROW)
            ->setPropertyValue("NumberFormat", css::uno::Any(key));
    }
    for (const auto& [r, justify] : rectangles(justified)) {
        Reference<css::beans::XPropertySet>(range_of(sheet, r), UNO_QUERY_THROW)
            ->setPropertyValue("HoriJustify",
                               css::uno::Any(static_cast<css::table::CellHoriJustify>(justify)));
    }
}

// Steady-clock time after which the rows held back go to the sheet at the
// next put, so that the sheet fills while it is watched.
constexpr std::chrono::milliseconds FLUSH_INTERVAL{200};
// Rows a block holds at first, and at most: a block that fills up lets the
// next one have twice its rows, up to the most, which bounds what one put
// may have to send.
constexpr std::int32_t FIRST_BLOCK_ROWS = 4;
constexpr std::int32_t BLOCK_ROWS = 128;

// Rows held back while the sender is still busy with the block before
// them, at most; past that a put waits for the sender.
constexpr std::int32_t HELD_ROWS = 16 * BLOCK_ROWS;

// The cell puts of a block of neighbouring rows of one sheet, held back and
// sent together (write_block). A block goes out at the first put after
// FLUSH_INTERVAL or past its row limit, on the batch's sender, so that the
// thread that puts never waits for the office; while the sender is busy
// the rows are held back for its next block. A put to another sheet or
// outside the block's rows, and flush(), which every other call of the
// object model makes first, wait for the sender and send what is held on
// the calling thread. A block that fails to go out is lost: its error is
// raised again by every later put and flush, so that a workbook without
// those rows is never shown as complete.
class Batch : public Holder {
  public:
    explicit Batch(SessionPtr session) : session_(std::move(session)) { session_->track(this); }
    ~Batch() override {
        sender_.wait();
        session_->untrack(this);
    }
    void drop() override {
        sender_.wait();
        puts_.clear();
    }

    void put(const SheetPtr& sheet, CellPut put) {
        raise_failure();
        session_->check_open();
        const auto now = std::chrono::steady_clock::now();
        if (!puts_.empty()) {
            const bool next = sheet == sheet_ && put.row == lastRow_ + 1;
            const bool full = next && lastRow_ - firstRow_ + 1 >= rowLimit_;
            const bool inside = sheet == sheet_ && put.row >= firstRow_ && put.row <= lastRow_;
            if (!(inside || next)) {
                flush();
            } else if (full || now - started_ >= FLUSH_INTERVAL) {
                send_held(next);
            }
            if (full) {
                // Rows keep coming: the next block may be longer.
                rowLimit_ = std::min(rowLimit_ * 2, BLOCK_ROWS);
            }
        }
        if (puts_.empty()) {
            sheet_ = sheet;
            firstRow_ = lastRow_ = put.row;
            started_ = now;
        }
        lastRow_ = std::max(lastRow_, put.row);
        puts_.push_back(std::move(put));
    }

    // Every put so far is in the sheet (or its failure raised) when this
    // returns.
    void flush() {
        sender_.wait();
        raise_failure();
        if (puts_.empty()) {
            return;
        }
        const std::vector<CellPut> puts = std::move(puts_);
        puts_.clear();
        try {
            session_->run([&] { write_block(*sheet_, puts); });
        } catch (const Error& e) {
            set_failure(e.what());
            throw;
        }
    }

    // No block is on its way: the caller may make office calls of its own.
    void wait_sender() {
        sender_.wait();
        raise_failure();
    }

  private:
    // Hands the rows held back to the sender, or keeps them for its next
    // block while it is busy. `next`: the coming put starts a new row.
    void send_held(bool next) {
        if (sender_.busy()) {
            if (!next || lastRow_ - firstRow_ + 1 < HELD_ROWS) {
                return;
            }
            sender_.wait();
            raise_failure();
        }
        sender_.start([this, sheet = sheet_, puts = std::move(puts_)] {
            try {
                session_->run([&] { write_block(*sheet, puts); });
            } catch (const std::exception& e) {
                set_failure(e.what());
            }
        });
        puts_.clear();
    }

    void raise_failure() {
        std::lock_guard lock(failureMutex_);
        if (!failure_.empty()) {
            throw Error(failure_);
        }
    }
    void set_failure(std::string text) {
        std::lock_guard lock(failureMutex_);
        failure_ = std::move(text);
    }

    SessionPtr session_;
    SheetPtr sheet_;
    std::vector<CellPut> puts_;
    std::int32_t firstRow_ = 0;
    std::int32_t lastRow_ = 0;
    std::int32_t rowLimit_ = FIRST_BLOCK_ROWS;
    std::chrono::steady_clock::time_point started_{};
    std::mutex failureMutex_;
    std::string failure_;
    // Last, so that it has finished before anything it uses goes.
    Worker sender_;
};

using BatchPtr = std::shared_ptr<Batch>;

class Object : public model::ModelObject, public Holder {
  public:
    Object(Kind kind, SessionPtr session, BatchPtr batch)
        : ModelObject(kind), session_(std::move(session)), batch_(std::move(batch)) {
        session_->track(this);
    }
    ~Object() override { session_->untrack(this); }
    void drop() override {}

  protected:
    SessionPtr session_;
    BatchPtr batch_;
};

class FontObject : public Object {
  public:
    FontObject(SessionPtr session, BatchPtr batch, Reference<css::beans::XPropertySet> cell)
        : Object(Kind::Font, std::move(session), std::move(batch)), cell_(std::move(cell)) {}
    void drop() override { cell_.clear(); }

  protected:
    void do_put(const std::string&, const Value& value) override {
        const float weight = model::as_bool(value) ? WEIGHT_BOLD : WEIGHT_NORMAL;
        batch_->flush();
        session_->run([&] { cell_->setPropertyValue("CharWeight", css::uno::Any(weight)); });
    }

  private:
    Reference<css::beans::XPropertySet> cell_;
};

css::table::CellHoriJustify justification(std::int32_t value) {
    switch (model::alignment(value)) {
    case model::Align::General:
        return css::table::CellHoriJustify_STANDARD;
    case model::Align::Left:
        return css::table::CellHoriJustify_LEFT;
    case model::Align::Center:
    case model::Align::CenterAcross:
        return css::table::CellHoriJustify_CENTER;
    case model::Align::Right:
        return css::table::CellHoriJustify_RIGHT;
    case model::Align::Fill:
        return css::table::CellHoriJustify_REPEAT;
    case model::Align::Justify:
        return css::table::CellHoriJustify_BLOCK;
    }
    return css::table::CellHoriJustify_STANDARD;
}

// A cell: looked up in the office only when it is read (its Font); its
// puts go into the session's batch. Numbers, dates and times are written as
// values with their format and texts as entered text: nothing goes through
// the office's locale-dependent input parser. A put's arguments are checked
// at once; what the office says about it comes with its block.
class RangeObject : public Object {
  public:
    RangeObject(SessionPtr session, BatchPtr batch, SheetPtr sheet, std::int32_t row,
                std::int32_t column)
        : Object(Kind::Cell, std::move(session), std::move(batch)), sheet_(std::move(sheet)),
          row_(row), column_(column) {}

  protected:
    Value do_get(const std::string&, std::span<const std::int32_t>) override {
        batch_->flush();
        auto props = session_->run([&] {
            return Reference<css::beans::XPropertySet>(
                sheet_->sheet->getCellByPosition(column_, row_), UNO_QUERY_THROW);
        });
        return DispatchPtr(make_uno<FontObject>(session_, batch_, props));
    }

    void do_put(const std::string& member, const Value& value) override {
        CellPut put;
        put.row = row_;
        put.column = column_;
        if (member == "Value") {
            if (const auto* number = std::get_if<std::int32_t>(&value)) {
                put.what = CellPut::What::Number;
                put.number = *number;
            } else if (const auto* flag = std::get_if<bool>(&value)) {
                put.what = CellPut::What::Flag;
                put.number = *flag ? 1 : 0;
            } else {
                put.what = CellPut::What::Text;
                put.text = model::as_text(value);
                model::check_text_length(put.text);
            }
        } else if (member == "HorizontalAlignment") {
            put.what = CellPut::What::Align;
            put.number = justification(model::as_int(value));
        } else {
            const std::string& code = model::as_text(value);
            Workbook& book = *sheet_->book;
            put.what = CellPut::What::Format;
            if (std::optional<std::int32_t> key = book.known_key(code)) {
                put.number = *key;
            } else {
                batch_->wait_sender(); // one office call at a time
                put.number = session_->run([&] { return book.format_key(code); });
            }
        }
        batch_->put(sheet_, std::move(put));
    }

  private:
    SheetPtr sheet_;
    std::int32_t row_;
    std::int32_t column_;
};

class ColumnObject : public Object {
  public:
    ColumnObject(SessionPtr session, BatchPtr batch, WorkbookPtr book,
                 Reference<css::beans::XPropertySet> column)
        : Object(Kind::Column, std::move(session), std::move(batch)), book_(std::move(book)),
          column_(std::move(column)) {}
    void drop() override { column_.clear(); }

  protected:
    void do_put(const std::string&, const Value& value) override {
        const std::int32_t chars = model::as_int(value);
        model::check_column_width(chars);
        batch_->flush();
        session_->run([&] {
            // A width in characters is that many digits "0" of the default
            // font plus the cell padding the object model adds: 5 pixels at
            // 96 dpi (2 each side and the grid line), 1.32 mm. In 1/100 mm:
            //   width = round((chars * digitWidth[mm] + 5 * 25.4 / 96) * 100)
            const double mm = chars * book_->digit_width_mm() + 5 * 25.4 / 96;
            const auto width = static_cast<std::int32_t>(std::lround(mm * 100));
            column_->setPropertyValue("Width", css::uno::Any(width));
        });
    }

  private:
    WorkbookPtr book_;
    Reference<css::beans::XPropertySet> column_;
};

class WorksheetObject : public Object {
  public:
    WorksheetObject(SessionPtr session, BatchPtr batch, SheetPtr sheet)
        : Object(Kind::Worksheet, std::move(session), std::move(batch)), sheet_(std::move(sheet)) {}

  protected:
    Value do_get(const std::string& member, std::span<const std::int32_t> args) override {
        if (member == "Cells") {
            // No office call: the cell is looked up when it is read.
            const std::int32_t row = args[0], column = args[1];
            model::check_position(row, column);
            return DispatchPtr(
                make_uno<RangeObject>(session_, batch_, sheet_, row - 1, column - 1));
        }
        model::check_position(1, args[0]);
        batch_->flush();
        auto column = session_->run([&] {
            Reference<css::table::XColumnRowRange> range(sheet_->sheet, UNO_QUERY_THROW);
            return Reference<css::beans::XPropertySet>(range->getColumns()->getByIndex(args[0] - 1),
                                                       UNO_QUERY_THROW);
        });
        return DispatchPtr(make_uno<ColumnObject>(session_, batch_, sheet_->book, column));
    }

  private:
    SheetPtr sheet_;
};

class WorksheetsObject : public Object {
  public:
    WorksheetsObject(SessionPtr session, BatchPtr batch, WorkbookPtr book)
        : Object(Kind::Worksheets, std::move(session), std::move(batch)), book_(std::move(book)) {}

  protected:
    Value do_get(const std::string&, std::span<const std::int32_t> args) override {
        batch_->flush();
        auto sheet = session_->run([&] {
            Reference<css::container::XIndexAccess> sheets(book_->document->getSheets(),
                                                           UNO_QUERY_THROW);
            if (args[0] < 1 || args[0] > sheets->getCount()) {
                throw Error(model::NO_SUCH_SHEET);
            }
            return Reference<css::sheet::XSpreadsheet>(sheets->getByIndex(args[0] - 1),
                                                       UNO_QUERY_THROW);
        });
        return DispatchPtr(
            make_uno<WorksheetObject>(session_, batch_, make_uno<Sheet>(session_, book_, sheet)));
    }

  private:
    WorkbookPtr book_;
};

class WorkbookObject : public Object {
  public:
    WorkbookObject(SessionPtr session, BatchPtr batch, WorkbookPtr book)
        : Object(Kind::Workbook, std::move(session), std::move(batch)), book_(std::move(book)) {}

  protected:
    Value do_get(const std::string&, std::span<const std::int32_t>) override {
        batch_->flush();
        return DispatchPtr(make_uno<WorksheetsObject>(session_, batch_, book_));
    }

  private:
    WorkbookPtr book_;
};

class WorkbooksObject : public Object {
  public:
    WorkbooksObject(SessionPtr session, BatchPtr batch)
        : Object(Kind::Workbooks, std::move(session), std::move(batch)) {}

  protected:
    Value do_call(const std::string&) override {
        batch_->flush();
        auto book = make_uno<Workbook>(session_);
        session_->run(
            [&] {
                Reference<css::frame::XComponentLoader> loader(session_->desktop(),
                                                               UNO_QUERY_THROW);
                css::uno::Sequence<css::beans::PropertyValue> args(1);
                args.getArray()[0].Name = "Hidden";
                args.getArray()[0].Value <<= true;
                book->document.set(
                    loader->loadComponentFromURL("private:factory/scalc", "_blank", 0, args),
                    UNO_QUERY_THROW);
                Reference<css::util::XNumberFormatsSupplier> supplier(book->document,
                                                                      UNO_QUERY_THROW);
                book->formats = supplier->getNumberFormats();
                // The office sets up its number formatting the first time it
                // shows a date, a time or a decimal; that is done here, off
                // the window thread, and not with an early block of rows.
                auto formatter = css::util::NumberFormatter::create(session_->context());
                formatter->attachNumberFormatsSupplier(supplier);
                for (const std::string_view code :
                     {DATE_NUMBER_FORMAT, TIME_NUMBER_FORMAT, std::string_view("0.0")}) {
                    formatter->convertNumberToString(book->format_key(std::string(code)), 43928.5);
                }
            },
            LOAD_LIMIT);
        session_->add_document(book->document);
        return DispatchPtr(make_uno<WorkbookObject>(session_, batch_, book));
    }
};

class ApplicationObject : public Object {
  public:
    explicit ApplicationObject(SessionPtr session)
        : Object(Kind::Application, session, make_uno<Batch>(session)) {}

  protected:
    Value do_get(const std::string&, std::span<const std::int32_t>) override {
        batch_->flush();
        return DispatchPtr(make_uno<WorkbooksObject>(session_, batch_));
    }
    void do_put(const std::string& member, const Value& value) override {
        if (member == "Visible") {
            // Every row is in before the workbook is shown.
            const bool visible = model::as_bool(value);
            batch_->flush();
            session_->set_visible(visible);
        } else {
            session_->set_alerts(model::as_bool(value));
            flush_before_quit();
        }
    }
    Value do_call(const std::string&) override {
        flush_before_quit();
        session_->quit();
        return {};
    }

  private:
    // Alerts are set and the workbook closed unsaved whatever the rows held
    // back met: a failure to send them stays with the batch, for the next
    // put or Visible to raise.
    void flush_before_quit() {
        try {
            batch_->flush();
        } catch (const Error&) {
        }
    }
};

} // namespace

automation::DispatchPtr new_calc_application(const std::string& cacheFolder) {
    static std::once_flag atExit;
    std::call_once(atExit, [] {
        std::atexit([] {
            exiting = true;
            abandon_all_sessions();
        });
    });
    try {
        auto session = make_uno<Session>(connect_office(cacheFolder, START_LIMIT));
        return make_uno<ApplicationObject>(session);
    } catch (const css::uno::Exception& e) {
        throw Error("The spreadsheet application cannot be reached: " + to_std(e.Message));
    }
}

} // namespace calc
