#include "spreadsheet/choice/spreadsheet_provider.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "files/private_files.h"
#include "spreadsheet/automation/automation.h"
#include "spreadsheet/automation/calc_module.h"
#include "spreadsheet/builtin/builtin_files.h"
#include "spreadsheet/builtin/builtin_workbook.h"

namespace {

namespace fs = std::filesystem;

struct LoadedModule {
    const CalcModule* module = nullptr;
    bool refused = false;
    std::string problem;
};

// Why a file or folder must not take part in what this program loads: it
// belongs to neither root nor the user, or others (its group included) can
// write to it.
std::string unsafe_owner_or_mode(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return "it belongs to another user";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "others can write to it";
    }
    return {};
}

std::string folder_problem(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return std::generic_category().message(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return "it is not a folder";
    }
    return unsafe_owner_or_mode(st);
}

LoadedModule open_module(const CalcModulePlace& place) {
    LoadedModule loaded;
    const std::string& path = place.module;
    // Opened without following a link, checked through its descriptor and
    // loaded through that same descriptor: the file checked is the file
    // loaded.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            loaded.problem = "The Calc module is not installed (looked for " + path + ").";
            return loaded;
        }
        loaded.refused = true;
        loaded.problem = "The Calc module " + path + " was not loaded: " +
                         (errno == ELOOP ? std::string("it is a symbolic link")
                                         : std::generic_category().message(errno)) +
                         ".";
        return loaded;
    }
    std::string why = untrusted_module_problem(place);
    struct stat st {};
    if (why.empty()) {
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            why = "the module is not a plain file";
        } else if (const std::string bad = unsafe_owner_or_mode(st); !bad.empty()) {
            why = "the module: " + bad;
        }
    }
    if (!why.empty()) {
        ::close(fd);
        loaded.refused = true;
        loaded.problem = "The Calc module " + path + " was not loaded: " + why + ".";
        return loaded;
    }
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
    void* handle = dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    ::close(fd);
    if (!handle) {
        const char* dlWhy = dlerror();
        loaded.problem = "The Calc module " + path +
                         " cannot be loaded: " + (dlWhy ? dlWhy : "unknown error") + ".";
        return loaded;
    }
    auto entry = reinterpret_cast<CalcModuleEntry>(dlsym(handle, CALC_MODULE_ENTRY));
    const CalcModule* module = entry ? entry() : nullptr;
    if (!module || module->version != CALC_MODULE_VERSION) {
        loaded.problem = "The Calc module " + path + " does not fit this program.";
        return loaded;
    }
    loaded.module = module;
    return loaded;
}

// Each place is opened once and never closed: the module's threads and the
// office runtime it loads live until the process ends.
const LoadedModule& calc_module(const CalcModulePlace& place) {
    static std::mutex mutex;
    static auto* loaded = new std::map<std::string, LoadedModule>;
    std::lock_guard lock(mutex);
    const std::string key = place.module + '\n' + place.programFolder;
    auto found = loaded->find(key);
    if (found == loaded->end()) {
        found = loaded->emplace(key, open_module(place)).first;
    }
    return found->second;
}

constexpr const char* RUN_LOCK_FILE = ".kx2740-running";

