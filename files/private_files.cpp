#include "private_files.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace files {

namespace {

constexpr int TEMP_NAME_TRIES = 100;
constexpr std::chrono::milliseconds STREAM_READER_WAIT{50};
constexpr mode_t PRIVATE_FOLDER_MODE = 0700;

std::string system_text(int err) {
    return std::strerror(err);
}

// A trailing "/" would make the last step follow a link.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

Fd dup_fd(int fd) {
    return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Makes the missing folders on the way to `path` and `path` itself.
bool make_folders(const std::string& path, FolderProblem& problem) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') {
            continue;
        }
        const std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) {
            problem = {prefix, system_text(errno), true, false};
            return false;
        }
    }
    return true;
}

// Why the open of `path` failed with `err`, in the words of the check.
std::string open_failure(const std::string& path, int err) {
    if (err == ELOOP || err == ENOTDIR) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                return "it is a symbolic link";
            }
            if (!S_ISDIR(st.st_mode)) {
                return "it is not a folder";
            }
        }
    }
    return system_text(err);
}

std::string random_suffix() {
    static constexpr char LETTERS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without the system's randomness the names still differ per try.
        static unsigned counter = 0;
        const unsigned long seed = static_cast<unsigned long>(::getpid()) * 2654435761u + ++counter;
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
        }
    }
    std::string text;
    for (const unsigned char b : bytes) {
        text += LETTERS[b % (sizeof LETTERS - 1)];
    }
    return text;
}

bool write_all(int fd, const char* p, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Where a file system has neither the flag nor hard links: a new copy.
Placed copy_to_new_name(int fromDir, const std::string& fromName, int toDir,
                        const std::string& toName) {
    const Fd in(::openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) {
        return Placed::Failed;
    }
    const Fd out(::openat(toDir, toName.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!out) {
        return errno == EEXIST ? Placed::Taken : Placed::Failed;
    }
    bool ok = ::fchmod(out.get(), st.st_mode & 0777) == 0;
    char buf[1 << 16];
    while (ok) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write_all(out.get(), buf, static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(out.get()) == 0;
    if (!ok) {
        const int err = errno;
        ::unlinkat(toDir, toName.c_str(), 0);
        errno = err;
        return Placed::Failed;
    }
    ::unlinkat(fromDir, fromName.c_str(), 0);
    return Placed::Yes;
}

void remove_tree_at(int dirFd, const std::string& name) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) {
        return;
    }
    const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
        return;
    }
    std::vector<std::string> names;
    DIR* d = ::fdopendir(sub);
    if (d == nullptr) {
        ::close(sub);
        return;
    }
    while (const dirent* entry = ::readdir(d)) {
        const std::string n = entry->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    for (const std::string& n : names) {
        remove_tree_at(::dirfd(d), n);
    }
    ::closedir(d);
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

} // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::string folder_problem_text(const FolderProblem& problem) {
    if (problem.folder.empty()) {
        return "No folder is set for the program's private files.";
    }
    if (problem.notMade) {
        return "The folder " + problem.folder + " could not be created: " + problem.reason + ".";
    }
    return "The folder " + problem.folder + " cannot be used for private files: " + problem.reason +
           ".";
}

bool open_private_folder(const std::string& given, bool create, Folder& out,
                         FolderProblem& problem) {
    const std::string path = without_trailing_slashes(given);
    problem = FolderProblem{};
    if (path.empty()) {
        return false;
    }
    if (create && !make_folders(path, problem)) {
        return false;
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        problem = {path, open_failure(path, err), false, err == ENOENT};
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        problem = {path, system_text(errno), false, false};
    } else if (st.st_uid != ::geteuid()) {
        problem = {path, "it belongs to another user", false, false};
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = {path, "other users can write to it", false, false};
    } else {
        out.fd = std::move(fd);
        out.path = path;
        return true;
    }
    return false;
}

bool make_private_folder(const std::string& path, FolderProblem& problem) {
    Folder folder;
    return open_private_folder(path, true, folder, problem);
}

std::string private_folder_problem(const std::string& path) {
    Folder folder;
    FolderProblem problem;
    if (open_private_folder(path, false, folder, problem) || problem.missing) {
        return {};
    }
    return problem.reason;
}

