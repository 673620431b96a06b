#include "spreadsheet/calc/uno_session.h"

#include <signal.h>
#include <stdlib.h>

#include <com/sun/star/awt/XTopWindow.hpp>
#include <com/sun/star/awt/XWindow.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/bridge/BridgeFactory.hpp>
#include <com/sun/star/bridge/XBridge.hpp>
#include <com/sun/star/connection/Connector.hpp>
#include <com/sun/star/connection/XConnection.hpp>
#include <com/sun/star/container/XEnumeration.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/table/XCellRange.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <com/sun/star/util/XModifiable.hpp>
#include <com/sun/star/view/XSelectionSupplier.hpp>
#include <cppuhelper/bootstrap.hxx>

namespace calc {

namespace {

using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;

// soffice.bin asks to be started again with these exit codes (after it has
// set up a new profile, for instance); its launcher script would do so.
constexpr int EXIT_RESTART = 79;
constexpr int EXIT_CRASH_RESTART = 81;
constexpr int MAX_RESTARTS = 3;

constexpr const char* GONE_TEXT = "The spreadsheet application is no longer running.";
constexpr const char* HUNG_TEXT = "The spreadsheet application stopped answering and was ended.";
constexpr const char* HUNG_SHARED_TEXT =
    "The spreadsheet application stopped answering; the reader let go of it.";
constexpr const char* NOT_ANSWERING_TEXT =
    "The spreadsheet application that holds your earlier workbooks does not answer; close it "
    "or wait until it answers again, then read again.";

std::string file_url_plain(const std::string& path) {
    return "file://" + path;
}

// The local UNO runtime, started once per process from the office's own
// runtime files. The ini file (unorc) lists the type and service registries;
// it takes the rest of its variables from fundamentalrc, which URE_BOOTSTRAP
// names (set by prepare_uno_environment() before any thread started). It is
// never torn down: bridges may still be closing when the program exits.
Reference<css::uno::XComponentContext> local_context() {
    static const auto* context = new Reference<css::uno::XComponentContext>([] {
        if (!getenv("URE_BOOTSTRAP")) {
            throw automation::Error("The office's UNO runtime was not prepared when the program "
                                    "started (URE_BOOTSTRAP is not set).");
        }
        try {
            return cppu::defaultBootstrap_InitialComponentContext(
                to_ou(file_url_plain(office_program_dir() + "/unorc")));
        } catch (const css::uno::Exception& e) {
            throw automation::Error("The office's UNO runtime could not be started: " +
                                    to_std(e.Message));
        }
    }());
    return *context;
}

std::mutex sessionsMutex;
std::set<Session*>& live_sessions() {
    static auto* sessions = new std::set<Session*>;
    return *sessions;
}

// What ends a call that overran: an office started for this workbook alone
// is killed; an office that also holds the user's workbooks of earlier reads
// is left running, and only this connection to it is cut, so that the call
// fails without losing them.
std::function<void()> on_hung(const OfficeLink& link) {
    if (link.launched) {
        return [process = link.process] { process.kill_now(); };
    }
    return [bridge = link.bridge] {
        try {
            bridge->dispose();
        } catch (const css::uno::Exception&) {
        }
    };
}

// The office's socket is checked before every connection: a socket that
// someone else made at its path (to relay the records, or to be removed
// with ours) is refused and left as it is.
std::string foreign_socket_text(const std::string& path, const std::string& problem) {
    return "The socket " + path + " is not the spreadsheet application's own (" + problem +
           "): the reader does not connect to it.";
}

// One try at reaching the office on the identity's pipe, when the socket
// there is one that `holders` (the office we started or found) hold.
ConnectResult reach_office(const OfficeIdentity& identity, const std::vector<pid_t>& holders,
                           OfficeLink& link) {
    const std::string path = pipe_socket_path(identity.pipeName);
    const PipeSocketState socket = check_pipe_socket(path, holders);
    switch (socket.check) {
    case SocketCheck::Absent:
        link = OfficeLink{};
        return ConnectResult::NobodyListens;
    case SocketCheck::Foreign:
        throw automation::Error(foreign_socket_text(path, socket.problem));
    case SocketCheck::Ours:
        break;
    }
    return try_connect(identity.pipeName, link);
}

} // namespace

void prepare_uno_environment() {
    setenv("URE_BOOTSTRAP",
           ("vnd.sun.star.pathname:" + office_program_dir() + "/fundamentalrc").c_str(), 0);
}

ConnectResult try_connect(const std::string& pipeName, OfficeLink& link) {
    link = OfficeLink{};
    Reference<css::uno::XComponentContext> local;
    try {
        local = local_context();
    } catch (const automation::Error&) {
        throw;
    }
    // Whatever the office does after it accepted, the connection is cut
    // when it does not answer in time, and the call that waits fails.
    std::mutex cutMutex;
    Reference<css::connection::XConnection> connection;
    Watchdog dog([&] {
        std::lock_guard lock(cutMutex);
        if (connection.is()) {
            try {
                connection->close();
            } catch (const css::uno::Exception&) {
            }
        }
    });
    try {
        auto guard = dog.arm(CALL_LIMIT);
        auto connector = css::connection::Connector::create(local);
        auto made = connector->connect(to_ou("pipe,name=" + pipeName));
        {
            std::lock_guard lock(cutMutex);
            connection = made;
        }
        auto factory = css::bridge::BridgeFactory::create(local);
        auto bridge = factory->createBridge(rtl::OUString(), "urp", made, nullptr);
        link.bridge.set(bridge, UNO_QUERY_THROW);
        Reference<css::uno::XComponentContext> context(
            bridge->getInstance("StarOffice.ComponentContext"), UNO_QUERY_THROW);
        link.context = context;
        link.desktop = css::frame::Desktop::create(context);
    } catch (const css::uno::Exception&) {
        release_link(link);
        // Not accepting (yet), going away, or accepting without answering.
        return dog.fired() ? ConnectResult::Hung : ConnectResult::NobodyListens;
    }
    if (dog.fired()) {
        release_link(link);
        return ConnectResult::Hung;
    }
    return ConnectResult::Connected;
}

OfficeLink connect_office(const std::string& cacheFolder, std::chrono::milliseconds limit,
                          const std::string& program) {
    const OfficeIdentity identity = office_identity(cacheFolder);
    seed_profile(identity);
    OfficeLink link;
    const OfficeProcess earlier = find_office(identity);
    switch (reach_office(identity, {earlier.pid()}, link)) {
    case ConnectResult::Connected:
        // An office of an earlier read: started by this run of the program
        // or left by an earlier one.
        link.process = earlier;
        return link;
    case ConnectResult::Hung:
        throw automation::Error(NOT_ANSWERING_TEXT);
    case ConnectResult::NobodyListens:
        break;
    }

    const auto started = std::chrono::steady_clock::now();
    const auto until = started + limit;
    OfficeProcess process = launch_office(identity, program);
    // False once the launch has handed over to an office of an earlier run,
    // which holds the user's workbooks and is never ours to end.
    bool ownOffice = true;
    int restarts = 0;
    while (std::chrono::steady_clock::now() < until) {
        ConnectResult result = ConnectResult::NobodyListens;
        try {
            result = reach_office(identity, {process.pid(), find_office(identity).pid()}, link);
        } catch (const automation::Error&) {
            if (ownOffice) {
                process.kill_now();
            }
            throw;
        }
        if (result == ConnectResult::Connected) {
            // The launch may have handed over to an office of an earlier run
            // that answered before the launch itself ended.
            if (OfficeProcess running = find_office(identity);
                ownOffice && running.pid() > 0 && running.pid() != process.pid()) {
                process = running;
                ownOffice = false;
            }
            link.process = process;
            link.launched = ownOffice;
            link.startTime = std::chrono::steady_clock::now() - started;
            if (ownOffice) {
                process.remove_when_gone(pipe_socket_path(identity.pipeName));
                for (const std::string& socket : office_pipe_sockets(process.pid())) {
                    process.remove_when_gone(socket);
                }
                process.remove_when_gone(profile_lock_path(identity));
            }
            return link;
        }
        if (result == ConnectResult::Hung) {
            if (ownOffice) {
                process.kill_now();
            }
            throw automation::Error(ownOffice ? HUNG_TEXT : NOT_ANSWERING_TEXT);
        }
        if (!process.wait_exit(20ms)) {
            continue;
        }
        // With the profile in use by an office of an earlier run, the
        // launch hands its arguments over to that office and ends; the
        // office then accepts on this process's pipe as well.
        if (OfficeProcess running = find_office(identity); running.alive()) {
            process = running;
            ownOffice = false;
            continue;
        }
        if (!ownOffice) {
            break;
        }
        const std::optional<int> status = process.exit_status();
        const bool restart =
            status && WIFEXITED(*status) &&
            (WEXITSTATUS(*status) == EXIT_RESTART || WEXITSTATUS(*status) == EXIT_CRASH_RESTART);
        if (!restart) {
            throw automation::Error("The spreadsheet application " +
                                    (status ? describe_exit(*status) : std::string("ended")) +
                                    " as it started.");
        }
        if (++restarts > MAX_RESTARTS) {
            throw automation::Error("The spreadsheet application kept asking to be restarted.");
        }
        process = launch_office(identity, program);
    }
    if (ownOffice) {
        process.kill_now();
    }
    throw automation::Error("The spreadsheet application did not answer within " +
                            std::to_string(limit.count() / 1000) + " s.");
}

void release_link(OfficeLink& link) {
    if (link.bridge.is()) {
        try {
            link.bridge->dispose();
        } catch (const css::uno::Exception&) {
        }
    }
    link.desktop.clear();
    link.context.clear();
    link.bridge.clear();
}

Watchdog::Watchdog(std::function<void()> onHung)
    : onHung_(std::move(onHung)), thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

Watchdog::Arm Watchdog::arm(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        armed_ = true;
        deadline_ = std::chrono::steady_clock::now() + limit;
    }
    wake_.notify_all();
    return Arm(*this);
}

