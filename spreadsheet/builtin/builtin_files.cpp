/*
 * Puts the built-in workbook's files on disk: it picks the folder for finished workbooks, makes a
 * private temporary folder holding an empty workbook file for libxlsxwriter, removes that folder
 * or ones a killed run left, and moves a finished file into the output folder under a new dated
 * name. A caller runs create_temp_place before writing, place_finished_file once the file is
 * complete, and remove_temp_place when done or giving up. Every temporary folder is created with
 * UNFINISHED_PREFIX, the same prefix remove_unfinished_workbooks sweeps for. Failures are raised
 * as automation::Error carrying the errno text.
 */
#include "spreadsheet/builtin/builtin_files.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "files/file_time.h"
#include "files/private_files.h"
#include "spreadsheet/automation/automation.h"

namespace {

using automation::Error;

// How many numbered names place_finished_file tries before it gives up with "No free file name".
constexpr int MAX_NAME_TRIES = 1000;
constexpr const char* FILE_NAME_PREFIX = "KX-2740 records ";
// Shared by create_temp_place and remove_unfinished_workbooks, so only folders made here are
// swept.
constexpr const char* UNFINISHED_PREFIX = ".kx2740-unfinished-";
constexpr const char* WORKBOOK_FILE = "workbook.xlsx";
constexpr const char* FALLBACK_PREFIX = "kx2740-workbooks-";

// The standard library's text for an errno value, used at the end of each error message.
std::string errno_text(int err) {
    return std::generic_category().message(err);
}

// libxlsxwriter closes the file it wrote without syncing it.
bool sync_path(const std::string& path) {
    // O_NOFOLLOW makes the open fail on a symbolic link. On failure of open or fsync the function
    // returns false and errno holds the reason, which the caller reads straight away.
    const files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

} // namespace

std::string workbook_folder(const std::string& wanted, std::string& notice) {
    files::Folder folder;
    std::string refused;
    // `refused` names each folder turned down, including `wanted`; it can be non-empty even when a
    // fallback folder was opened.
    if (!files::open_refuge_folder(wanted, FALLBACK_PREFIX, folder, refused)) {
        notice = refused + " No other folder could be made for the workbooks.";
        return {};
    }
    // Cleared first, so an earlier text never survives when `wanted` itself was accepted.
    notice.clear();
    if (!refused.empty()) {
        notice = refused + " Workbooks are saved in " + folder.path +
                 " instead; copy them somewhere safe.";
    }
    return folder.path;
}

TempPlace create_temp_place(const std::string& outputFolder) {
    const files::Folder output = automation::ensure_private_folder(outputFolder);
    std::string name;
    // errno is read in the throw below, before any other call can change it.
    if (!files::create_temp_folder(output, UNFINISHED_PREFIX, name)) {
        throw Error("No temporary folder could be created in " + outputFolder + ": " +
                    errno_text(errno) + ".");
    }
    TempPlace place;
    place.dir = output.path + "/" + name;
    files::Folder temp;
    files::NewFile file;
    files::FolderProblem problem;
    // problem.reason is filled only when the folder is refused; when create_file fails instead it
    // stays empty and the errno text is used.
    if (!files::open_private_folder(place.dir, false, temp, problem) ||
        !files::create_file(temp, WORKBOOK_FILE, 0600, file)) {
        // Saved before remove_temp_place, whose own file operations may change errno.
        const int err = errno;
        // Removes the half-made folder so a failed call leaves nothing behind.
        remove_temp_place(place);
        throw Error("No temporary file could be created in " + place.dir + ": " +
                    (problem.reason.empty() ? errno_text(err) : problem.reason) + ".");
    }
    files::close_file(file);
    place.file = place.dir + "/" + WORKBOOK_FILE;
    return place;
}

void remove_temp_place(TempPlace& place) {
    // An empty dir means it was never made or is already removed, so repeated calls do nothing.
    if (place.dir.empty()) {
        return;
    }
    files::Folder parent;
    files::FolderProblem problem;
    // Removal goes through the opened parent and the folder's own name; if the parent cannot be
    // opened nothing is removed, yet the fields are still cleared.
    if (files::open_private_folder(files::folder_of(place.dir), false, parent, problem)) {
        files::remove_tree(parent, files::name_of(place.dir));
    }
    place.dir.clear();
    place.file.clear();
}

void remove_unfinished_workbooks(const std::string& outputFolder) {
    files::sweep_temporaries(outputFolder, UNFINISHED_PREFIX);
}

std::string place_finished_file(const std::string& tempFile, const std::string& outputFolder) {
    const files::Folder output = automation::ensure_private_folder(outputFolder);
    files::Folder temp;
    files::FolderProblem problem;
    if (!files::open_private_folder(files::folder_of(tempFile), false, temp, problem)) {
        throw Error("The workbook could not be saved from " + tempFile + ". " +
                    files::folder_problem_text(problem));
    }
    // The data is synced before the file gets its visible name, so the name never points at
    // content not yet on disk.
    if (!sync_path(tempFile)) {
        throw Error("The workbook could not be saved from " + tempFile + ": " + errno_text(errno) +
                    ".");
    }
    std::string name;
    const files::Placed placed = files::try_numbered_names(
        FILE_NAME_PREFIX + file_time_stamp(), ".xlsx", MAX_NAME_TRIES,
        [&](const std::string& n) {
            return files::place_name(temp.fd.get(), files::name_of(tempFile), output.fd.get(), n);
        },
        name);
    // Saved before the path is built, since that string work may change errno.
    const int err = errno;
    const std::string path = output.path + "/" + name;
    switch (placed) {
    case files::Placed::Yes:
        // Syncs the folder so the new entry itself persists.
        files::sync_folder(output);
        return path;
    case files::Placed::Failed:
    case files::Placed::Swapped: // (a rename in our own folders: never)
        throw Error("The workbook could not be saved as " + path + ": " + errno_text(err) + ".");
    // Every numbered name was taken; falls through to the error below.
    case files::Placed::Taken:
        break;
    }
    throw Error("No free file name was found for the workbook in " + outputFolder + ".");
}
