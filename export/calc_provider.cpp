// The spreadsheet object model (Application, Workbooks, Workbook,
// Worksheets, Worksheet, Range, Font) on top of LibreOffice Calc documents.
#include "calc_provider.h"

#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <com/sun/star/awt/XTopWindow.hpp>
#include <com/sun/star/awt/XWindow.hpp>
#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XEnumeration.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/container/XNameAccess.hpp>
#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/Locale.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/sheet/XSpreadsheets.hpp>
#include <com/sun/star/style/XStyleFamiliesSupplier.hpp>
#include <com/sun/star/table/CellHoriJustify.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/table/XCellRange.hpp>
#include <com/sun/star/table/XColumnRowRange.hpp>
#include <com/sun/star/table/XTableColumns.hpp>
#include <com/sun/star/text/XText.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <com/sun/star/util/XModifiable.hpp>
#include <com/sun/star/util/XNumberFormatTypes.hpp>
#include <com/sun/star/util/XNumberFormats.hpp>
#include <com/sun/star/util/XNumberFormatsSupplier.hpp>
#include <com/sun/star/view/XSelectionSupplier.hpp>

#include "automation.h"
#include "calc_office.h"
#include "entered_text.h"

namespace {

using namespace std::chrono_literals;
using automation::DispatchPtr;
using automation::Error;
using automation::Value;
namespace css = com::sun::star;
using calc::to_ou;
using calc::to_std;
using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;

// How long connect_office may keep trying to reach or start the office when an application object
// is created, at the provider's factory below.
constexpr std::chrono::milliseconds START_LIMIT = 20s;
// A call that takes longer than this is taken for a hung office.
constexpr std::chrono::milliseconds CALL_LIMIT = 5s;
// Creating a document loads the spreadsheet module on first use.
constexpr std::chrono::milliseconds LOAD_LIMIT = 15s;
// Bounds both the terminate call in quit, under the watchdog, and the wait for the process to end
// afterwards; a process still running after that is killed.
constexpr std::chrono::milliseconds EXIT_LIMIT = 5s;

// failure_text reports this when a call fails with an empty message or when the office process is
// no longer alive.
constexpr const char* GONE_TEXT = "The spreadsheet application is no longer running.";
// Reported when the watchdog fired on an office this session launched, so on_hung has killed it.
constexpr const char* HUNG_TEXT = "The spreadsheet application stopped answering and was ended.";
// Reported when the watchdog fired on an office that was found running, where on_hung only
// disposed the bridge and the office goes on.
constexpr const char* HUNG_SHARED_TEXT =
    "The spreadsheet application stopped answering; the reader let go of it.";
// run throws this once the session has been handed over or released, so no object can touch the
// user's workbooks afterwards.
constexpr const char* HANDED_OVER_TEXT = "The workbook has been handed over to the user.";

// Horizontal alignment constants of the object model.
constexpr std::int32_t ALIGN_GENERAL = 1;
constexpr std::int32_t ALIGN_LEFT = 2;
constexpr std::int32_t ALIGN_CENTER = 3;
constexpr std::int32_t ALIGN_RIGHT = 4;
constexpr std::int32_t ALIGN_FILL = 5;
constexpr std::int32_t ALIGN_JUSTIFY = 6;
constexpr std::int32_t ALIGN_CENTER_ACROSS = 7;
// These negative codes for left, center and right are accepted alongside 2, 3 and 4;
// justification() maps both spellings to the same office value.
constexpr std::int32_t ALIGN_LEFT_CONST = -4131;
constexpr std::int32_t ALIGN_CENTER_CONST = -4108;
constexpr std::int32_t ALIGN_RIGHT_CONST = -4152;

// css::awt::FontWeight::BOLD and NORMAL.
constexpr float WEIGHT_BOLD = 150.0f;
// Written when Bold is set to false.
constexpr float WEIGHT_NORMAL = 100.0f;

// Format codes are given in the object model's own (English) notation,
// whatever the user's locale.
css::lang::Locale format_locale() {
    // The same locale is used to look up and to add format codes, so a code means the same
    // whatever language the office runs in.
    return css::lang::Locale("en", "US", "");
}

// Takes the alternative T only, with no conversion: an integer given where a bool is expected
// fails with "Type mismatch." and is not read as true or false.
template <class T> T as(const Value& value) {
    if (const auto* v = std::get_if<T>(&value)) {
        return *v;
    }
    throw Error("Type mismatch.");
}

// Indexed members need exactly their own count of arguments, for example two for Cells and one for
// Columns or Item.
void expect_args(std::span<const std::int32_t> args, std::size_t count) {
    if (args.size() != count) {
        throw Error("Invalid number of parameters.");
    }
}

// Advance width of the digit "0" as a fraction of the font size, for the
// fonts a new spreadsheet uses by default (all have equal-width digits).
double digit_advance(const std::string& fontName) {
    // Built once on first use. A font not in the table falls back to 0.556, the Liberation Sans
    // value.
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

// Deleter for every object made through make_uno. Once exiting is set it skips the delete, so no
// destructor that releases a remote reference runs after the bridge code is gone.
struct UnoDelete {
    template <class T> void operator()(T* object) const {
        if (!exiting) {
            delete object;
        }
    }
};

// Sessions, workbooks and every dispatch object are created here, so the exit rule of UnoDelete
// covers all of them.
template <class T, class... Args> std::shared_ptr<T> make_uno(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), UnoDelete{});
}

