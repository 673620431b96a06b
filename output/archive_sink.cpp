// The archive of reads: one CSV file per read, written through the
// private-file helper in a checked folder, so that nothing is followed or
// replaced on the way and a failed write leaves only whole records. The
// disk work runs on the archive's worker, in the order the read handed it
// over; the window thread only hands it over and takes back what failed.
#include "output/archive_sink.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

#include "files/file_time.h"
#include "files/full_disk.h"
#include "files/private_files.h"
#include "protocol/record_rows.h"
#include "worker/worker.h"

namespace {

constexpr int MAX_NAME_TRIES = 100;

std::string folder;

// What the worker hands back to the window thread. Reads are numbered as
// the window begins them.
struct HandedBack {
    std::mutex lock;
    std::uint64_t endedRead = 0;   // the last read the window is done with
    std::uint64_t problemRead = 0; // the read `problem` stopped
    std::string problem;           // the whole text, while that read runs
    NotKept problemParts;
    std::uint64_t lastErrorRead = 0;
    std::string lastError;      // why a read's file could not be finished
    std::string file;           // the last read's file as it is named now
    std::uint64_t diskRead = 0; // the read `diskCause` was found for
    std::string diskCause;      // files::full_disk_cause of its folder
};
HandedBack handedBack;

// The read being written, on the worker's thread only.
struct OpenRead {
    files::NewFile file; // open while the read is kept
    std::string base;    // "<date> <time>", with " (n)" where taken
    std::string folder;  // as it was set when the read began
    std::uint64_t read = 0;
};
OpenRead current;

std::atomic<void (*)()> diskHook{nullptr};

// Declared after the state its tasks use, so that it goes before it at the
// program's end: it finishes the work handed over first.
Worker worker;

void before_disk_work() {
    if (void (*hook)() = diskHook.load()) {
        hook();
    }
}

void set_last_file(const std::string& file) {
    const std::lock_guard<std::mutex> guard(handedBack.lock);
    handedBack.file = file;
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

// A problem of a read that the window is done with: told when the next
// read starts.
void hand_back_last_error(std::uint64_t read, const std::string& why) {
    const std::lock_guard<std::mutex> guard(handedBack.lock);
    handedBack.lastErrorRead = read;
    handedBack.lastError = handedBack.lastError.empty() ? why : handedBack.lastError + "; " + why;
}

// Why the archive stopped for a read (`err`: the system's error, where one
// caused it): for the read while it runs, else for the next one.
void hand_back_problem(const OpenRead& read, const std::string& why, int err) {
    {
        const std::lock_guard<std::mutex> guard(handedBack.lock);
        if (handedBack.endedRead < read.read) {
            handedBack.problemRead = read.read;
            handedBack.problemParts = {
                read.folder, why,
                files::disk_is_full(err) ? files::full_disk_cause(read.folder) : ""};
            handedBack.problem = not_kept_text({handedBack.problemParts});
            return;
        }
    }
    hand_back_last_error(read.read, why);
}

// The file synced and closed, renamed when the read is complete; a failed
// read's file keeps its whole records, and goes when it has none.
void finish_file(files::NewFile file, bool complete, const std::string& base, std::uint64_t read) {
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
    set_last_file(kept);
    if (!why.empty()) {
        hand_back_last_error(read, why);
    }
}

// The archive stops for this read; what was written keeps its whole records.
void give_up(const std::string& why, int err = 0) {
    hand_back_problem(current, why, err);
    if (current.file.fd) {
        finish_file(std::move(current.file), false, current.base, current.read);
        current.file = files::NewFile{};
    }
}

std::string folder_refused(const files::FolderProblem& problem, const std::string& dirPath) {
    if (problem.notMade) {
        return "cannot create " + problem.folder + " (" + problem.reason + ")";
    }
    // A folder on the way is named.
    return problem.folder == dirPath ? problem.reason : problem.folder + ": " + problem.reason;
}

bool exists_at(const files::Folder& dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The worker's tasks, one per call of the sink.

void open_read(std::uint64_t read, const std::string& dirPath, bool fahrenheit) {
    before_disk_work();
    current = OpenRead{}; // a file left open by a read that never ended is closed
    current.read = read;
    current.folder = dirPath;
    {
        const std::string cause = files::full_disk_cause(dirPath);
        const std::lock_guard<std::mutex> guard(handedBack.lock);
        handedBack.diskRead = read;
        handedBack.diskCause = cause;
    }
    files::Folder dir;
    files::FolderProblem problem;
    if (!files::open_private_folder(dirPath, true, dir, problem)) {
        give_up(folder_refused(problem, dirPath));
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
        give_up("cannot create a file (" + system_error(err) + ")", err);
        return;
    }
    if (made == files::Placed::Taken) {
        give_up("no free file name for " + stamp);
        return;
    }
    set_last_file(current.file.path());
    if (!files::write_text(current.file, csv_header(fahrenheit))) {
        const int err = errno;
        give_up("cannot write (" + system_error(err) + ")", err);
        return;
    }
    files::mark_header_end(current.file);
}

void write_line(const std::string& line) {
    before_disk_work();
    if (!current.file.fd) {
        return;
    }
    // Without a buffer of ours, each record reaches the system at once.
    if (!files::write_record(current.file, line)) {
        const int err = errno;
        give_up("cannot write (" + system_error(err) + ")", err);
    }
}

void end_file(bool complete) {
    before_disk_work();
    if (!current.file.fd) {
        return;
    }
    finish_file(std::move(current.file), complete, current.base, current.read);
    current.file = files::NewFile{};
}

// The window thread's side: each call hands its work to the worker and
// takes back what the worker found wrong so far.
class ArchiveSink final : public RecordSink {
  public:
    bool begin(const ReadStart& read, std::string& error) override {
        (void)error; // what fails comes back later
        reading_ += 1;
        active_ = !folder.empty();
        fahrenheit_ = read.fahrenheit;
        if (active_) {
            worker.start([n = reading_, dir = folder, f = fahrenheit_] { open_read(n, dir, f); });
        }
        return true;
    }

    bool record(std::uint32_t index, ReplyView reply, std::string& error) override {
        if (!active_) {
            return true;
        }
        if (take_problem(error)) {
            return false;
        }
        worker.start([line = csv_line(index, reply, fahrenheit_)] { write_line(line); });
        return true;
    }

    bool finish(std::string& error) override {
        if (!active_) {
            return true;
        }
        if (take_problem(error)) {
            return false;
        }
        end_read(true);
        return true;
    }

    void abandon() override {
        if (active_) {
            end_read(false);
        }
    }

    bool check(std::string& error) override { return !active_ || !take_problem(error); }

    std::optional<NotKept> stop() override { return stop_; }

    std::string shared_cause() override {
        const std::lock_guard<std::mutex> guard(handedBack.lock);
        return active_ && handedBack.diskRead == reading_ ? handedBack.diskCause : "";
    }

    std::string take_notice() override {
        std::string text;
        text.swap(notice_);
        const std::lock_guard<std::mutex> guard(handedBack.lock);
        if (!handedBack.lastError.empty() && handedBack.lastErrorRead < reading_) {
            const std::string last =
                "The last read was not kept in full: " + handedBack.lastError + ".";
            text = text.empty() ? last : text + "\n" + last;
            handedBack.lastError.clear();
        }
        return text;
    }

  private:
    bool take_problem(std::string& error) {
        const std::lock_guard<std::mutex> guard(handedBack.lock);
        if (handedBack.problemRead != reading_ || handedBack.problem.empty()) {
            return false;
        }
        error.clear();
        error.swap(handedBack.problem);
        stop_ = handedBack.problemParts;
        return true;
    }

    // The window is done with the read. A problem of it not taken yet is
    // told at once, as a notice.
    void end_read(bool complete) {
        active_ = false;
        {
            const std::lock_guard<std::mutex> guard(handedBack.lock);
            handedBack.endedRead = reading_;
            if (handedBack.problemRead == reading_ && !handedBack.problem.empty()) {
                notice_.swap(handedBack.problem);
                handedBack.problem.clear();
            }
        }
        worker.start([complete] { end_file(complete); });
    }

    std::uint64_t reading_ = 0; // the read begun last
    bool active_ = false;       // it is being kept
    bool fahrenheit_ = false;
    std::string notice_;
    std::optional<NotKept> stop_;
};
ArchiveSink sink;

} // namespace

RecordSink& read_archive_sink() {
    return sink;
}

void archive_wait() {
    worker.wait();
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
    const std::lock_guard<std::mutex> guard(handedBack.lock);
    return handedBack.file;
}

void set_archive_disk_hook(void (*hook)()) {
    diskHook.store(hook);
}
