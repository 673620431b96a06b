// Certificates and read reports as a user gets them: PDF files read back
// with poppler (pdftotext -layout, pdffonts, pdfinfo) and checked with
// qpdf. Every row in order, the number and "Page x of y" on every page, the
// end mark after the last row, fonts embedded, the paper's size, the
// fields, and a file that is new, private and never put over another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "report/report.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// ITEM is the thermometer the certificates are about, and ITEM_TEXT is its eight bytes written as
// two uppercase hex digits each, so 0x00 gives "00" and 0x0A gives "0A". The certificate prints
// this text as the serial, and the read report's serial column must match it.
const std::array<std::uint8_t, 8> ITEM = {0x00, 0x0A, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x5B};
const char* const ITEM_TEXT = "000AFF102030405B";
// OTHER is a second thermometer. A certificate for ITEM must leave its checks out, while a read
// report lists them under the serial 123456789ABCDEF0.
const std::array<std::uint8_t, 8> OTHER = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

struct Output {
    // -1 stays when popen fails or the command ends by a signal, so every `status == 0` assertion
    // fails in those cases.
    int status = -1;
    std::string out;
};

// Runs a command of poppler or qpdf on `file` and keeps its stdout.
Output run(const std::string& program, const std::string& args, const std::string& file,
           const std::string& after = "") {
    Output r;
    // The file goes in single quotes so a path with spaces reaches the program as one argument.
    // 2>&1 puts the program's complaints into `out`, where the failure messages print them.
    const std::string command = program + " " + args + " '" + file + "' " + after + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    char buf[4096];
    std::size_t n = 0;
    // Reads in 4096-byte pieces until fread returns 0, at the end of the output or on a read
    // error.
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        r.out.append(buf, n);
    }
    const int status = ::pclose(pipe);
    // WEXITSTATUS means something only after a normal exit, so any other end is kept as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// getline drops an empty piece after a trailing separator. pdftotext ends every page with a form
// feed, so splitting on '\f' gives exactly one piece per page, and the page-count assertion relies
// on that.
std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, at)) {
        parts.push_back(part);
    }
    return parts;
}

// "36.57": the test's own writing of hundredths.
std::string hundredths(long v) {
    char buf[32];
    // The sign is written apart and labs() is taken, so a negative value does not print its minus
    // in the cents. For example 3657 gives "36.57", -35 gives "-0.35" and 5 gives "0.05".
    std::snprintf(buf, sizeof buf, "%s%ld.%02ld", v < 0 ? "-" : "", std::labs(v) / 100,
                  std::labs(v) % 100);
    return buf;
}

// Builds one check in hundredths of a degree, with the reading set to reference plus error. For
// example 3600 and 12 become 36.00, 36.12 and 0.12. The verdict is taken as given, not worked out
// from the numbers.
report::Check check(const std::array<std::uint8_t, 8>& serial, int year, int month, int day,
                    int hour, int minute, int blackbody, int difference, report::Verdict verdict) {
    report::Check c;
    c.fields.date = pack_date(year, month, day);
    c.fields.hour = static_cast<std::uint8_t>(hour);
    c.fields.minute = static_cast<std::uint8_t>(minute);
    c.fields.blackBodyTemp = static_cast<std::uint16_t>(blackbody);
    c.fields.targetTemp = static_cast<std::uint16_t>(blackbody + difference);
    c.fields.difference = static_cast<std::int16_t>(difference);
    c.fields.serial = serial;
    c.fields.irtVersion = 0x0102;
    // A limit of 30 hundredths shows as 0.30, and irtVersion 0x0102 as "0x0102".
    c.limit = 30;
    c.rule = "tolerance=0.3 guard-band=0";
    c.verdict = verdict;
    c.account = "ada";
    c.fullName = "Ada Lovelace";
    return c;
}

report::Issue issue(const std::string& number) {
    // The issue's fields are positional: the number, the time of issue, the issuing account, that
    // account's full name and the program's name. The certificates are expected to show each of
    // them.
    return {number, "2026-12-17 16:30 +01:00", "grace", "Grace Hopper", "KX-2740 Memory Reader 2"};
}

