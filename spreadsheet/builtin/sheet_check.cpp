#include "sheet_check.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>
#include <zlib.h>

namespace {

constexpr std::uint32_t END_OF_DIRECTORY = 0x06054b50;
constexpr std::uint32_t DIRECTORY_ENTRY = 0x02014b50;
constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::size_t ENTRY_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::string_view SHEET_NAME = "xl/worksheets/sheet1.xml";
// The end of the worksheet that is kept for the last row: far more than one
// row of this workbook takes.
constexpr std::size_t TAIL_KEPT = 1 << 16;

std::uint16_t u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool read_at(std::FILE* f, long offset, unsigned char* buf, std::size_t n) {
    return std::fseek(f, offset, SEEK_SET) == 0 && std::fread(buf, 1, n, f) == n;
}

struct Entry {
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
    std::uint32_t localOffset = 0;
};

// The worksheet's entry in the archive's central directory.
std::string find_sheet(std::FILE* f, Entry& sheet) {
    if (std::fseek(f, 0, SEEK_END) != 0) {
        return "it cannot be read";
    }
    const long fileSize = std::ftell(f);
    if (fileSize < static_cast<long>(END_RECORD_SIZE)) {
        return "it is too short to be a workbook";
    }
    const long searchFrom = fileSize > 0x10000 + 22 ? fileSize - (0x10000 + 22) : 0;
    std::vector<unsigned char> tail(static_cast<std::size_t>(fileSize - searchFrom));
    if (!read_at(f, searchFrom, tail.data(), tail.size())) {
        return "it cannot be read";
    }
    long end = -1;
    for (long i = static_cast<long>(tail.size() - END_RECORD_SIZE); i >= 0; --i) {
        if (u32(&tail[static_cast<std::size_t>(i)]) == END_OF_DIRECTORY) {
            end = i;
            break;
        }
    }
    if (end < 0) {
        return "its archive directory is missing";
    }
    const unsigned char* rec = &tail[static_cast<std::size_t>(end)];
    const std::uint16_t entries = u16(rec + 10);
    const std::uint32_t dirSize = u32(rec + 12);
    const std::uint32_t dirOffset = u32(rec + 16);
    if (static_cast<long>(dirOffset) + static_cast<long>(dirSize) > fileSize) {
        return "its archive directory is cut off";
    }
    std::vector<unsigned char> dir(dirSize);
    if (!read_at(f, static_cast<long>(dirOffset), dir.data(), dir.size())) {
        return "its archive directory cannot be read";
    }
    std::size_t pos = 0;
    for (std::uint16_t n = 0; n < entries; ++n) {
        if (pos + ENTRY_SIZE > dir.size() || u32(&dir[pos]) != DIRECTORY_ENTRY) {
            return "its archive directory is damaged";
        }
        const unsigned char* e = &dir[pos];
        const std::size_t nameLength = u16(e + 28);
        const std::size_t next = pos + ENTRY_SIZE + nameLength + u16(e + 30) + u16(e + 32);
        if (next > dir.size()) {
            return "its archive directory is damaged";
        }
        const std::string_view name(reinterpret_cast<const char*>(e + ENTRY_SIZE), nameLength);
        if (name == SHEET_NAME) {
            sheet.method = u16(e + 10);
            sheet.crc = u32(e + 16);
            sheet.compressedSize = u32(e + 20);
            sheet.size = u32(e + 24);
            sheet.localOffset = u32(e + 42);
            return {};
        }
        pos = next;
    }
    return "it holds no worksheet";
}

// The number of the last "<row r=" in `xml`, -1 when there is none.
long last_row_number(std::string_view xml) {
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
    File f(std::fopen(path.c_str(), "rbe"));
    if (!f) {
        return "it cannot be opened";
    }
    Entry sheet;
    if (std::string problem = find_sheet(f.get(), sheet); !problem.empty()) {
        return problem;
    }
    unsigned char local[LOCAL_SIZE];
    if (!read_at(f.get(), static_cast<long>(sheet.localOffset), local, sizeof local) ||
        u32(local) != LOCAL_HEADER) {
        return "its worksheet cannot be found in the archive";
    }
    const long dataOffset =
        static_cast<long>(sheet.localOffset + LOCAL_SIZE + u16(local + 26) + u16(local + 28));
    if (std::fseek(f.get(), dataOffset, SEEK_SET) != 0) {
        return "its worksheet cannot be read";
    }
    if (sheet.method != METHOD_DEFLATE && sheet.method != METHOD_STORED) {
        return "its worksheet is stored in an unknown way";
    }

    z_stream z{};
    if (sheet.method == METHOD_DEFLATE && inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        return "there is not enough memory to read it back";
    }
    std::vector<unsigned char> in(1 << 16);
    std::vector<unsigned char> out(1 << 16);
    std::string tail;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t produced = 0;
    std::uint32_t left = sheet.compressedSize;
    bool streamEnd = false;
    std::string problem;
    auto take = [&](const unsigned char* data, std::size_t n) {
        crc = crc32(crc, data, static_cast<uInt>(n));
        produced += n;
        tail.append(reinterpret_cast<const char*>(data), n);
        if (tail.size() > 2 * TAIL_KEPT) {
            tail.erase(0, tail.size() - TAIL_KEPT);
        }
    };
    while (left > 0 && !streamEnd && problem.empty()) {
        const std::size_t want = left < in.size() ? left : in.size();
        const std::size_t got = std::fread(in.data(), 1, want, f.get());
        if (got != want) {
            problem = "its worksheet is cut off in the archive";
            break;
        }
        left -= static_cast<std::uint32_t>(got);
        if (sheet.method == METHOD_STORED) {
            take(in.data(), got);
            continue;
        }
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(got);
        while (z.avail_in > 0 && !streamEnd) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) {
                problem = "its worksheet cannot be unpacked";
                break;
            }
            take(out.data(), out.size() - z.avail_out);
            streamEnd = rc == Z_STREAM_END;
        }
    }
    if (sheet.method == METHOD_DEFLATE) {
        inflateEnd(&z);
        if (problem.empty() && !streamEnd) {
            problem = "its worksheet is cut off in the archive";
        }
    }
    if (!problem.empty()) {
        return problem;
    }
    if (produced != sheet.size || crc != sheet.crc) {
        return "its worksheet does not match its checksum";
    }
    std::string_view xml(tail);
    while (!xml.empty() && (xml.back() == '\n' || xml.back() == '\r' || xml.back() == ' ')) {
        xml.remove_suffix(1);
    }
    if (!xml.ends_with("</worksheet>")) {
        return "its worksheet ends in the middle";
    }
    const long row = last_row_number(xml);
    if (row != (lastRow > 0 ? lastRow : -1)) {
        return lastRow > 0 ? "its worksheet ends before row " + std::to_string(lastRow)
                           : "its worksheet holds rows that were never written";
    }
    return {};
}