// Something holding remote references. A proxy that outlives its bridge
// would be handed out again for the same remote object over a later bridge,
// dead, so when a session ends every holder lets go of its references.
class Holder {
  public:
    virtual ~Holder() = default;
    // Clears the holder's remote references. Later calls never reach the cleared references:
    // release also resets the watchdog, so Session::run throws before its body runs.
    virtual void drop() = 0;
};

class Session;
// Guards liveSessions, which sessions enter in their constructor and leave in their destructor,
// and which the exit handler walks.
std::mutex sessionsMutex;
std::set<Session*> liveSessions;

// What ends a call that overran: an office started for this workbook alone
// is killed; an office that also holds the user's workbooks of earlier reads
// is left running, and only this connection to it is cut, so that the call
// fails without losing them.
std::function<void()> on_hung(const calc::OfficeLink& link) {
    // The lambda holds its own copy of the process handle, so it stays usable on the watchdog's
    // thread whatever happens to the session's link.
    if (link.launched) {
        return [process = link.process] {
            // A default process has pid -1, and kill(-1, ...) would signal every process the user
            // may signal; the guard keeps the signal to the office alone.
            if (process.pid() > 0) {
                kill(process.pid(), SIGKILL);
            }
        };
    }
    // Disposing the bridge cuts this connection only; the failed call that follows is reported by
    // failure_text as HUNG_SHARED_TEXT, since the watchdog has fired by then.
    return [bridge = link.bridge] {
        try {
            // Runs on the watchdog's thread, where nothing would catch an exception, so any UNO
            // failure here is swallowed.
            bridge->dispose();
        } catch (const css::uno::Exception&) {
        }
    };
}

// One office connection, shared by every object created from one
// application object.
class Session {
  public:
    // link_ is declared before watchdog_, so it has already been moved in when on_hung(link_)
    // reads it; swapping the two fields would hand on_hung an empty link.
    explicit Session(calc::OfficeLink link)
        : link_(std::move(link)), watchdog_(std::make_unique<calc::Watchdog>(on_hung(link_))) {
        std::lock_guard lock(sessionsMutex);
        liveSessions.insert(this);
    }

    ~Session() {
        {
            std::lock_guard lock(sessionsMutex);
            liveSessions.erase(this);
        }
        // The office and its documents now belong to the user, and release has already run.
        if (handedOver_) {
            return;
        }
        // Dropped without being shown or quit: what this session made must
        // not stay behind in a hidden office.
        if (link_.launched) {
            // References are dropped and the bridge closed while the office still runs; only then
            // is the process killed, as it holds nothing but this session's work.
            release();
            link_.process.kill_now();
            return;
        }
        // In a shared office only this session's documents are closed. An Error is swallowed
        // because a destructor must not throw (unsaved changes with alerts on, or a failed call),
        // and release runs in any case, so such a document may stay open.
        try {
            close_own_documents();
        } catch (const Error&) {
        }
        release();
    }