bool open_user_folder(const std::string& path, Folder& out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    out.fd = std::move(fd);
    out.path = path;
    return true;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string NewFile::path() const {
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

namespace {

// A file of `folder` opened as `fd`, with a descriptor of the folder of its
// own (`dirFd`).
NewFile opened_file(const Folder& folder, const std::string& name, Fd fd, Fd dirFd) {
    NewFile file;
    file.fd = std::move(fd);
    file.dirFd = std::move(dirFd);
    file.folder = folder.path;
    file.name = name;
    return file;
}

} // namespace

bool create_file(const Folder& folder, const std::string& name, mode_t mode, NewFile& out) {
    Fd fd(::openat(folder.fd.get(), name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (!fd) {
        return false;
    }
    Fd dirFd = dup_fd(folder.fd.get());
    // The umask may have taken bits away (or, at 000, none): the mode is set.
    if (!dirFd || ::fchmod(fd.get(), mode & 0777) != 0) {
        const int err = errno;
        ::unlinkat(folder.fd.get(), name.c_str(), 0);
        errno = err;
        return false;
    }
    out = opened_file(folder, name, std::move(fd), std::move(dirFd));
    return true;
}

bool create_temp_file(const Folder& folder, const std::string& prefix, mode_t mode, NewFile& out) {
    for (int i = 0; i < TEMP_NAME_TRIES; ++i) {
        if (create_file(folder, prefix + random_suffix(), mode, out)) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

bool create_temp_folder(const Folder& folder, const std::string& prefix, std::string& name) {
    for (int i = 0; i < TEMP_NAME_TRIES; ++i) {
        const std::string candidate = prefix + random_suffix();
        if (::mkdirat(folder.fd.get(), candidate.c_str(), PRIVATE_FOLDER_MODE) == 0) {
            name = candidate;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

bool adopt_file(const Folder& folder, const std::string& name, NewFile& out) {
    Fd fd(::openat(folder.fd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return false;
    }
    Fd dirFd = dup_fd(folder.fd.get());
    if (!S_ISREG(st.st_mode) || !dirFd) {
        errno = S_ISREG(st.st_mode) ? errno : EINVAL;
        return false;
    }
    out = opened_file(folder, name, std::move(fd), std::move(dirFd));
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.wholeEnd = out.size;
    return true;
}

int open_stream(const std::string& path, const std::function<bool()>& stopped) {
    // Without blocking, so that a FIFO nobody reads is waited for here.
    int fd = -1;
    for (;;) {
        fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO || (stopped && stopped())) {
            break;
        }
        std::this_thread::sleep_for(STREAM_READER_WAIT);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool write_text(NewFile& file, std::string_view text) {
    if (write_all(file.fd.get(), text.data(), text.size())) {
        file.size += text.size();
        return true;
    }
    // What went in of this text is torn: it goes again.
    const int err = errno;
    if (::ftruncate(file.fd.get(), static_cast<off_t>(file.wholeEnd)) == 0) {
        ::lseek(file.fd.get(), static_cast<off_t>(file.wholeEnd), SEEK_SET);
    }
    file.size = file.wholeEnd;
    errno = err;
    return false;
}

void mark_header_end(NewFile& file) {
    file.wholeEnd = file.size;
}

void mark_record_end(NewFile& file) {
    file.wholeEnd = file.size;
    file.records += 1;
}

bool write_record(NewFile& file, std::string_view text) {
    if (!write_text(file, text)) {
        return false;
    }
    mark_record_end(file);
    return true;
}

bool sync_file(const NewFile& file) {
    return ::fsync(file.fd.get()) == 0 && ::fsync(file.dirFd.get()) == 0;
}

void sync_folder(const Folder& folder) {
    ::fsync(folder.fd.get());
}

Placed place_name(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
    if (::renameat2(fromDir, fromName.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE) == 0) {
        return Placed::Yes;
    }
    if (errno == EEXIST) {
        return Placed::Taken;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return Placed::Failed;
    }
    // A file system without the flag: a hard link fails on a name that is
    // there as well.
    if (::linkat(fromDir, fromName.c_str(), toDir, toName.c_str(), 0) == 0) {
        ::unlinkat(fromDir, fromName.c_str(), 0);
        return Placed::Yes;
    }
    if (errno == EEXIST) {
        return Placed::Taken;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) {
        return Placed::Failed;
    }
    return copy_to_new_name(fromDir, fromName, toDir, toName);
}

Placed place_file(NewFile& file, const Folder& to, const std::string& name) {
    if (!sync_file(file)) {
        return Placed::Failed;
    }
    const Placed placed = place_name(file.dirFd.get(), file.name, to.fd.get(), name);
    if (placed == Placed::Yes) {
        sync_folder(to);
        file.dirFd = dup_fd(to.fd.get());
        file.folder = to.path;
        file.name = name;
    }
    return placed;
}

Placed rename_file(NewFile& file, const std::string& name) {
    if (!sync_file(file)) {
        return Placed::Failed;
    }
    const Placed placed = place_name(file.dirFd.get(), file.name, file.dirFd.get(), name);
    if (placed == Placed::Yes) {
        ::fsync(file.dirFd.get());
        file.name = name;
    }
    return placed;
}

bool replace_regular_file(NewFile& file, const Folder& to, const std::string& name) {
    struct stat st {};
    if (::fstatat(to.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return false;
    }
    // The file it replaces keeps its owner where we may give it (as root),
    // else at least its group where we are in it, and its mode either way.
    if (::fchown(file.fd.get(), st.st_uid, st.st_gid) != 0) {
        [[maybe_unused]] const int ignored =
            ::fchown(file.fd.get(), static_cast<uid_t>(-1), st.st_gid);
    }
    if (::fchmod(file.fd.get(), st.st_mode & 0777) != 0 || !sync_file(file) ||
        ::renameat(file.dirFd.get(), file.name.c_str(), to.fd.get(), name.c_str()) != 0) {
        return false;
    }
    sync_folder(to);
    file.dirFd = dup_fd(to.fd.get());
    file.folder = to.path;
    file.name = name;
    return true;
}

bool keep_whole_records(NewFile& file) {
    if (file.records == 0) {
        abandon_file(file);
        return false;
    }
    if (file.size != file.wholeEnd) {
        ::ftruncate(file.fd.get(), static_cast<off_t>(file.wholeEnd));
        file.size = file.wholeEnd;
    }
    sync_file(file);
    return true;
}

void abandon_file(NewFile& file) {
    if (file.dirFd && !file.name.empty()) {
        ::unlinkat(file.dirFd.get(), file.name.c_str(), 0);
    }
    close_file(file);
}

void close_file(NewFile& file) {
    file.fd.reset();
    file.dirFd.reset();
}

std::string numbered_name(const std::string& stem, int n, const std::string& suffix,
                          Numbering numbering) {
    if (n == 1) {
        return stem + suffix;
    }
    const std::string number = std::to_string(n);
    return stem + (numbering == Numbering::Dashed ? "-" + number : " (" + number + ")") + suffix;
}

Placed try_numbered_names(const std::string& stem, const std::string& suffix, int tries,
                          const std::function<Placed(const std::string& name)>& attempt,
                          std::string& name, Numbering numbering) {
    Placed answer = Placed::Taken;
    for (int n = 1; n <= tries && answer == Placed::Taken; ++n) {
        name = numbered_name(stem, n, suffix, numbering);
        answer = attempt(name);
    }
    return answer;
}

void remove_tree(const Folder& folder, const std::string& name) {
    remove_tree_at(folder.fd.get(), name);
}

void sweep_temporaries(const std::string& path, std::string_view prefix, const std::string& keep) {
    Folder folder;
    FolderProblem problem;
    if (!open_private_folder(path, false, folder, problem)) {
        return;
    }
    const int listed = ::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (d == nullptr) {
        if (listed >= 0) {
            ::close(listed);
        }
        return;
    }
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (name.starts_with(prefix) && name != keep &&
            ::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_uid == ::geteuid()) {
            found.push_back(name);
        }
    }
    ::closedir(d);
    for (const std::string& name : found) {
        remove_tree(folder, name);
    }
}

} // namespace files
