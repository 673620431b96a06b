/*
 * Opens folders and files by descriptor, and creates, writes, names and removes them, so that no
 * name is looked up again between a check and its use. Private and shared folders come from
 * walk_to_folder, and user and output folders from a plain open. Files made in a Folder become a
 * NewFile, which holds its own descriptor of the folder it is named in, so later links and renames
 * work against that folder. A NewFile is written through write_text or write_record, which track
 * its size and the end of the last whole record. It is then named through place_file, give_name or
 * give_place after sync_file, and ends in close_file or abandon_file. Failures come back through
 * errno, a FolderProblem or a text, and naming returns a Placed value so that a taken name can be
 * told from a swapped or failed one.
 */
#include "files/private_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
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

// Temporary names, temporary folders and numbered names are each tried at most this many times,
// and only EEXIST leads to another try.
constexpr int TEMP_NAME_TRIES = 100;
// How long open_stream sleeps between tries while a FIFO has no reader; `stopped` is asked before
// each sleep.
constexpr std::chrono::milliseconds STREAM_READER_WAIT{50};
constexpr mode_t PRIVATE_FOLDER_MODE = 0700;

std::string system_text(int err) {
    return std::strerror(err);
}

// A trailing "/" would make the last step follow a link.
std::string without_trailing_slashes(std::string path) {
    // The loop stops at size 1, so "/" or "///" stays "/" and never becomes the empty path that
    // callers read as no folder set.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// F_DUPFD_CLOEXEC gives a second descriptor of the same open folder with close-on-exec set, so a
// NewFile can own it apart from the Folder; on failure the Fd holds -1.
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
    // A folder on the way may be root's; our own folder, when private, must be the effective
    // user's.
    if (st.st_uid != me && (last || st.st_uid != 0)) {
        return "it belongs to another user";
    }
    // Example: /tmp, root's with mode 1777, is writable by others but passes on the way, since it
    // is root's and sticky. A 0777 folder of the user's without the sticky bit is refused.
    const bool rootSticky = !last && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !rootSticky) {
        return "other users can write to it";
    }
    return {};
}

