/*
 * Reads a finished .xlsx archive back with minizip: finds the worksheet entry, unpacks all of it
 * so that its size and checksum get checked, and keeps only its last bytes to see that the XML
 * closes and that its last row is the expected one. The checks run in order and the first that
 * fails gives the returned reason; an empty string means the sheet is whole.
 */
#include "spreadsheet/builtin/sheet_check.h"

#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unzip.h>
#include <vector>
#include <zlib.h>

namespace {

constexpr const char* SHEET_NAME = "xl/worksheets/sheet1.xml";
// The end of the worksheet that is kept for the last row: far more than one
// row of this workbook takes.
constexpr std::size_t TAIL_KEPT = 1 << 16;
// The end-of-directory record is the shortest archive there is.
constexpr long SHORTEST_ARCHIVE = 22;

struct ZipCloser {
    void operator()(void* zip) const { unzClose(zip); }
};
using Zip = std::unique_ptr<void, ZipCloser>;

// The number of the last "<row r=" in `xml`, -1 when there is none.
long last_row_number(std::string_view xml) {
    // The last row element is found, then digits after the 8-character prefix are read, so `<row
    // r="42" spans=...` gives 42 and a prefix without digits gives 0.
    const std::size_t at = xml.rfind("<row r=\"");
    if (at == std::string_view::npos) {
        return -1;
    }
    long row = 0;
    for (std::size_t i = at + 8; i < xml.size() && xml[i] >= '0' && xml[i] <= '9'; ++i) {
        row = row * 10 + (xml[i] - '0');
    }
    return row;
}

} // namespace

std::string finished_sheet_problem(const std::string& path, std::int32_t lastRow) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return "it cannot be opened";
    }
    if (st.st_size < SHORTEST_ARCHIVE) {
        return "it is too short to be a workbook";
    }
    Zip zip(unzOpen64(path.c_str()));
    if (!zip) {
        return "its archive directory is missing";
    }
    if (unzLocateFile(zip.get(), SHEET_NAME, 1) != UNZ_OK) {
        return "it holds no worksheet";
    }
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return "its archive directory is damaged";
    }
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
        return "its worksheet is stored in an unknown way";
    }
    if (unzOpenCurrentFile(zip.get()) != UNZ_OK) {
        return "its worksheet cannot be found in the archive";
    }
    // The tail is cut only once it passes twice TAIL_KEPT, then back to the last TAIL_KEPT bytes,
    // so a long worksheet is not copied on every read.
    std::vector<char> buffer(1 << 16);
    std::string tail;
    std::uint64_t produced = 0;
    int got = 0;
    while ((got = unzReadCurrentFile(zip.get(), buffer.data(),
                                     static_cast<unsigned>(buffer.size()))) > 0) {
        produced += static_cast<std::uint64_t>(got);
        tail.append(buffer.data(), static_cast<std::size_t>(got));
        if (tail.size() > 2 * TAIL_KEPT) {
            tail.erase(0, tail.size() - TAIL_KEPT);
        }
    }
    // The library checks the checksum when the entry is closed, once all
    // of it was read.
    const int closed = unzCloseCurrentFile(zip.get());
    // A negative read result is an error: zlib's data, stream or memory codes mean the entry could
    // not be unpacked, and any other negative code or fewer bytes than the directory records means
    // it is cut off.
    if (got == Z_DATA_ERROR || got == Z_STREAM_ERROR || got == Z_MEM_ERROR) {
        return "its worksheet cannot be unpacked";
    }
    if (got < 0 || produced < info.uncompressed_size) {
        return "its worksheet is cut off in the archive";
    }
    if (produced != info.uncompressed_size || closed == UNZ_CRCERROR) {
        return "its worksheet does not match its checksum";
    }
    if (closed != UNZ_OK) {
        return "its worksheet cannot be read";
    }
    std::string_view xml(tail);
    // Trailing line breaks and spaces are trimmed so that the closing tag can be matched.
    while (!xml.empty() && (xml.back() == '\n' || xml.back() == '\r' || xml.back() == ' ')) {
        xml.remove_suffix(1);
    }
    if (!xml.ends_with("</worksheet>")) {
        return "its worksheet ends in the middle";
    }
    const long row = last_row_number(xml);
    // With lastRow 0 no row element may appear (-1 expected). With lastRow 12 and a last row of
    // 11, the sheet ends before row 12.
    if (row != (lastRow > 0 ? lastRow : -1)) {
        return lastRow > 0 ? "its worksheet ends before row " + std::to_string(lastRow)
                           : "its worksheet holds rows that were never written";
    }
    return {};
}
