#include "device_trace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "private_files.h"

namespace {

std::FILE* traceFile = nullptr;
std::chrono::steady_clock::time_point traceStart;

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - traceStart).count();
}

void bytes_line(char direction, int lengthByte, const std::uint8_t* bytes, std::size_t n) {
    std::fprintf(traceFile, "%.6f %c", seconds(), direction);
    if (lengthByte >= 0) {
        std::fprintf(traceFile, " %02X", static_cast<unsigned>(lengthByte));
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::fprintf(traceFile, " %02X", bytes[i]);
    }
    std::fputc('\n', traceFile);
}

// Two paths name one file: the same inode when both exist, else the same
// path once made absolute and normal.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    std::error_code ec;
    const auto ca = std::filesystem::weakly_canonical(a, ec);
    const auto cb = std::filesystem::weakly_canonical(b, ec);
    return !ec && ca == cb;
}

} // namespace

void set_trace_file(std::FILE* file, const std::string& program) {
    traceFile = file;
    traceStart = std::chrono::steady_clock::now();
    if (traceFile != nullptr) {
        std::fprintf(traceFile,
                     "# %s trace: seconds, '>' sent frame, '<' received length byte and payload, "
                     "'.' note\n",
                     program.c_str());
    }
}

std::FILE* trace_file() {
    return traceFile;
}

void trace_note(const std::string& text) {
    if (traceFile != nullptr) {
        std::fprintf(traceFile, "%.6f . %s\n", seconds(), text.c_str());
    }
}

void trace_sent(const std::uint8_t* frame, std::size_t n) {
    if (traceFile != nullptr) {
        bytes_line('>', -1, frame, n);
    }
}

void trace_received(std::uint8_t lengthByte, const std::uint8_t* payload, std::size_t n) {
    if (traceFile == nullptr) {
        return;
    }
    // The payload up to its length byte or its last non-zero byte, whichever
    // is further: the rest is zero.
    std::size_t shown = std::min<std::size_t>(lengthByte, n);
    for (std::size_t i = shown; i < n; ++i) {
        if (payload[i] != 0) {
            shown = i + 1;
        }
    }
    bytes_line('<', lengthByte, payload, shown);
}

std::FILE* open_trace_file(const std::string& path, bool force, const std::string& other,
                           const std::function<bool()>& stopped, std::string& error) {
    if (!other.empty() && same_file(path, other)) {
        error = "the trace " + path + " cannot be the output file";
        return nullptr;
    }
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    int fd = -1;
    if (exists && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        // Written as it is; a signal ends the wait for a FIFO's reader.
        fd = files::open_stream(path, stopped);
    } else if (exists && !force) {
        error = "the trace " + path + " exists already (--force replaces it)";
        return nullptr;
    } else if (exists && !S_ISREG(st.st_mode)) {
        error = "the trace " + path + " is not a regular file";
        return nullptr;
    } else if (exists) {
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
            ::close(fd);
            fd = -1;
        }
    } else {
        files::Folder folder;
        files::NewFile created;
        if (files::open_user_folder(files::folder_of(path), folder) &&
            files::create_file(folder, files::name_of(path), 0600, created)) {
            fd = created.fd.release();
        }
    }
    if (fd < 0) {
        error = "the trace " + path + " could not be written: " +
                (errno == ENXIO ? std::string("nobody reads the FIFO") : std::strerror(errno));
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        error = "the trace " + path + " could not be written: " + std::strerror(errno);
        ::close(fd);
    }
    return file;
}