std::string joined(const std::string& folder, const std::string& name) {
    // ".." cuts the last name from the text: joined("/home/a", "..") is "/home" and
    // joined("/home", "..") is "/". Other names are appended with one slash, so joined("/", "x")
    // is "/x".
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
        // Empty names (from "//") and "." are dropped, while ".." is kept for openat to resolve.
        // Example: "/a/./b//c" gives a, b, c.
        if (end > at && path.compare(at, end - at, ".") != 0) {
            names.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    // Pushed reversed so that stack.back() is the first name; a link's target names land on top of
    // what remains of the path.
    stack.insert(stack.end(), names.rbegin(), names.rend());
}

// The number of links one walk may follow before it reports ELOOP.
constexpr int MAX_LINKS = 40;
// O_PATH opens a step only to walk from it. With O_NOFOLLOW and O_DIRECTORY, a name that is a link
// or not a folder fails to open and is looked at by hand below.
constexpr int STEP_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Walks `path` from "/" one folder at a time by descriptor: each is opened
// below the one before with O_NOFOLLOW and checked (folder_fault) before
// the next is opened, so no name is looked up again between a check and
// its use. With `create`, missing folders are made 0700 on the way. A
// symbolic link on the way is followed only when it is the user's or
// root's, in a folder that passed; the folder asked for is never a link.
bool walk_to_folder(const std::string& path, bool create, bool shared, Folder& out,
                    FolderProblem& problem) {
    // A relative path is made absolute from the working folder, so every walk starts at "/" and
    // checks each folder from the root down.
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
    // Restarts at "/". It is used at the start and when a link's target is absolute, whose names
    // were just pushed on top.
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
        // The stack is empty only once every name has been opened, so `dir` is then the folder
        // asked for.
        const bool last = stack.empty();
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0) {
            // Problems name the caller's path at the last step, else the text path reached so far.
            problem = {last ? path : at, system_text(errno), false, false};
            return false;
        }
        // A shared folder is checked by the on-the-way rules even as the last step, so a
        // root-owned sticky folder passes as the target.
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
            // out.path keeps the path as the caller gave it, relative or not.
            out.fd = std::move(opened);
            out.path = path;
            return true;
        }
        const std::string name = stack.back();
        stack.pop_back();
        // The next step's text is the caller's own path when this is its last name, so problems
        // about it read as the caller wrote it.
        const std::string next = stack.empty() ? path : joined(at, name);
        Fd fd(::openat(dir.get(), name.c_str(), STEP_FLAGS));
        // Only a missing name is made, and only with `create`. EEXIST from mkdirat means someone
        // made it first; the open below and the next round's checks then judge what is there.
        if (!fd && errno == ENOENT && create) {
            if (::mkdirat(dir.get(), name.c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) {
                problem = {next, system_text(errno), true, false};
                return false;
            }
            // Reopened with the same flags. Anything other than a folder there fails to open, and
            // a folder of another user is refused by folder_fault on the next round.
            fd.reset(::openat(dir.get(), name.c_str(), STEP_FLAGS));
            // The mode is set only on a folder that is the user's, so a folder another made in the
            // race is left untouched and refused later.
            struct stat made {};
            // The umask may have taken bits away.
            if (fd && ::fstat(fd.get(), &made) == 0 && made.st_uid == me &&
                (made.st_mode & 0777) != PRIVATE_FOLDER_MODE) {
                ::fchmodat(dir.get(), name.c_str(), PRIVATE_FOLDER_MODE, 0);
            }
        }
        // Opened: the walk descends and extends the text path, and the new folder is checked at
        // the top of the loop before anything below it is opened.
        if (fd) {
            dir = std::move(fd);
            at = joined(at, name);
            continue;
        }
        // errno is saved before fstatat can change it, for the report when the name is neither a
        // link nor a non-folder.
        const int err = errno;
        struct stat ls {};
        const bool seen = ::fstatat(dir.get(), name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0;
        // A link as the final name is refused. A link on the way is followed only if it is the
        // user's or root's, and its target names replace it on the stack. Example: "data" in
        // /home/u pointing to "../store" pushes "..", "store", which open /home and then
        // /home/store.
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
            // readlinkat returns the byte count without a trailing NUL, so the buffer is cut to n.
            // A count of 0 or less, or the 41st link, ends the walk.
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
        // The open's own error stands, and `missing` is set only for ENOENT, which
        // private_folder_problem reads as no problem.
        problem = {next, system_text(err), false, err == ENOENT};
        return false;
    }
}

// Six characters, one per byte, from a 62-character set: byte 200 gives LETTERS[200 % 62], which
// is LETTERS[14], 'O'.
std::string random_suffix() {
    static constexpr char LETTERS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without the system's randomness the names still differ per try.
        static unsigned counter = 0;
        // Fallback: the pid times a fixed multiplier plus a per-call counter, spread over the six
        // bytes by shifting 5 more bits for each.
        const unsigned long seed = static_cast<unsigned long>(::getpid()) * 2654435761u + ++counter;
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
        }
    }
    std::string text;
    for (const unsigned char b : bytes) {
        // sizeof LETTERS counts the closing NUL, so 1 is taken off to keep it out.
        text += LETTERS[b % (sizeof LETTERS - 1)];
    }
    return text;
}

// Loops until all `left` bytes are written and retries EINTR. A write of 0 is reported as EIO, so
// a false return always comes with an errno.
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
    // O_NOFOLLOW makes a link at the source name fail to open instead of copying what it points
    // to.
    const Fd in(::openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) {
        return Placed::Failed;
    }
    // O_EXCL makes an existing target name fail with EEXIST, matching the Taken answer of the
    // rename and link paths.
    const Fd out(::openat(toDir, toName.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!out) {
        return errno == EEXIST ? Placed::Taken : Placed::Failed;
    }
    // fchmod gives back the source's permission bits that the umask may have taken from the new
    // file.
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
    // Only a fully written and synced copy counts. Otherwise the partial copy is removed and errno
    // restored to the copy's own error.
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
    // unlinkat on a folder fails with EISDIR or EPERM, which is the sign to empty it first. Any
    // other outcome, ENOENT included, ends here quietly.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) {
        return;
    }
    // O_NOFOLLOW makes a link at that name fail to open, so the descent never leaves the tree by a
    // link.
    const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
        return;
    }
    // Names are gathered first so the folder is not changed while readdir goes over it.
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
        // Each entry is removed relative to this folder's own descriptor, not by a path.
        remove_tree_at(::dirfd(d), n);
    }
    ::closedir(d);
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

} // namespace