    // Runs one or more office calls under the watchdog and turns every UNO
    // failure into an automation error.
    template <class F> auto run(F&& body, std::chrono::milliseconds limit = CALL_LIMIT) {
        // After a hand-over or a release the watchdog is gone and every call is refused.
        if (handedOver_ || !watchdog_) {
            throw Error(HANDED_OVER_TEXT);
        }
        // The guard disarms in its destructor, so the watchdog is disarmed on return and on
        // exceptions alike.
        auto guard = watchdog_->arm(limit);
        try {
            return body();
        } catch (const css::lang::DisposedException&) {
            // An empty message lets failure_text choose between the hung texts and GONE_TEXT.
            throw Error(failure_text(""));
        } catch (const css::uno::Exception& e) {
            // The office's own message is kept unless the watchdog fired or the process has died.
            throw Error(failure_text(to_std(e.Message)));
        }
    }

    Reference<css::frame::XDesktop2> desktop() const { return link_.desktop; }
    bool launched() const { return link_.launched; }
    std::chrono::steady_clock::duration start_time() const { return link_.startTime; }

    // Only documents recorded here are shown by set_visible and closed by close_own_documents.
    void add_document(const Reference<css::sheet::XSpreadsheetDocument>& doc) {
        documents_.push_back(doc);
    }

    void set_visible(bool visible) {
        run([&] {
            for (const auto& doc : documents_) {
                Reference<css::frame::XModel> model(doc, UNO_QUERY_THROW);
                // Each document's window is reached through its controller's frame.
                auto frame = model->getCurrentController()->getFrame();
                auto window = frame->getContainerWindow();
                window->setVisible(visible);
                if (visible) {
                    // The user finds the sheet at its top-left cell.
                    Reference<css::view::XSelectionSupplier> selection(
                        model->getCurrentController(), css::uno::UNO_QUERY);
                    // The selection is set on the first sheet's A1.
                    Reference<css::container::XIndexAccess> sheets(doc->getSheets(),
                                                                   UNO_QUERY_THROW);
                    Reference<css::table::XCellRange> first(sheets->getByIndex(0), UNO_QUERY_THROW);
                    // The controller may not offer selection; then the step is skipped and the
                    // window is still shown.
                    if (selection.is()) {
                        selection->select(css::uno::Any(first->getCellRangeByName("A1")));
                    }
                    frame->activate();
                    // toFront is used only when the window supports XTopWindow.
                    Reference<css::awt::XTopWindow> top(window, css::uno::UNO_QUERY);
                    if (top.is()) {
                        top->toFront();
                    }
                }
            }
        });
        // A hand-over happens only when showing at least one workbook; setting Visible to false,
        // or showing with no workbook, leaves the session in control. After release the destructor
        // returns early, so the office is neither closed nor killed.
        if (visible && !documents_.empty()) {
            // The office and its documents are the user's from now on.
            handedOver_ = true;
            release();
        }
    }

    // Read only by close_own_documents: with alerts on, a modified workbook makes quit fail
    // instead of discarding its changes.
    void set_alerts(bool alerts) { alerts_ = alerts; }

    // Holders are kept as raw pointers; each holder untracks itself in its destructor, so the set
    // holds only live objects.
    void track(Holder* holder) { holders_.insert(holder); }
    void untrack(Holder* holder) { holders_.erase(holder); }

    // At exit, without UNO calls.
    void abandon() {
        // Only an office launched for this session and not handed over is killed. A shared office
        // is left as it is, since closing documents in it would need UNO calls.
        if (!handedOver_ && link_.launched) {
            link_.process.kill_now();
        }
    }

    // Closes what this session made and ends the office when nothing else
    // is open in it. A modified document is never left visible while the
    // office is asked to end, which would wait for a person to answer.
    void quit() {
        // If this throws, for example on unsaved changes with alerts on, quit stops here and the
        // error reaches the caller with the session unchanged.
        bool othersOpen = close_own_documents();
        if (!othersOpen) {
            try {
                // A terminate that hangs is ended by on_hung after EXIT_LIMIT.
                auto guard = watchdog_->arm(EXIT_LIMIT);
                link_.desktop->terminate();
            } catch (const css::uno::Exception&) {
                // The office drops the connection while it ends.
            }
        }
        // Set even when other documents keep the office running, so the destructor neither closes
        // nor kills anything afterwards.
        handedOver_ = true;
        release();
        // The wait and kill apply only when terminate was asked for; an office still running after
        // EXIT_LIMIT is killed.
        if (!othersOpen && !link_.process.wait_exit(EXIT_LIMIT)) {
            link_.process.kill_now();
        }
    }

