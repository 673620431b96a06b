// Every file the program writes goes the same way: its folder is opened by
// descriptor (ours checked to be the user's alone, one the user named
// checked to be writable by nobody else unless sticky), the file is made
// new with exactly the wanted mode, without a name until it is whole
// (O_TMPFILE) or under a name of its own checked by descriptor before it is
// renamed, written record by record, synced with its folder and placed
// without replacing anything (--force: a new file in the old one's place).
// A file that cannot be finished keeps only its whole records, or goes when
// it holds none. Plain system calls, no Qt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace files {

// One open descriptor, closed by its owner.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A folder opened by descriptor, and the path it was opened by (for texts).
struct Folder {
    Fd fd;
    std::string path;
};

// Why a folder cannot hold private files.
struct FolderProblem {
    std::string
        folder; // the folder at fault: the one asked for, or a parent that could not be made
    std::string reason;   // "it is a symbolic link", ... or the system's text
    bool notMade = false; // it was missing and could not be created
    bool missing = false; // it is not there (and was not to be created)
};
// "The folder X cannot be used for private files: it is a symbolic link.",
// "The folder X could not be created: Permission denied.", or for no
// folder at all "No folder is set for the program's private files."
std::string folder_problem_text(const FolderProblem& problem);

// Opens `path` as one of our own folders and checks it on the descriptor:
// a folder, the user's, written by nobody else, never a symbolic link. It
// is walked from "/" one folder at a time by descriptor, and every folder
// on the way must be the user's or root's and written by nobody else (a
// sticky folder of root's, such as /tmp, passes); a symbolic link on the
// way is followed only when it is the user's or root's. The problem names
// the first folder at fault. With `create`, missing folders on the way are
// made 0700 (folders that are there are left as they are).
bool open_private_folder(const std::string& path, bool create, Folder& out, FolderProblem& problem);
// Opens a folder that may hold one of ours, walked and checked as the
// folders on the way to ours are: a sticky folder of root's such as /tmp
// passes.
bool open_shared_folder(const std::string& path, Folder& out, FolderProblem& problem);
// Makes the folder (see open_private_folder) and lets it go again.
bool make_private_folder(const std::string& path, FolderProblem& problem);
// Why `path` cannot be used for private files ("it is a symbolic link",
// ...); empty when it can or does not exist yet.
std::string private_folder_problem(const std::string& path);

// Opens `path` for reading as a file of ours: its folder walked and
// checked as open_private_folder() does, the file a regular file of the
// user's, never reached through a link. No descriptor and `why` set when
// it is not.
Fd open_private_file(const std::string& path, std::string& why);

// Opens a folder the user named (the folder of `-o FILE`): links are
// followed and nothing is checked, since it is the user's choice. False
// with errno set.
bool open_user_folder(const std::string& path, Folder& out);

// The folder a path names its file in ("." when none), and the file's name.
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);

// A file being written in a folder. It owns a descriptor of its folder as
// well, so it can be handed on (to another thread) whole.
struct NewFile {
    Fd fd;
    Fd dirFd;
    std::string folder; // the folder's path, for texts
    std::string name;   // its name in the folder now
    std::uint64_t size = 0;
    std::uint64_t wholeEnd = 0; // the end of the last whole record (or header)
    unsigned long records = 0;  // whole records in it

    std::string path() const;
};

// Makes `name` a new file in `folder` (never a file that is there, never
// through a link) with exactly `mode`, whatever the umask. False with errno
// set (EEXIST when the name is taken).
bool create_file(const Folder& folder, const std::string& name, mode_t mode, NewFile& out);
// The same under a new name of `prefix` and six random characters
// (".records.csv.kx2740-" gives ".records.csv.kx2740-Xq3ZkP").
bool create_temp_file(const Folder& folder, const std::string& prefix, mode_t mode, NewFile& out);
// A new folder (0700) named `prefix` and six random characters; its name
// in `folder` in `name`. False with errno set.
bool create_temp_folder(const Folder& folder, const std::string& prefix, std::string& name);

// Takes on `name` in `folder`, a regular file another writer made there
// (libxlsxwriter's workbook), to be synced and placed as one of ours.
bool adopt_file(const Folder& folder, const std::string& name, NewFile& out);

// Opens an existing FIFO or character device of the user's for writing as
// it is: no temporary, nothing replaced, no link followed. Its owner is
// looked at before it is opened (EPERM: another user's). A FIFO that
// nobody reads yet is waited for until `stopped` (when given) answers
// true. The descriptor, or -1 with errno set (ENXIO: nobody reads the
// FIFO).
int open_stream(const std::string& path, const std::function<bool()>& stopped);

// Writes `text` whole. When that fails (a full disk), the file is cut back
// to its last whole record and errno is set.
bool write_text(NewFile& file, std::string_view text);
// What is written so far is whole: a header, or one more record.
void mark_header_end(NewFile& file);
void mark_record_end(NewFile& file);
// write_text() and mark_record_end().
bool write_record(NewFile& file, std::string_view text);

// Syncs the file, then its folder. False with errno set.
bool sync_file(const NewFile& file);
// Syncs a folder (after a rename in it).
void sync_folder(const Folder& folder);

// Swapped: the name of our temporary no longer names our file (another
// account renamed it and put a file of its own there); nothing was moved.
enum class Placed { Yes, Taken, Failed, Swapped };

