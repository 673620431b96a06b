/*
 * Writes the records of a read to stdout or to -o FILE through a temporary name beside it. Callers
 * call output_target_free before asking the meter, then open_output, write_header and write_record
 * for each record, and end with finish_output or abandon_output. For CSV or JSON, the file is
 * flushed, synced and given the umask's mode, then renamed over the target. For a workbook, a
 * private folder receives the finished file, and the openFile callback places it. placeError
 * carries that callback's failure back to finish_output.
 */
#include "record_output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "excel_export.h"
#include "record_rows.h"
#include "spreadsheet_provider.h"

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

// "out/r.csv" gives "out", "/r.csv" gives "/", and "r.csv" gives ".".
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

// A hidden name beside the target: ".records.csv.kx2740-XXXXXX".
std::string temp_template(const std::string& target) {
    const std::string folder = folder_of(target);
    // "out/r.csv" gives "out/.r.csv.kx2740-XXXXXX". The root folder becomes "" so "/r.csv" gives
    // "/.r.csv..." rather than "//". Staying in the same folder keeps the later rename on one file
    // system.
    return (folder == "/" ? "" : folder) + "/." + name_of(target) + ".kx2740-XXXXXX";
}

mode_t file_mode() {
    // The umask can only be read by setting it, so it is set to 0 and put back at once; a umask of
    // 022 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Renames `from` to `to`; without force never replaces a file that is there.
bool place_file(const std::string& from, const std::string& to, bool force, std::string& error) {
    if (force) {
        if (::rename(from.c_str(), to.c_str()) == 0) {
            return true;
        }
    } else {
        // RENAME_NOREPLACE fails with EEXIST when the target is there, so checking and placing are
        // one step.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the flag: a hard link fails on a file
            // that is there as well.
            if (::link(from.c_str(), to.c_str()) == 0) {
                ::unlink(from.c_str());
                return true;
            }
        }
    }
    // The temporary file is left where it is and named in the message. EEXIST here means the
    // target appeared after output_target_free passed.
    const int err = errno;
    error = to + " could not be written: " +
            (err == EEXIST ? std::string("it exists now (--force replaces it)") : errno_text(err)) +
            "; the records are in " + from;
    return false;
}

int unit_index(bool fahrenheit) {
    return fahrenheit ? 1 : 0;
}

bool check_stream(RecordOutput& o, std::string& error) {
    // ferror stays set once a write fails, so one check after each write also catches earlier
    // unchecked writes.
    if (std::ferror(o.file) != 0) {
        error = (o.target.empty() ? std::string("stdout") : o.target) +
                " could not be written: " + errno_text(errno);
        return false;
    }
    return true;
}

} // namespace

bool output_target_free(const RecordOutput& o, std::string& error) {
    struct stat st {};
    // lstat counts a symlink, even a dangling one, as existing; any other lstat failure lets the
    // read go on.
    if (o.target.empty() || o.force || ::lstat(o.target.c_str(), &st) != 0) {
        return true;
    }
    error = o.target + " exists (--force replaces it)";
    return false;
}

bool open_output(RecordOutput& o, std::FILE* out, std::string& error) {
    if (o.target.empty()) {
        // stdout is not owned, so it is flushed but never closed here.
        o.file = out;
        return true;
    }
    std::string name = temp_template(o.target);
    if (o.format == OutputFormat::Xlsx) {
        if (::mkdtemp(name.data()) == nullptr) {
            error = "no file can be written beside " + o.target + ": " + errno_text(errno);
            return false;
        }
        o.tempDir = name;
        WorkbookOutput output;
        output.folder = o.tempDir;
        // Showing the workbook finishes its file; here it goes into place.
        output.openFile = [&o](const std::string& path) {
            ::chmod(path.c_str(), file_mode());
            if (!place_file(path, o.target, o.force, o.placeError)) {
                return false;
            }
            ::rmdir(o.tempDir.c_str());
            o.tempDir.clear();
            return true;
        };
        register_builtin_workbook(output);
        try {
            // sheetRow is shared with the workbook code; resetting it starts each workbook's
            // records at FIRST_RECORD_ROW.
            sheetRow = FIRST_RECORD_ROW;
            start_workbook();
            o.workbookOpen = true;
        } catch (const std::exception& e) {
            error = o.target + ": the workbook could not be started: " + std::string(e.what());
            abandon_output(o);
            return false;
        }
        return true;
    }
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = "no file can be written beside " + o.target + ": " + errno_text(errno);
        return false;
    }
    o.tempPath = name;
    // Without a FILE the descriptor and the temporary file are dropped here, since abandon_output
    // only knows ownsFile and tempPath.
    o.file = ::fdopen(fd, "w");
    if (o.file == nullptr) {
        ::close(fd);
        ::unlink(o.tempPath.c_str());
        o.tempPath.clear();
        error = o.target + " could not be written: " + errno_text(errno);
        return false;
    }
    o.ownsFile = true;
    return true;
}

