// The archive of reads: one CSV file per read, written with plain system
// calls through a descriptor of the checked folder, so that nothing is
// followed or replaced on the way.
#include "read_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "private_folder.h"
#include "record_rows.h"

namespace {

std::string folder;
ReadKeeper keeper;

struct OpenRead {
    int dirFd = -1;
    int fd = -1;
    std::string base; // "<date> <time>", with " (n)" where taken
    bool fahrenheit = false;
    bool reported = false;
    int records = 0; // record lines written
};
OpenRead current;

// Syncing and naming the finished file can take long on a slow disk: it
// runs on a thread of its own, which the next read (or the program's end)
// waits for before it starts.
struct Finisher {
    std::thread thread;
    std::mutex lock;
    std::string file;  // the last read's file as it is named now
    std::string error; // why the last read's file could not be finished
};
Finisher finisher;
struct JoinAtExit {
    ~JoinAtExit() { archive_wait(); }
} joinAtExit;

void set_last_file(const std::string& file) {
    const std::lock_guard<std::mutex> guard(finisher.lock);
    finisher.file = file;
}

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

// On the finisher's thread: the file synced and closed, renamed when the
// read is complete, removed when it failed before its first record.
void finish_file(OpenRead read, bool complete, std::string where) {
    std::string file = where + "/" + partial_name(read.base);
    std::string why;
    if (::fsync(read.fd) != 0) {
        why = "cannot save " + file + " (" + system_error(errno) + ")";
    }
    ::close(read.fd);
    if (!why.empty()) {
        // Kept under the name of an incomplete read.
    } else if (!complete && read.records == 0) {
        ::unlinkat(read.dirFd, partial_name(read.base).c_str(), 0);
        file.clear();
    } else if (complete) {
        if (::renameat2(read.dirFd, partial_name(read.base).c_str(), read.dirFd,
                        final_name(read.base).c_str(), RENAME_NOREPLACE) == 0) {
            file = where + "/" + final_name(read.base);
        } else {
            why = "cannot rename " + file + " (" + system_error(errno) + ")";
        }
    }
    ::fsync(read.dirFd);
    ::close(read.dirFd);
    const std::lock_guard<std::mutex> guard(finisher.lock);
    finisher.file = file;
    finisher.error = why;
}

} // namespace

void archive_wait() {
    if (finisher.thread.joinable()) {
        finisher.thread.join();
    }
}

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

std::string last_archive_file() {
    const std::lock_guard<std::mutex> guard(finisher.lock);
    return finisher.file;
}

void set_read_keeper(const ReadKeeper& k) {
    keeper = k;
}

void archive_begin_read(WindowPort& w, bool fahrenheit) {
    if (keeper.begin) {
        keeper.begin(w, fahrenheit);
    }
    close_fds();
    archive_wait();
    std::string lastError;
    {
        const std::lock_guard<std::mutex> guard(finisher.lock);
        lastError.swap(finisher.error);
    }
    if (!lastError.empty()) {
        w.report_error("The last read was not kept in full: " + lastError + ".");
    }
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
    const std::string stamp = file_time_stamp();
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
    set_last_file(folder + "/" + partial_name(current.base));
    int err = 0;
    if (!write_all(current.fd, csv_header(fahrenheit), err)) {
        give_up(w, "cannot write (" + system_error(err) + ")");
    }
}

void archive_record(WindowPort& w, std::uint32_t index, ReplyView reply) {
    if (keeper.record) {
        keeper.record(w, index, reply);
    }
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
    if (keeper.end) {
        keeper.end(w, complete);
    }
    (void)w; // what fails from here on is reported when the next read starts
    if (current.fd < 0) {
        close_fds();
        return;
    }
    archive_wait();
    finisher.thread = std::thread(finish_file, current, complete, folder);
    current.fd = -1;
    current.dirFd = -1;
}
