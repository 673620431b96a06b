/*
 * Writes a kx2740 read's records to stdout, to a FIFO or character device, to a hidden temporary
 * beside the target that is renamed into place at the end, or to a workbook built in a temporary
 * folder. output_target_free(RecordOutput&) is meant to run first: it opens the target's folder,
 * refuses what cannot be written, and sets discard or stream, which open_output, write_header,
 * write_record and finish_output branch on. Temporaries carry a known prefix and an flock, so
 * keep_leftovers can tell a killed run's files from a running one's. When placing fails,
 * place_at_target, keep_partial_output and keep_in_refuge put the records under another name and
 * say where in the error.
 */
#include "output/record_output.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "export/excel_export.h"
#include "history/history_db.h"
#include "protocol/record_rows.h"
#include "spreadsheet/choice/spreadsheet_provider.h"

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

// A hidden name beside the target: ".records.csv.kx2740-" and six random
// characters.
std::string temp_prefix(const std::string& target) {
    // keep_leftovers matches exactly this prefix followed by six characters, so the two must
    // change together.
    return "." + files::name_of(target) + ".kx2740-";
}

std::string path_in(const files::Folder& folder, const std::string& name) {
    // The root folder gets no doubled slash: folder "/" and name "x" give "/x".
    return (folder.path == "/" ? std::string() : folder.path) + "/" + name;
}

// `name` in the target's folder, as the target names its folder.
std::string beside_target(const RecordOutput& o, const std::string& name) {
    // Keeps the folder as the user spelled it: target "out/records.csv" with name "records
    // (2).csv" gives "out/records (2).csv"; a bare "records.csv" gives the bare name.
    return o.target.substr(0, o.target.size() - files::name_of(o.target).size()) + name;
}

mode_t file_mode() {
    // The umask can only be read by setting it, so it is set to 0 and put back at once; with umask
    // 022 the result is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// What --force finds where it would write, when it cannot replace it.
const char* kind_of(mode_t mode) {
    // Links are tested first because callers pass a mode from a stat that does not follow links.
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    return "not a regular file";
}

constexpr int MAX_NAME_TRIES = 100;
constexpr const char* REFUGE_PREFIX = "kx2740-kept-";

// "records.csv" as "records" and ".csv", for "records (2).csv".
std::pair<std::string, std::string> stem_and_suffix(const std::string& name) {
    // The last dot splits: "a.tar.gz" gives "a.tar" and ".gz"; a name whose only dot leads, as
    // ".csv", has no suffix.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return {name, ""};
    }
    return {name.substr(0, dot), name.substr(dot)};
}