void Watchdog::disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
}

bool Watchdog::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

void Watchdog::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (!armed_) {
            wake_.wait(lock);
            continue;
        }
        if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
            std::chrono::steady_clock::now() >= deadline_) {
            fired_ = true;
            armed_ = false;
            if (onHung_) {
                onHung_();
            }
        }
    }
}

Session::Session(OfficeLink link)
    : link_(std::move(link)), watchdog_(std::make_unique<Watchdog>(on_hung(link_))) {
    std::lock_guard lock(sessionsMutex);
    live_sessions().insert(this);
}

Session::~Session() {
    {
        std::lock_guard lock(sessionsMutex);
        live_sessions().erase(this);
    }
    if (handedOver_) {
        return;
    }
    // Dropped without being shown or quit: what this session made must
    // not stay behind in a hidden office.
    if (link_.launched) {
        release();
        link_.process.kill_now();
        return;
    }
    try {
        close_own_documents();
    } catch (const automation::Error&) {
    }
    release();
}

void Session::add_document(const Reference<css::sheet::XSpreadsheetDocument>& doc) {
    documents_.push_back(doc);
}

void Session::set_visible(bool visible) {
    run([&] {
        for (const auto& doc : documents_) {
            Reference<css::frame::XModel> model(doc, UNO_QUERY_THROW);
            auto frame = model->getCurrentController()->getFrame();
            auto window = frame->getContainerWindow();
            window->setVisible(visible);
            if (visible) {
                // The user finds the sheet at its top-left cell.
                Reference<css::view::XSelectionSupplier> selection(model->getCurrentController(),
                                                                   css::uno::UNO_QUERY);
                Reference<css::container::XIndexAccess> sheets(doc->getSheets(), UNO_QUERY_THROW);
                Reference<css::table::XCellRange> first(sheets->getByIndex(0), UNO_QUERY_THROW);
                if (selection.is()) {
                    selection->select(css::uno::Any(first->getCellRangeByName("A1")));
                }
                frame->activate();
                Reference<css::awt::XTopWindow> top(window, css::uno::UNO_QUERY);
                if (top.is()) {
                    top->toFront();
                }
            }
        }
    });
    if (visible && !documents_.empty()) {
        // The office and its documents are the user's from now on: it
        // outlives the reader.
        handedOver_ = true;
        if (link_.launched) {
            link_.process.release_watchdog();
        }
        release();
    }
}

