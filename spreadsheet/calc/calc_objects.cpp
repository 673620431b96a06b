#include "calc_objects.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/container/XNameAccess.hpp>
#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/lang/Locale.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheets.hpp>
#include <com/sun/star/style/XStyleFamiliesSupplier.hpp>
#include <com/sun/star/table/CellHoriJustify.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/table/XColumnRowRange.hpp>
#include <com/sun/star/table/XTableColumns.hpp>
#include <com/sun/star/text/XText.hpp>
#include <com/sun/star/util/XNumberFormatTypes.hpp>
#include <com/sun/star/util/XNumberFormats.hpp>
#include <com/sun/star/util/XNumberFormatsSupplier.hpp>

#include "entered_text.h"
#include "object_model.h"
#include "uno_session.h"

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
// inside Session::run() only.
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
    std::map<std::string, std::int32_t> keys;
    std::map<std::int32_t, std::string> codes;
    std::optional<double> digitWidthMm;

    std::int32_t format_key(const std::string& code) {
        if (auto it = keys.find(code); it != keys.end()) {
            return it->second;
        }
        rtl::OUString ouCode = to_ou(code);
        std::int32_t key = formats->queryKey(ouCode, format_locale(), false);
        if (key < 0) {
            key = formats->addNew(ouCode, format_locale());
        }
        keys[code] = key;
        codes[key] = code;
        return key;
    }

    std::string format_code(std::int32_t key) {
        if (auto it = codes.find(key); it != codes.end()) {
            return it->second;
        }
        auto format = formats->getByKey(key);
        rtl::OUString code;
        css::lang::Locale locale;
        format->getPropertyValue("FormatString") >>= code;
        format->getPropertyValue("Locale") >>= locale;
        // The general format is named after the office's language
        // ("Standard" in German): it is known by its key instead.
        Reference<css::util::XNumberFormatTypes> types(formats, UNO_QUERY_THROW);
        codes[key] = types->getStandardIndex(locale) == key ? "General" : to_std(code);
        return codes[key];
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

class Object : public model::ModelObject, public Holder {
  public:
    Object(Kind kind, SessionPtr session) : ModelObject(kind), session_(std::move(session)) {
        session_->track(this);
    }
    ~Object() override { session_->untrack(this); }
    void drop() override {}

  protected:
    SessionPtr session_;
};

class FontObject : public Object {
  public:
    FontObject(SessionPtr session, Reference<css::beans::XPropertySet> cell)
        : Object(Kind::Font, std::move(session)), cell_(std::move(cell)) {}
    void drop() override { cell_.clear(); }

  protected:
    void do_put(const std::string&, const Value& value) override {
        const float weight = model::as_bool(value) ? WEIGHT_BOLD : WEIGHT_NORMAL;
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

// A cell: its references are both taken inside the guarded call that
// looked it up.
struct CellRefs {
    Reference<css::table::XCell> cell;
    Reference<css::beans::XPropertySet> props;
};

class RangeObject : public Object {
  public:
    RangeObject(SessionPtr session, WorkbookPtr book, CellRefs refs)
        : Object(Kind::Cell, std::move(session)), book_(std::move(book)), refs_(std::move(refs)) {}
    void drop() override { refs_ = CellRefs{}; }

  protected:
    Value do_get(const std::string&, std::span<const std::int32_t>) override {
        return DispatchPtr(make_uno<FontObject>(session_, refs_.props));
    }

    void do_put(const std::string& member, const Value& value) override {
        if (member == "Value") {
            put_value(value);
        } else if (member == "HorizontalAlignment") {
            const auto justify = justification(model::as_int(value));
            session_->run(
                [&] { refs_.props->setPropertyValue("HoriJustify", css::uno::Any(justify)); });
        } else {
            const std::string code = model::as_text(value);
            session_->run([&] {
                const std::int32_t key = book_->format_key(code);
                refs_.props->setPropertyValue("NumberFormat", css::uno::Any(key));
            });
        }
    }

  private:
    // Numbers, dates and times are written as values with their format and
    // texts as strings: nothing goes through the office's locale-dependent
    // input parser.
    void put_value(const Value& value) {
        if (const auto* number = std::get_if<std::int32_t>(&value)) {
            session_->run([&] { refs_.cell->setValue(*number); });
            return;
        }
        if (const auto* flag = std::get_if<bool>(&value)) {
            session_->run([&] {
                refs_.props->setPropertyValue("NumberFormat",
                                              css::uno::Any(book_->format_key("BOOLEAN")));
                refs_.cell->setValue(*flag ? 1 : 0);
            });
            return;
        }
        const std::string text = model::as_text(value);
        model::check_text_length(text);
        session_->run([&] {
            std::int32_t key = 0;
            refs_.props->getPropertyValue("NumberFormat") >>= key;
            const std::string cellFormat = book_->format_code(key);
            const EnteredValue entered = interpret_entered_text(text, cellFormat);
            if (entered.kind == EnteredKind::Text) {
                Reference<css::text::XText> cellText(refs_.cell, UNO_QUERY_THROW);
                cellText->setString(to_ou(text));
                return;
            }
            if (entered.numberFormat != cellFormat) {
                refs_.props->setPropertyValue(
                    "NumberFormat", css::uno::Any(book_->format_key(entered.numberFormat)));
            }
            refs_.cell->setValue(entered.number);
        });
    }

    WorkbookPtr book_;
    CellRefs refs_;
};

class ColumnObject : public Object {
  public:
    ColumnObject(SessionPtr session, WorkbookPtr book, Reference<css::beans::XPropertySet> column)
        : Object(Kind::Column, std::move(session)), book_(std::move(book)),
          column_(std::move(column)) {}
    void drop() override { column_.clear(); }

  protected:
    void do_put(const std::string&, const Value& value) override {
        const std::int32_t chars = model::as_int(value);
        model::check_column_width(chars);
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
    WorksheetObject(SessionPtr session, WorkbookPtr book, Reference<css::sheet::XSpreadsheet> sheet)
        : Object(Kind::Worksheet, std::move(session)), book_(std::move(book)),
          sheet_(std::move(sheet)) {}
    void drop() override { sheet_.clear(); }

  protected:
    Value do_get(const std::string& member, std::span<const std::int32_t> args) override {
        if (member == "Cells") {
            const std::int32_t row = args[0], column = args[1];
            model::check_position(row, column);
            CellRefs refs = session_->run([&] {
                CellRefs r;
                r.cell = sheet_->getCellByPosition(column - 1, row - 1);
                r.props.set(r.cell, UNO_QUERY_THROW);
                return r;
            });
            return DispatchPtr(make_uno<RangeObject>(session_, book_, std::move(refs)));
        }
        model::check_position(1, args[0]);
        auto column = session_->run([&] {
            Reference<css::table::XColumnRowRange> range(sheet_, UNO_QUERY_THROW);
            return Reference<css::beans::XPropertySet>(range->getColumns()->getByIndex(args[0] - 1),
                                                       UNO_QUERY_THROW);
        });
        return DispatchPtr(make_uno<ColumnObject>(session_, book_, column));
    }

  private:
    WorkbookPtr book_;
    Reference<css::sheet::XSpreadsheet> sheet_;
};

class WorksheetsObject : public Object {
  public:
    WorksheetsObject(SessionPtr session, WorkbookPtr book)
        : Object(Kind::Worksheets, std::move(session)), book_(std::move(book)) {}

  protected:
    Value do_get(const std::string&, std::span<const std::int32_t> args) override {
        auto sheet = session_->run([&] {
            Reference<css::container::XIndexAccess> sheets(book_->document->getSheets(),
                                                           UNO_QUERY_THROW);
            if (args[0] < 1 || args[0] > sheets->getCount()) {
                throw Error(model::NO_SUCH_SHEET);
            }
            return Reference<css::sheet::XSpreadsheet>(sheets->getByIndex(args[0] - 1),
                                                       UNO_QUERY_THROW);
        });
        return DispatchPtr(make_uno<WorksheetObject>(session_, book_, sheet));
    }

  private:
    WorkbookPtr book_;
};

class WorkbookObject : public Object {
  public:
    WorkbookObject(SessionPtr session, WorkbookPtr book)
        : Object(Kind::Workbook, std::move(session)), book_(std::move(book)) {}

  protected:
    Value do_get(const std::string&, std::span<const std::int32_t>) override {
        return DispatchPtr(make_uno<WorksheetsObject>(session_, book_));
    }

  private:
    WorkbookPtr book_;
};

class WorkbooksObject : public Object {
  public:
    explicit WorkbooksObject(SessionPtr session) : Object(Kind::Workbooks, std::move(session)) {}

  protected:
    Value do_call(const std::string&) override {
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
            },
            LOAD_LIMIT);
        session_->add_document(book->document);
        return DispatchPtr(make_uno<WorkbookObject>(session_, book));
    }
};

class ApplicationObject : public Object {
  public:
    explicit ApplicationObject(SessionPtr session)
        : Object(Kind::Application, std::move(session)) {}

  protected:
    Value do_get(const std::string&, std::span<const std::int32_t>) override {
        return DispatchPtr(make_uno<WorkbooksObject>(session_));
    }
    void do_put(const std::string& member, const Value& value) override {
        if (member == "Visible") {
            session_->set_visible(model::as_bool(value));
        } else {
            session_->set_alerts(model::as_bool(value));
        }
    }
    Value do_call(const std::string&) override {
        session_->quit();
        return {};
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
