// The archive of reads: one CSV file per read, written with plain system
// calls through a descriptor of the checked folder, so that nothing is
// followed or replaced on the way.
#include "read_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "record_rows.h"

namespace {

std::string folder;
std::string lastFile;

struct OpenRead {
    int dirFd = -1;
    int fd = -1;
    std::string base; // "<date> <time>", with " (n)" where taken
    bool fahrenheit = false;
    bool reported = false;
    int records = 0; // record lines written
};
OpenRead current;

std::string partial_name(const std::string& base) {
    return base + " partial.csv";
}
std::string final_name(const std::string& base) {
    return base + ".csv";
}

std::string system_error(int err) {
    return std::strerror(err);
}

void report_once(WindowPort& w, const std::string& why) {
    if (current.reported) {
        return;
    }
    current.reported = true;
    w.report_error("This read is not kept in " + folder + ": " + why +
                   ". The read goes on without it.");
}

void close_fds() {
    if (current.fd >= 0) {
        ::close(current.fd);
        current.fd = -1;
    }
    if (current.dirFd >= 0) {
        ::close(current.dirFd);
        current.dirFd = -1;
    }
}

// The archive stops for this read; what was written stays as it is.
void give_up(WindowPort& w, const std::string& why) {
    report_once(w, why);
    close_fds();
}

// Creates the folder and its missing parents (0700). Existing parents are
// left as they are.
bool make_folders(const std::string& path, std::string& why) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') {
            continue;
        }
        const std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot create " + prefix + " (" + system_error(errno) + ")";
            return false;
        }
    }
    return true;
}

// Opens the folder without following a symlink and checks that it is the
// user's alone.
int open_checked_folder(std::string& why) {
    if (!make_folders(folder, why)) {
        return -1;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ELOOP || errno == ENOTDIR
                  ? "the folder is a symbolic link or not a folder"
                  : "cannot open the folder (" + system_error(errno) + ")";
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = "cannot examine the folder (" + system_error(errno) + ")";
    } else if (st.st_uid != ::geteuid()) {
        why = "the folder belongs to another user";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "the folder is writable by other users";
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

std::string time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
    return text;
}

bool exists_at(int dirFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool write_all(int fd, const std::string& text, int& err) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void set_read_archive_folder(const std::string& path) {
    folder = path;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
}

void disable_read_archive() {
    folder.clear();
}

const std::string& read_archive_folder() {
    return folder;
}

const std::string& last_archive_file() {
    return lastFile;
}

void archive_begin_read(WindowPort& w, bool fahrenheit) {
    close_fds();
    current = OpenRead{};
    current.fahrenheit = fahrenheit;
    if (folder.empty()) {
        return;
    }
    std::string why;
    current.dirFd = open_checked_folder(why);
    if (current.dirFd < 0) {
        give_up(w, why);
        return;
    }
    const std::string stamp = time_stamp();
    for (int n = 1; n <= 100 && current.fd < 0; ++n) {
        const std::string base = n == 1 ? stamp : stamp + " (" + std::to_string(n) + ")";
        if (exists_at(current.dirFd, final_name(base))) {
            continue;
        }
        current.fd = ::openat(current.dirFd, partial_name(base).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (current.fd >= 0) {
            current.base = base;
        } else if (errno != EEXIST) {
            give_up(w, "cannot create a file (" + system_error(errno) + ")");
            return;
        }
    }
    if (current.fd < 0) {
        give_up(w, "no free file name for " + stamp);
        return;
    }
    lastFile = folder + "/" + partial_name(current.base);
    int err = 0;
    if (!write_all(current.fd, csv_header(fahrenheit), err)) {
        give_up(w, "cannot write (" + system_error(err) + ")");
    }
}

void archive_record(WindowPort& w, std::uint32_t index, ReplyView reply) {
    if (current.fd < 0) {
        return;
    }
    // Without a buffer of ours, each record reaches the system at once.
    int err = 0;
    if (!write_all(current.fd, csv_line(index, reply, current.fahrenheit), err)) {
        give_up(w, "cannot write (" + system_error(err) + ")");
        return;
    }
    current.records += 1;
}

void archive_end_read(WindowPort& w, bool complete) {
    if (current.fd < 0) {
        close_fds();
        return;
    }
    if (::fsync(current.fd) != 0) {
        give_up(w, "cannot save the file (" + system_error(errno) + ")");
        return;
    }
    ::close(current.fd);
    current.fd = -1;
    if (!complete && current.records == 0) {
        // A read that failed before its first record leaves nothing behind.
        ::unlinkat(current.dirFd, partial_name(current.base).c_str(), 0);
        lastFile.clear();
    } else if (complete) {
        if (::renameat2(current.dirFd, partial_name(current.base).c_str(), current.dirFd,
                        final_name(current.base).c_str(), RENAME_NOREPLACE) == 0) {
            lastFile = folder + "/" + final_name(current.base);
        } else {
            report_once(w, "cannot rename the finished file (" + system_error(errno) + ")");
        }
    }
    ::fsync(current.dirFd);
    close_fds();
}