bool write_header(RecordOutput& o, std::string& error) {
    switch (o.format) {
    case OutputFormat::Csv:
        std::fputs(csv_header(o.fahrenheit).c_str(), o.file);
        break;
    case OutputFormat::Json:
        // JSON lines have no header line.
        return true;
    case OutputFormat::Xlsx:
        try {
            write_header_row([f = o.fahrenheit] { return unit_index(f); });
        } catch (const std::exception& e) {
            error =
                o.target + ": the workbook's header could not be written: " + std::string(e.what());
            return false;
        }
        return true;
    }
    // Flushing stdout at once lets a pipeline see the header; a file stays buffered until
    // finish_output.
    if (!o.ownsFile) {
        std::fflush(o.file);
    }
    return check_stream(o, error);
}

bool write_record(RecordOutput& o, std::uint32_t index, ReplyView reply, std::string& error) {
    std::string line;
    switch (o.format) {
    case OutputFormat::Csv:
        line = csv_line(index, reply, o.fahrenheit);
        break;
    case OutputFormat::Json:
        line = json_line(index, reply, o.fahrenheit);
        break;
    case OutputFormat::Xlsx:
        if (!write_record_row(static_cast<int>(index), reply,
                              [f = o.fahrenheit] { return unit_index(f); })) {
            // index is 0-based, and the message counts from 1.
            error = o.target + ": record " + std::to_string(index + 1) +
                    " could not be written into the workbook";
            return false;
        }
        return true;
    }
    std::fwrite(line.data(), 1, line.size(), o.file);
    if (!o.ownsFile) {
        std::fflush(o.file); // a pipeline sees each record at once
    }
    return check_stream(o, error);
}

bool finish_output(RecordOutput& o, std::string& error) {
    if (o.format == OutputFormat::Xlsx) {
        try {
            show_workbook();
        } catch (const std::exception& e) {
            error =
                o.placeError.empty()
                    ? o.target + ": the workbook could not be finished: " + std::string(e.what())
                    : o.placeError;
            o.workbookOpen = false;
            release_excel_refs();
            if (!o.tempDir.empty()) {
                ::rmdir(o.tempDir.c_str()); // stays when it holds the records
            }
            return false;
        }
        o.workbookOpen = false;
        release_excel_refs();
        return true;
    }
    if (!o.ownsFile) {
        std::fflush(o.file);
        return check_stream(o, error);
    }
    // The data is synced before the rename, so the name never appears over a file that is not on
    // disk yet. errno is saved before fclose can change it.
    const bool written = std::fflush(o.file) == 0 && std::ferror(o.file) == 0 &&
                         ::fsync(::fileno(o.file)) == 0 &&
                         ::fchmod(::fileno(o.file), file_mode()) == 0;
    const int err = errno;
    const bool closed = std::fclose(o.file) == 0;
    o.file = nullptr;
    o.ownsFile = false;
    if (!written || !closed) {
        error = o.target + " could not be written: " + errno_text(written ? errno : err);
        abandon_output(o);
        return false;
    }
    if (!place_file(o.tempPath, o.target, o.force, error)) {
        // Cleared so that a later abandon_output does not unlink the only copy; error already
        // names it.
        o.tempPath.clear(); // kept: it holds every record
        return false;
    }
    o.tempPath.clear();
    return true;
}

void abandon_output(RecordOutput& o) {
    // Each step checks and clears its own field, so this works after a partial open_output or a
    // finish_output.
    if (o.workbookOpen) {
        try {
            // If ending the workbook throws, its references are still released.
            end_workbook_on_failure();
        } catch (...) {
            release_excel_refs();
        }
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
    if (!o.tempPath.empty()) {
        ::unlink(o.tempPath.c_str());
        o.tempPath.clear();
    }
}
