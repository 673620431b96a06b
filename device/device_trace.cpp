/*
 * Records the channel's traffic as timestamped text lines in one process-wide trace, and opens the
 * file that trace goes to. A single Trace, guarded by its mutex, holds the descriptor, path, start
 * time, end of the last whole line and the first write failure. start_trace fills it, the trace_*
 * functions format lines through bytes_line and write_line, and stop_trace empties it.
 * open_trace_file decides from what already sits at the path whether to create, replace, write
 * into or refuse it, and returns the descriptor that start_trace then takes.
 */
#include "device/device_trace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Trace {
    std::mutex mutex;
    files::Fd fd;
    std::string path;
    std::chrono::steady_clock::time_point start;
    off_t wholeEnd = 0; // the end of the last whole line
    // Non-empty once a write has failed; from then on write_line writes nothing until start_trace
    // or stop_trace clears it.
    std::string failure;
    std::function<void(const std::string&)> told;
};

Trace& trace() {
    // Made on first use and never deleted, so the mutex and descriptor are not destroyed during
    // program exit.
    static auto* t = new Trace;
    return *t;
}

double seconds(const Trace& t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t.start).count();
}

// One line, whole, with one write (more only when the system takes a part).
void write_line(Trace& t, const std::string& line) {
    // The callback and its text are copied under the lock and called after it is released, so the
    // callback may itself call trace_failure or other locking functions without deadlocking on the
    // non-recursive mutex.
    std::function<void(const std::string&)> tell;
    std::string text;
    {
        const std::lock_guard lock(t.mutex);
        // With no trace open, or after a failure, the line is dropped.
        if (!t.fd || !t.failure.empty()) {
            return;
        }
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(t.fd.get(), p, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A write that reports zero bytes is treated as EIO, so the failure text always has a
            // reason.
            if (n <= 0) {
                const int err = n == 0 ? EIO : errno;
                // A file keeps only its whole lines.
                if (::ftruncate(t.fd.get(), t.wholeEnd) == 0) {
                    ::lseek(t.fd.get(), t.wholeEnd, SEEK_SET);
                }
                // Set only here and only once, since the check at the top refuses every later
                // line; so `told` is called at most once per failure.
                t.failure = "the trace " + t.path + " could not be written: " + std::strerror(err);
                tell = t.told;
                text = t.failure;
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        // wholeEnd moves only after every byte went out: a 40-byte line at wholeEnd 100 makes it
        // 140.
        if (left == 0) {
            t.wholeEnd += static_cast<off_t>(line.size());
        }
    }
    if (tell) {
        tell(text);
    }
}

// Builds "<seconds> <direction>" followed by each byte as two upper-case hex digits after a space;
// a lengthByte of -1, as for sent frames, adds no length byte. For '<', length 3 and bytes 01 0A
// the line is "0.123456 < 03 01 0A".
void bytes_line(char direction, int lengthByte, const std::uint8_t* bytes, std::size_t n) {
    Trace& t = trace();
    char head[48];
    std::snprintf(head, sizeof head, "%.6f %c", seconds(t), direction);
    std::string line = head;
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto add = [&line](unsigned byte) {
        line += ' ';
        line += HEX[(byte >> 4) & 0xF];
        line += HEX[byte & 0xF];
    };
    if (lengthByte >= 0) {
        add(static_cast<unsigned>(lengthByte));
    }
    for (std::size_t i = 0; i < n; ++i) {
        add(bytes[i]);
    }
    line += '\n';
    write_line(t, line);
}

// Two paths name one file: the same inode when both exist, else the same
// path once made absolute and normal.
bool same_file(const std::string& a, const std::string& b) {
    // stat follows links, so a link and its target count as the same file.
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

void start_trace(files::Fd fd, const std::string& path, const std::string& program) {
    Trace& t = trace();
    {
        const std::lock_guard lock(t.mutex);
        t.fd = std::move(fd);
        t.path = path;
        t.start = std::chrono::steady_clock::now();
        t.failure.clear();
        // A file emptied by --force, or a stream: lines go from here on.
        const off_t at = ::lseek(t.fd.get(), 0, SEEK_CUR);
        // A failed lseek returns -1 and counts as 0.
        t.wholeEnd = at > 0 ? at : 0;
    }
    // Written after the lock is released, since write_line takes the lock itself.
    write_line(t, "# " + program +
                      " trace: seconds, '>' sent frame, '<' received length byte and payload, "
                      "'.' note\n");
}

// The failure callback set by on_trace_failure is kept for the next trace.
void stop_trace() {
    Trace& t = trace();
    const std::lock_guard lock(t.mutex);
    t.fd.reset();
    t.path.clear();
    t.failure.clear();
}

bool tracing() {
    Trace& t = trace();
    const std::lock_guard lock(t.mutex);
    return static_cast<bool>(t.fd);
}

std::string trace_failure() {
    Trace& t = trace();
    const std::lock_guard lock(t.mutex);
    return t.failure;
}

void on_trace_failure(std::function<void(const std::string& text)> told) {
    Trace& t = trace();
    const std::lock_guard lock(t.mutex);
    t.told = std::move(told);
}

void trace_note(const std::string& text) {
    Trace& t = trace();
    // tracing() and write_line lock separately; a trace stopped in between makes write_line drop
    // the line.
    if (!tracing()) {
        return;
    }
    char head[32];
    std::snprintf(head, sizeof head, "%.6f . ", seconds(t));
    write_line(t, head + text + "\n");
}

void trace_sent(const std::uint8_t* frame, std::size_t n) {
    if (tracing()) {
        bytes_line('>', -1, frame, n);
    }
}

void trace_received(std::uint8_t lengthByte, const std::uint8_t* payload, std::size_t n) {
    if (!tracing()) {
        return;
    }
    // The payload up to its length byte or its last non-zero byte, whichever
    // is further: the rest is zero.
    std::size_t shown = std::min<std::size_t>(lengthByte, n);
    // With length byte 3, n 62 and the last non-zero byte at index 10, shown becomes 11.
    for (std::size_t i = shown; i < n; ++i) {
        if (payload[i] != 0) {
            shown = i + 1;
        }
    }
    bytes_line('<', lengthByte, payload, shown);
}

files::Fd open_trace_file(const std::string& path, bool force, const std::string& other,
                          const std::function<bool()>& stopped, std::string& error,
                          bool forceOffered) {
    // Every refusal sets `error` and returns an empty descriptor.
    const auto refused = [&](const std::string& why) {
        error = "the trace " + path + " " + why;
        return files::Fd();
    };
    if (!other.empty() && same_file(path, other)) {
        return refused("cannot be the output file");
    }
    files::Folder folder;
    std::string why;
    if (!files::open_output_folder(files::folder_of(path), folder, why)) {
        return refused("could not be written: " + why);
    }
    const std::string name = files::name_of(path);
    // What is there is looked at in the folder opened, never through a link.
    struct stat st {};
    // Looked up relative to the folder's descriptor without following links; ENOENT means nothing
    // is there and a new file is created.
    const bool there = ::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) {
        return refused("could not be written: " + std::string(std::strerror(errno)));
    }
    const bool stream = there && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
    const bool mine = there && st.st_uid == ::geteuid();
    // Computed in every case, but read only in the stream branches.
    const char* kind = S_ISFIFO(st.st_mode) ? "is a FIFO" : "is a character device";
    files::Fd fd;
    if (!there) {
        files::NewFile created;
        if (files::create_file(folder, name, 0600, created)) {
            fd = std::move(created.fd);
        }
    } else if (S_ISLNK(st.st_mode)) {
        // A link is refused before ownership or --force are considered.
        return refused("is a symbolic link, which is never followed");
    } else if (stream && !mine) {
        return refused(std::string(kind) + " of another user");
    } else if (stream && !force) {
        return refused(std::string(kind) + (forceOffered ? " (--force writes into it)" : ""));
    } else if (stream) {
        // Written as it is; a signal ends the wait for a FIFO's reader.
        fd.reset(files::open_stream(path, stopped));
    } else if (!S_ISREG(st.st_mode)) {
        return refused(S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file");
    } else if (!mine) {
        return refused("belongs to another user");
    } else if (!force) {
        return refused(std::string("exists already") +
                       (forceOffered ? " (--force replaces it)" : ""));
    } else {
        // A new file in its place: the old one keeps its old content for
        // whoever holds it open.
        files::NewFile created;
        // A Swapped result is reported as EBUSY, and errno is restored after abandon_file so the
        // message below names the cause of the failed placement.
        if (files::create_unnamed_file(folder, "." + name + ".kx2740-", created)) {
            const files::Placed placed = files::give_place(created, name);
            if (placed == files::Placed::Yes) {
                fd = std::move(created.fd);
            } else {
                const int err = placed == files::Placed::Swapped ? EBUSY : errno;
                files::abandon_file(created);
                errno = err;
            }
        }
    }
    // ENXIO is worded as a FIFO without a reader; every other errno is shown by strerror.
    if (!fd) {
        return refused("could not be written: " + (errno == ENXIO
                                                       ? std::string("nobody reads the FIFO")
                                                       : std::string(std::strerror(errno))));
    }
    return fd;
}
