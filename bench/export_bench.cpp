// A whole read of a full meter memory (65535 records) into the built-in
// workbook: prints the longest window-thread handler, the time per row, the
// file and the peak memory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>

#include "bench_read.h"
#include "spreadsheet_provider.h"

namespace {

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 65535;
    std::string root =
        (std::filesystem::temp_directory_path() / "kx2740-export-bench-XXXXXX").string();
    if (!mkdtemp(root.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string saved;
    WorkbookOutput output;
    output.folder = root + "/workbooks";
    output.openFile = [&saved](const std::string& path) {
        saved = path;
        return true;
    };
    register_builtin_workbook(output);

    const long rssBefore = peak_rss_kib();
    const ReadFigures f = bench_read(rows);
    std::error_code ec;
    const auto fileSize = std::filesystem::file_size(saved, ec);
    std::printf("provider:                 built-in workbook\n");
    std::printf("records read:             %d (%s)\n", rows, f.status.c_str());
    std::printf("longest handler:          %.2f ms (read step %d), %ld handlers\n", f.longestMs,
                f.longestStep, f.handlers);
    std::printf("real time of the read:    %.2f s (%.2f us per record)\n", f.seconds,
                f.seconds * 1e6 / rows);
    std::printf("file size:                %.2f MB\n", static_cast<double>(fileSize) / 1e6);
    std::printf("peak memory before/after: %.2f / %.2f MB\n",
                static_cast<double>(rssBefore) / 1024.0,
                static_cast<double>(peak_rss_kib()) / 1024.0);
    reset_export();
    std::filesystem::remove_all(root, ec);
    return f.status == "Read Finish" ? 0 : 1;
}