// Every run of the program holds a shared lock on a file in its cache
// folder for as long as it runs. True when this run is the only one: it
// held the lock alone for a moment, and may remove what a killed run left.
// `sweep` runs while the lock is held alone.
template <class Sweep> void with_run_lock(const std::string& cacheFolder, Sweep sweep) {
    static std::mutex mutex;
    static auto* held = new std::map<std::string, int>;
    std::lock_guard lock(mutex);
    if (cacheFolder.empty() || held->count(cacheFolder)) {
        return;
    }
    files::Folder folder;
    files::FolderProblem problem;
    if (!files::open_private_folder(cacheFolder, true, folder, problem)) {
        return;
    }
    const int fd =
        ::openat(folder.fd.get(), RUN_LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st {};
    if (fd < 0) {
        return;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    (*held)[cacheFolder] = fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        sweep();
    }
    // Another run sweeping holds it alone for a moment only.
    for (int i = 0; i < 100 && ::flock(fd, LOCK_SH | LOCK_NB) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

void register_builtin_workbook(WorkbookOutput output) {
    automation::register_provider("Excel.Application", [output = std::move(output)] {
        return new_builtin_application(output);
    });
}

CalcModulePlace calc_module_place() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    CalcModulePlace place;
    place.programFolder = ec ? std::string() : exe.parent_path().string();
    std::string folder;
    const fs::path buildTree = fs::path(place.programFolder).parent_path();
    if (!place.programFolder.empty() && fs::exists(buildTree / "CMakeCache.txt", ec)) {
        // A build tree: its own lib/ folder, under the same checks as an
        // installed module (a tree that others could write is refused
        // there). No build path is compiled into the program.
        folder = (buildTree / "lib" / "kx2740-reader").string();
    } else {
        // Installed by `cmake --install` or from the packages; a reader
        // found anywhere else (a link or a copy) is taken for the former.
        std::string prefix = KX_INSTALL_PREFIX;
        if (place.programFolder == std::string(KX_PACKAGE_PREFIX) + "/bin") {
            prefix = KX_PACKAGE_PREFIX;
        }
        folder = prefix + "/lib/kx2740-reader";
    }
    place.module = folder + "/" + CALC_MODULE_FILE;
    return place;
}

std::string untrusted_module_problem(const CalcModulePlace& place) {
    if (place.programFolder.empty()) {
        return "the program's folder is not known";
    }
    if (const std::string why = folder_problem(place.programFolder); !why.empty()) {
        return "the program's folder " + place.programFolder + ": " + why;
    }
    const std::string folder = fs::path(place.module).parent_path().string();
    if (const std::string why = folder_problem(folder); !why.empty()) {
        return "its folder " + folder + ": " + why;
    }
    struct stat st {};
    if (::lstat(place.module.c_str(), &st) != 0) {
        return std::generic_category().message(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "the module is not a plain file";
    }
    if (const std::string why = unsafe_owner_or_mode(st); !why.empty()) {
        return "the module: " + why;
    }
    return {};
}

CalcAvailability calc_availability(const CalcModulePlace& place) {
    const LoadedModule& loaded = calc_module(place);
    CalcAvailability a;
    a.moduleLoaded = loaded.module != nullptr;
    a.moduleRefused = loaded.refused;
    a.officeInstalled = a.moduleLoaded && loaded.module->office_installed();
    if (!a.moduleLoaded) {
        a.problem = loaded.problem;
    } else if (!a.officeInstalled) {
        a.problem = "LibreOffice Calc is not installed.";
    }
    return a;
}

void prepare_spreadsheet_modules() {
    if (const CalcModule* module = calc_module(calc_module_place()).module) {
        module->prepare_process();
    }
}

std::string register_spreadsheet_provider(WorkbookOutput output, const std::string& cacheFolder,
                                          WorkbookChoice choice, const CalcModulePlace& place) {
    const CalcModule* module = calc_module(place).module;
    with_run_lock(cacheFolder, [&] {
        remove_unfinished_workbooks(output.folder);
        if (module) {
            module->sweep_litter(cacheFolder);
        }
    });
    if (choice != WorkbookChoice::Builtin) {
        const CalcAvailability calc = calc_availability(place);
        if (calc.usable()) {
            automation::register_provider("Excel.Application", [module, cacheFolder] {
                return module->new_application(cacheFolder);
            });
            return "calc";
        }
        if (choice == WorkbookChoice::Calc) {
            throw automation::Error(calc.problem);
        }
        if (calc.moduleRefused) {
            std::fprintf(stderr, "%s Reads go to .xlsx files.\n", calc.problem.c_str());
        }
    }
    register_builtin_workbook(std::move(output));
    return "builtin";
}