void Session::abandon() {
    if (!handedOver_ && link_.launched) {
        link_.process.kill_now();
    }
}

// Closes what this session made and ends the office when nothing else is
// open in it. A modified document is never left visible while the office
// is asked to end, which would wait for a person to answer. The office's
// end is not waited for: it is killed if it has not ended after EXIT_LIMIT.
void Session::quit() {
    const bool othersOpen = close_own_documents();
    if (!othersOpen) {
        try {
            auto guard = watchdog_->arm(EXIT_LIMIT);
            link_.desktop->terminate();
        } catch (const css::uno::Exception&) {
            // The office drops the connection while it ends.
        }
    }
    handedOver_ = true;
    const bool launched = link_.launched;
    OfficeProcess process = link_.process;
    release();
    if (!othersOpen && launched) {
        process.kill_after(EXIT_LIMIT);
    }
}

void Session::track(Holder* holder) {
    holders_.insert(holder);
}

void Session::untrack(Holder* holder) {
    holders_.erase(holder);
}

std::string Session::failure_text(const std::string& message) const {
    if (watchdog_ && watchdog_->fired()) {
        return link_.launched ? HUNG_TEXT : HUNG_SHARED_TEXT;
    }
    if (message.empty() || (link_.process.pid() > 0 && !link_.process.alive())) {
        return GONE_TEXT;
    }
    return message;
}

bool Session::close_own_documents() {
    return run([&] {
        for (const auto& doc : documents_) {
            Reference<css::util::XModifiable> modifiable(doc, UNO_QUERY_THROW);
            if (modifiable->isModified() && alerts_) {
                throw automation::Error("The workbook has unsaved changes.");
            }
            modifiable->setModified(false);
            Reference<css::util::XCloseable> closeable(doc, UNO_QUERY_THROW);
            closeable->close(true);
        }
        documents_.clear();
        auto components = link_.desktop->getComponents()->createEnumeration();
        return components->hasMoreElements() != sal_False;
    });
}

void Session::release() {
    for (Holder* holder : holders_) {
        holder->drop();
    }
    watchdog_.reset();
    documents_.clear();
    release_link(link_);
}

void abandon_all_sessions() {
    std::lock_guard lock(sessionsMutex);
    for (Session* session : live_sessions()) {
        session->abandon();
    }
}

} // namespace calc
