// The archive of reads: one CSV file per read, written through the
// private-file helper in a checked folder, so that nothing is followed or
// replaced on the way and a failed write leaves only whole records.
#include "read_archive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "file_time.h"
#include "private_files.h"
#include "record_rows.h"

namespace {

constexpr int MAX_NAME_TRIES = 100;

std::string folder;
ReadKeeper keeper;

struct OpenRead {
    files::NewFile file; // open while the read is kept
    std::string base;    // "<date> <time>", with " (n)" where taken
    bool fahrenheit = false;
    bool reported = false;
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

// On the finisher's thread: the file synced and closed, renamed when the
// read is complete; a failed read's file keeps its whole records, and goes
// when it has none.
void finish_file(files::NewFile file, bool complete, std::string base) {
    std::string kept = file.path();
    std::string why;
    if (!complete && !files::keep_whole_records(file)) {
        kept.clear();
    } else if (!files::sync_file(file)) {
        why = "cannot save " + kept + " (" + system_error(errno) + ")";
    } else if (complete) {
        const files::Placed placed = files::rename_file(file, final_name(base));
        if (placed == files::Placed::Yes) {
            kept = file.path();
        } else {
            why = "cannot rename " + kept + " (" +
                  system_error(placed == files::Placed::Taken ? EEXIST : errno) + ")";
        }
    }
    files::close_file(file);
    const std::lock_guard<std::mutex> guard(finisher.lock);
    finisher.file = kept;
    finisher.error = why;
}

// The archive stops for this read; what was written keeps its whole records.
void give_up(WindowPort& w, const std::string& why) {
    report_once(w, why);
    if (current.file.fd) {
        archive_wait();
        finisher.thread = std::thread(finish_file, std::move(current.file), false, current.base);
        current.file = files::NewFile{};
    }
}

std::string folder_refused(const files::FolderProblem& problem) {
    return problem.notMade ? "cannot create " + problem.folder + " (" + problem.reason + ")"
                           : problem.reason;
}

bool exists_at(const files::Folder& dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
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
    archive_wait();
    std::string lastError;
    {
        const std::lock_guard<std::mutex> guard(finisher.lock);
        lastError.swap(finisher.error);
    }
    if (!lastError.empty()) {
        w.report_error("The last read was not kept in full: " + lastError + ".");
    }
    current = OpenRead{}; // a file left open by a read that never ended is closed
    current.fahrenheit = fahrenheit;
    if (folder.empty()) {
        return;
    }
    files::Folder dir;
    files::FolderProblem problem;
    if (!files::open_private_folder(folder, true, dir, problem)) {
        give_up(w, folder_refused(problem));
        return;
    }
    const std::string stamp = file_time_stamp();
    const files::Placed made = files::try_numbered_names(
        stamp, "", MAX_NAME_TRIES,
        [&](const std::string& base) {
            if (exists_at(dir, final_name(base))) {
                return files::Placed::Taken;
            }
            if (files::create_file(dir, partial_name(base), 0600, current.file)) {
                return files::Placed::Yes;
            }
            return errno == EEXIST ? files::Placed::Taken : files::Placed::Failed;
        },
        current.base);
    const int err = errno;
    if (made == files::Placed::Failed) {
        give_up(w, "cannot create a file (" + system_error(err) + ")");
        return;
    }
    if (made == files::Placed::Taken) {
        give_up(w, "no free file name for " + stamp);
        return;
    }
    set_last_file(current.file.path());
    if (!files::write_text(current.file, csv_header(fahrenheit))) {
        give_up(w, "cannot write (" + system_error(errno) + ")");
        return;
    }
    files::mark_header_end(current.file);
}

void archive_record(WindowPort& w, std::uint32_t index, ReplyView reply) {
    if (keeper.record) {
        keeper.record(w, index, reply);
    }
    if (!current.file.fd) {
        return;
    }
    // Without a buffer of ours, each record reaches the system at once.
    if (!files::write_record(current.file, csv_line(index, reply, current.fahrenheit))) {
        give_up(w, "cannot write (" + system_error(errno) + ")");
    }
}

void archive_end_read(WindowPort& w, bool complete) {
    if (keeper.end) {
        keeper.end(w, complete);
    }
    (void)w; // what fails from here on is reported when the next read starts
    if (!current.file.fd) {
        return;
    }
    archive_wait();
    finisher.thread = std::thread(finish_file, std::move(current.file), complete, current.base);
    current.file = files::NewFile{};
}