  private:
    std::string failure_text(const std::string& message) const {
        // Checked first: once the watchdog fired, the kill or disconnect it caused is the real
        // reason for whatever failed.
        if (watchdog_ && watchdog_->fired()) {
            return link_.launched ? HUNG_TEXT : HUNG_SHARED_TEXT;
        }
        if (message.empty() || !link_.process.alive()) {
            return GONE_TEXT;
        }
        return message;
    }

    // True when documents other than this session's stay open.
    bool close_own_documents() {
        // Runs under the session's watchdog with the normal call limit.
        return run([&] {
            for (const auto& doc : documents_) {
                Reference<css::util::XModifiable> modifiable(doc, UNO_QUERY_THROW);
                if (modifiable->isModified() && alerts_) {
                    throw Error("The workbook has unsaved changes.");
                }
                // Clearing the modified flag before close keeps the office from asking to save;
                // with alerts off, any changes are discarded.
                modifiable->setModified(false);
                Reference<css::util::XCloseable> closeable(doc, UNO_QUERY_THROW);
                closeable->close(true);
            }
            documents_.clear();
            // After this session's documents are closed, any component left means other documents
            // are open, and quit then does not terminate the office.
            auto components = link_.desktop->getComponents()->createEnumeration();
            return components->hasMoreElements() != sal_False;
        });
    }

    // Holders drop their references first, so no proxy outlives the bridge. The watchdog is
    // stopped, the document list emptied, and the bridge closed last.
    void release() {
        for (Holder* holder : holders_) {
            holder->drop();
        }
        // A null watchdog also makes every later run call throw HANDED_OVER_TEXT.
        watchdog_.reset();
        documents_.clear();
        calc::release_link(link_);
    }

    calc::OfficeLink link_;
    std::unique_ptr<calc::Watchdog> watchdog_;
    std::vector<Reference<css::sheet::XSpreadsheetDocument>> documents_;
    std::set<Holder*> holders_;
    bool alerts_ = true;
    bool handedOver_ = false;
};

using SessionPtr = std::shared_ptr<Session>;

// A document and what is looked up once for it: number-format keys by code
// (and codes by key) and the width of a digit in its default font.
struct Workbook : Holder {
    // Registers with the session, so a release clears the document and formats references; the
    // caches stay but are not used again.
    explicit Workbook(SessionPtr owner) : session(std::move(owner)) { session->track(this); }
    ~Workbook() override { session->untrack(this); }
    void drop() override {
        document.clear();
        formats.clear();
    }

    SessionPtr session;
    Reference<css::sheet::XSpreadsheetDocument> document;
    Reference<css::util::XNumberFormats> formats;
    // keys and codes form a two-way cache, filled by both format_key and format_code, so a code
    // set once is read back without an office call.
    std::map<std::string, std::int32_t> keys;
    std::map<std::int32_t, std::string> codes;
    // Computed once per workbook, on first use.
    std::optional<double> digitWidthMm;

    // Cache first, then queryKey in en-US; a negative key means the code is unknown, and addNew
    // registers it. Example: the first "0.00" queries or adds and fills both maps, and a second
    // "0.00" returns from keys.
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

    // A key not yet in the cache is read back from the office as its FormatString together with
    // its Locale.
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
        // Compared with the standard key of the format's own locale, so the general format of any
        // language comes back as "General".
        codes[key] = types->getStandardIndex(locale) == key ? "General" : to_std(code);
        return codes[key];
    }

    // Uses the Default cell style's font and size; if CharHeight cannot be read, points stays 10.
    // Example: Liberation Sans at 10 pt gives 10 × 0.556 × 25.4 / 72 ≈ 1.961 mm.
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

// Every member is unknown unless a subclass overrides it; overrides pass other names back here,
// which throws UNKNOWN_NAME.
class Object : public automation::Dispatch, public Holder {
  public:
    explicit Object(SessionPtr session) : session_(std::move(session)) { session_->track(this); }
    ~Object() override { session_->untrack(this); }
    // Objects with no remote references of their own have nothing to clear.
    void drop() override {}
    Value get(const std::string&, std::span<const std::int32_t>) override {
        throw Error(automation::UNKNOWN_NAME);
    }
    void put(const std::string&, const Value&) override { throw Error(automation::UNKNOWN_NAME); }
    Value call(const std::string&) override { throw Error(automation::UNKNOWN_NAME); }

  protected:
    SessionPtr session_;
};

