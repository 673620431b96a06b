// Reading a trace of the command-line reader back into scripted exchanges,
// so that an exchange seen on a real meter can be replayed by the model.
#include "sim/sim_meter.h"

#include <charconv>
#include <sstream>
#include <string_view>

namespace sim {

namespace {

// The largest payload of a reply line: a 64-byte input report less its report ID byte and its
// length byte.
constexpr std::size_t MAX_REPLY_PAYLOAD = 62;

// Splits at runs of spaces, tabs and carriage returns, so a trace with CRLF line ends still
// parses. No field is ever empty, and a blank line gives none.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", pos);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = line.find_first_of(" \t\r", start);
        out.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        pos = end == std::string_view::npos ? line.size() : end;
    }
    return out;
}

// Takes exactly two hex digits in either case, so "a5" and "A5" both give 165, while "5", "0a5"
// and "5g" fail. from_chars reads no sign, so "-1" fails too.
bool hex_byte(std::string_view text, std::uint8_t& value) {
    unsigned v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (text.size() != 2 || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
        return false;
    }
    value = static_cast<std::uint8_t>(v);
    return true;
}

// Digits with at most one dot and at least one digit: "12.5" and "3." pass, while "." and "1.2.3"
// fail.
bool is_time(std::string_view text) {
    bool digit = false;
    bool dot = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            return false;
        }
    }
    return digit;
}

} // namespace

std::optional<std::vector<Exchange>> exchanges_from_trace(const std::string& text,
                                                          std::string& error) {
    std::vector<Exchange> exchanges;
    std::istringstream in(text);
    std::string line;
    // Blank and comment lines are counted too, so the number in `error` is the line's place in the
    // text.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::vector<std::string_view> f = fields(line);
        if (f.empty() || f[0].starts_with("#")) {
            continue;
        }
        // what, then the field it is about in quotes, if any
        const auto bad = [&](std::string_view why, std::string_view quoted = {}) {
            error = "line " + std::to_string(number) + ": ";
            if (!quoted.empty()) {
                error.append("'").append(quoted).append("' ");
            }
            error.append(why);
            return std::nullopt;
        };
        // Any line that is neither blank nor a comment must start with a time. The time is only
        // checked, never kept.
        if (f.size() < 2 || !is_time(f[0])) {
            return bad("expected a time and a direction");
        }
        if (f[1] == ".") {
            continue; // a note
        }
        if (f[1] != ">" && f[1] != "<") {
            return bad("is not a direction (> or <)", f[1]);
        }
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 2; i < f.size(); ++i) {
            std::uint8_t b = 0;
            if (!hex_byte(f[i], b)) {
                return bad("is not a hex byte", f[i]);
            }
            bytes.push_back(b);
        }
        // A request opens a new exchange. Every report received for it goes into `replies`, and
        // `reply` stays empty.
        if (f[1] == ">") {
            if (bytes.size() != 8) {
                return bad("a request is 8 bytes");
            }
            exchanges.push_back({bytes, {}, {}});
            continue;
        }
        // A reply line holds 1 to 63 bytes: the length byte, then up to 62 payload bytes. The
        // empty check comes first, so size() - 1 cannot wrap.
        if (bytes.empty() || bytes.size() - 1 > MAX_REPLY_PAYLOAD) {
            return bad("a reply is a length byte and up to 62 payload bytes");
        }
        // Reports received before the first request have no exchange to join, so they are dropped.
        if (!exchanges.empty()) {
            exchanges.back().replies.push_back({bytes[0], {bytes.begin() + 1, bytes.end()}});
        }
    }
    return exchanges;
}

} // namespace sim
