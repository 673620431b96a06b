// The office process behind the Calc provider: where it lives, how it is
// started, reached over its pipe, watched and ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <com/sun/star/bridge/XBridge.hpp>
#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <rtl/ustring.hxx>

namespace calc {

namespace css = com::sun::star;

inline rtl::OUString to_ou(const std::string& text) {
    return rtl::OUString(text.data(), static_cast<sal_Int32>(text.size()), RTL_TEXTENCODING_UTF8);
}

inline std::string to_std(const rtl::OUString& text) {
    rtl::OString utf8 = rtl::OUStringToOString(text, RTL_TEXTENCODING_UTF8);
    return std::string(utf8.getStr(), static_cast<std::size_t>(utf8.getLength()));
}

// The office installation: program folder, launcher and UNO runtime files.
std::string office_program_dir();
bool office_installed();

// One private office per cache folder: its profile (never the user's own)
// and the name of the pipe this process reaches it on. The pipe name is
// unique to this process (user, process ID and a random part), so that no
// one can put a pipe of their own in its place beforehand. A later read of
// this process reaches the office of an earlier one on the same pipe; an
// office left open by an earlier run of the program is reached by launching
// again: the launch finds the profile in use and hands its arguments, the
// acceptor for this process's pipe among them, to the running office.
struct OfficeIdentity {
    std::string profileDir;
    std::string profileUrl;
    std::string pipeName;
};
OfficeIdentity office_identity(const std::string& cacheFolder);

// Writes the profile's settings so that the office skips its first-start
// dialogs, tips, update checks and recovery prompts. Leaves a profile that
// already exists alone.
void seed_profile(const OfficeIdentity& identity);

// An office process. `reaped` is shared with the thread that waits for a
// process this program started; an office found running (started by an
// earlier run of the program) has none and is watched through /proc.
class OfficeProcess {
  public:
    OfficeProcess() = default;
    OfficeProcess(pid_t pid, bool ownChild);

    pid_t pid() const { return pid_; }
    bool alive() const;
    // Waits until the process has ended; false when it is still running.
    bool wait_exit(std::chrono::milliseconds limit) const;
    // Ends the process at once and waits for it to be gone.
    void kill_now() const;

  private:
    struct ExitState;
    pid_t pid_ = -1;
    std::shared_ptr<ExitState> exit_;
};

// Starts soffice.bin for `identity` (hidden, no restore, no default
// document, accepting on the identity's pipe). Raises automation::Error.
OfficeProcess launch_office(const OfficeIdentity& identity);
// The office process running with this profile, if any (pid -1 otherwise).
OfficeProcess find_office(const OfficeIdentity& identity);

// A UNO bridge to an office.
struct OfficeLink {
    css::uno::Reference<css::uno::XComponentContext> context;
    css::uno::Reference<css::frame::XDesktop2> desktop;
    css::uno::Reference<css::lang::XComponent> bridge;
    OfficeProcess process;
    bool launched = false;
    std::chrono::steady_clock::duration startTime{};
};

// One try at reaching the office on `pipeName`; empty when nobody answers.
OfficeLink try_connect(const std::string& pipeName);
// Reaches the office for `cacheFolder`, starting it when none runs, retrying
// until it answers or `limit` passes. Raises automation::Error.
OfficeLink connect_office(const std::string& cacheFolder, std::chrono::milliseconds limit);
// Closes the bridge; the office goes on running.
void release_link(OfficeLink& link);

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

} // namespace calc
