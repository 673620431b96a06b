// The Calc provider made the one behind "Excel.Application" for a test.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "spreadsheet/automation/automation.h"
#include "spreadsheet/calc/calc_objects.h"
#include "spreadsheet/calc/office_process.h"
#include "spreadsheet/calc/uno_session.h"

// Like the reader with the Calc module loaded, but linked in: the office
// keeps its private profile under `cacheFolder`.
inline void register_calc(const std::string& cacheFolder) {
    // What the module does before the reader starts any thread; the first
    // call sets it, later ones leave it.
    calc::prepare_uno_environment();
    automation::register_provider(
        "Excel.Application", [cacheFolder] { return calc::new_calc_application(cacheFolder); });
}

// A bound in these tests is a bound on what a user waits for, on a loaded
// machine too, never on the machine's speed.
inline constexpr std::chrono::seconds USER_WAIT{30};

// Waits until `done` holds, at most `limit`; whether it held.
template <class Done> bool wait_until(Done done, std::chrono::milliseconds limit = USER_WAIT) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
