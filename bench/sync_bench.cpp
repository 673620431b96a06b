// The sync's figures: a full meter memory (65535 records, one read) sent
// to a server, and a sync with nothing new after it.
//   sync_bench 'host=/path/to/socket dbname=kx user=station' [records]
// (the password, if any, in ~/.pgpass or PGPASSFILE). Each run is a new
// station, so the server's database may be used again.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "history_db.h"
#include "server_sync.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool fill(HistoryDb& db, long records, std::string& error) {
    if (!db.begin_batch(error)) {
        return false;
    }
    HistoryRead read;
    read.started = history_time_now();
    read.source = "bench";
    const std::int64_t id = db.add_read(read, error);
    const unsigned salt = static_cast<unsigned>(std::rand());
    for (long i = 0; i < records; ++i) {
        NewRecord r;
        r.index = static_cast<std::uint32_t>(i);
        r.fields.date = pack_date(2020 + static_cast<int>(i / 10000), 1 + static_cast<int>(i % 12),
                                  1 + static_cast<int>(i / 12 % 28));
        r.fields.hour = static_cast<std::uint8_t>(i / 336 % 24);
        r.fields.minute = static_cast<std::uint8_t>(salt % 60);
        r.fields.targetTemp = static_cast<std::uint16_t>(3600 + i % 150);
        r.fields.blackBodyTemp = 3650;
        r.fields.difference = static_cast<std::int16_t>(i % 150 - 50);
        r.fields.serial[5] = static_cast<std::uint8_t>(salt >> 8);
        r.fields.serial[6] = static_cast<std::uint8_t>(i % 1000 >> 8);
        r.fields.serial[7] = static_cast<std::uint8_t>(i % 1000);
        r.fields.irtVersion = 0x0102;
        if (!db.add_record(id, r, error)) {
            return false;
        }
    }
    KeptCounts counts;
    counts.added = records;
    return db.add_read_event(id, read, counts, true, error) && db.commit(error);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sync_bench CONNECTION [records]\n");
        return 1;
    }
    const long records = argc > 2 ? std::atol(argv[2]) : 65535;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    std::string root =
        (std::filesystem::temp_directory_path() / "kx2740-sync-bench-XXXXXX").string();
    if (!mkdtemp(root.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    HistoryDb db;
    std::string error;
    std::string note;
    const bool filled =
        open_history_for_writing(db, root + "/data/" + HISTORY_FILE_NAME, error, note) &&
        fill(db, records, error);
    int status = filled ? 0 : 1;
    if (filled) {
        for (const char* what : {"sync of a new station", "sync with nothing new"}) {
            SyncCounts counts;
            const Clock::time_point start = Clock::now();
            if (!sync_with_server(db.handle(), argv[1], counts, error)) {
                status = 1;
                break;
            }
            std::printf("%s: %s in %.3f s\n", what, sync_summary(counts).c_str(),
                        seconds_since(start));
        }
    }
    if (status != 0) {
        std::fprintf(stderr, "sync_bench: %s\n", error.c_str());
    }
    db.close();
    std::filesystem::remove_all(root);
    return status;
}
