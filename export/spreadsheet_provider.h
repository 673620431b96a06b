// Chooses the provider behind "Excel.Application" once, at start-up: the
// built-in workbook (always there) or LibreOffice Calc, whose provider is a
// module (kx2740-calc.so) opened at run time from the program's library
// folder, <directory of the executable>/../lib/kx2740-reader/.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct WorkbookOutput {
    // Folder where finished workbooks are written (created if missing).
    std::string folder;
    // Opens a finished workbook file in the desktop's default application;
    // false when no launcher could be started. May be called on a worker
    // thread.
    std::function<bool(const std::string& path)> openFile;
};

enum class WorkbookChoice { Automatic, Calc, Builtin };

// The built-in workbook: always available, streams to an .xlsx file.
void register_builtin_workbook(WorkbookOutput output);

// The folders searched for the Calc module: the program's library folder.
std::vector<std::string> calc_module_folders();

struct CalcAvailability {
    bool moduleLoaded = false;
    bool officeInstalled = false;
    // Why Calc cannot be used ("" when it can).
    std::string problem;
    bool usable() const { return moduleLoaded && officeInstalled; }
};

// Opens the Calc module (once per process; the first call's folders count)
// and asks it whether the office is installed. Never raises.
CalcAvailability calc_availability(const std::vector<std::string>& folders = calc_module_folders());

// Opens the Calc module, when there is one, and lets it prepare the process
// environment. Call at the very start of main, before any thread starts.
void prepare_spreadsheet_modules();

// Registers the provider `choice` asks for. Automatic: Calc when its module
// loads and the office is installed, else the built-in workbook. Calc when
// it cannot be used raises automation::Error with the reason. Returns a
// short name of the provider chosen ("calc" or "builtin").
std::string register_spreadsheet_provider(WorkbookOutput output, const std::string& cacheFolder,
                                          WorkbookChoice choice = WorkbookChoice::Automatic);