// A self-move does nothing. Otherwise the held descriptor is closed and `other`'s taken over,
// leaving `other` at -1.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

// Gives up ownership without closing, so the caller must close what is returned.
int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes the held descriptor only if it is valid, then holds `fd`, which may be -1.
void Fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::string folder_problem_text(const FolderProblem& problem) {
    // An empty folder means the problem was never filled in, as when no path was given.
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
    // Trailing slashes are dropped before the walk. The problem is cleared first, so a failure for
    // an empty path leaves an empty folder, which folder_problem_text reads as no folder set.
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
    // The same walk, but the last folder may be root's and sticky, and nothing is created.
    return !path.empty() && walk_to_folder(path, false, true, out, problem);
}

bool make_private_folder(const std::string& path, FolderProblem& problem) {
    Folder folder;
    // Makes every missing folder on the way 0700 and closes the result at once; only success and
    // the problem are kept.
    return open_private_folder(path, true, folder, problem);
}

std::string private_folder_problem(const std::string& path) {
    Folder folder;
    FolderProblem problem;
    // Empty when the folder is fine or simply not there yet (problem.missing), so a folder still
    // to be made is no fault; otherwise just the reason.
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
    // The folder is walked and checked first and the file opened from its descriptor. O_NONBLOCK
    // keeps a FIFO at the name from blocking the open; the checks below then refuse it.
    Fd fd(::openat(folder.fd.get(), name_of(path).c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        why = path + ": " + system_text(errno);
        return Fd();
    }
    // Only a regular file of the effective user passes, and the text says which test failed.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        why = path + (S_ISREG(st.st_mode) ? " belongs to another user" : " is not a regular file");
        return Fd();
    }
    return fd;
}

bool open_user_folder(const std::string& path, Folder& out) {
    // A plain open that follows links and checks neither owner nor mode; the path is kept as
    // given.
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    out.fd = std::move(fd);
    out.path = path;
    return true;
}

