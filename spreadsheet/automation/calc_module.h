// What the reader and the Calc module (kx2740-calc.so, loaded at run time)
// share: the one function the module exports and the table it returns.
#pragma once

#include <string>

#include "spreadsheet/automation/automation.h"

inline constexpr const char* CALC_MODULE_FILE = "kx2740-calc.so";
inline constexpr const char* CALC_MODULE_ENTRY = "kx2740_calc_module";
inline constexpr int CALC_MODULE_VERSION = 2;

struct CalcModule {
    int version; // CALC_MODULE_VERSION
    // Sets what the office's runtime reads from the environment. Called
    // once, before the program starts any thread.
    void (*prepare_process)();
    // True when the office program and its runtime files are installed.
    bool (*office_installed)();
    // A new application object: an office of this program reached (started
    // when none runs), its private profile under `cacheFolder`. Raises
    // automation::Error; no other exception leaves the module.
    automation::DispatchPtr (*new_application)(const std::string& cacheFolder);
    // Removes what offices under `cacheFolder` left when they were killed
    // with an earlier run (called when no other run uses the folder).
    // Never raises.
    void (*sweep_litter)(const std::string& cacheFolder);
};

using CalcModuleEntry = const CalcModule* (*)();