// Renames `fromName` in the folder `fromDir` to `toName` in `toDir` without
// replacing a file that is there (Taken): renameat2(RENAME_NOREPLACE), or
// where the file system lacks the flag a hard link and an unlink, or where
// it lacks hard links a copy. Failed with errno set.
Placed place_name(int fromDir, const std::string& fromName, int toDir, const std::string& toName);
// Syncs `file` and its folder and renames it to `name` in `to` without
// replacing; synced `to` after. The file stays open; its name follows.
Placed place_file(NewFile& file, const Folder& to, const std::string& name);
// The same within the file's own folder.
Placed rename_file(NewFile& file, const std::string& name);

// ---------------------------------------------------------------------------
// The road of a file the user asked for (-o, a certificate, an export): its
// folder checked, its content in a file nobody else can reach or name, and
// only then a name for it.

// Opens the folder of a file the user named: links are followed (the path
// is the user's choice), but a folder other users can write to is refused
// unless it is sticky (/tmp), and so is one whose group can write to it
// when that group is not the user's own. False with `why` naming the
// folder ("the folder /srv/drop can be written by other users").
bool open_output_folder(const std::string& path, Folder& out, std::string& why);

// A new file in `folder` that has no name (O_TMPFILE), mode 0600 whatever
// the umask: nobody can open it until it is given a name whole. Where the
// file system lacks O_TMPFILE, a temporary of `prefix` and six random
// characters made O_EXCL (its name in NewFile::name), which
// give_name()/give_place() check by descriptor before they use it. False
// with errno set.
bool create_unnamed_file(const Folder& folder, const std::string& prefix, NewFile& out);
// Whether the file has a name in its folder yet.
bool has_name(const NewFile& file);

// Syncs `file` and gives it the new name `name` in its own folder, never
// over a name that is there (Taken): an unnamed file is linked there
// (linkat through /proc/self/fd), a temporary renamed after its name was
// seen to still be our very file (Swapped otherwise). Failed with errno.
Placed give_name(NewFile& file, const std::string& name);
// The same into the folder `to` (a named file moves there; on one file
// system).
Placed give_name(NewFile& file, const Folder& to, const std::string& name);
// --force: `file` takes the place of `name`, a regular file of the user's,
// as a new file (its own inode, 0600, ours): the old file is never written
// and a descriptor open on it keeps seeing its old content. Failed with
// errno EPERM when `name` belongs to another user, EEXIST when it is not a
// regular file, ENOENT when it is gone; Swapped as give_name().
Placed give_place(NewFile& file, const std::string& name);
Placed give_place(NewFile& file, const Folder& to, const std::string& name);

// Why `name` in `folder` cannot be written, as a text after the path
// ("exists", "is a symbolic link", "belongs to another user", ...), and
// whether --force could write it anyway: empty when the name is free.
struct NameTaken {
    std::string why;
    bool forceCan = false; // a regular file of the user's
};
NameTaken name_taken(const Folder& folder, const std::string& name);

// How save_file() ended, with `why` as a whole sentence's end after the
// path ("/x/a.pdf exists", "... could not be written: ...").
enum class Saved { Yes, Exists, Refused, Failed };
struct SaveOutcome {
    Saved saved = Saved::Failed;
    bool forceCan = false; // Exists: --force would replace it
    std::string why;
};
// Saves `content` as the new file `path` (0600) by the road above; with
// `replace`, over a regular file of the user's (give_place()).
SaveOutcome save_file(const std::string& path, std::string_view content, bool replace);

// A private folder for what could not be saved where it was asked:
// `wanted` (made when missing), else a new private folder of `prefix` and
// six random characters in $TMPDIR, else in /tmp as a last resort.
// `notice` names every folder refused on the way. False when none could
// be made (with `notice` saying why).
bool open_refuge_folder(const std::string& wanted, const std::string& prefix, Folder& out,
                        std::string& notice);
// Copies what `file` holds up to its last whole record into a new file
// (0600) in `refuge`, named `name` or the next free name; its path in
// `kept`. False with errno set.
bool copy_into(const NewFile& file, const Folder& refuge, const std::string& name,
               std::string& kept);

// A failed writer's file: cut to its last whole record and synced, or
// removed when it holds no record. True when it stays.
bool keep_whole_records(NewFile& file);
// Closes and removes the file. Never fails.
void abandon_file(NewFile& file);
// Closes the file (and its folder) where it is.
void close_file(NewFile& file);

// How the second and later names are numbered: "<stem> (2)<suffix>" (the
// reads and workbooks), "<stem>-2<suffix>" (a damaged history moved
// aside), or "<stem><suffix>.1" (a failed read's FILE.partial.1).
enum class Numbering { Parenthesised, Dashed, Dotted };

// The names "<stem><suffix>", then "<stem> (2)<suffix>", ... for n = 1, 2, ...
std::string numbered_name(const std::string& stem, int n, const std::string& suffix,
                          Numbering numbering = Numbering::Parenthesised);
// Calls `attempt` with each numbered name in turn (n = 1 to `tries`) until
// it answers other than Taken, and gives that answer (Taken when every
// name was taken) and the last name tried.
Placed try_numbered_names(const std::string& stem, const std::string& suffix, int tries,
                          const std::function<Placed(const std::string& name)>& attempt,
                          std::string& name, Numbering numbering = Numbering::Parenthesised);

// Removes `name` in `folder`, and everything in it when it is a folder;
// links are removed, never followed. Never fails.
void remove_tree(const Folder& folder, const std::string& name);
// Removes what a killed run left in one of our own folders: every entry of
// the user's whose name starts with `prefix`, except `keep` (a name). Does
// nothing in a folder that private_folder_problem() refuses. Only for our
// folders, never for a folder the user named. Never fails.
void sweep_temporaries(const std::string& folder, std::string_view prefix,
                       const std::string& keep = {});

} // namespace files