// One row of the results table as pdftotext -layout lays it out: number,
// date and time, reference, reading, error, (a certificate's: U (k),)
// limit, verdict.
const std::regex ROW(R"(^\s*(\d+)\s+(\d{4}-\d\d-\d\d \d\d:\d\d)\s+(-?\d+\.\d\d)\s+(-?\d+\.\d\d))"
                     R"(\s+(-?\d+\.\d\d)(?:\s+(\d+\.\d\d \([0-9.]+\)|\xE2\x80\x93))?)"
                     R"(\s+(-?\d+\.\d\d)\s+(pass|fail|conditional)\b)");
// U_CELL is the index of the optional U group in ROW: number 1, date 2, reference 3, reading 4,
// error 5, U 6, limit 7, verdict 8. A group added before it moves every index after it.
constexpr std::size_t U_CELL = 6;

// The rows without their U cells; with `uncertainty`, the U cells alone.
std::vector<std::string> rows_of(const std::string& text, bool uncertainty = false) {
    // Lines that are not table rows, such as headings, paragraphs and read-report rows with a
    // serial before the date, do not match and are skipped.
    std::vector<std::string> rows;
    for (const std::string& line : split(text, '\n')) {
        std::smatch m;
        if (std::regex_search(line, m, ROW)) {
            if (uncertainty) {
                // When a row has no U cell the group did not take part, and m[6] gives an empty
                // string.
                rows.push_back(m[U_CELL].str());
                continue;
            }
            std::string row;
            for (std::size_t i = 1; i < m.size(); ++i) {
                // Leaving the U cell out lets the same expected rows serve whether or not a
                // certificate prints a U column.
                if (i != U_CELL) {
                    row += (row.empty() ? "" : " | ") + m[i].str();
                }
            }
            rows.push_back(row);
        }
    }
    return rows;
}