class FontObject : public Object {
  public:
    FontObject(SessionPtr session, Reference<css::beans::XPropertySet> cell)
        : Object(std::move(session)), cell_(std::move(cell)) {}

    void put(const std::string& member, const Value& value) override {
        // Object::put throws, so the code below runs only for Bold.
        if (member != "Bold") {
            Object::put(member, value);
        }
        // A value that is not a bool fails here, before any office call.
        float weight = as<bool>(value) ? WEIGHT_BOLD : WEIGHT_NORMAL;
        session_->run([&] { cell_->setPropertyValue("CharWeight", css::uno::Any(weight)); });
    }

    void drop() override { cell_.clear(); }

  private:
    Reference<css::beans::XPropertySet> cell_;
};

class RangeObject : public Object {
  public:
    // props_ is the same cell seen through XPropertySet, used for format, alignment and font
    // properties.
    RangeObject(SessionPtr session, WorkbookPtr book, Reference<css::table::XCell> cell)
        : Object(std::move(session)), book_(std::move(book)), cell_(std::move(cell)),
          props_(cell_, UNO_QUERY_THROW) {}

    Value get(const std::string& member, std::span<const std::int32_t> args) override {
        if (member != "Font") {
            return Object::get(member, args);
        }
        expect_args(args, 0);
        // The font object shares the cell's property set; each Font read makes a new object.
        return DispatchPtr(make_uno<FontObject>(session_, props_));
    }

    void put(const std::string& member, const Value& value) override {
        if (member == "Value") {
            put_value(value);
        } else if (member == "HorizontalAlignment") {
            // The value is mapped before run, so an invalid one fails without an office call.
            auto justify = justification(as<std::int32_t>(value));
            session_->run([&] { props_->setPropertyValue("HoriJustify", css::uno::Any(justify)); });
        } else if (member == "NumberFormatLocal" || member == "NumberFormat") {
            // Both names take the code in en-US notation, through format_key.
            const std::string code = as<std::string>(value);
            session_->run([&] {
                // Inside run, because format_key may call the office to query or add the code.
                std::int32_t key = book_->format_key(code);
                props_->setPropertyValue("NumberFormat", css::uno::Any(key));
            });
        } else {
            Object::put(member, value);
        }
    }

  private:
    static css::table::CellHoriJustify justification(std::int32_t alignment) {
        switch (alignment) {
        case ALIGN_GENERAL:
            return css::table::CellHoriJustify_STANDARD;
        case ALIGN_LEFT:
        case ALIGN_LEFT_CONST:
            return css::table::CellHoriJustify_LEFT;
        case ALIGN_CENTER:
        case ALIGN_CENTER_CONST:
        case ALIGN_CENTER_ACROSS:
            return css::table::CellHoriJustify_CENTER;
        case ALIGN_RIGHT:
        case ALIGN_RIGHT_CONST:
            return css::table::CellHoriJustify_RIGHT;
        case ALIGN_FILL:
            return css::table::CellHoriJustify_REPEAT;
        case ALIGN_JUSTIFY:
            return css::table::CellHoriJustify_BLOCK;
        // Any other value raises this error.
        default:
            throw Error("Unable to set the HorizontalAlignment property of the Range class.");
        }
    }

    // Numbers, dates and times are written as values with their format and
    // texts as strings: nothing goes through the office's locale-dependent
    // input parser.
    void put_value(const Value& value) {
        // An integer is written as a number and leaves the cell's format unchanged.
        if (const auto* number = std::get_if<std::int32_t>(&value)) {
            session_->run([&] { cell_->setValue(*number); });
            return;
        }
        // A bool becomes the BOOLEAN format with the value 1 or 0.
        if (const auto* flag = std::get_if<bool>(&value)) {
            session_->run([&] {
                props_->setPropertyValue("NumberFormat",
                                         css::uno::Any(book_->format_key("BOOLEAN")));
                cell_->setValue(*flag ? 1 : 0);
            });
            return;
        }
        // Every other type must be a string; anything else fails with "Type mismatch."
        const std::string text = as<std::string>(value);
        session_->run([&] {
            // If the property cannot be read, key stays 0.
            std::int32_t key = 0;
            props_->getPropertyValue("NumberFormat") >>= key;
            // The cell's current format, in en-US notation or "General", lets
            // interpret_entered_text read the text the way that cell would.
            const std::string cellFormat = book_->format_code(key);
            const EnteredValue entered = interpret_entered_text(text, cellFormat);
            // Text is written through XText, so the office's input parser never sees it.
            if (entered.kind == EnteredKind::Text) {
                Reference<css::text::XText> cellText(cell_, UNO_QUERY_THROW);
                cellText->setString(to_ou(text));
                return;
            }
            // The format is changed only when the interpretation asks for a different one than the
            // cell already has.
            if (entered.numberFormat != cellFormat) {
                props_->setPropertyValue("NumberFormat",
                                         css::uno::Any(book_->format_key(entered.numberFormat)));
            }
            cell_->setValue(entered.number);
        });
    }