// The null device, wherever it is named: nothing written there is kept.
bool is_null_device(const std::string& target) {
    // stat follows links here, so a link to the null device counts too; device numbers are
    // compared, not paths.
    struct stat st {};
    struct stat null {};
    return ::stat(target.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
           ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

// Where records go that could not be put beside the target: a private
// folder of ours, named in the message.
std::string keep_in_refuge(const RecordOutput& o, const files::NewFile& file) {
    const std::string data = default_data_folder();
    // An explicit refuge wins, then the data folder's "kept"; with neither, wanted stays empty and
    // open_refuge_folder gets that.
    const std::string wanted = !o.refuge.empty() ? o.refuge
                               : data.empty()    ? std::string()
                                                 : data + "/kept";
    files::Folder refuge;
    std::string notice;
    std::string kept;
    if (!files::open_refuge_folder(wanted, REFUGE_PREFIX, refuge, notice) ||
        !files::copy_into(file, refuge, files::name_of(o.target), kept)) {
        // A notice from open_refuge_folder explains the failure when there is one; otherwise the
        // current errno is told.
        return "; the records could not be kept anywhere: " +
               (notice.empty() ? errno_text(errno) : notice);
    }
    return "; the records are kept in " + kept + " (mode 0600)" +
           (notice.empty() ? std::string() : " (" + notice + ")");
}

// Puts `file` at the target: never over a file that is there, or with
// --force over a regular file of the user's, as a new file (0600). A new
// file gets the mode of a new file once it is there. When that fails, the
// records go to the next free name beside the target, still private, or
// when its temporary was taken, into a private folder of ours; the error
// says where they are.
bool place_at_target(RecordOutput& o, files::NewFile& file, std::string& error) {
    const std::string name = files::name_of(o.target);
    struct stat st {};
    files::Placed placed = files::Placed::Failed;
    int err = 0;
    std::string why;
    // With --force and anything at the name, links not followed, the file replaces it; otherwise
    // it only takes the name if nothing is there.
    if (o.force && ::fstatat(o.folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        placed = files::give_place(file, o.folder, name);
        err = errno;
        // These errors are told through what stood at the name, using the kind the fstatat above
        // recorded.
        if (placed == files::Placed::Failed && err == EEXIST) {
            why = std::string("it is ") + kind_of(st.st_mode) + " now";
        } else if (placed == files::Placed::Failed && err == EPERM) {
            why = "it belongs to another user now";
        }
    } else {
        placed = files::give_name(file, o.folder, name);
        err = errno;
        if (placed == files::Placed::Yes) {
            // Only a freshly named file gets the umask mode; a replacement under --force stays
            // 0600. The fchmod result is not checked.
            [[maybe_unused]] const int moded = ::fchmod(file.fd.get(), file_mode());
        } else if (placed == files::Placed::Taken) {
            why = "it exists now";
        }
    }
    if (placed == files::Placed::Yes) {
        files::close_file(file);
        return true;
    }
    // Swapped: the temporary's place now holds another user's file, so the records are copied into
    // the refuge instead of named beside the target.
    if (placed == files::Placed::Swapped) {
        error = o.target + " could not be written: another user took the place of its temporary" +
                keep_in_refuge(o, file);
        files::close_file(file);
        return false;
    }
    error = o.target + " could not be written: " + (why.empty() ? errno_text(err) : why);
    const auto [stem, suffix] = stem_and_suffix(name);
    std::string kept;
    // The target's own name, which just failed, counts as taken, so the records go to the next
    // free numbered name such as "records (2).csv", still 0600.
    placed = files::try_numbered_names(
        stem, suffix, MAX_NAME_TRIES,
        [&](const std::string& n) {
            return n == name ? files::Placed::Taken : files::give_name(file, o.folder, n);
        },
        kept);
    if (placed == files::Placed::Yes) {
        error += "; the records are kept in " + beside_target(o, kept) + " (mode 0600)";
    } else if (placed == files::Placed::Swapped || !files::has_name(file)) {
        error += keep_in_refuge(o, file);
    } else {
        error += "; the records are kept in " + file.path() + " (mode 0600)"; // private
    }
    files::close_file(file);
    // The target itself was not written, so this is false even when the records are kept
    // elsewhere.
    return false;
}

int unit_index(bool fahrenheit) {
    return fahrenheit ? 1 : 0;
}

bool check_stream(RecordOutput& o, std::string& error) {
    // ferror's indicator stays set after any earlier failed write on the stream, so a short fwrite
    // or fputs before is caught here too.
    if (std::ferror(o.file) != 0) {
        error = (o.target.empty() ? std::string("stdout") : o.target) +
                " could not be written: " + errno_text(errno);
        return false;
    }
    return true;
}

bool open_stream_target(RecordOutput& o, std::string& error) {
    const int fd = files::open_stream(o.target, o.stopped);
    if (fd < 0) {
        // ENXIO and EPERM get plain words; any other errno is told as the system gives it.
        error = o.target + " could not be written: " +
                (errno == ENXIO   ? std::string("nobody reads the FIFO")
                 : errno == EPERM ? std::string("it belongs to another user")
                                  : errno_text(errno));
        return false;
    }
    o.file = ::fdopen(fd, "w");
    if (o.file == nullptr) {
        error = o.target + " could not be written: " + errno_text(errno);
        ::close(fd);
        return false;
    }
    // ownsFile makes finish_output and abandon_output close the stream; a stream passed in as out
    // is never closed.
    o.ownsFile = true;
    return true;
}

bool open_workbook(RecordOutput& o, std::string& error) {
    std::string name;
    if (!files::create_temp_folder(o.folder, temp_prefix(o.target), name)) {
        error = "no file can be written beside " + o.target + ": " + errno_text(errno);
        return false;
    }
    o.tempDir = path_in(o.folder, name);
    // Held while it is ours: the next run's sweep leaves it alone.
    o.tempLock.reset(
        ::openat(o.folder.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (o.tempLock) {
        ::flock(o.tempLock.get(), LOCK_EX | LOCK_NB);
    }
    WorkbookOutput output;
    output.folder = o.tempDir;
    // Showing the workbook finishes its file; here it goes into place.
    output.handOver = [&o](const std::string& path) {
        files::Folder finished;
        files::NewFile file;
        if (!files::open_user_folder(files::folder_of(path), finished) ||
            !files::adopt_file(finished, files::name_of(path), file) ||
            ::fchmod(file.fd.get(), 0600) != 0) {
            o.placeError = o.target + " could not be written: " + errno_text(errno) +
                           "; the records are in " + path;
            return false;
        }
        if (!place_at_target(o, file, o.placeError)) {
            return false;
        }
        ::rmdir(o.tempDir.c_str());
        o.tempDir.clear();
        return true;
    };
    register_builtin_workbook(output);
    try {
        // Set before the start so that abandon_output quits a workbook whose start threw.
        o.workbookOpen = true;
        workbook_start(o.workbook);
    } catch (const std::exception& e) {
        error = o.target + ": the workbook could not be started: " + std::string(e.what());
        abandon_output(o);
        return false;
    }
    return true;
}

} // namespace

namespace {

// Why `target` cannot be written (refused before the meter or the history
// is asked), with `folder` opened; --force is offered only where it could
// do it. `stream`: a FIFO or a character device of the user's, to be
// written into as it is.
bool target_free(const std::string& target, bool force, TargetKind kind, files::Folder& folder,
                 bool& stream, std::string& error) {
    stream = false;
    std::string why;
    if (!files::open_output_folder(files::folder_of(target), folder, why)) {
        error = target + " could not be written: " + why;
        return false;
    }
    const std::string name = files::name_of(target);
    struct stat st {};
    // Nothing at the name, or a target with no file name, leaves it free. The stat does not follow
    // links, so a link is never accepted, even with --force.
    if (name.empty() || ::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return true;
    }
    const bool mine = st.st_uid == ::geteuid();
    // A regular file must be the user's and needs --force; it is replaced, never written into.
    if (S_ISREG(st.st_mode)) {
        if (!mine) {
            error = target + " belongs to another user";
            return false;
        }
        if (!force) {
            error = target + " exists (--force replaces it)";
            return false;
        }
        return true;
    }
    // A FIFO or character device is written into as it is, only for line formats and only when it
    // is the user's and --force is given.
    const bool streamKind = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
    if (streamKind && kind == TargetKind::Lines) {
        if (!mine) {
            error = target + " is " + kind_of(st.st_mode) + " of another user";
            return false;
        }
        if (!force) {
            error = target + " is " + kind_of(st.st_mode) + " (--force writes into it)";
            return false;
        }
        stream = true;
        return true;
    }
    error = target + " is " + kind_of(st.st_mode) +
            (streamKind && kind == TargetKind::Workbook ? "; -f xlsx writes a regular file"
             : S_ISLNK(st.st_mode)                      ? ", which is never followed"
                                                        : "");
    return false;
}

} // namespace

bool output_target_free(const std::string& target, bool force, TargetKind kind, bool& stream,
                        std::string& error) {
    files::Folder folder;
    // An empty target means stdout, which is always free; the folder opened for the check is
    // dropped.
    return target.empty() || target_free(target, force, kind, folder, stream, error);
}

bool output_target_free(RecordOutput& o, std::string& error) {
    if (o.target.empty()) {
        return true;
    }
    // The null device is discarded only for line formats; for -f xlsx it reaches target_free,
    // which refuses a character device.
    if (o.format != OutputFormat::Xlsx && is_null_device(o.target)) {
        o.discard = true;
        return true;
    }
    return target_free(o.target, o.force,
                       o.format == OutputFormat::Xlsx ? TargetKind::Workbook : TargetKind::Lines,
                       o.folder, o.stream, error);
}

namespace {

// A temporary of a killed run, cut to its whole lines; how many records
// they hold (a CSV file's first line is its header).
long whole_records(files::NewFile& file) {
    std::string text;
    char buf[1 << 16];
    for (ssize_t n;
         (n = ::pread(file.fd.get(), buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t end = text.rfind('\n');
    const std::size_t whole = end == std::string::npos ? 0 : end + 1;
    if (whole != text.size() && ::ftruncate(file.fd.get(), static_cast<off_t>(whole)) != 0) {
        return -1;
    }
    file.size = whole;
    file.wholeEnd = whole;
    long lines = 0;
    for (std::size_t i = 0; i < whole; ++i) {
        lines += text[i] == '\n' ? 1 : 0;
    }
    // Example: "Index,A\n1,x\n2,y" is cut after "1,x\n": 2 lines less the header, 1 record. A
    // failed truncation gives -1.
    return lines > 0 && text.starts_with("Index,") ? lines - 1 : lines;
}

std::string records_text(unsigned long n) {
    return std::to_string(n) + (n == 1 ? " record" : " records");
}

} // namespace

std::string keep_leftovers(RecordOutput& o) {
    // Without a named target in a folder of its own there is no temporary to look for.
    if (o.target.empty() || o.discard || o.stream || !o.folder.fd) {
        return {};
    }
    const std::string prefix = temp_prefix(o.target);
    // fdopendir takes over the descriptor and closedir closes it, so a duplicate keeps o.folder
    // open.
    const int listed = ::fcntl(o.folder.fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (d == nullptr) {
        if (listed >= 0) {
            ::close(listed);
        }
        return {};
    }
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
            found.push_back(name);
        }
    }
    ::closedir(d);
    std::string told;
    for (const std::string& name : found) {
        // O_NONBLOCK keeps the open from waiting on a FIFO that took the name; O_NOFOLLOW refuses
        // a link.
        files::Fd fd(::openat(o.folder.fd.get(), name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        // Only ours, and only what no running read holds.
        if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
            ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        // fd keeps its lock until the end of this pass of the loop, while the file is reopened,
        // cut and renamed.
        const std::string leftover = beside_target(o, name);
        if (S_ISDIR(st.st_mode)) {
            // An unfinished workbook: whole or not at all.
            files::remove_tree(o.folder, name);
            told +=
                "kx2740: " + leftover + " (an unfinished workbook a killed run left) is removed\n";
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            continue;
        }
        files::NewFile file;
        // Reopened read-write so whole_records can cut the torn end.
        file.fd.reset(::openat(o.folder.fd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        file.dirFd.reset(::fcntl(o.folder.fd.get(), F_DUPFD_CLOEXEC, 0));
        file.folder = o.folder.path;
        file.name = name;
        struct stat again {};
        // The name may have been replaced between the two opens; only the inode that was locked is
        // touched.
        if (!file.fd || ::fstat(file.fd.get(), &again) != 0 || again.st_ino != st.st_ino) {
            continue;
        }
        const long records = whole_records(file);
        // A header alone, an empty file or a failed cut all count as nothing to keep, and the
        // temporary is removed.
        if (records <= 0) {
            files::abandon_file(file);
            told += "kx2740: " + leftover +
                    " (a killed run's temporary with no whole record) is removed\n";
            continue;
        }
        std::string partial;
        // Dotted numbering, as keep_partial_output uses: "records.csv.partial", then
        // "records.csv.partial.1".
        const files::Placed placed = files::try_numbered_names(
            files::name_of(o.target) + ".partial", "", MAX_NAME_TRIES,
            [&](const std::string& n) { return files::give_name(file, n); }, partial,
            files::Numbering::Dotted);
        if (placed == files::Placed::Yes) {
            [[maybe_unused]] const int moded = ::fchmod(file.fd.get(), file_mode());
            told += "kx2740: a killed run left " + leftover + ": its " +
                    records_text(static_cast<unsigned long>(records)) + " are kept in " +
                    beside_target(o, partial) + " and the temporary is gone\n";
        } else {
            told += "kx2740: a killed run left " + leftover + " (" +
                    records_text(static_cast<unsigned long>(records)) +
                    "); it could not be renamed " + beside_target(o, partial) + ": " +
                    errno_text(errno) + "\n";
        }
        files::close_file(file);
    }
    return told;
}

bool open_output(RecordOutput& o, std::FILE* out, std::string& error) {
    // An empty target writes to the stream passed in, which the output does not own.
    if (o.target.empty()) {
        o.file = out;
        return true;
    }
    if (o.discard) {
        return true;
    }
    if (o.stream) {
        return open_stream_target(o, error);
    }
    // The folder is opened again only when output_target_free did not already open it.
    if (!o.folder.fd) {
        std::string why;
        if (!files::open_output_folder(files::folder_of(o.target), o.folder, why)) {
            error = o.target + " could not be written: " + why;
            return false;
        }
    }
    if (o.format == OutputFormat::Xlsx) {
        return open_workbook(o, error);
    }
    // Written as the records come, under a name of its own so that a
    // killed run leaves them: private, and held, until it is in place.
    if (!files::create_temp_file(o.folder, temp_prefix(o.target), 0600, o.temp)) {
        error = "no file can be written beside " + o.target + ": " + errno_text(errno);
        return false;
    }
    ::flock(o.temp.fd.get(), LOCK_EX | LOCK_NB);
    return true;
}

bool write_header(RecordOutput& o, std::string& error) {
    if (o.discard) {
        return true;
    }
    std::string header;
    switch (o.format) {
    case OutputFormat::Csv:
        header = csv_header(o.fahrenheit, o.lineEnd);
        break;
    case OutputFormat::Json:
        // JSON lines have no header line.
        return true;
    case OutputFormat::Xlsx:
        try {
            workbook_header(o.workbook, [f = o.fahrenheit] { return unit_index(f); });
        } catch (const std::exception& e) {
            error =
                o.target + ": the workbook's header could not be written: " + std::string(e.what());
            return false;
        }
        return true;
    }
    if (o.temp.fd) {
        if (!files::write_text(o.temp, header)) {
            error = o.target + " could not be written: " + errno_text(errno);
            return false;
        }
        // Marks where the header ends in the temporary, after it has been written.
        files::mark_header_end(o.temp);
        return true;
    }
    std::fputs(header.c_str(), o.file);
    // Flushed at once, so a pipeline sees the header before the first record.
    std::fflush(o.file);
    return check_stream(o, error);
}

bool write_record(RecordOutput& o, std::uint32_t index, ReplyView reply, std::string& error) {
    if (o.discard) {
        return true;
    }
    std::string line;
    switch (o.format) {
    case OutputFormat::Csv:
        line = csv_line(index, reply, o.fahrenheit, o.lineEnd);
        break;
    case OutputFormat::Json:
        line = json_line(index, reply, o.fahrenheit);
        break;
    case OutputFormat::Xlsx:
        if (!workbook_row(o.workbook, static_cast<int>(index), reply,
                          [f = o.fahrenheit] { return unit_index(f); })) {
            // Records are told counting from one, hence index + 1.
            error = o.target + ": record " + std::to_string(index + 1) +
                    " could not be written into the workbook";
            return false;
        }
        return true;
    }
    if (o.temp.fd) {
        // Each record whole or not at all: a full disk leaves no torn line.
        if (!files::write_record(o.temp, line)) {
            error = o.target + " could not be written: " + errno_text(errno);
            return false;
        }
        return true;
    }
    std::fwrite(line.data(), 1, line.size(), o.file);
    std::fflush(o.file); // a pipeline sees each record at once
    return check_stream(o, error);
}

bool finish_output(RecordOutput& o, std::string& error) {
    if (o.discard) {
        return true;
    }
    if (o.format == OutputFormat::Xlsx) {
        try {
            // Cleared before the show, so a later abandon_output does not quit the workbook again.
            o.workbookOpen = false;
            workbook_show(o.workbook);
        } catch (const std::exception& e) {
            error =
                o.placeError.empty()
                    ? o.target + ": the workbook could not be finished: " + std::string(e.what())
                    : o.placeError;
            if (!o.tempDir.empty()) {
                ::rmdir(o.tempDir.c_str()); // stays when it holds the records
            }
            return false;
        }
        return true;
    }
    if (!o.temp.fd) {
        // A stream has no temporary; its failure is judged by ferror, then by its close when it is
        // owned.
        std::fflush(o.file);
        const bool written = check_stream(o, error);
        if (o.ownsFile) {
            const bool closed = std::fclose(o.file) == 0;
            o.file = nullptr;
            o.ownsFile = false;
            // A failed close is told only when the writes went well, so the first error is the one
            // reported.
            if (written && !closed) {
                error = o.target + " could not be written: " + errno_text(errno);
                return false;
            }
        }
        return written;
    }
    // Synced before it takes the target's name, so the placed file's records are on disk.
    if (!files::sync_file(o.temp)) {
        error = o.target + " could not be written: " + errno_text(errno);
        // A temporary that cannot be synced is dropped, not kept as partial.
        abandon_output(o);
        return false;
    }
    return place_at_target(o, o.temp, error);
}

std::string keep_partial_output(RecordOutput& o) {
    // Nothing is kept without a temporary, or when keep_whole_records refuses it.
    if (!o.temp.fd || !files::keep_whole_records(o.temp)) {
        return {};
    }
    // Read before the rename and close, for the message.
    const unsigned long records = o.temp.records;
    // FILE.partial, or when an earlier read left that, FILE.partial.1, ...
    std::string name;
    const files::Placed placed = files::try_numbered_names(
        files::name_of(o.target) + ".partial", "", MAX_NAME_TRIES,
        [&](const std::string& n) { return files::give_name(o.temp, n); }, name,
        files::Numbering::Dotted);
    const std::string partial = beside_target(o, name);
    if (placed == files::Placed::Swapped) {
        const std::string kept = keep_in_refuge(o, o.temp);
        files::close_file(o.temp);
        return "; the records read could not be kept in " + partial +
               " (another user took the place of its temporary)" + kept;
    }
    if (placed == files::Placed::Yes) {
        // A partial that got its name gets the umask mode; one left under its temporary name stays
        // 0600.
        [[maybe_unused]] const int moded = ::fchmod(o.temp.fd.get(), file_mode());
        files::close_file(o.temp);
        return "; the " + std::to_string(records) +
               (records == 1 ? " record read is" : " records read are") + " kept in " + partial;
    }
    // Still beside it, private: better than dropped.
    const std::string why = placed == files::Placed::Taken ? "no free name" : errno_text(errno);
    const std::string kept = o.temp.path();
    files::close_file(o.temp);
    return "; the records read could not be kept in " + partial + " (" + why + ") and are in " +
           kept;
}

void abandon_output(RecordOutput& o) {
    // Each step checks its own state and clears it, so a call after an earlier abandon or a placed
    // file only does what is left.
    if (o.workbookOpen) {
        workbook_quit(o.workbook);
        o.workbookOpen = false;
    }
    if (!o.tempDir.empty()) {
        ::rmdir(o.tempDir.c_str());
        o.tempDir.clear();
    }
    if (o.ownsFile) {
        std::fclose(o.file);
        o.file = nullptr;
        o.ownsFile = false;
    }
    files::abandon_file(o.temp);
}

bool OutputSink::begin(const ReadStart&, std::string& error) {
    // The header is written only once the output has opened.
    return open_output(o_, out_, error) && write_header(o_, error);
}

bool OutputSink::record(std::uint32_t index, ReplyView reply, std::string& error) {
    return write_record(o_, index, reply, error);
}

bool OutputSink::finish(std::string& error) {
    return finish_output(o_, error);
}

void OutputSink::abandon() {
    // With keepRead, the read's whole records are kept under a partial name before abandon_output
    // drops the temporary; keptNote holds the message suffix.
    if (keepRead) {
        keptNote = keep_partial_output(o_);
    }
    abandon_output(o_);
}
