// Writes 65535 record rows through the export into the built-in workbook and
// prints the time per row and the process's peak resident memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>

#include "excel_export.h"
#include "record.h"
#include "spreadsheet_provider.h"

namespace {

constexpr int ROWS = 65535;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

ReplyFrame reply_for(int index) {
    ReplyFrame reply{};
    reply[REPLY_OFF_ECHO] = CMD_READ_RECORD;
    reply[REC_OFF_DATE] = 0x87;
    reply[REC_OFF_DATE + 1] = 0x28;
    reply[REC_OFF_MINUTE] = static_cast<std::uint8_t>(index % 60);
    reply[REC_OFF_HOUR] = static_cast<std::uint8_t>(index % 24);
    reply[REC_OFF_TARGET] = static_cast<std::uint8_t>(index);
    reply[REC_OFF_TARGET + 1] = 0x0E;
    reply[REC_OFF_BLACKBODY] = 0x74;
    reply[REC_OFF_BLACKBODY + 1] = 0x0E;
    for (std::size_t i = 0; i < REC_SERIAL_LEN; ++i) {
        reply[REC_OFF_SERIAL + i] = static_cast<std::uint8_t>(index >> (i % 2 * 8));
    }
    reply[REC_OFF_IRT_VERSION] = 0x02;
    reply[REC_OFF_IRT_VERSION + 1] = 0x01;
    reply[REC_OFF_DIFFERENCE] = static_cast<std::uint8_t>(-index);
    reply[REC_OFF_DIFFERENCE + 1] = 0xFF;
    reply[REPLY_OFF_RECORD_MARK] = REPLY_MARK;
    return reply;
}

} // namespace

int main() {
    std::string root =
        (std::filesystem::temp_directory_path() / "kx2740-export-bench-XXXXXX").string();
    if (!mkdtemp(root.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string saved;
    WorkbookOutput output;
    output.folder = root;
    output.openFile = [&saved](const std::string& path) {
        saved = path;
        return true;
    };
    register_builtin_workbook(output);

    const long rssBefore = peak_rss_kib();
    const UnitIndexSource celsius = [] { return 0; };
    const auto start = std::chrono::steady_clock::now();
    start_workbook();
    write_header_row(celsius);
    for (int i = 0; i < ROWS; ++i) {
        if (!write_record_row(i, reply_for(i), celsius)) {
            std::fprintf(stderr, "row %d could not be written\n", i);
            return 1;
        }
    }
    const auto rowsDone = std::chrono::steady_clock::now();
    show_workbook();
    const auto finished = std::chrono::steady_clock::now();
    release_excel_refs();

    const double rowsSeconds = std::chrono::duration<double>(rowsDone - start).count();
    const double finishSeconds = std::chrono::duration<double>(finished - rowsDone).count();
    std::error_code ec;
    const auto fileSize = std::filesystem::file_size(saved, ec);
    std::printf("rows written:        %d\n", ROWS);
    std::printf("time per row:        %.2f us\n", rowsSeconds * 1e6 / ROWS);
    std::printf("time to finish file: %.3f s\n", finishSeconds);
    std::printf("file size:           %.2f MB\n", static_cast<double>(fileSize) / 1e6);
    std::printf("peak memory before:  %.2f MB\n", static_cast<double>(rssBefore) / 1024.0);
    std::printf("peak memory after:   %.2f MB\n", static_cast<double>(peak_rss_kib()) / 1024.0);
    std::filesystem::remove_all(root, ec);
    return 0;
}
