/*
 * Builds damaged SQLite history files for tests: one helper writes a real history and then
 * overwrites most of its pages, another overwrites the root page of a named table or index in an
 * existing history. Both work on the raw bytes with POSIX open and pwrite after every SQLite
 * handle is closed, return the file's new bytes, and throw std::runtime_error through check when
 * any step fails.
 */
#include "tests/support/damaged_history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "history/history_db.h"
#include "protocol/record_rows.h"

namespace {

// Reads the whole file in 64 KiB chunks; a file that cannot be opened gives an empty string, and a
// read error keeps what came before it.
std::string bytes_of(const std::string& file) {
    std::string bytes;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[65536];
    for (ssize_t n = 0; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return bytes;
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error("cannot make a damaged history: " + what);
    }
}

} // namespace

std::string make_damaged_history(const std::string& file, int records) {
    {
        HistoryDb db;
        std::string error;
        std::string note;
        check(open_history_for_writing(db, file, error, note), error);
        check(db.begin_batch(error), error);
        HistoryRead read;
        read.started = history_time_now();
        read.source = "window";
        const std::int64_t id = db.add_read(read, error);
        check(id >= 0, error);
        // Records differ by index: the serial's bytes 4 and 7 hold the high and low bytes of i, so
        // up to 65536 records get distinct serials.
        for (int i = 0; i < records; ++i) {
            RecordFields f;
            f.date = pack_date(2021, 1 + i % 12, 1 + i % 28);
            f.hour = static_cast<std::uint8_t>(i % 24);
            f.minute = static_cast<std::uint8_t>(i % 60);
            f.targetTemp = static_cast<std::uint16_t>(3600 + i % 100);
            f.blackBodyTemp = 3650;
            f.difference = static_cast<std::int16_t>(i % 100 - 50);
            f.serial = {0,
                        0,
                        0,
                        0,
                        static_cast<std::uint8_t>(i >> 8),
                        0,
                        0x12,
                        static_cast<std::uint8_t>(i)};
            const ReplyFrame reply = encode_record_reply(f);
            check(db.add_record(id, {static_cast<std::uint32_t>(i), f, raw_record(reply)}, error),
                  error);
        }
        check(db.commit(error), error);
    } // closed: the write-ahead log is in the file
    std::string bytes = bytes_of(file);
    check(bytes.size() > 100, "no file");
    // The page size is stored big-endian at bytes 16 and 17 of the SQLite header, where the value
    // 1 stands for 65536.
    const std::size_t stored =
        static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17]);
    const std::size_t pageSize = stored == 1 ? 65536 : stored;
    // A trailing part page is not counted; for example a 40960-byte file with 4096-byte pages has
    // 10 pages, and pages 3 to 10 are overwritten from offset 8192 on, leaving the first two pages
    // whole.
    const std::size_t pages = bytes.size() / pageSize;
    check(pages > 4, "too few pages");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    check(fd >= 0, "cannot open " + file);
    const std::string garbage(pageSize, 'x');
    for (std::size_t page = 3; page <= pages; ++page) {
        check(::pwrite(fd, garbage.data(), pageSize, static_cast<off_t>((page - 1) * pageSize)) ==
                  static_cast<ssize_t>(pageSize),
              "cannot write");
    }
    ::close(fd);
    return bytes_of(file);
}

std::string damage_page_of(const std::string& file, const char* table) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
          "cannot open " + file);
    // Checkpointing with TRUNCATE copies the write-ahead log into the main file, so the
    // overwritten page is not shadowed by a newer copy in the log.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    long page = 0;
    long size = 0;
    // Asks sqlite_schema for the named object's root page and the database's page size in one row;
    // a failed prepare or an unknown name leaves both at zero.
    if (sqlite3_prepare_v2(db,
                           "SELECT rootpage, (SELECT page_size FROM pragma_page_size())"
                           " FROM sqlite_schema WHERE name = ?1",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) {
            page = static_cast<long>(sqlite3_column_int64(st, 0));
            size = static_cast<long>(sqlite3_column_int64(st, 1));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Page 1 holds the file header and the schema, so only a later root page is accepted; zero
    // means the name was not found.
    check(page > 1 && size > 0, std::string("no table ") + table);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    check(fd >= 0, "cannot open " + file);
    const std::string garbage(static_cast<std::size_t>(size), '\xA5');
    // Root page n starts at (n - 1) times the page size, for example page 5 of 4096-byte pages at
    // offset 16384; a short write fails the check.
    const bool written =
        ::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>((page - 1) * size)) == size;
    ::close(fd);
    check(written, "cannot write");
    return bytes_of(file);
}
