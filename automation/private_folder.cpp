/*
 * Creates and checks folders for private files, and formats times for file names.
 * ensure_private_folder makes each missing part of the path with mode 0700. It then passes the
 * final folder to private_folder_problem, which inspects it with lstat so that a link is reported
 * rather than followed. local_time_text formats a time_t in local time through a 64-byte buffer.
 */
#include "private_folder.h"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "automation.h"

namespace {

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

} // namespace

std::string private_folder_problem(const std::string& path) {
    // A trailing "/" would make lstat() follow a link.
    std::string folder = path;
    // The loop stops at size 1, so "/" stays "/" and "/a/b//" becomes "/a/b".
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        // A missing folder is not a problem here, because ensure_private_folder creates it before
        // checking.
        return errno == ENOENT ? std::string() : errno_text(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return "it is a symbolic link";
    }
    if (!S_ISDIR(st.st_mode)) {
        return "it is not a folder";
    }
    if (st.st_uid != ::geteuid()) {
        return "it belongs to another user";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "other users can write to it";
    }
    return {};
}

void ensure_private_folder(const std::string& folder) {
    if (folder.empty()) {
        throw automation::Error("No folder is set for the program's private files.");
    }
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts at pos + 1, so a leading "/" is never a cut point: "/a/b" gives "/a"
        // and then "/a/b", the last through npos, which makes substr take the rest.
        pos = folder.find('/', pos + 1);
        const std::string prefix = folder.substr(0, pos);
        // Parents that already exist are accepted as they are; only the final folder is checked
        // afterwards.
        if (prefix.empty() || ::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) {
            continue;
        }
        throw automation::Error("The folder " + prefix +
                                " could not be created: " + errno_text(errno) + ".");
    }
    const std::string problem = private_folder_problem(folder);
    if (!problem.empty()) {
        throw automation::Error("The folder " + folder +
                                " cannot be used for private files: " + problem + ".");
    }
}

std::string local_time_text(std::time_t when, const char* format) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

std::string file_time_stamp() {
    return local_time_text(std::time(nullptr), "%Y-%m-%d %H-%M-%S");
}