// A field of pdfinfo's answer ("Pages" -> "6").
std::string info_field(const std::string& info, const std::string& name) {
    for (const std::string& line : split(info, '\n')) {
        // rfind(..., 0) only matches at the start of the line. The padding after the colon is
        // skipped, so "Pages:     6" gives "6".
        if (line.rfind(name + ":", 0) == 0) {
            const std::size_t value = line.find_first_not_of(' ', name.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    // A missing field comes back as a readable value that fails the comparison. std::stoi throws
    // on it, which also fails the test.
    return "(no " + name + ")";
}

class Report : public ::testing::Test {
  protected:
    void SetUp() override {
        root = (fs::temp_directory_path() / "kx2740-report-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, hence the writable root.data(). Each test gets a
        // fresh folder that TearDown removes whole.
        ASSERT_NE(::mkdtemp(root.data()), nullptr);
    }
    void TearDown() override { fs::remove_all(root); }

    std::string write(const std::string& name, const std::string& pdf) {
        const std::string path = root + "/" + name;
        std::string error;
        EXPECT_FALSE(pdf.empty());
        // The third argument is false, so nothing is replaced. Writing the same name twice in one
        // test would come back as Exists.
        EXPECT_EQ(report::write_pdf_file(path, pdf, false, error), report::Written::Yes) << error;
        return path;
    }
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        // lstat reports on a link itself, not on its target. The mask 07777 keeps the permission,
        // setuid, setgid and sticky bits and drops the file type.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    static std::string text_of(const std::string& path) {
        // "-" as pdftotext's output file sends the text to stdout, where run() collects it.
        return run(PDFTOTEXT, "-layout", path, "-").out;
    }

    std::string root;
    // Gathers errors from calls whose error the test does not check.
    std::string error_sink;
};

TEST(ReportSettings, PaperIsA4OrLetterAndA4WhenNotSet) {
    EXPECT_EQ(report::parse_paper("a4"), report::Paper::A4);
    EXPECT_EQ(report::parse_paper("A4"), report::Paper::A4);
    EXPECT_EQ(report::parse_paper("letter"), report::Paper::Letter);
    EXPECT_EQ(report::parse_paper("Letter"), report::Paper::Letter);
    // Only the two names are taken, in either case. An empty value, other papers and a trailing
    // space are refused.
    for (const char* bad : {"", "a5", "legal", "a4 "}) {
        EXPECT_EQ(report::parse_paper(bad), std::nullopt) << bad;
    }
    // A missing report.paper falls back to A4, but a bad value gives nullopt and is not replaced
    // by the default.
    EXPECT_EQ(report::paper_from({}), report::Paper::A4);
    EXPECT_EQ(report::paper_from({{"report.paper", "letter"}}), report::Paper::Letter);
    EXPECT_EQ(report::paper_from({{"report.paper", "a3"}}), std::nullopt);
}

TEST(ReportSettings, NumbersTakeThePrefixAndSixDigitsAtLeast) {
    // The number is padded to six digits after the prefix (12 gives "KX-000012"). A longer number
    // is kept whole, and no prefix is added when the key is not set.
    EXPECT_EQ(report::document_number({{"report.prefix", "KX-"}}, 12), "KX-000012");
    EXPECT_EQ(report::document_number({}, 1234567), "1234567");
}

TEST_F(Report, ManyChecksGoOnSeveralPagesInOrderWithTheNumberAndPageOnEachAndTheEndMarkLast) {
    report::CertificateData data;
    data.issue = issue("C-2026-0007");
    data.lab.name = "North Lab";
    data.serial = ITEM_TEXT;
    std::vector<std::string> expected;
    for (int i = 0; i < 130; ++i) {
        // Reference temperatures climb by 0.03 from 35.00. The error (i*7)%81-40 stays within
        // -40..40: i = 0 gives -40, a fail against 0.30, and i = 6 gives 2, a pass.
        const int blackbody = 3500 + i * 3;
        const int difference = (i * 7) % 81 - 40;
        // A tighter limit on every other check, as ranges of the reference
        // give.
        const int limit = i % 2 == 0 ? 30 : 20;
        const auto verdict =
            std::labs(difference) <= limit ? report::Verdict::Pass : report::Verdict::Fail;
        // The day cycles through 1..28, so every date is valid in every month. i = 129 falls on
        // May 18. Dates rise with i, so sorting by date keeps the table in index order.
        const int month = 1 + i / 28;
        const int day = 1 + i % 28;
        const int hour = 8 + i % 10;
        const int minute = (i * 13) % 60;
        data.checks.push_back(
            check(ITEM, 2026, month, day, hour, minute, blackbody, difference, verdict));
        data.checks.back().limit = limit;
        char when[32];
        std::snprintf(when, sizeof when, "2026-%02d-%02d %02d:%02d", month, day, hour, minute);
        expected.push_back(std::to_string(i + 1) + " | " + when + " | " + hundredths(blackbody) +
                           " | " + hundredths(blackbody + difference) + " | " +
                           hundredths(difference) + " | " + hundredths(limit) + " | " +
                           report::verdict_text(verdict));
    }
    struct PaperCase {
        report::Paper paper;
        const char* size;
    };
    // These are the page sizes in pdfinfo's own wording.
    for (const PaperCase& p : {PaperCase{report::Paper::A4, "595.276 x 841.89 pts (A4)"},
                               PaperCase{report::Paper::Letter, "612 x 792 pts (letter)"}}) {
        SCOPED_TRACE(p.size);
        std::string error;
        const std::string path = write(p.paper == report::Paper::A4 ? "a4.pdf" : "letter.pdf",
                                       report::certificate_pdf(data, p.paper, error));
        ASSERT_TRUE(error.empty()) << error;

        const Output info = run(PDFINFO, "", path);
        ASSERT_EQ(info.status, 0) << info.out;
        EXPECT_EQ(info_field(info.out, "Page size"), p.size);
        const int pages = std::stoi(info_field(info.out, "Pages"));
        EXPECT_GE(pages, 3);

        const std::string text = text_of(path);
        EXPECT_EQ(rows_of(text), expected);
        // Too many to name one by one in the method: how many.
        EXPECT_THAT(text, HasSubstr("0.30 \u2103: 65 checks"));
        EXPECT_THAT(text, HasSubstr("0.20 \u2103: 65 checks"));
        std::vector<std::string> pageTexts = split(text, '\f');
        // One piece per page, because split drops the empty piece after the last form feed.
        ASSERT_EQ(static_cast<int>(pageTexts.size()), pages);
        for (int i = 0; i < pages; ++i) {
            const std::string& page = pageTexts[static_cast<std::size_t>(i)];
            EXPECT_THAT(page, HasSubstr("Certificate No. C-2026-0007")) << "page " << i + 1;
            EXPECT_THAT(
                page, HasSubstr("Page " + std::to_string(i + 1) + " of " + std::to_string(pages)));
            EXPECT_THAT(page,
                        HasSubstr("This certificate shall not be reproduced except in full."));
            if (i > 0) {
                EXPECT_THAT(page, HasSubstr("Date and time")) << "the table's headings again";
            }
        }
        // The end mark follows the last row, on the last page, and no row
        // comes after it.
        const std::string& last = pageTexts.back();
        const std::size_t end = last.find("\u2014 End of certificate \u2014");
        ASSERT_NE(end, std::string::npos);
        // The part before the end mark holds row 130, and the part after it holds no row.
        EXPECT_THAT(last.substr(0, end), HasSubstr(" 130 "));
        EXPECT_TRUE(rows_of(last.substr(end)).empty());
        // The first and last occurrences being the same means the mark appears exactly once in the
        // whole document.
        EXPECT_EQ(text.find("End of certificate"), text.rfind("End of certificate"));

        // Every font embedded, with a map back to the text.
        const Output fonts = run(PDFFONTS, "", path);
        ASSERT_EQ(fonts.status, 0) << fonts.out;
        const std::vector<std::string> lines = split(fonts.out, '\n');
        ASSERT_GT(lines.size(), 2u) << fonts.out;
        // pdffonts prints a heading line and a line of dashes first. Columns are counted from the
        // end, because a type such as "CID TrueType" holds a space. The last two words are the
        // object number and generation, so emb is fifth from the end and uni third.
        for (std::size_t i = 2; i < lines.size(); ++i) {
            std::istringstream words(lines[i]);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
            ASSERT_GE(w.size(), 7u) << lines[i];
            EXPECT_EQ(w[w.size() - 5], "yes") << "not embedded: " << lines[i];
            EXPECT_EQ(w[w.size() - 3], "yes") << "no text map: " << lines[i];
        }
        EXPECT_THAT(fonts.out, HasSubstr("DejaVuSans"));

        // qpdf --check exits 0 only when the file's structure passes its check.
        const Output qpdf = run(QPDF, "--check", path);
        EXPECT_EQ(qpdf.status, 0) << qpdf.out;
    }
}

TEST_F(Report, ACertificateOfThreeChecksShowsEveryFieldTheFailureAndTheOverdueReference) {
    const std::map<std::string, std::string> config = {
        {"lab.name", "Smith & Sons <Thermometry>"},
        {"lab.address", "1 Main Street\nSpringfield"},
        {"reference.id", "BB-7"},
        {"reference.calibrated", "2025-03-01"},
        {"reference.due", "2026-02-28"},
        // reference.certificate is not set: an empty field, no error.
    };
    // Out of order, and with a check of another thermometer among them.
    std::vector<report::Check> checks = {
        check(ITEM, 2026, 3, 2, 9, 30, 3700, 41, report::Verdict::Fail),
        check(ITEM, 2026, 1, 15, 8, 5, 3600, 12, report::Verdict::Pass),
        check(OTHER, 2026, 1, 20, 10, 0, 3650, -3, report::Verdict::Pass),
        check(ITEM, 2026, 2, 28, 14, 45, 3650, -25, report::Verdict::Pass),
    };
    // A second firmware version on one check makes the certificate list both, as "0x0102, 0x0103".
    checks[0].fields.irtVersion = 0x0103;
    checks[0].account = "bob";
    // With an empty full name, that check is expected to show its account ("bob") instead.
    checks[0].fullName = "";
    const report::CertificateData data = report::certificate_from_checks(
        config, issue("C-2026-0001"), ITEM_TEXT, "KX-SIM-0001", checks, false);
    std::string error;
    const std::string path =
        write("cert.pdf", report::certificate_pdf(data, report::Paper::A4, error));
    const std::string text = text_of(path);

    // The checks come back sorted by date and numbered from 1 after sorting, and the OTHER check
    // is dropped. For example 3600 and 12 give 36.00, 36.12 and 0.12.
    EXPECT_EQ(rows_of(text), (std::vector<std::string>{
                                 "1 | 2026-01-15 08:05 | 36.00 | 36.12 | 0.12 | 0.30 | pass",
                                 "2 | 2026-02-28 14:45 | 36.50 | 36.25 | -0.25 | 0.30 | pass",
                                 "3 | 2026-03-02 09:30 | 37.00 | 37.41 | 0.41 | 0.30 | fail",
                             }));
    for (const char* shown : {"Certificate of verification",
                              "Certificate No. C-2026-0001",
                              "Smith & Sons <Thermometry>",
                              "1 Main Street",
                              "Springfield",
                              ITEM_TEXT,
                              "0x0102, 0x0103",
                              "KX-SIM-0001",
                              "BB-7",
                              "2025-03-01",
                              "2026-02-28",
                              "0.30 \u2103: checks 1\u20133",
                              "0.00 \u2103: checks 1\u20133",
                              "tolerance=0.3 guard-band=0: checks 1\u20133",
                              "Decision rule",
                              "1 of 3 checks failed. The last check, 2026-03-02 09:30: fail.",
                              "The results relate only to the item checked.",
                              "This certificate shall not be reproduced except in full.",
                              "Authorised by",
                              "Signature",
                              "Grace Hopper (grace)",
                              "2026-12-17 16:30 +01:00",
                              "KX-2740 Memory Reader 2",
                              "Ada Lovelace",
                              "bob",
                              "(\u2103)",
                              // The fields a certificate must hold take page 1.
                              "Page 1 of 2",
                              "\u2014 End of certificate \u2014"}) {
        EXPECT_THAT(text, HasSubstr(shown));
    }
    // "12345678" begins OTHER's hex, so nothing of the other thermometer may show.
    EXPECT_THAT(text, Not(HasSubstr("12345678")));
    // The missing key is its label alone on its line.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"((^|\n)\s*Reference certificate\s*\n)")))
        << text;
    // Only the check after the due day says so.
    std::size_t overdue = 0;
    for (const std::string& line : split(text, '\n')) {
        // The check on 2026-02-28, the due day itself, is not overdue. Only the one on 2026-03-02
        // is.
        if (line.find("reference overdue") != std::string::npos) {
            ++overdue;
            EXPECT_THAT(line, HasSubstr("2026-03-02 09:30"));
        }
    }
    EXPECT_EQ(overdue, 1u);
}

TEST_F(Report, FahrenheitConvertsTemperaturesErrorsAndLimitsWithoutTheOffsetOnDifferences) {
    report::CertificateData data;
    data.issue = issue("C-F");
    // The byte 0xFC alone is not UTF-8. The PDF is expected to show U+FFFD in its place and still
    // draw the rest of the name.
    data.lab.name = "Labor M\xFCnchen"; // typed in Latin-1: drawn, not refused
    data.serial = ITEM_TEXT;
    data.fahrenheit = true;
    data.checks = {check(ITEM, 2026, 5, 1, 7, 0, 3657, -35, report::Verdict::Fail)};
    // A guard band of 10 hundredths is 0.18 °F, since a difference takes the factor 9/5 and no
    // offset.
    data.checks[0].guardBand = 10;
    data.checks[0].verdict = report::Verdict::Conditional;
    std::string error;
    const std::string text =
        text_of(write("f.pdf", report::certificate_pdf(data, report::Paper::A4, error)));
    // 36.57 C is 97.82 F, 36.22 C is 97.19 F; -0.35 C is -0.63 F, 0.30 is 0.54.
    EXPECT_EQ(rows_of(text),
              (std::vector<std::string>{
                  "1 | 2026-05-01 07:00 | 97.82 | 97.19 | -0.63 | 0.54 | conditional"}));
    EXPECT_THAT(text, HasSubstr("(\u2109)"));
    EXPECT_THAT(text, HasSubstr("0.18 \u2109: check 1"));
    EXPECT_THAT(text, HasSubstr("conditional in between"));
    // Not one Celsius sign may remain in Fahrenheit mode.
    EXPECT_THAT(text, Not(HasSubstr("\u2103")));
    EXPECT_THAT(text, HasSubstr("Labor M\uFFFDnchen"));
}

// The text with every run of blanks and line breaks made one space, so
// that a paragraph reads as one line however it was wrapped.
std::string flat(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\f';
        // A blank at the start is dropped, and a run of blanks becomes one space. Tabs and
        // carriage returns are left as they are, and a single trailing space may remain.
        if (!blank || (!out.empty() && out.back() != ' ')) {
            out.push_back(blank ? ' ' : c);
        }
    }
    return out;
}

TEST(ReportSettings, ACertificateNeedsTheLabsNameAndAddressAndTheReference) {
    using Keys = std::vector<std::string>;
    // The keys come in a fixed order. A key set to an empty value counts as missing.
    EXPECT_EQ(report::missing_keys({}), (Keys{"lab.name", "lab.address", "reference.id"}));
    EXPECT_EQ(report::missing_keys({{"lab.name", "North Lab"}, {"reference.id", ""}}),
              (Keys{"lab.address", "reference.id"}));
    EXPECT_EQ(report::missing_keys(
                  {{"lab.name", "N"}, {"lab.address", "1 Main Street"}, {"reference.id", "BB-7"}}),
              Keys{});
}

// Each check names the rule that chose its guard band, with the risk of a
// false acceptance that rule carries, and prints U (k) beside its error;
// the item, the customer, the place, the method, the conditions and the
// traceability are printed; a replacement says what it replaces and why;
// an approved edition names who approved it, when and what it means.
TEST_F(Report, ACertificateStatesEachRuleWithItsRiskUPerRowAndEveryField) {
    const std::map<std::string, std::string> config = {
        {"lab.name", "North Lab"},
        {"lab.address", "1 Main Street"},
        {"lab.site", "Bench 2, room 101"},
        {"lab.conditions", "23 \u00b1 2 \u2103, 30\u201360 %RH"},
        {"report.method", "WI-17 rev. 3"},
        {"reference.id", "BB-7"},
        {"reference.certificate", "DKD-4711"},
        {"reference.calibrated", "2026-01-15"},
        {"reference.traceability", "Calibrated by Example Calibration Service (D-K-12345)."},
    };
    using V = report::Verdict;
    std::vector<report::Check> checks = {
        check(ITEM, 2026, 4, 1, 9, 0, 3700, 28, V::Pass),        // simple: w = 0
        check(ITEM, 2026, 4, 2, 9, 0, 3700, 28, V::Conditional), // guarded: w = U
        check(ITEM, 2026, 4, 3, 9, 0, 3900, -12, V::Pass),       // the lab's w, no U stated
        check(ITEM, 2026, 4, 4, 9, 0, 3700, 0, V::Pass),         // manual with w = 0: simple
    };
    // "simple" and "guarded" name the rule outright. Check 3 has only a guard band, and check 4
    // has neither, yet check 4 is grouped with the simple checks because its w is 0.
    checks[0].decision = "simple";
    // 5 hundredths with no coverage stated prints as "0.05 (2)". Check 4's "2.5" prints as "0.08
    // (2.5)", and check 3, with no U, prints a dash.
    checks[0].uncertainty = 5;
    checks[1].decision = "guarded";
    checks[1].guardBand = 5;
    checks[1].uncertainty = 5;
    checks[2].guardBand = 10;
    checks[3].uncertainty = 8;
    checks[3].coverage = "2.5";
    for (report::Check& c : checks) {
        // These stations become the place when lab.site is not set, as the call with an empty
        // config below shows.
        c.station = "bench-2";
    }
    report::CertificateData data = report::certificate_from_checks(
        config, issue("C-0009"), ITEM_TEXT, "KX-SIM-0001", checks, false);
    // The item's fields are positional: model, location, status and owner, as the expected
    // "Model", "Location", "Status" and "Owner" lines show.
    data.item = {"IR-200", "Ward 3", "in service", "City Hospital, ward 3"};
    data.replaces = "C-0004";
    data.reason = "the owner was misspelt";
    const std::string issued =
        text_of(write("issued.pdf", report::certificate_pdf(data, report::Paper::A4, error_sink)));
    EXPECT_EQ(rows_of(issued, true),
              (std::vector<std::string>{"0.05 (2)", "0.05 (2)", "\u2013", "0.08 (2.5)"}));
    // Flattened so that a paragraph wrapped over several lines still matches as one string.
    const std::string text = flat(issued);
    for (const char* shown :
         {"Place of the checks Bench 2, room 101", "Owner City Hospital, ward 3", "Model IR-200",
          "Location Ward 3", "Status in service", "Procedure WI-17 rev. 3",
          "Conditions 23 \u00b1 2 \u2103, 30\u201360 %RH",
          "The results are traceable through the reference BB-7 (meter KX-",
          "calibrated on 2026-01-15 under calibration certificate DKD-4711. Calibrated by "
          "Example Calibration Service (D-K-12345).",
          "Simple acceptance (w = 0): checks 1, 4", "Guarded acceptance (w = U): check 2",
          "Guarded acceptance (w set by the laboratory): check 3",
          "A result near the limit may be accepted with up to 50 % probability of false "
          "acceptance.",
          "With k = 2 the probability of false acceptance of a passed check is below 2.5 %.",
          "below 50 %, and below 2.5 % where w is at least U with k = 2.",
          "Guard band w 0.00 \u2103: checks 1, 4 0.05 \u2103: check 2 0.10 \u2103: check 3",
          "This certificate replaces certificate C-0004, which is withdrawn. Reason: the owner "
          "was misspelt",
          "Authorised by Name Date Signature"}) {
        EXPECT_THAT(text, HasSubstr(shown));
    }
    // Without lab.site: the stations whose reads kept the checks.
    EXPECT_EQ(report::certificate_from_checks({}, issue("C-1"), ITEM_TEXT, "", checks, false).place,
              "bench-2");

    data.approval =
        report::Approval{"grace", "Grace Hopper", "2026-12-18 09:05 +01:00", "approved"};
    const std::string approved = flat(text_of(
        write("approved.pdf", report::certificate_pdf(data, report::Paper::A4, error_sink))));
    EXPECT_THAT(approved,
                HasSubstr("Authorised by Grace Hopper (grace), 2026-12-18 09:05 +01:00, approved"));
    EXPECT_THAT(approved, Not(HasSubstr("Signature")));
    EXPECT_THAT(approved, HasSubstr("Certificate No. C-0009"));
}

TEST(ReportText, TheStatementOfConformityCountsTheVerdictsAndNamesTheLast) {
    // Every check lies on the same June day pattern at 12:00 with zero error. The verdicts are set
    // directly, so the statement is shown to count verdicts, not recompute them.
    const auto at = [](int day, report::Verdict v) {
        return check(ITEM, 2026, 6, day, 12, 0, 3600, 0, v);
    };
    using V = report::Verdict;
    struct Case {
        std::vector<report::Check> checks;
        const char* text;
    };
    // Cases: none kept, a single pass, all passing, failures counted out of the total, and a
    // conditional with no failure. The last check is always named with its own verdict, even when
    // an earlier one failed.
    const Case cases[] = {
        {{}, "No check was kept."},
        {{at(1, V::Pass)}, "The check passed. The last check, 2026-06-01 12:00: pass."},
        {{at(1, V::Pass), at(2, V::Pass), at(3, V::Pass)},
         "All 3 checks passed. The last check, 2026-06-03 12:00: pass."},
        {{at(1, V::Fail), at(2, V::Pass), at(3, V::Fail)},
         "2 of 3 checks failed. The last check, 2026-06-03 12:00: fail."},
        {{at(1, V::Fail), at(2, V::Pass)},
         "1 of 2 checks failed. The last check, 2026-06-02 12:00: pass."},
        {{at(1, V::Conditional), at(2, V::Pass)},
         "No check failed. 1 of 2 checks conditional: within the guard band of the limit. "
         "The last check, 2026-06-02 12:00: pass."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(report::conformity_statement(c.checks), c.text);
    }
}

TEST_F(Report, AReadReportHasEveryThermometerInOneTable) {
    const std::vector<report::Check> checks = {
        check(ITEM, 2026, 12, 1, 9, 0, 3600, 10, report::Verdict::Pass),
        check(OTHER, 2026, 12, 1, 9, 5, 3600, 50, report::Verdict::Fail),
        check(ITEM, 2026, 12, 2, 9, 0, 3600, -5, report::Verdict::Pass)};
    // The checks keep the order they were given and are not filtered by thermometer. The failed
    // one is named by OTHER's hex.
    const report::ReadReportData data = report::read_report_from_checks(
        {{"lab.name", "North Lab"}, {"reference.id", "BB-7"}}, issue("R-0003"),
        {"17", "2026-12-17 09:12:00", "bench-2", "KX-SIM-0001"}, checks, false);
    std::string error;
    const std::string text =
        text_of(write("read.pdf", report::read_report_pdf(data, report::Paper::Letter, error)));
    for (const char* shown :
         {"Report of a read", "Report No. R-0003", "North Lab", "BB-7", "bench-2",
          "2026-12-17 09:12:00", "KX-SIM-0001",
          "1 of 3 checks failed. Thermometers with a failed check: 123456789ABCDEF0.",
          "This report shall not be reproduced except in full.", "Authorised by", "Page 1 of ",
          "\u2014 End of report \u2014"}) {
        EXPECT_THAT(text, HasSubstr(shown));
    }
    std::vector<std::string> serials;
    for (const std::string& line : split(text, '\n')) {
        std::smatch m;
        // The pattern takes a row number, then a 16-digit uppercase serial, then a date in the
        // first nine days of December 2026.
        if (std::regex_search(line, m, std::regex(R"(^\s*\d+\s+([0-9A-F]{16})\s+2026-12-0\d)"))) {
            serials.push_back(m[1]);
        }
    }
    EXPECT_EQ(serials, (std::vector<std::string>{ITEM_TEXT, "123456789ABCDEF0", ITEM_TEXT}));
}

TEST_F(Report, TheFileIsNewAndPrivateAndReplacesOnlyARegularFileWhenAsked) {
    std::string error;
    report::CertificateData data;
    data.issue = issue("C-1");
    // An empty certificate still renders and states that no check was kept.
    const std::string pdf = report::certificate_pdf(data, report::Paper::A4, error);
    ASSERT_FALSE(pdf.empty()) << error;
    EXPECT_THAT(text_of(write("empty.pdf", pdf)), HasSubstr("No check was kept."));

    // The umask is 0 so that a 0600 result shows the writer sets the mode itself. The old mask
    // comes back straight after the call.
    const mode_t old = ::umask(0);
    const std::string path = root + "/cert.pdf";
    const report::Written written = report::write_pdf_file(path, pdf, false, error);
    ::umask(old);
    ASSERT_EQ(written, report::Written::Yes) << error;
    EXPECT_EQ(mode_of(path), 0600u);

    const std::string taken = root + "/taken.pdf";
    {
        std::ofstream other(taken);
        other << "someone's file";
    }
    ::chmod(taken.c_str(), 0640);
    // Without replace, an existing file gives Exists and keeps its contents.
    EXPECT_EQ(report::write_pdf_file(taken, pdf, false, error), report::Written::Exists);
    EXPECT_EQ(error, taken + " exists");
    EXPECT_EQ(contents(taken), "someone's file");
    // With replace, the contents become the PDF and the mode becomes 0600, as for a new file.
    EXPECT_EQ(report::write_pdf_file(taken, pdf, true, error), report::Written::Yes) << error;
    EXPECT_EQ(contents(taken), pdf);
    EXPECT_EQ(mode_of(taken), 0600u) << "a new file of ours, never the replaced file's mode";

    // Nothing but a regular file is replaced: not a link, not a folder.
    fs::create_symlink(path, root + "/link.pdf");
    fs::create_directory(root + "/folder.pdf");
    for (const auto& [name, why] : {std::pair{"/link.pdf", "is a symbolic link"},
                                    std::pair{"/folder.pdf", "is a folder"}}) {
        EXPECT_EQ(report::write_pdf_file(root + name, pdf, true, error), report::Written::Failed);
        EXPECT_EQ(error, root + name + " " + why);
    }
    EXPECT_TRUE(fs::is_symlink(root + "/link.pdf"));

    // A missing parent folder is a failure, not Exists. The message starts with the path and
    // "could not be written: " and then gives the reason.
    EXPECT_EQ(report::write_pdf_file(root + "/missing/cert.pdf", pdf, false, error),
              report::Written::Failed);
    EXPECT_THAT(error, HasSubstr(root + "/missing/cert.pdf could not be written: "));

    // Nothing left behind: the documents and what was there.
    std::vector<std::string> names;
    // Only the five expected names may remain, so no failed or replaced write leaves a stray file
    // in the folder.
    for (const auto& entry : fs::directory_iterator(root)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cert.pdf", "empty.pdf", "folder.pdf", "link.pdf",
                                               "taken.pdf"}));
}

} // namespace
