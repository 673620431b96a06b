#include "files/private_files.h"

#include <cerrno>
#include <chrono>
#include <climits>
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

// Why a folder cannot be on the way to ours (`last` false), or be ours:
// empty when it can. On the way, a folder is the user's or root's and
// nobody else can write to it, as OpenSSH's StrictModes has it; a sticky
// folder of root's (/tmp) passes, since nobody else may rename or remove
// what is ours in it. Our own folder is the user's alone.
std::string folder_fault(const struct stat& st, bool last) {
    const uid_t me = ::geteuid();
    if (!S_ISDIR(st.st_mode)) {
        return "it is not a folder";
    }
    if (st.st_uid != me && (last || st.st_uid != 0)) {
        return "it belongs to another user";
    }
    const bool rootSticky = !last && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !rootSticky) {
        return "other users can write to it";
    }
    return {};
}

std::string joined(const std::string& folder, const std::string& name) {
    if (name == "..") {
        const std::size_t slash = folder.rfind('/');
        return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
    }
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

// Pushes the names of `path` so that its first is on top.
void push_names(const std::string& path, std::vector<std::string>& stack) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at && path.compare(at, end - at, ".") != 0) {
            names.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    stack.insert(stack.end(), names.rbegin(), names.rend());
}

constexpr int MAX_LINKS = 40;
constexpr int STEP_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Walks `path` from "/" one folder at a time by descriptor: each is opened
// below the one before with O_NOFOLLOW and checked (folder_fault) before
// the next is opened, so no name is looked up again between a check and
// its use. With `create`, missing folders are made 0700 on the way. A
// symbolic link on the way is followed only when it is the user's or
// root's, in a folder that passed; the folder asked for is never a link.
bool walk_to_folder(const std::string& path, bool create, bool shared, Folder& out,
                    FolderProblem& problem) {
    std::string absolute = path;
    if (absolute.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            problem = {path, system_text(errno), false, false};
            return false;
        }
        absolute = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> stack;
    push_names(absolute, stack);
    Fd dir;
    std::string at;
    const auto from_root = [&] {
        dir.reset(::open("/", STEP_FLAGS));
        at = "/";
        if (!dir) {
            problem = {"/", system_text(errno), false, false};
        }
        return static_cast<bool>(dir);
    };
    if (!from_root()) {
        return false;
    }
    const uid_t me = ::geteuid();
    int links = 0;
    for (;;) {
        const bool last = stack.empty();
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0) {
            problem = {last ? path : at, system_text(errno), false, false};
            return false;
        }
        if (const std::string fault = folder_fault(st, last && !shared); !fault.empty()) {
            problem = {last ? path : at, fault, false, false};
            return false;
        }
        if (last) {
            // Ours, opened for use (listing, syncing).
            Fd opened(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!opened) {
                problem = {path, system_text(errno), false, false};
                return false;
            }
            out.fd = std::move(opened);
            out.path = path;
            return true;
        }
        const std::string name = stack.back();
        stack.pop_back();
        const std::string next = stack.empty() ? path : joined(at, name);
        Fd fd(::openat(dir.get(), name.c_str(), STEP_FLAGS));
        if (!fd && errno == ENOENT && create) {
            if (::mkdirat(dir.get(), name.c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) {
                problem = {next, system_text(errno), true, false};
                return false;
            }
            fd.reset(::openat(dir.get(), name.c_str(), STEP_FLAGS));
            struct stat made {};
            // The umask may have taken bits away.
            if (fd && ::fstat(fd.get(), &made) == 0 && made.st_uid == me &&
                (made.st_mode & 0777) != PRIVATE_FOLDER_MODE) {
                ::fchmodat(dir.get(), name.c_str(), PRIVATE_FOLDER_MODE, 0);
            }
        }
        if (fd) {
            dir = std::move(fd);
            at = joined(at, name);
            continue;
        }
        const int err = errno;
        struct stat ls {};
        const bool seen = ::fstatat(dir.get(), name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0;
        if (seen && S_ISLNK(ls.st_mode)) {
            if (stack.empty()) {
                problem = {next, "it is a symbolic link", false, false};
                return false;
            }
            if (ls.st_uid != me && ls.st_uid != 0) {
                problem = {next, "it is a symbolic link of another user", false, false};
                return false;
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
            if (n <= 0 || ++links > MAX_LINKS) {
                problem = {next, system_text(n <= 0 ? errno : ELOOP), false, false};
                return false;
            }
            target.resize(static_cast<std::size_t>(n));
            push_names(target, stack);
            if (target.front() == '/' && !from_root()) {
                return false;
            }
            continue;
        }
        if (seen && !S_ISDIR(ls.st_mode)) {
            problem = {next, "it is not a folder", false, false};
            return false;
        }
        problem = {next, system_text(err), false, err == ENOENT};
        return false;
    }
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
    return walk_to_folder(path, create, false, out, problem);
}

bool open_shared_folder(const std::string& given, Folder& out, FolderProblem& problem) {
    const std::string path = without_trailing_slashes(given);
    problem = FolderProblem{};
    return !path.empty() && walk_to_folder(path, false, true, out, problem);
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

Fd open_private_file(const std::string& path, std::string& why) {
    Folder folder;
    FolderProblem problem;
    if (!open_private_folder(folder_of(path), false, folder, problem)) {
        why = folder_problem_text(problem);
        return Fd();
    }
    Fd fd(::openat(folder.fd.get(), name_of(path).c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        why = path + ": " + system_text(errno);
        return Fd();
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        why = path + (S_ISREG(st.st_mode) ? " belongs to another user" : " is not a regular file");
        return Fd();
    }
    return fd;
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
    // Looked at before it is opened: opening another user's FIFO would
    // already be seen by its reader.
    const Fd probe(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat seen {};
    if (!probe || ::fstat(probe.get(), &seen) != 0) {
        return -1;
    }
    if (!(S_ISFIFO(seen.st_mode) || S_ISCHR(seen.st_mode))) {
        errno = EINVAL;
        return -1;
    }
    if (seen.st_uid != ::geteuid()) {
        errno = EPERM;
        return -1;
    }
    // The very file looked at, opened again through its descriptor; without
    // blocking, so that a FIFO nobody reads is waited for here.
    const std::string again = "/proc/self/fd/" + std::to_string(probe.get());
    int fd = -1;
    for (;;) {
        fd = ::open(again.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO || (stopped && stopped())) {
            break;
        }
        std::this_thread::sleep_for(STREAM_READER_WAIT);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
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
    // Private until it is in place; then the file it replaced gives it its
    // owner where we may give it (as root), else at least its group where
    // we are in it, and its mode either way.
    if (::fchmod(file.fd.get(), 0600) != 0 || !sync_file(file) ||
        ::renameat(file.dirFd.get(), file.name.c_str(), to.fd.get(), name.c_str()) != 0) {
        return false;
    }
    sync_folder(to);
    file.dirFd = dup_fd(to.fd.get());
    file.folder = to.path;
    file.name = name;
    if (::fchown(file.fd.get(), st.st_uid, st.st_gid) != 0) {
        [[maybe_unused]] const int ignored =
            ::fchown(file.fd.get(), static_cast<uid_t>(-1), st.st_gid);
    }
    [[maybe_unused]] const int kept = ::fchmod(file.fd.get(), st.st_mode & 0777);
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
    switch (numbering) {
    case Numbering::Dashed:
        return stem + "-" + std::to_string(n) + suffix;
    case Numbering::Dotted:
        return stem + suffix + "." + std::to_string(n - 1);
    case Numbering::Parenthesised:
        break;
    }
    return stem + " (" + std::to_string(n) + ")" + suffix;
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
