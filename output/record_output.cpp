#include "output/record_output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "export/excel_export.h"
#include "protocol/record_rows.h"
#include "spreadsheet/choice/spreadsheet_provider.h"

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

// A hidden name beside the target: ".records.csv.kx2740-" and six random
// characters.
std::string temp_prefix(const std::string& target) {
    return "." + files::name_of(target) + ".kx2740-";
}

std::string path_in(const files::Folder& folder, const std::string& name) {
    return (folder.path == "/" ? std::string() : folder.path) + "/" + name;
}

// `name` in the target's folder, as the target names its folder.
std::string beside_target(const RecordOutput& o, const std::string& name) {
    return o.target.substr(0, o.target.size() - files::name_of(o.target).size()) + name;
}

mode_t file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// What --force finds where it would write, when it cannot replace it.
const char* kind_of(mode_t mode) {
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

// "records.csv" as "records" and ".csv", for "records (2).csv".
std::pair<std::string, std::string> stem_and_suffix(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return {name, ""};
    }
    return {name.substr(0, dot), name.substr(dot)};
}

// Puts `file` at the target: never over a file that is there, or with
// --force over a regular file only. The file is private (0600) until it is
// there, then gets the mode of a new file (or of the file it replaced).
// When that fails, the records go to the next free name beside the target,
// still private, and the error says where they are.
bool place_at_target(RecordOutput& o, files::NewFile& file, std::string& error) {
    const std::string name = files::name_of(o.target);
    struct stat st {};
    bool placed = false;
    int err = 0;
    std::string why;
    if (o.force && ::fstatat(o.folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) {
            why = std::string("it is ") + kind_of(st.st_mode) + " now";
        } else if (files::replace_regular_file(file, o.folder, name)) {
            placed = true;
        } else {
            err = errno;
        }
    } else {
        switch (files::place_file(file, o.folder, name)) {
        case files::Placed::Yes: {
            placed = true;
            [[maybe_unused]] const int moded = ::fchmod(file.fd.get(), file_mode());
            break;
        }
        case files::Placed::Taken:
            why = "it exists now (--force replaces it)";
            break;
        case files::Placed::Failed:
            err = errno;
            break;
        }
    }
    if (placed) {
        files::close_file(file);
        return true;
    }
    error = o.target + " could not be written: " + (why.empty() ? errno_text(err) : why);
    const auto [stem, suffix] = stem_and_suffix(name);
    std::string kept;
    if (files::try_numbered_names(
            stem, suffix, MAX_NAME_TRIES,
            [&](const std::string& n) {
                return n == name ? files::Placed::Taken : files::place_file(file, o.folder, n);
            },
            kept) == files::Placed::Yes) {
        kept = beside_target(o, kept);
    } else {
        kept = file.path(); // where it was written, private
    }
    error += "; the records are kept in " + kept + " (mode 0600)";
    files::close_file(file);
    return false;
}

int unit_index(bool fahrenheit) {
    return fahrenheit ? 1 : 0;
}

bool check_stream(RecordOutput& o, std::string& error) {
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

bool output_target_free(const std::string& target, bool force, TargetKind kind, bool& stream,
                        std::string& error) {
    struct stat st {};
    stream = false;
    if (target.empty() || ::lstat(target.c_str(), &st) != 0) {
        return true;
    }
    if (!force) {
        error = target + " exists (--force replaces it)";
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        return true;
    }
    stream = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
    if (stream && kind != TargetKind::Document && st.st_uid != ::geteuid()) {
        error = target + " exists (--force writes only into a FIFO or a character device of "
                         "yours)";
        return false;
    }
    if (stream && kind == TargetKind::Lines) {
        return true;
    }
    error = target + " is " + kind_of(st.st_mode) +
            (stream && kind == TargetKind::Workbook ? "; -f xlsx writes a regular file"
                                                    : "; --force replaces only a regular file");
    return false;
}

bool output_target_free(RecordOutput& o, std::string& error) {
    return output_target_free(
        o.target, o.force,
        o.format == OutputFormat::Xlsx ? TargetKind::Workbook : TargetKind::Lines, o.stream, error);
}

bool open_output(RecordOutput& o, std::FILE* out, std::string& error) {
    if (o.target.empty()) {
        o.file = out;
        return true;
    }
    if (o.stream) {
        return open_stream_target(o, error);
    }
    if (!files::open_user_folder(files::folder_of(o.target), o.folder)) {
        error = "no file can be written beside " + o.target + ": " + errno_text(errno);
        return false;
    }
    if (o.format == OutputFormat::Xlsx) {
        return open_workbook(o, error);
    }
    // Private until it is in place.
    if (!files::create_temp_file(o.folder, temp_prefix(o.target), 0600, o.temp)) {
        error = "no file can be written beside " + o.target + ": " + errno_text(errno);
        return false;
    }
    return true;
}

bool write_header(RecordOutput& o, std::string& error) {
    std::string header;
    switch (o.format) {
    case OutputFormat::Csv:
        header = csv_header(o.fahrenheit, o.lineEnd);
        break;
    case OutputFormat::Json:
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
        files::mark_header_end(o.temp);
        return true;
    }
    std::fputs(header.c_str(), o.file);
    std::fflush(o.file);
    return check_stream(o, error);
}

bool write_record(RecordOutput& o, std::uint32_t index, ReplyView reply, std::string& error) {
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
    if (o.format == OutputFormat::Xlsx) {
        try {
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
        std::fflush(o.file);
        const bool written = check_stream(o, error);
        if (o.ownsFile) {
            const bool closed = std::fclose(o.file) == 0;
            o.file = nullptr;
            o.ownsFile = false;
            if (written && !closed) {
                error = o.target + " could not be written: " + errno_text(errno);
                return false;
            }
        }
        return written;
    }
    if (!files::sync_file(o.temp)) {
        error = o.target + " could not be written: " + errno_text(errno);
        abandon_output(o);
        return false;
    }
    return place_at_target(o, o.temp, error);
}

std::string keep_partial_output(RecordOutput& o) {
    if (!o.temp.fd || !files::keep_whole_records(o.temp)) {
        return {};
    }
    const unsigned long records = o.temp.records;
    // FILE.partial, or when an earlier read left that, FILE.partial.1, ...
    std::string name;
    const files::Placed placed = files::try_numbered_names(
        files::name_of(o.target) + ".partial", "", MAX_NAME_TRIES,
        [&](const std::string& n) { return files::place_file(o.temp, o.folder, n); }, name,
        files::Numbering::Dotted);
    const std::string partial = beside_target(o, name);
    if (placed == files::Placed::Yes) {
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
    return open_output(o_, out_, error) && write_header(o_, error);
}

bool OutputSink::record(std::uint32_t index, ReplyView reply, std::string& error) {
    return write_record(o_, index, reply, error);
}

bool OutputSink::finish(std::string& error) {
    return finish_output(o_, error);
}

void OutputSink::abandon() {
    if (keepRead) {
        keptNote = keep_partial_output(o_);
    }
    abandon_output(o_);
}