// No slash gives "." and a slash only at the front gives "/": "a" gives ".", "/a" gives "/" and
// "x/y/z" gives "x/y".
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // Everything after the last slash, so "x/y/" gives an empty name, which save_file refuses.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string NewFile::path() const {
    // The root folder is left out of the text so the path never starts with "//".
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
    // O_EXCL with O_NOFOLLOW fails with EEXIST on any existing name, links included, which
    // create_temp_file takes as a cue to try another name.
    Fd fd(::openat(folder.fd.get(), name.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (!fd) {
        return false;
    }
    Fd dirFd = dup_fd(folder.fd.get());
    // The umask may have taken bits away (or, at 000, none): the mode is set.
    if (!dirFd || ::fchmod(fd.get(), mode & 0777) != 0) {
        // On failure the new file is removed and errno restored, so the caller sees why the
        // failing step failed, not what unlinkat did.
        const int err = errno;
        ::unlinkat(folder.fd.get(), name.c_str(), 0);
        errno = err;
        return false;
    }
    out = opened_file(folder, name, std::move(fd), std::move(dirFd));
    return true;
}

// Retries only on EEXIST. Any other error, or 100 taken names in a row, fails with errno from the
// last try.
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
        // mkdirat's EEXIST means the name is taken, so another suffix is tried.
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
    // Takes over an existing file: size and wholeEnd start at its present length, so a later torn
    // write is cut back to no less than that.
    Fd fd(::openat(folder.fd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return false;
    }
    Fd dirFd = dup_fd(folder.fd.get());
    if (!S_ISREG(st.st_mode) || !dirFd) {
        // A non-regular file fails with EINVAL; a failed dup keeps its own errno.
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
    // Only a FIFO or character device of the user's is accepted: anything else gives EINVAL and
    // another owner gives EPERM.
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
    // A non-blocking write open of a FIFO with no reader fails with ENXIO. The loop retries every
    // 50 ms until a reader comes, another error occurs or `stopped` returns true.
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
    // The descriptor reopened through /proc must have the same device and inode that were checked,
    // else EINVAL.
    if (::fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool write_text(NewFile& file, std::string_view text) {
    // size grows only when the whole text went in.
    if (write_all(file.fd.get(), text.data(), text.size())) {
        file.size += text.size();
        return true;
    }
    // What went in of this text is torn: it goes again.
    const int err = errno;
    // The file is cut back to wholeEnd, the end of the last whole record or header, and the offset
    // moved there for the next write. Example: wholeEnd 120, 30 of 50 bytes written, then a
    // failure: the file is 120 bytes again and size is 120.
    if (::ftruncate(file.fd.get(), static_cast<off_t>(file.wholeEnd)) == 0) {
        ::lseek(file.fd.get(), static_cast<off_t>(file.wholeEnd), SEEK_SET);
    }
    file.size = file.wholeEnd;
    errno = err;
    return false;
}

void mark_header_end(NewFile& file) {
    // Marks what is written so far as kept by later cuts without counting a record, so
    // keep_whole_records still drops a file that has only a header.
    file.wholeEnd = file.size;
}

void mark_record_end(NewFile& file) {
    // Advances the point that write_text cuts back to, and counts one more whole record.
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
    // The file is synced first, then its folder, so its name is on disk too; the folder is not
    // synced if the file sync fails.
    return ::fsync(file.fd.get()) == 0 && ::fsync(file.dirFd.get()) == 0;
}

void sync_folder(const Folder& folder) {
    ::fsync(folder.fd.get());
}

// Moves fromName to toName without ever replacing an existing name. It tries RENAME_NOREPLACE
// first, then link and unlink, then a copy. Taken means the target name exists; Failed leaves
// errno set.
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
    // EPERM or EOPNOTSUPP from linkat are taken to mean this file system has no hard links, so the
    // file is copied.
    if (errno != EPERM && errno != EOPNOTSUPP) {
        return Placed::Failed;
    }
    return copy_to_new_name(fromDir, fromName, toDir, toName);
}

Placed place_file(NewFile& file, const Folder& to, const std::string& name) {
    // Synced before the move so the named file is whole. On Yes, the file's folder descriptor,
    // path and name follow it to `to`.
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
    // Same as place_file but within the file's own folder, which is synced afterwards.
    const Placed placed = place_name(file.dirFd.get(), file.name, file.dirFd.get(), name);
    if (placed == Placed::Yes) {
        ::fsync(file.dirFd.get());
        file.name = name;
    }
    return placed;
}

namespace {

constexpr const char* SELF_FD = "/proc/self/fd/";

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The temporary's name still names our very file, and it is ours.
bool still_ours(const NewFile& file) {
    struct stat held {};
    struct stat named {};
    // AT_SYMLINK_NOFOLLOW looks at the name itself, so a link put in its place is not followed and
    // fails the inode test.
    return ::fstat(file.fd.get(), &held) == 0 &&
           ::fstatat(file.dirFd.get(), file.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(held, named) && named.st_uid == ::geteuid() && S_ISREG(named.st_mode);
}

// Links the unnamed file at `name`: through /proc/self/fd, or where /proc
// is not there by the descriptor itself (which needs the right to do so).
bool link_unnamed(const NewFile& file, const std::string& name) {
    const std::string self = SELF_FD + std::to_string(file.fd.get());
    // AT_SYMLINK_FOLLOW on /proc/self/fd/N links the open file itself, even one made by O_TMPFILE.
    // ENOENT means /proc is not there, so AT_EMPTY_PATH is tried; other errors, EEXIST included,
    // are left in errno.
    if (::linkat(AT_FDCWD, self.c_str(), file.dirFd.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    return ::linkat(file.fd.get(), "", file.dirFd.get(), name.c_str(), AT_EMPTY_PATH) == 0;
}

// Gives an unnamed file a new temporary name beside it.
bool link_as_temporary(NewFile& file, const std::string& prefix) {
    // Tries random names beside the file, retrying only while linkat reports EEXIST.
    for (int i = 0; i < TEMP_NAME_TRIES; ++i) {
        const std::string name = prefix + random_suffix();
        if (link_unnamed(file, name)) {
            file.name = name;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// `name` now names our file (after a link or a rename).
bool named_ours(const NewFile& file, const std::string& name) {
    struct stat held {};
    struct stat named {};
    // Unlike still_ours, owner and type are not checked, only that the name leads to the held
    // inode.
    return ::fstat(file.fd.get(), &held) == 0 &&
           ::fstatat(file.dirFd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(held, named);
}

} // namespace

bool open_output_folder(const std::string& given, Folder& out, std::string& why) {
    // Follows links and accepts any owner, and refuses only a folder others can write to without
    // the sticky bit. Group write counts only when the group is not the effective group: a 0775
    // folder of the user's own group passes, while a 0777 one passes only if sticky.
    const std::string path = given.empty() ? std::string(".") : given;
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        why = "the folder " + path + " cannot be opened: " + system_text(errno);
        return false;
    }
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    const bool othersWrite =
        (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
    if (othersWrite && !sticky) {
        why = "the folder " + path + " can be written by other users";
        return false;
    }
    out.fd = std::move(fd);
    out.path = path;
    return true;
}

bool create_unnamed_file(const Folder& folder, const std::string& prefix, NewFile& out) {
    // O_TMPFILE makes a file with no name in the folder, which gets one only through link_unnamed.
    Fd fd(::openat(folder.fd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) {
        // A file system without unnamed files: a temporary made new.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
            return false;
        }
        return create_temp_file(folder, prefix, 0600, out);
    }
    Fd dirFd = dup_fd(folder.fd.get());
    // fchmod sets 0600 whatever the umask was. On failure the unnamed file goes away with its
    // descriptor.
    if (!dirFd || ::fchmod(fd.get(), 0600) != 0) {
        return false;
    }
    // The empty name marks the file as unnamed.
    out = opened_file(folder, std::string(), std::move(fd), std::move(dirFd));
    return true;
}

bool has_name(const NewFile& file) {
    return !file.name.empty();
}

namespace {

// The file's folder is `toDir` from now on (`toPath` for texts).
void moved_to(NewFile& file, int toDir, const std::string& toPath, const std::string& name) {
    // A new folder descriptor is taken only when the file moves to another folder; within the same
    // folder the old one is kept.
    if (toDir != file.dirFd.get()) {
        file.dirFd = dup_fd(toDir);
        file.folder = toPath;
    }
    file.name = name;
}

Placed give_name_at(NewFile& file, int toDir, const std::string& toPath, const std::string& name) {
    // Names the file only if nothing is at `name`. An unnamed file is linked directly; a named
    // temporary is first checked to be still ours, then moved with place_name. Swapped means the
    // temporary's name, or the new name afterwards, leads to another file.
    if (!sync_file(file)) {
        return Placed::Failed;
    }
    if (!has_name(file)) {
        // Linked where it was made: nobody could reach it before.
        if (!link_unnamed(file, name)) {
            return errno == EEXIST ? Placed::Taken : Placed::Failed;
        }
    } else {
        if (!still_ours(file)) {
            file.name.clear(); // never ours to remove again
            return Placed::Swapped;
        }
        const Placed placed = place_name(file.dirFd.get(), file.name, toDir, name);
        if (placed != Placed::Yes) {
            return placed;
        }
    }
    ::fsync(toDir);
    moved_to(file, toDir, toPath, name);
    // The new name is checked once more: if it no longer leads to the held file, Swapped.
    return named_ours(file, name) ? Placed::Yes : Placed::Swapped;
}

Placed give_place_at(NewFile& file, int toDir, const std::string& toPath, const std::string& name) {
    // Replaces only a regular file of the user's at `name`. A non-file gives EEXIST, another owner
    // gives EPERM, and a missing name fails with fstatat's errno.
    struct stat there {};
    if (::fstatat(toDir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
        return Placed::Failed;
    }
    if (!S_ISREG(there.st_mode)) {
        errno = EEXIST;
        return Placed::Failed;
    }
    if (there.st_uid != ::geteuid()) {
        errno = EPERM;
        return Placed::Failed;
    }
    // The mode is set to 0600 and the data synced before the file gets any name at all.
    if (::fchmod(file.fd.get(), 0600) != 0 || !sync_file(file)) {
        return Placed::Failed;
    }
    // A name of its own first, then that name renamed over the old file.
    if (!has_name(file) && !link_as_temporary(file, "." + name + ".kx2740-")) {
        return Placed::Failed;
    }
    if (!still_ours(file)) {
        file.name.clear();
        return Placed::Swapped;
    }
    // renameat replaces the old file in one step, so the name shows either the old file or the new
    // one.
    if (::renameat(file.dirFd.get(), file.name.c_str(), toDir, name.c_str()) != 0) {
        return Placed::Failed;
    }
    ::fsync(toDir);
    moved_to(file, toDir, toPath, name);
    return named_ours(file, name) ? Placed::Yes : Placed::Swapped;
}

} // namespace

Placed give_name(NewFile& file, const std::string& name) {
    // Names the file within the folder it is in now.
    return give_name_at(file, file.dirFd.get(), file.folder, name);
}

Placed give_name(NewFile& file, const Folder& to, const std::string& name) {
    // Names the file in `to`, moving it there.
    return give_name_at(file, to.fd.get(), to.path, name);
}

Placed give_place(NewFile& file, const std::string& name) {
    // Replaces a file of the user's in the file's present folder.
    return give_place_at(file, file.dirFd.get(), file.folder, name);
}

Placed give_place(NewFile& file, const Folder& to, const std::string& name) {
    // Replaces a file of the user's in `to`, moving the file there.
    return give_place_at(file, to.fd.get(), to.path, name);
}

NameTaken name_taken(const Folder& folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An empty why means the name is free. Errors other than ENOENT are reported as the name
        // being unreadable.
        return errno == ENOENT ? NameTaken{}
                               : NameTaken{"cannot be looked at: " + system_text(errno)};
    }
    const bool mine = st.st_uid == ::geteuid();
    const std::string ofAnother = mine ? "" : " of another user";
    if (S_ISREG(st.st_mode)) {
        // forceCan is set only for a regular file of the user's, the one case save_file may
        // replace. Example: another user's link gives "is a symbolic link of another user".
        return mine ? NameTaken{"exists", true} : NameTaken{"belongs to another user"};
    }
    if (S_ISLNK(st.st_mode)) {
        return {"is a symbolic link" + ofAnother};
    }
    if (S_ISDIR(st.st_mode)) {
        return {"is a folder"};
    }
    if (S_ISFIFO(st.st_mode)) {
        return {"is a FIFO" + ofAnother};
    }
    if (S_ISCHR(st.st_mode)) {
        return {"is a character device" + ofAnother};
    }
    return {S_ISSOCK(st.st_mode) ? "is a socket" : "is not a regular file"};
}

SaveOutcome save_file(const std::string& path, std::string_view content, bool replace) {
    Folder folder;
    std::string why;
    // Writes the content to an unnamed file first and names it only when whole, so the name shows
    // the old file or the whole new one. A free name goes through give_name, which never replaces;
    // with `replace`, a file of the user's goes through give_place.
    if (!open_output_folder(folder_of(path), folder, why)) {
        return {Saved::Refused, false, path + " could not be written: " + why};
    }
    const std::string name = name_of(path);
    if (name.empty() || name == "." || name == "..") {
        return {Saved::Refused, false, path + " is a folder"};
    }
    const NameTaken taken = name_taken(folder, name);
    // Refused unless the name is free, or replaceable and `replace` is set. A file of the user's
    // answers Exists, so the caller can ask again with `replace`.
    if (!taken.why.empty() && !(replace && taken.forceCan)) {
        return {taken.forceCan ? Saved::Exists : Saved::Refused, taken.forceCan,
                path + " " + taken.why};
    }
    const auto failed = [&](NewFile& file, int err) {
        abandon_file(file);
        return SaveOutcome{Saved::Failed, false,
                           path + " could not be written: " + system_text(err)};
    };
    NewFile file;
    if (!create_unnamed_file(folder, "." + name + ".kx2740-", file)) {
        return failed(file, errno);
    }
    if (!write_text(file, content)) {
        return failed(file, errno);
    }
    const Placed placed = taken.why.empty() ? give_name(file, name) : give_place(file, name);
    // errno is kept right after placing, since abandon_file and name_taken below may change it.
    const int err = errno;
    switch (placed) {
    case Placed::Yes:
        close_file(file);
        return {Saved::Yes, false, {}};
    case Placed::Swapped:
        abandon_file(file);
        return {Saved::Refused, false,
                path + " could not be written: another user took the place of its file"};
    // The name appeared between the check and the placing, so it is looked at again to tell Exists
    // from Refused.
    case Placed::Taken: {
        abandon_file(file);
        const NameTaken now = name_taken(folder, name);
        return {now.forceCan ? Saved::Exists : Saved::Refused, now.forceCan,
                path + " " + (now.why.empty() ? std::string("exists") : now.why)};
    }
    case Placed::Failed:
        break;
    }
    // From give_place, EPERM or EEXIST mean what is at the name changed since it was looked at:
    // another owner, or no longer a regular file.
    if (err == EPERM || err == EEXIST) {
        abandon_file(file);
        const NameTaken now = name_taken(folder, name);
        return {Saved::Refused, false, path + " " + (now.why.empty() ? "changed" : now.why)};
    }
    return failed(file, err);
}

bool open_refuge_folder(const std::string& wanted, const std::string& prefix, Folder& out,
                        std::string& notice) {
    // Tries the wanted private folder first, creating it. Failing that, it makes a fresh 0700
    // folder with `prefix` under $TMPDIR and then /tmp. `notice` gathers why each step failed and
    // is cleared only when the wanted folder works at once.
    notice.clear();
    FolderProblem problem;
    if (!wanted.empty() && open_private_folder(wanted, true, out, problem)) {
        return true;
    }
    notice = folder_problem_text(problem);
    std::vector<std::string> bases;
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        bases.emplace_back(tmp);
    }
    // /tmp is added unless TMPDIR already is /tmp (trailing slashes aside), so it is never tried
    // twice.
    if (bases.empty() || without_trailing_slashes(bases.front()) != "/tmp") {
        bases.emplace_back("/tmp"); // sticky and root's: the last resort
    }
    for (const std::string& base : bases) {
        Folder shared;
        FolderProblem sharedProblem;
        std::string name;
        if (!open_shared_folder(base, shared, sharedProblem)) {
            notice += " " + folder_problem_text(sharedProblem);
            continue;
        }
        if (!create_temp_folder(shared, prefix, name)) {
            notice +=
                " No folder could be made in " + shared.path + ": " + system_text(errno) + ".";
            continue;
        }
        // The new folder is walked again as private, so it must be the user's alone.
        if (open_private_folder(joined(shared.path, name), false, out, sharedProblem)) {
            return true;
        }
        notice += " " + folder_problem_text(sharedProblem);
    }
    return false;
}

bool copy_into(const NewFile& file, const Folder& refuge, const std::string& name,
               std::string& kept) {
    // Copies the file's first `size` bytes into a new 0600 file in refuge, named from `name` with
    // numbers.
    NewFile copy;
    std::string placed;
    const std::size_t dot = name.rfind('.');
    // Example: "log.txt" splits into stem "log" and suffix ".txt". A name whose only dot is at the
    // front, as ".rc", keeps the whole name as stem.
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    // The stem is as long as the name only when no split was made, so there is no suffix.
    const std::string suffix = stem.size() == name.size() ? "" : name.substr(dot);
    if (try_numbered_names(
            stem, suffix, TEMP_NAME_TRIES,
            [&](const std::string& n) {
                if (create_file(refuge, n, 0600, copy)) {
                    return Placed::Yes;
                }
                return errno == EEXIST ? Placed::Taken : Placed::Failed;
            },
            placed) != Placed::Yes) {
        return false;
    }
    char buf[1 << 16];
    off_t at = 0;
    const off_t end = static_cast<off_t>(file.size);
    bool ok = true;
    // pread leaves the source file's own offset where it is, so writing to it can go on
    // afterwards.
    while (ok && at < end) {
        const ssize_t n =
            ::pread(file.fd.get(), buf,
                    static_cast<std::size_t>(std::min<off_t>(end - at, sizeof buf)), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 before `end` counts as failure, since the file is then shorter than its
        // size.
        ok = n > 0 && write_all(copy.fd.get(), buf, static_cast<std::size_t>(n));
        at += n > 0 ? n : 0;
    }
    if (!ok || !sync_file(copy)) {
        const int err = errno;
        abandon_file(copy);
        errno = err;
        return false;
    }
    // Gives back the copy's path and closes it; the source file is not touched.
    kept = copy.path();
    close_file(copy);
    return true;
}

bool keep_whole_records(NewFile& file) {
    // A file without one whole record is removed and false is returned. Otherwise a torn tail past
    // wholeEnd is cut off and the file synced.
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
    // The name is removed only if there is one. An unnamed file goes away when closed, and a name
    // cleared on Swapped is never removed, since it may now be another's file.
    if (file.dirFd && !file.name.empty()) {
        ::unlinkat(file.dirFd.get(), file.name.c_str(), 0);
    }
    close_file(file);
}

void close_file(NewFile& file) {
    // Closes both descriptors and leaves the name, so the file stays on disk.
    file.fd.reset();
    file.dirFd.reset();
}

std::string numbered_name(const std::string& stem, int n, const std::string& suffix,
                          Numbering numbering) {
    // The first try is the plain name, and later ones follow Numbering. For stem "log", suffix
    // ".txt" and n 3: Dashed gives "log-3.txt", Dotted gives "log.txt.2", and Parenthesised gives
    // "log (3).txt".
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
    // Tries names 1 to `tries` while the answer is Taken, and the first other answer stops the
    // loop. `name` is left at the last name tried; with tries 0 the answer is Taken and `name` is
    // unchanged.
    Placed answer = Placed::Taken;
    for (int n = 1; n <= tries && answer == Placed::Taken; ++n) {
        name = numbered_name(stem, n, suffix, numbering);
        answer = attempt(name);
    }
    return answer;
}

void remove_tree(const Folder& folder, const std::string& name) {
    // Removes `name` in the folder, emptying it first if it is a folder.
    remove_tree_at(folder.fd.get(), name);
}

void sweep_temporaries(const std::string& path, std::string_view prefix, const std::string& keep) {
    Folder folder;
    FolderProblem problem;
    // Nothing is done unless the folder passes the private checks.
    if (!open_private_folder(path, false, folder, problem)) {
        return;
    }
    // A duplicate is listed because closedir closes the descriptor it was given, and folder.fd is
    // still needed for fstatat and the removals.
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
        // Only entries of the user's that start with prefix and are not `keep` are taken.
        // AT_SYMLINK_NOFOLLOW judges a link by its own owner.
        if (name.starts_with(prefix) && name != keep &&
            ::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_uid == ::geteuid()) {
            found.push_back(name);
        }
    }
    ::closedir(d);
    // Removal waits until the listing is done; folders among the found names are removed whole.
    for (const std::string& name : found) {
        remove_tree(folder, name);
    }
}

} // namespace files
