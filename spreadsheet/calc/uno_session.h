// The UNO side of the Calc provider: the local runtime, the bridge to an
// office, the watchdog that bounds every remote call, and the session that
// every object of one application shares. Every remote call goes through
// Session::run(), which bounds it and turns every UNO failure into an
// automation::Error: no UNO exception leaves the provider.
#pragma once

// Private to spreadsheet/calc/ and its tests; the rest of the program goes through the
// folder's other headers.
#if !defined(KX_INSIDE_CALC) && !defined(KX_WHITE_BOX)
#error "spreadsheet/calc/uno_session.h is private to spreadsheet/calc/"
#endif

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <rtl/ustring.hxx>

#include "spreadsheet/automation/automation.h"
#include "spreadsheet/calc/office_process.h"

namespace calc {

namespace css = com::sun::star;

inline rtl::OUString to_ou(const std::string& text) {
    return rtl::OUString(text.data(), static_cast<sal_Int32>(text.size()), RTL_TEXTENCODING_UTF8);
}

inline std::string to_std(const rtl::OUString& text) {
    rtl::OString utf8 = rtl::OUStringToOString(text, RTL_TEXTENCODING_UTF8);
    return std::string(utf8.getStr(), static_cast<std::size_t>(utf8.getLength()));
}

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds START_LIMIT = 20s;
// A call that takes longer than this is taken for a hung office; reaching an
// office that accepted the connection is bounded the same way.
inline constexpr std::chrono::milliseconds CALL_LIMIT = 5s;
// Creating a document loads the spreadsheet module on first use.
inline constexpr std::chrono::milliseconds LOAD_LIMIT = 15s;
inline constexpr std::chrono::milliseconds EXIT_LIMIT = 5s;

// Names the office's runtime files in the environment (URE_BOOTSTRAP).
// Called once, before any thread starts.
void prepare_uno_environment();

// Ends a call that stops answering: while armed, a call that takes longer
// than its limit makes the watchdog run `onHung` (which kills the office or
// cuts the connection to it), so the call fails instead of hanging.
class Watchdog {
  public:
    // `onHung` runs on the watchdog's thread when an armed call overruns.
    explicit Watchdog(std::function<void()> onHung);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    class Arm {
      public:
        explicit Arm(Watchdog& dog) : dog_(dog) {}
        ~Arm() { dog_.disarm(); }
        Arm(const Arm&) = delete;
        Arm& operator=(const Arm&) = delete;

      private:
        Watchdog& dog_;
    };
    [[nodiscard]] Arm arm(std::chrono::milliseconds limit);
    bool fired() const;

  private:
    void disarm();
    void run();

    std::function<void()> onHung_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::chrono::steady_clock::time_point deadline_{};
    bool armed_ = false;
    bool fired_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// A UNO bridge to an office.
struct OfficeLink {
    css::uno::Reference<css::uno::XComponentContext> context;
    css::uno::Reference<css::frame::XDesktop2> desktop;
    css::uno::Reference<css::lang::XComponent> bridge;
    OfficeProcess process;
    bool launched = false;
    std::chrono::steady_clock::duration startTime{};
};

enum class ConnectResult { Connected, NobodyListens, Hung };

// One try at reaching the office on `pipeName`, bounded by CALL_LIMIT.
ConnectResult try_connect(const std::string& pipeName, OfficeLink& link);
// Reaches the office for `cacheFolder`, starting `program` when none runs,
// retrying until it answers or `limit` passes. An office that accepts but
// does not answer, or one that ends at its start, is reported at once.
// Raises automation::Error.
OfficeLink connect_office(const std::string& cacheFolder, std::chrono::milliseconds limit,
                          const std::string& program = office_program());
// Closes the bridge; the office goes on running.
void release_link(OfficeLink& link);

// Something holding remote references. A proxy that outlives its bridge
// would be handed out again for the same remote object over a later bridge,
// dead, so when a session ends every holder lets go of its references.
class Holder {
  public:
    virtual ~Holder() = default;
    virtual void drop() = 0;
};

// One office connection, shared by every object created from one
// application object.
class Session {
  public:
    explicit Session(OfficeLink link);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs one or more office calls under the watchdog and turns every UNO
    // failure into an automation error.
    template <class F> auto run(F&& body, std::chrono::milliseconds limit = CALL_LIMIT) {
        check_open();
        auto guard = watchdog_->arm(limit);
        try {
            return body();
        } catch (const css::lang::DisposedException&) {
            throw automation::Error(failure_text(""));
        } catch (const css::uno::Exception& e) {
            throw automation::Error(failure_text(to_std(e.Message)));
        }
    }

    // Raises HANDED_OVER_TEXT once the workbook is the user's (or the
    // session has ended): nothing may be written any more.
    void check_open() const {
        if (handedOver_ || !watchdog_) {
            throw automation::Error(HANDED_OVER_TEXT);
        }
    }

    css::uno::Reference<css::frame::XDesktop2> desktop() const { return link_.desktop; }
    css::uno::Reference<css::uno::XComponentContext> context() const { return link_.context; }

    void add_document(const css::uno::Reference<css::sheet::XSpreadsheetDocument>& doc);
    void set_visible(bool visible);
    void set_alerts(bool alerts) { alerts_ = alerts; }
    void quit();
    // At exit, without UNO calls.
    void abandon();

    void track(Holder* holder);
    void untrack(Holder* holder);

    static constexpr const char* HANDED_OVER_TEXT =
        "The workbook has been handed over to the user.";

  private:
    std::string failure_text(const std::string& message) const;
    bool close_own_documents();
    void release();

    OfficeLink link_;
    std::unique_ptr<Watchdog> watchdog_;
    std::vector<css::uno::Reference<css::sheet::XSpreadsheetDocument>> documents_;
    std::set<Holder*> holders_;
    bool alerts_ = true;
    bool handedOver_ = false;
};

// Every session that lives, for the exit handler.
void abandon_all_sessions();

} // namespace calc
