// Certificates of verification and reports of a read, as PDF files: the one
// report writer of both programs. Plain data in, a PDF out (Cairo's PDF
// surface, text laid out by Pango, fonts embedded and text extractable),
// written as a new private file that never replaces one. No Qt, no history:
// the caller gives the checks with their stored verdicts and the settings'
// texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/record.h"

namespace report {

enum class Paper { A4, Letter };
// The value of report.paper: "a4" or "letter" (any case); nullopt otherwise.
std::optional<Paper> parse_paper(std::string_view text);

enum class Verdict { Pass, Fail, Conditional, NotJudged };
// "pass", "fail", "conditional", "not judged"
const char* verdict_text(Verdict verdict);

// One kept check and the verdict stored when it was kept, with what it was
// decided on.
struct Check {
    RecordFields fields; // as the meter gave them (hundredths of a degree Celsius)
    // On |difference| and the guard band, in hundredths of a degree Celsius
    // (not whole when typed in Fahrenheit); a guard band of 0 is none.
    double limit = 0;
    double guardBand = 0;
    std::string rule; // the settings it was decided with, as stored
    Verdict verdict = Verdict::Pass;
    std::string account; // who kept it: the account and its full name
    std::string fullName;
    // The settings in force when it was kept (CONFIG_KEYS: the reference it
    // was made against, ...); unset: the document's own settings.
    std::optional<std::map<std::string, std::string>> facts;
    std::string station; // the host of the read that kept it; empty: unknown
    // How its guard band was chosen: "simple" (w = 0), "guarded" (w = U) or
    // "manual" (w as the lab set it).
    std::string decision = "manual";
    // The expanded uncertainty U of the check in hundredths of a degree
    // Celsius, and its coverage factor k as the setting reads ("2");
    // nullopt: not stated.
    std::optional<double> uncertainty;
    std::string coverage = "2";
};

struct Laboratory {
    std::string name;    // lab.name
    std::string address; // lab.address; line breaks are kept
};

struct Reference {
    std::string meterSerial; // the meter's USB serial as the history knows it
    std::string id;          // reference.id
    std::string certificate; // reference.certificate
    std::string calibrated;  // reference.calibrated
    std::string due;         // reference.due: a check after this day (YYYY-MM-DD) says so
    std::string traceability; // reference.traceability: who calibrated it, and how
};

// The thermometer as the register describes it.
struct Item {
    std::string model;
    std::string location;
    std::string status;
    std::string owner; // the customer
};

// An approved edition: who approved it, when, and what the approval means.
struct Approval {
    std::string account;
    std::string fullName;
    std::string time; // "2026-12-17 16:30 +01:00"
    std::string meaning;
};

// Who issued the document, when and with what.
struct Issue {
    std::string number; // unique: printed on every page
    std::string time;   // "2026-12-17 16:30 +01:00"
    std::string account;
    std::string fullName;
    std::string programVersion; // "KX-2740 Memory Reader 2"
    // The history's chain head it was issued from: printed ("seq 12, link
    // 0123456789abcdef", the link's first 16 digits), and whole ("12:" and
    // the link's 64 digits, as `kx2740 history verify --head` takes it) in
    // the PDF's Keywords.
    std::string chainHead;
    std::string chainAnchor;
};

// The certificate of one thermometer over a period.
struct CertificateData {
    Issue issue;
    Laboratory lab;
    Reference reference;
    std::string serial;       // the item: 16 hex digits
    Item item;
    std::string place;        // lab.site, else the hosts of the checks' reads
    std::string method;       // report.method
    std::string conditions;   // lab.conditions
    std::string since, until; // the period asked for (YYYY-MM-DD); empty: open
    bool fahrenheit = false;
    std::vector<Check> checks; // in the order of their time
    // A certificate that replaces another: its number and why.
    std::string replaces;
    std::string reason;
    std::optional<Approval> approval; // set: the approved edition
};

// One read as the history knows it.
struct ReadInfo {
    std::string id;
    std::string started;     // when it started
    std::string station;     // where it was made (host name)
    std::string meterSerial; // the meter's USB serial
};

// The report of one read: every thermometer of it, one table.
struct ReadReportData {
    Issue issue;
    Laboratory lab;
    Reference reference;
    ReadInfo read;
    bool fahrenheit = false;
    std::vector<Check> checks; // in the read's order; each names its thermometer
};

// The settings' keys the documents read. Those they print (a missing one
// prints as an empty labelled field; a certificate is not issued without
// the REQUIRED_KEYS): lab.name, lab.address, lab.site, lab.conditions,
// reference.id, reference.certificate, reference.calibrated, reference.due,
// reference.traceability, report.method. And report.paper (a4 or letter;
// a4 when not set) and report.prefix (put before each document's number).
// The uncertainty and the decision rule come with each check.
inline constexpr const char* CONFIG_KEYS[] = {"lab.name",
                                              "lab.address",
                                              "lab.site",
                                              "lab.conditions",
                                              "reference.id",
                                              "reference.certificate",
                                              "reference.calibrated",
                                              "reference.due",
                                              "reference.traceability",
                                              "report.method",
                                              "report.paper",
                                              "report.prefix"};
inline constexpr const char* REQUIRED_KEYS[] = {"lab.name", "lab.address", "reference.id"};
// The REQUIRED_KEYS that are empty or missing in `config`, in that order.
std::vector<std::string> missing_keys(const std::map<std::string, std::string>& config);
// report.paper: A4 when not set; nullopt when set to neither a4 nor letter.
std::optional<Paper> paper_from(const std::map<std::string, std::string>& config);
// A document's number from the history's sequence, which never gives one
// twice: report.prefix and the number, six digits at least ("KX-000012");
// with a station's short id, the id and a dash before the digits
// ("KX-3F2A9C01-000012"), unique across the lab's stations.
std::string document_number(const std::map<std::string, std::string>& config, std::int64_t sequence,
                            const std::string& station = {});
Laboratory laboratory_from(const std::map<std::string, std::string>& config);
Reference reference_from(const std::map<std::string, std::string>& config,
                         const std::string& meterSerial);

// The certificate of the thermometer `serial`: its checks among `checks`
// (of any thermometers, in any order), in the order of their time.
CertificateData certificate_from_checks(const std::map<std::string, std::string>& config,
                                        const Issue& issue, const std::string& serial,
                                        const std::string& meterSerial,
                                        const std::vector<Check>& checks, bool fahrenheit);

// The report of the read `read`: its checks in the read's order.
ReadReportData read_report_from_checks(const std::map<std::string, std::string>& config,
                                       const Issue& issue, const ReadInfo& read,
                                       const std::vector<Check>& checks, bool fahrenheit);

// The texts the documents are made of, for the window and the tests.
// "000AFF102030405B"
std::string serial_text(const RecordFields& fields);
// "2020-04-07 13:07"
std::string check_time(const RecordFields& fields);
// True when `due` is a date (YYYY-MM-DD) and the check was made after it.
bool reference_overdue(const std::string& due, const RecordFields& fields);
// The statement of conformity of a certificate's checks: "All 3 checks
// passed." or "1 of 3 checks failed.", the conditional ones, and the last
// verdict.
std::string conformity_statement(const std::vector<Check>& checks);
// The decision rule of `decision` ("simple", "guarded", "manual") in words,
// with the risk of a false acceptance it carries.
std::string decision_rule_text(const std::string& decision, const std::string& coverage);
// "Measurements are traceable ..." from the reference's fields.
std::string traceability_statement(const Reference& reference);
// "0.05 (k = 2)", or "not stated".
std::string uncertainty_text(const Check& check, bool fahrenheit);

// The document as the bytes of a PDF file; empty with `error` set when
// Cairo could not make it.
std::string certificate_pdf(const CertificateData& data, Paper paper, std::string& error);
std::string read_report_pdf(const ReadReportData& data, Paper paper, std::string& error);

enum class Written { Yes, Exists, Failed };
// Writes `pdf` as the new file `path` (mode 0600, whatever the umask)
// through files::save_file(): in a folder other users cannot write to
// (unless sticky), as a file without a name until it is complete, never
// over a file that is there (Exists, "PATH exists": a regular file of the
// user's, which `replace` would take the place of). With `replace` it
// takes the place of a regular file of the user's as a new file (0600), as
// `kx2740 read -o --force` does; nothing else is replaced. Failed with
// `error` saying why (a symbolic link, another user's file, a folder
// others can write to). Nothing is left behind unless Yes.
Written write_pdf_file(const std::string& path, std::string_view pdf, bool replace,
                       std::string& error);

} // namespace report
