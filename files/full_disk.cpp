/*
 * Tells the write errors that mean no room is left from the rest, and names the device such
 * failures share by climbing from a path to its nearest existing folder and reading its device
 * number.
 */
#include "files/full_disk.h"

#include <cerrno>
#include <sys/stat.h>

namespace files {

bool disk_is_full(int err) {
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

std::string full_disk_cause(const std::string& path) {
    std::string at = path;
    while (!at.empty()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            return "full disk " + std::to_string(st.st_dev);
        }
        const std::size_t slash = at.find_last_of('/');
        if (at == "/" || slash == std::string::npos) {
            break;
        }
        // A path with no slash ends the climb. Otherwise the last name is dropped, and a slash at
        // position 0 leaves "/": "/a" becomes "/".
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    return {};
}

} // namespace files
