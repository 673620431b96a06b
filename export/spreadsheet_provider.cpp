/*
 * Decides what the automation layer creates as "Excel.Application": the built-in workbook, or a
 * Calc provider taken from a module opened at run time with dlopen. calc_module opens that module
 * at most once per process and caches either its function table or the reason it could not be
 * used. calc_availability, prepare_spreadsheet_modules and register_spreadsheet_provider all read
 * that cache. Since the first call fixes the result, later callers may pass any folders, even
 * none.
 */
#include "spreadsheet_provider.h"

#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <utility>

#include "automation.h"
#include "builtin_workbook.h"
#include "calc_module.h"

namespace {

struct LoadedModule {
    const CalcModule* module = nullptr;
    std::string problem;
};

// Opened once and never closed: the module's threads and the office
// runtime it loads live until the process ends.
const LoadedModule& calc_module(const std::vector<std::string>& folders) {
    static LoadedModule loaded;
    static std::once_flag once;
    // Folders are tried in order; a missing file moves on, but the first file that exists ends the
    // search, whether it loads or not.
    std::call_once(once, [&folders] {
        std::string tried;
        for (const std::string& folder : folders) {
            const std::string path = folder + "/" + CALC_MODULE_FILE;
            std::error_code ec;
            if (!std::filesystem::exists(path, ec)) {
                // Joins the missing paths for the message, e.g. "a/m.so, b/m.so".
                tried += (tried.empty() ? "" : ", ") + path;
                continue;
            }
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* why = dlerror();
                loaded.problem = "The Calc module " + path +
                                 " cannot be loaded: " + (why ? why : "unknown error") + ".";
                return;
            }
            auto entry = reinterpret_cast<CalcModuleEntry>(dlsym(handle, CALC_MODULE_ENTRY));
            const CalcModule* module = entry ? entry() : nullptr;
            // A module whose table reports a version other than CALC_MODULE_VERSION is refused
            // like one without the entry point.
            if (!module || module->version != CALC_MODULE_VERSION) {
                loaded.problem = "The Calc module " + path + " does not fit this program.";
                return;
            }
            loaded.module = module;
            return;
        }
        // Reached only when no folder held the file.
        loaded.problem = "The Calc module is not installed (looked for " + tried + ").";
    });
    return loaded;
}

} // namespace

void register_builtin_workbook(WorkbookOutput output) {
    automation::register_provider("Excel.Application", [output = std::move(output)] {
        return new_builtin_application(output);
    });
}

std::vector<std::string> calc_module_folders() {
    std::error_code ec;
    // When the executable's path cannot be read, no folder is searched and the module counts as
    // not installed.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    // For example /opt/app/bin/reader gives /opt/app/lib/kx2740-reader.
    return {(exe.parent_path().parent_path() / "lib" / "kx2740-reader").lexically_normal()};
}

CalcAvailability calc_availability(const std::vector<std::string>& folders) {
    const LoadedModule& loaded = calc_module(folders);
    CalcAvailability a;
    a.moduleLoaded = loaded.module != nullptr;
    // The office is asked about only when the module loaded.
    a.officeInstalled = a.moduleLoaded && loaded.module->office_installed();
    if (!a.moduleLoaded) {
        a.problem = loaded.problem;
    } else if (!a.officeInstalled) {
        a.problem = "LibreOffice Calc is not installed.";
    }
    return a;
}

void prepare_spreadsheet_modules() {
    if (const CalcModule* module = calc_module(calc_module_folders()).module) {
        module->prepare_process();
    }
}

std::string register_spreadsheet_provider(WorkbookOutput output, const std::string& cacheFolder,
                                          WorkbookChoice choice) {
    if (choice != WorkbookChoice::Builtin) {
        // This default-folder call loads the module, so the empty list below only reads the cache.
        const CalcAvailability calc = calc_availability();
        if (calc.usable()) {
            const CalcModule* module = calc_module({}).module;
            // Each creation asks the module for a new application with the same profile folder.
            automation::register_provider("Excel.Application", [module, cacheFolder] {
                return module->new_application(cacheFolder);
            });
            return "calc";
        }
        // Automatic falls through to the built-in workbook; only an explicit Calc choice raises.
        if (choice == WorkbookChoice::Calc) {
            throw automation::Error(calc.problem);
        }
    }
    register_builtin_workbook(std::move(output));
    return "builtin";
}
