// Chooses the provider behind "Excel.Application" once, at start-up: the
// built-in workbook (always there) or LibreOffice Calc, whose provider is a
// module (kx2740-calc.so) opened at run time: an installed reader's from
// <install prefix>/lib/kx2740-reader/, a build tree's from its own
// lib/kx2740-reader/. It is opened only when the module, its folder and the
// program's folder belong to root or to the user and nobody else can write
// to them.
#pragma once

#include <string>
#include <vector>

#include "spreadsheet/builtin/builtin_workbook.h"

enum class WorkbookChoice { Automatic, Calc, Builtin };

// The built-in workbook: always available, streams to an .xlsx file.
void register_builtin_workbook(WorkbookOutput output);

// Where the Calc module of this program is, and the program's own folder,
// which must be as safe as the module's.
struct CalcModulePlace {
    std::string module;        // the module file
    std::string programFolder; // the folder of the running executable
};

// The place for the running executable: its build tree's lib/ folder when it
// runs from its build tree, else its install prefix's (also for a link or
// copy of it elsewhere).
CalcModulePlace calc_module_place();

// Why the module at `place` must not be opened: it, its folder or the
// program's folder belongs to someone other than root or the user, or
// someone else can write to it; or the module is not a plain file. Empty
// when it may be opened.
std::string untrusted_module_problem(const CalcModulePlace& place);

struct CalcAvailability {
    bool moduleLoaded = false;
    // The module is there but was not opened: it is not safe to.
    bool moduleRefused = false;
    bool officeInstalled = false;
    // Why Calc cannot be used ("" when it can).
    std::string problem;
    bool usable() const { return moduleLoaded && officeInstalled; }
};

// Opens the Calc module (each place once per process, never closed) and
// asks it whether the office is installed. Never raises.
CalcAvailability calc_availability(const CalcModulePlace& place = calc_module_place());

// Opens the Calc module, when there is one, and lets it prepare the process
// environment. Call at the very start of main, before any thread starts,
// and only when the program goes on to run (never for --help or --version).
void prepare_spreadsheet_modules();

// Registers the provider `choice` asks for. Automatic: Calc when its module
// loads and the office is installed, else the built-in workbook (a module
// refused as unsafe is reported in one line on stderr). Calc when it cannot
// be used raises automation::Error with the reason. Before that, what a
// killed earlier run left in the two folders is removed when no other run
// of the program uses them: unfinished workbooks in output.folder, the
// office's temporary folders in cacheFolder. Returns a short name of the
// provider chosen ("calc" or "builtin").
std::string register_spreadsheet_provider(WorkbookOutput output, const std::string& cacheFolder,
                                          WorkbookChoice choice = WorkbookChoice::Automatic,
                                          const CalcModulePlace& place = calc_module_place());
