#include "builtin_files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "automation.h"
#include "private_folder.h"

namespace {

using automation::Error;

constexpr int MAX_NAME_TRIES = 1000;
constexpr const char* FILE_NAME_PREFIX = "KX-2740 records ";
constexpr std::string_view UNFINISHED_PREFIX = ".kx2740-unfinished-";

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

// Copies `from` into the new file `to`, which must not exist. False with
// errno set when `to` could not be created.
bool copy_to_new_file(const std::string& from, const std::string& to) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        return false;
    }
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    char buf[1 << 16];
    while (ok) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) {
            break;
        }
        ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            ok = w > 0;
            done += ok ? w : 0;
        }
    }
    const int err = errno;
    if (in >= 0) {
        ::close(in);
    }
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    if (!ok) {
        ::unlink(to.c_str());
        throw Error("The workbook could not be copied to " + to + ": " + errno_text(err) + ".");
    }
    return true;
}

} // namespace

TempPlace create_temp_place(const std::string& outputFolder) {
    ensure_private_folder(outputFolder);
    TempPlace place;
    std::string dir = outputFolder + "/" + std::string(UNFINISHED_PREFIX) + "XXXXXX";
    if (!::mkdtemp(dir.data())) {
        throw Error("No temporary folder could be created in " + outputFolder + ": " +
                    errno_text(errno) + ".");
    }
    place.dir = dir;
    const std::string file = dir + "/workbook.xlsx";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        remove_temp_place(place);
        throw Error("No temporary file could be created in " + dir + ": " + errno_text(err) + ".");
    }
    ::close(fd);
    place.file = file;
    return place;
}

void remove_temp_place(TempPlace& place) {
    if (place.dir.empty()) {
        return;
    }
    if (DIR* d = ::opendir(place.dir.c_str())) {
        while (const dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                ::unlink((place.dir + "/" + name).c_str());
            }
        }
        ::closedir(d);
    }
    ::rmdir(place.dir.c_str());
    place.dir.clear();
    place.file.clear();
}

void remove_unfinished_workbooks(const std::string& outputFolder) {
    if (!private_folder_problem(outputFolder).empty()) {
        return;
    }
    DIR* d = ::opendir(outputFolder.c_str());
    if (!d) {
        return;
    }
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        struct stat st {};
        const std::string path = outputFolder + "/" + name;
        if (name.starts_with(UNFINISHED_PREFIX) && ::lstat(path.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            found.push_back(path);
        }
    }
    ::closedir(d);
    for (const std::string& dir : found) {
        TempPlace place{dir, {}};
        remove_temp_place(place);
    }
}

std::string place_finished_file(const std::string& tempFile, const std::string& outputFolder) {
    ensure_private_folder(outputFolder);
    const std::string base = outputFolder + "/" + FILE_NAME_PREFIX + file_time_stamp();
    for (int n = 1; n <= MAX_NAME_TRIES; ++n) {
        const std::string path =
            base + (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + ".xlsx";
        if (::link(tempFile.c_str(), path.c_str()) == 0) {
            return path;
        }
        if (errno == EEXIST) {
            continue;
        }
        // A file system without hard links.
        if (copy_to_new_file(tempFile, path)) {
            return path;
        }
        if (errno != EEXIST) {
            throw Error("The workbook could not be saved as " + path + ": " + errno_text(errno) +
                        ".");
        }
    }
    throw Error("No free file name was found for the workbook in " + outputFolder + ".");
}
