// The Calc provider made the one behind "Excel.Application" for a test.
#pragma once

#include <string>

#include "automation.h"
#include "calc_objects.h"
#include "office_process.h"
#include "uno_session.h"

// Like the reader with the Calc module loaded, but linked in: the office
// keeps its private profile under `cacheFolder`.
inline void register_calc(const std::string& cacheFolder) {
    // What the module does before the reader starts any thread; the first
    // call sets it, later ones leave it.
    calc::prepare_uno_environment();
    automation::register_provider(
        "Excel.Application", [cacheFolder] { return calc::new_calc_application(cacheFolder); });
}