  public:
    void drop() override {
        cell_.clear();
        props_.clear();
    }

  private:
    // Every range of a workbook shares one Workbook, so the format caches and the digit width are
    // kept for all of them.
    WorkbookPtr book_;
    Reference<css::table::XCell> cell_;
    Reference<css::beans::XPropertySet> props_;
};

class ColumnObject : public Object {
  public:
    ColumnObject(SessionPtr session, WorkbookPtr book, Reference<css::beans::XPropertySet> column)
        : Object(std::move(session)), book_(std::move(book)), column_(std::move(column)) {}

    void put(const std::string& member, const Value& value) override {
        if (member != "ColumnWidth") {
            Object::put(member, value);
        }
        const std::int32_t chars = as<std::int32_t>(value);
        // Widths from 0 to 255 characters are accepted.
        if (chars < 0 || chars > 255) {
            throw Error("Unable to set the ColumnWidth property of the Range class.");
        }
        session_->run([&] {
            // A width in characters is that many digits "0" of the default
            // font plus the cell padding the object model adds: 5 pixels at
            // 96 dpi (2 each side and the grid line), 1.32 mm. In 1/100 mm:
            //   width = round((chars * digitWidth[mm] + 5 * 25.4 / 96) * 100)
            const double mm = chars * book_->digit_width_mm() + 5 * 25.4 / 96;
            // Example: 10 characters in Liberation Sans 10 pt give 10 × 1.9614 + 1.3229 = 20.937
            // mm, so 2094 in 1/100 mm.
            const auto width = static_cast<std::int32_t>(std::lround(mm * 100));
            // Width is in 1/100 mm.
            column_->setPropertyValue("Width", css::uno::Any(width));
        });
    }

    void drop() override { column_.clear(); }

  private:
    WorkbookPtr book_;
    Reference<css::beans::XPropertySet> column_;
};

class WorksheetObject : public Object {
  public:
    WorksheetObject(SessionPtr session, WorkbookPtr book, Reference<css::sheet::XSpreadsheet> sheet)
        : Object(std::move(session)), book_(std::move(book)), sheet_(std::move(sheet)) {}

    Value get(const std::string& member, std::span<const std::int32_t> args) override {
        if (member == "Cells") {
            expect_args(args, 2);
            const std::int32_t row = args[0], column = args[1];
            // Positions are checked before any office call.
            check_position(row, column);
            auto cell =
                session_->run([&] { return sheet_->getCellByPosition(column - 1, row - 1); });
            return DispatchPtr(make_uno<RangeObject>(session_, book_, cell));
        }
        if (member == "Columns") {
            expect_args(args, 1);
            // Only the column is checked; row 1 always passes.
            check_position(1, args[0]);
            auto column = session_->run([&] {
                Reference<css::table::XColumnRowRange> range(sheet_, UNO_QUERY_THROW);
                return Reference<css::beans::XPropertySet>(
                    range->getColumns()->getByIndex(args[0] - 1), UNO_QUERY_THROW);
            });
            return DispatchPtr(make_uno<ColumnObject>(session_, book_, column));
        }
        return Object::get(member, args);
    }

  private:
    static void check_position(std::int32_t row, std::int32_t column) {
        // The sheet's limits: 1048576 rows by 16384 columns.
        if (row < 1 || row > 1048576 || column < 1 || column > 16384) {
            throw Error("Application-defined or object-defined error.");
        }
    }

  public:
    void drop() override { sheet_.clear(); }

  private:
    WorkbookPtr book_;
    Reference<css::sheet::XSpreadsheet> sheet_;
};

class WorksheetsObject : public Object {
  public:
    WorksheetsObject(SessionPtr session, WorkbookPtr book)
        : Object(std::move(session)), book_(std::move(book)) {}

    Value get(const std::string& member, std::span<const std::int32_t> args) override {
        if (member != "Item") {
            return Object::get(member, args);
        }
        expect_args(args, 1);
        auto sheet = session_->run([&] {
            Reference<css::container::XIndexAccess> sheets(book_->document->getSheets(),
                                                           UNO_QUERY_THROW);
            // The count is read at call time, so sheets added or removed in the office are taken
            // into account. The Error thrown here leaves run as it is.
            if (args[0] < 1 || args[0] > sheets->getCount()) {
                throw Error("Subscript out of range.");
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
        : Object(std::move(session)), book_(std::move(book)) {}

    Value get(const std::string& member, std::span<const std::int32_t> args) override {
        // Worksheets and Sheets give the same collection.
        if (member != "Worksheets" && member != "Sheets") {
            return Object::get(member, args);
        }
        expect_args(args, 0);
        return DispatchPtr(make_uno<WorksheetsObject>(session_, book_));
    }

  private:
    WorkbookPtr book_;
};

class WorkbooksObject : public Object {
  public:
    using Object::Object;

    // The Workbook exists before the load, so it is tracked from the start; a failed load destroys
    // it and it untracks itself.
    Value call(const std::string& member) override {
        if (member != "Add") {
            return Object::call(member);
        }
        auto book = make_uno<Workbook>(session_);
        // LOAD_LIMIT replaces CALL_LIMIT because the first document loads the spreadsheet module.
        session_->run(
            [&] {
                Reference<css::frame::XComponentLoader> loader(session_->desktop(),
                                                               UNO_QUERY_THROW);
                // Hidden keeps the new document out of sight until Visible is set.
                css::uno::Sequence<css::beans::PropertyValue> args(1);
                args.getArray()[0].Name = "Hidden";
                args.getArray()[0].Value <<= true;
                book->document.set(
                    loader->loadComponentFromURL("private:factory/scalc", "_blank", 0, args),
                    UNO_QUERY_THROW);
                Reference<css::util::XNumberFormatsSupplier> supplier(book->document,
                                                                      UNO_QUERY_THROW);
                // The formats supplier backs format_key and format_code for this workbook.
                book->formats = supplier->getNumberFormats();
            },
            LOAD_LIMIT);
        // Recorded only after the load succeeded, so a failed Add leaves nothing for quit or the
        // destructor to close.
        session_->add_document(book->document);
        return DispatchPtr(make_uno<WorkbookObject>(session_, book));
    }
};

class ApplicationObject : public Object {
  public:
    using Object::Object;

    Value get(const std::string& member, std::span<const std::int32_t> args) override {
        if (member != "Workbooks") {
            return Object::get(member, args);
        }
        expect_args(args, 0);
        return DispatchPtr(make_uno<WorkbooksObject>(session_));
    }

    void put(const std::string& member, const Value& value) override {
        if (member == "Visible") {
            // Setting Visible to true hands the office and its workbooks over to the user; after
            // that every call throws HANDED_OVER_TEXT.
            session_->set_visible(as<bool>(value));
        } else if (member == "DisplayAlerts") {
            session_->set_alerts(as<bool>(value));
        } else {
            Object::put(member, value);
        }
    }

    Value call(const std::string& member) override {
        if (member != "Quit") {
            return Object::call(member);
        }
        // Quit returns an empty value; errors from closing reach the caller.
        session_->quit();
        return {};
    }
};

} // namespace

bool calc_provider_available() {
    return calc::office_installed();
}

void register_calc_provider(const std::string& cacheFolder) {
    static std::once_flag atExit;
    // call_once keeps the exit handler from being registered more than once when the provider is
    // registered again.
    std::call_once(atExit, [] {
        std::atexit([] {
            // Set before any session is abandoned, so the static destructors that run later skip
            // their deletes.
            exiting = true;
            // The lock keeps sessions that end on other threads from changing the set while it is
            // walked.
            std::lock_guard lock(sessionsMutex);
            for (Session* session : liveSessions) {
                session->abandon();
            }
        });
    });
    // Each application object connects anew, starting the office within START_LIMIT if needed, and
    // gets its own session, which all objects made from it share.
    automation::register_provider("Excel.Application", [cacheFolder]() -> DispatchPtr {
        auto session = make_uno<Session>(calc::connect_office(cacheFolder, START_LIMIT));
        return make_uno<ApplicationObject>(session);
    });
}
