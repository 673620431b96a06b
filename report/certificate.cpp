// What a certificate and a read report say, and in which order: the fields
// first, then the method, the statement of conformity and the
// authorisation, and the table of checks last, so that its end mark ends
// the document.
#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include "protocol/record_rows.h"
#include "report/document.h"

namespace report {
namespace {

// A certificate covers one serial and uses the singular footer; a read report may cover many
// thermometers and uses the plural.
const char* const RELATE_TO_ITEM = "The results relate only to the item checked.";
const char* const RELATE_TO_ITEMS = "The results relate only to the items checked.";
const char* const NOT_REPRODUCED = "This certificate shall not be reproduced except in full.";
const char* const REPORT_NOT_REPRODUCED = "This report shall not be reproduced except in full.";

// The single-character degree signs U+2109 and U+2103; they fill the Unit field and the column
// headings.
std::string unit_text(bool fahrenheit) {
    return fahrenheit ? "\u2109" : "\u2103";
}

// plural(1, ...) gives "1 check"; 0 and anything above 1 take the other form: "0 checks", "3
// checks".
std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A missing key and a key set to an empty value both give an empty string, which is why
// missing_keys() treats them the same.
std::string value_of(const std::map<std::string, std::string>& config, const char* key) {
    const auto it = config.find(key);
    return it == config.end() ? std::string() : it->second;
}

// The full name with the account in brackets when both are known, else whichever one is set; empty
// when neither is.
std::string person(const std::string& account, const std::string& fullName) {
    if (fullName.empty()) {
        return account;
    }
    if (account.empty()) {
        return fullName;
    }
    return fullName + " (" + account + ")";
}

// MAX_RUNS_NAMED is how many runs a group may list before grouped() gives a count instead;
// MAX_FAILING_NAMED caps the serials named in a read report's statement.
constexpr std::size_t MAX_RUNS_NAMED = 8;
constexpr std::size_t MAX_FAILING_NAMED = 24;

// 1-based check numbers as ranges: "1–3, 5".
std::string numbers_text(const std::vector<std::size_t>& numbers) {
    std::string text;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
        // Extends j over consecutive numbers: for 1, 2, 3, 5 the first run ends at 3 and gives
        // "1–3", the next gives "5". Numbers must be ascending, as grouped() builds them.
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) {
            ++j;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += std::to_string(numbers[i]);
        // One number stands alone; a run of two or more is joined by an en dash.
        if (j > i) {
            text += "\u2013" + std::to_string(numbers[j]);
        }
        i = j + 1;
    }
    return text;
}

// Each distinct value of `key` among the checks with the numbers of the
// checks it holds for, in the order first seen: "0.30 ℃: checks 1–3".
template <typename Key>
std::vector<std::string> grouped(const std::vector<Check>& checks, Key key) {
    std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        // A linear search over the groups keeps the order in which keys were first seen; the cost
        // grows with groups times checks.
        const std::string k = key(checks[i]);
        auto it =
            std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == k; });
        if (it == groups.end()) {
            // it is set to the new group so the check number below lands in it.
            groups.push_back({k, {}});
            it = groups.end() - 1;
        }
        it->second.push_back(i + 1);
    }
    // The checks by number while that is short; else how many (each row
    // shows its own limit).
    std::vector<std::string> lines;
    for (const auto& g : groups) {
        // Counts runs of consecutive numbers: 1, 2, 3, 7, 9 has three runs, no more than
        // MAX_RUNS_NAMED, so the line reads "checks 1–3, 7, 9"; a group with nine runs or more
        // reads "12 checks" instead.
        std::size_t runs = 1;
        for (std::size_t i = 1; i < g.second.size(); ++i) {
            runs += g.second[i] != g.second[i - 1] + 1 ? 1 : 0;
        }
        const std::string which =
            runs <= MAX_RUNS_NAMED
                ? (g.second.size() == 1 ? "check " : "checks ") + numbers_text(g.second)
                : plural(g.second.size(), "check", "checks");
        // An empty key, such as a check with no rule, is shown as "(none)" so the line never
        // begins with a bare colon.
        lines.push_back((g.first.empty() ? std::string("(none)") : g.first) + ": " + which);
    }
    return lines;
}

// Lines separated by "\n" with none trailing; an empty list gives an empty text.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

// A Field block carries its label in text and its content in value; other kinds use text only.
Block field(std::string label, std::string value) {
    Block b;
    b.kind = Block::Kind::Field;
    b.text = std::move(label);
    b.value = std::move(value);
    return b;
}

Block of_kind(Block::Kind kind, std::string text) {
    Block b;
    b.kind = kind;
    b.text = std::move(text);
    return b;
}

void add_laboratory(Document& d, const Laboratory& lab) {
    d.blocks.push_back(of_kind(Block::Kind::Heading, "Laboratory"));
    d.blocks.push_back(field("Name", lab.name));
    d.blocks.push_back(field("Address", lab.address));
}

// The rule a check was decided by as the certificate names it: a guard
// band of 0 is simple acceptance, whatever setting chose it.
std::string effective_decision(const Check& c) {
    // A guard band of zero makes guarded and manual acceptance decide exactly as simple
    // acceptance, so the rule is named by the band and not by the setting.
    if (c.guardBand == 0) {
        return "simple";
    }
    // Every nonzero band whose decision is not "guarded", including an empty decision, is named
    // manual.
    return c.decision == "guarded" ? "guarded" : "manual";
}

// Turns the three names from effective_decision() into headings; any other name gets the manual
// heading.
std::string decision_name(const std::string& decision) {
    if (decision == "simple") {
        return "Simple acceptance (w = 0)";
    }
    if (decision == "guarded") {
        return "Guarded acceptance (w = U)";
    }
    return "Guarded acceptance (w set by the laboratory)";
}

// The reference a check was made against: the one in force when it was
// kept, else the document's.
Reference reference_of(const Check& c, const Reference& document) {
    // The reference is rebuilt from a check's kept facts, but the meter serial is always the
    // document's, since reference_from() takes the serial apart from the config.
    return c.facts ? reference_from(*c.facts, document.meterSerial) : document;
}

// Each field as one value when every check shares it, else each value with
// the checks it holds for.
void add_reference(Document& d, const Reference& r, const std::vector<Check>& checks) {
    // Reads one string member of Reference, through a member pointer, from the reference each
    // check was made against.
    const auto value = [&](std::string Reference::*member) {
        std::vector<std::string> lines =
            grouped(checks, [&](const Check& c) { return reference_of(c, r).*member; });
        // One group means every check agrees, so the value is printed bare, without check numbers;
        // with no checks grouped() returns nothing and the document's own value is used.
        if (lines.size() <= 1) {
            return checks.empty() ? r.*member : reference_of(checks.front(), r).*member;
        }
        return joined(lines);
    };
    d.blocks.push_back(of_kind(Block::Kind::Heading, "Reference"));
    // The meter serial is the same for every check's reference, so it is never grouped.
    d.blocks.push_back(field("Meter (USB serial)", r.meterSerial));
    d.blocks.push_back(field("Identification", value(&Reference::id)));
    d.blocks.push_back(field("Reference certificate", value(&Reference::certificate)));
    d.blocks.push_back(field("Calibrated", value(&Reference::calibrated)));
    d.blocks.push_back(field("Calibration due", value(&Reference::due)));
    std::vector<std::string> traced = grouped(
        checks, [&](const Check& c) { return traceability_statement(reference_of(c, r)); });
    // Grouped on the whole statement, so checks whose references differ in any field, even the
    // traceability text, get lines of their own.
    d.blocks.push_back(field("Traceability",
                             traced.size() > 1 ? joined(traced)
                             : checks.empty()  ? traceability_statement(r)
                                               : traceability_statement(reference_of(checks.front(), r))));
}

// The limits, uncertainties and guard bands the stored verdicts were
// decided with, the settings behind them, and each decision rule in words
// with the risk it carries.
// `certificate`: with the procedure and the conditions.
void add_method(Document& d, const std::vector<Check>& checks, bool fahrenheit, bool certificate,
                const std::string& procedure = {}, const std::string& conditions = {}) {
    // The leading space makes values read "0.30 ℃".
    const std::string unit = " " + unit_text(fahrenheit);
    d.blocks.push_back(of_kind(Block::Kind::Heading, "Method"));
    if (certificate) {
        d.blocks.push_back(field("Procedure", procedure));
        d.blocks.push_back(field("Conditions", conditions));
    }
    d.blocks.push_back(field("Unit", unit_text(fahrenheit)));
    // Unlike the reference fields, these always list each value with its checks, even when all
    // checks share one, so every limit is shown with the checks it applied to; with no checks they
    // are empty.
    d.blocks.push_back(field("Limits", joined(grouped(checks, [&](const Check& c) {
                                 return limit_hundredths_text(c.limit, fahrenheit) + unit;
                             }))));
    d.blocks.push_back(field("Uncertainty U (k)", joined(grouped(checks, [&](const Check& c) {
                                 // A stated uncertainty shows value, unit and coverage factor;
                                 // without one uncertainty_text() gives "not stated".
                                 return c.uncertainty
                                            ? limit_hundredths_text(*c.uncertainty, fahrenheit) +
                                                  unit + " (k = " + c.coverage + ")"
                                            : uncertainty_text(c, fahrenheit);
                             }))));
    d.blocks.push_back(field("Guard band w", joined(grouped(checks, [&](const Check& c) {
                                 return limit_hundredths_text(c.guardBand, fahrenheit) + unit;
                             }))));
    d.blocks.push_back(
        field("Settings", joined(grouped(checks, [](const Check& c) { return c.rule; }))));
    std::vector<std::string> rules =
        grouped(checks, [](const Check& c) { return decision_name(effective_decision(c)); });
    std::string text =
        "Each check compares the thermometer's reading (target) with the blackbody reference; "
        "the error is their difference as the meter gives it, to the hundredth of a degree.";
    // Each distinct decision's rule is described once, in the order first seen, with the coverage
    // of the first check that used it.
    std::vector<std::string> seen;
    for (const Check& c : checks) {
        const std::string decision = effective_decision(c);
        if (std::find(seen.begin(), seen.end(), decision) == seen.end()) {
            seen.push_back(decision);
            text += " " + decision_rule_text(decision, c.coverage);
        }
    }
    // With no checks the simple rule with k = 2 is described, so the field always ends with a
    // rule.
    if (checks.empty()) {
        text += " " + decision_rule_text("simple", "2");
    }
    // The per-check rule lines come first and this paragraph last, all in one field.
    rules.push_back(text);
    d.blocks.push_back(field("Decision rule", joined(rules)));
    if (fahrenheit) {
        // Each value of a row is converted and cut off on its own.
        d.blocks.push_back(field(
            "Error in \u2109",
            "The error is the meter's own difference converted (9/5 of it, without the 32\u00b0 "
            "offset) and cut off to the hundredth, as the verdict was decided on it; it may "
            "differ by 0.01 from the reading less the reference as printed, which are converted "
            "and cut off each on its own."));
    }
}

// The whole chain head in the PDF's metadata: "chain-head 12:<link>".
std::string chain_keywords(const Issue& issue) {
    // Empty when there is no chain anchor, so no keyword is written at all.
    return issue.chainAnchor.empty() ? std::string() : "chain-head " + issue.chainAnchor;
}

void add_issue(Document& d, const Issue& issue, const std::optional<Approval>& approval = {}) {
    d.blocks.push_back(of_kind(Block::Kind::Heading, "Issued"));
    d.blocks.push_back(field("Issued by", person(issue.account, issue.fullName)));
    d.blocks.push_back(field("Issued on", issue.time));
    d.blocks.push_back(field("Program", issue.programVersion));
    // The chain head line is left out entirely when it is empty rather than shown blank.
    if (!issue.chainHead.empty()) {
        d.blocks.push_back(field("History chain head", issue.chainHead));
    }
    // Without an approval the section ends in a signature block to be signed; with one, the
    // approved edition and who authorised it, when and with what meaning are printed instead.
    if (!approval) {
        d.blocks.push_back(of_kind(Block::Kind::Signature, "Authorised by"));
        return;
    }
    d.blocks.push_back(field("Edition", "approved"));
    d.blocks.push_back(of_kind(Block::Kind::Paragraph,
                               "Authorised by " + person(approval->account, approval->fullName) +
                                   ", " + approval->time + ", " + approval->meaning));
}

// Against the reference in force when the check was kept.
std::string note_of(const Check& c, const Reference& document) {
    // Judged per check against its own reference's due date and the check's own date, so a check
    // kept before its due date carries no note even when the date has passed since.
    const std::string due = reference_of(c, document).due;
    return reference_overdue(due, c.fields) ? "reference overdue (due " + due + ")" : std::string();
}

Block row(std::vector<std::string> cells, const Check& c, int verdictCell) {
    Block b;
    b.kind = Block::Kind::Row;
    b.cells = std::move(cells);
    // Only a failed check has its verdict cell marked strong; other rows keep Block's default for
    // strongCell.
    if (c.verdict == Verdict::Fail) {
        b.strongCell = verdictCell;
    }
    return b;
}

Block table_head(const Document& d) {
    Block b;
    b.kind = Block::Kind::TableHead;
    // Headings copied in column order, so d.columns must be set before this is called, as
    // add_table() does.
    for (const Column& c : d.columns) {
        b.cells.push_back(c.heading);
    }
    return b;
}

// The widths are shares of the page's width, in points on A4.
std::vector<Column> check_columns(bool fahrenheit, bool withSerial) {
    const std::string unit = " (" + unit_text(fahrenheit) + ")";
    // Both sets of widths total 495, so the two tables are equally wide. The certificate (one
    // thermometer) has no serial column and adds U (k) and who kept each check; the read report
    // shows the serial instead.
    if (!withSerial) {
        // The certificate's rows: U (k) beside the error, who kept it.
        return {{"No.", 28, true},          {"Date and time", 76, false},
                {"Reference" + unit, 48, true}, {"Reading" + unit, 42, true},
                {"Error" + unit, 38, true},     {"U (k)" + unit, 42, true},
                {"Limit" + unit, 34, true},     {"Verdict", 48, false},
                {"Kept by", 62, false},         {"Note", 77, false}};
    }
    return {{"No.", 28, true},
            {"Thermometer", 100, false},
            {"Date and time", 84, false},
            {"Reference" + unit, 50, true},
            {"Reading" + unit, 46, true},
            {"Error" + unit, 40, true},
            {"Limit" + unit, 36, true},
            {"Verdict", 52, false},
            {"Note", 59, false}};
}

std::vector<std::string> check_cells(std::size_t number, const Check& c, bool fahrenheit,
                                     bool withSerial, const Reference& reference) {
    // The cells must match check_columns() in order and number: the serial only with withSerial, U
    // (k) and Kept by only without it, and the reference (blackbody) before the reading (target).
    std::vector<std::string> cells = {std::to_string(number)};
    if (withSerial) {
        cells.push_back(serial_text(c.fields));
    }
    cells.insert(cells.end(), {check_time(c.fields),
                               temperature_hundredths_text(c.fields.blackBodyTemp, fahrenheit),
                               temperature_hundredths_text(c.fields.targetTemp, fahrenheit),
                               difference_hundredths_text(c.fields.difference, fahrenheit)});
    if (!withSerial) {
        // A check with no stated uncertainty shows an en dash here, where the Method section says
        // "not stated".
        cells.push_back(c.uncertainty ? uncertainty_text(c, fahrenheit) : "\u2013");
    }
    cells.insert(cells.end(),
                 {limit_hundredths_text(c.limit, fahrenheit), verdict_text(c.verdict)});
    if (!withSerial) {
        cells.push_back(person(c.account, c.fullName));
    }
    cells.push_back(note_of(c, reference));
    return cells;
}

void add_table(Document& d, const std::vector<Check>& checks, bool fahrenheit, bool withSerial,
               const Reference& reference, const char* endMark) {
    d.columns = check_columns(fahrenheit, withSerial);
    d.blocks.push_back(of_kind(Block::Kind::Heading, "Results"));
    d.blocks.push_back(table_head(d));
    // The verdict column is found by heading, so the strong cell follows the column set; it is
    // index 7 in both sets as they stand.
    const auto verdict = std::find_if(d.columns.begin(), d.columns.end(),
                                      [](const Column& c) { return c.heading == "Verdict"; });
    const int verdictCell = static_cast<int>(verdict - d.columns.begin());
    for (std::size_t i = 0; i < checks.size(); ++i) {
        d.blocks.push_back(row(check_cells(i + 1, checks[i], fahrenheit, withSerial, reference),
                               checks[i], verdictCell));
    }
    // The end mark is the last block of the document, which is why both documents add the table
    // last.
    d.blocks.push_back(of_kind(Block::Kind::EndMark, endMark));
}

std::string period_text(const std::string& since, const std::string& until) {
    // Neither bound set means no period was chosen; otherwise "from X", "until Y" or "from X until
    // Y".
    if (since.empty() && until.empty()) {
        return "every check kept";
    }
    std::string text;
    if (!since.empty()) {
        text = "from " + since;
    }
    if (!until.empty()) {
        text += (text.empty() ? "until " : " until ") + until;
    }
    return text;
}

std::string checks_text(const std::vector<Check>& checks) {
    if (checks.empty()) {
        return "none";
    }
    // Times of the first and last check in the given order; for a certificate they are the
    // earliest and latest because certificate_from_checks() sorts them.
    return plural(checks.size(), "check", "checks") + ", " + check_time(checks.front().fields) +
           " to " + check_time(checks.back().fields);
}

std::string irt_versions(const std::vector<Check>& checks) {
    std::vector<std::uint16_t> seen;
    std::string text;
    for (const Check& c : checks) {
        // Each distinct IRT version once, in the order first seen, separated by commas.
        if (std::find(seen.begin(), seen.end(), c.fields.irtVersion) == seen.end()) {
            seen.push_back(c.fields.irtVersion);
            text += (text.empty() ? "" : ", ") + format_irt_version(c.fields.irtVersion);
        }
    }
    return text;
}

std::size_t count_of(const std::vector<Check>& checks, Verdict v) {
    return static_cast<std::size_t>(std::count_if(checks.begin(), checks.end(),
                                                  [v](const Check& c) { return c.verdict == v; }));
}

// "All 3 checks passed.", "1 of 3 checks failed.", and the conditional ones.
std::string verdicts_text(const std::vector<Check>& checks) {
    const std::size_t n = checks.size();
    if (n == 0) {
        return "No check was kept.";
    }
    const std::size_t failed = count_of(checks, Verdict::Fail);
    const std::size_t conditional = count_of(checks, Verdict::Conditional);
    const std::size_t notJudged = count_of(checks, Verdict::NotJudged);
    const std::string of_n = " of " + plural(n, "check", "checks");
    // Not judged takes precedence: if any check was not judged only that count is stated, and no
    // pass or fail is claimed for any.
    if (notJudged > 0) {
        // No statement of conformity on checks that were not judged.
        return std::to_string(notJudged) + of_n +
               " not judged: kept while the history had no settings.";
    }
    if (failed == 0 && conditional == 0) {
        return n == 1 ? "The check passed." : "All " + std::to_string(n) + " checks passed.";
    }
    // With 3 checks, one failed and one conditional: "1 of 3 checks failed. 1 of 3 checks
    // conditional: within the guard band of the limit."
    std::string text =
        failed == 0 ? "No check failed." : std::to_string(failed) + of_n + " failed.";
    if (conditional > 0) {
        text += " " + std::to_string(conditional) + of_n +
                " conditional: within the guard band of the limit.";
    }
    return text;
}

} // namespace

std::optional<Paper> parse_paper(std::string_view text) {
    std::string lower;
    // Case is ignored: "A4", "a4" and "LETTER" are accepted; anything else, empty included, gives
    // nullopt.
    for (const char ch : text) {
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
    if (lower == "a4") {
        return Paper::A4;
    }
    if (lower == "letter") {
        return Paper::Letter;
    }
    return std::nullopt;
}

const char* verdict_text(Verdict verdict) {
    switch (verdict) {
    case Verdict::Pass:
        return "pass";
    case Verdict::Fail:
        return "fail";
    case Verdict::Conditional:
        return "conditional";
    case Verdict::NotJudged:
        return "not judged";
    }
    // Reached only for a value outside the enum's named ones.
    return "";
}

std::vector<std::string> missing_keys(const std::map<std::string, std::string>& config) {
    std::vector<std::string> missing;
    for (const char* key : REQUIRED_KEYS) {
        // A key counts as missing both when absent and when set to an empty value.
        if (value_of(config, key).empty()) {
            missing.emplace_back(key);
        }
    }
    return missing;
}

std::string decision_rule_text(const std::string& decision, const std::string& coverage) {
    if (decision == "simple") {
        return "Simple acceptance (ILAC-G8, w = 0): a check passes when the error's magnitude is "
               "at most the limit, and fails when it is more. A result near the limit may be "
               "accepted with up to 50 % probability of false acceptance.";
    }
    // An empty coverage factor is taken as k = 2.
    const std::string k = coverage.empty() ? "2" : coverage;
    if (decision == "guarded") {
        return "Guarded acceptance (ILAC-G8, w = U): a check passes when the error's magnitude "
               "is at most the limit less U, fails when it is more than the limit plus U, and is "
               "conditional in between. " +
               std::string(k == "2" || k == "2.0" || k == "2.00"
                               ? "With k = 2 the probability of false acceptance of a passed "
                                 "check is below 2.5 %."
                               : "The probability of false acceptance of a passed check is "
                                 "below 2.5 % with k = 2; here U is stated with k = " +
                                     k + ".");
    }
    return "Guarded acceptance with a guard band w set by the laboratory: a check passes when "
           "the error's magnitude is at most the limit less the guard band, fails when it is "
           "more than the limit plus the guard band, and is conditional in between. The "
           "probability of false acceptance of a passed check is below 50 %, and below 2.5 % "
           "where w is at least U with k = 2.";
}

std::string traceability_statement(const Reference& r) {
    // No statement at all unless the id, the certificate or the traceability text is set; a meter
    // serial or dates alone give none.
    if (r.id.empty() && r.certificate.empty() && r.traceability.empty()) {
        return {};
    }
    std::string text = "The results are traceable through the reference " +
                       (r.id.empty() ? std::string("(not named)") : r.id);
    if (!r.meterSerial.empty()) {
        text += " (meter " + r.meterSerial + ")";
    }
    if (!r.calibrated.empty()) {
        text += ", calibrated on " + r.calibrated;
    }
    if (!r.certificate.empty()) {
        text += " under calibration certificate " + r.certificate;
    }
    if (!r.due.empty()) {
        text += ", next calibration due " + r.due;
    }
    text += ".";
    if (!r.traceability.empty()) {
        text += " " + r.traceability;
    }
    return text;
}

std::string uncertainty_text(const Check& c, bool fahrenheit) {
    if (!c.uncertainty) {
        return "not stated";
    }
    // The uncertainty with its coverage factor in brackets; an empty coverage is shown as 2.
    return limit_hundredths_text(*c.uncertainty, fahrenheit) + " (" +
           (c.coverage.empty() ? std::string("2") : c.coverage) + ")";
}

std::optional<Paper> paper_from(const std::map<std::string, std::string>& config) {
    // Without a report.paper key the paper is A4; a key that is set but not recognised gives
    // nullopt, not the default.
    const auto it = config.find("report.paper");
    return it == config.end() ? std::optional<Paper>(Paper::A4) : parse_paper(it->second);
}

std::string document_number(const std::map<std::string, std::string>& config, std::int64_t sequence,
                            const std::string& station) {
    // Zero-padded to at least six digits and never cut: sequence 42 with prefix "P" and station
    // "S" gives "PS-000042".
    std::string digits = std::to_string(sequence);
    if (digits.size() < 6) {
        digits.insert(0, 6 - digits.size(), '0');
    }
    return value_of(config, "report.prefix") + (station.empty() ? "" : station + "-") + digits;
}

Laboratory laboratory_from(const std::map<std::string, std::string>& config) {
    return {value_of(config, "lab.name"), value_of(config, "lab.address")};
}

Reference reference_from(const std::map<std::string, std::string>& config,
                         const std::string& meterSerial) {
    // The order must match Reference's members: meter serial, id, certificate, calibrated, due,
    // traceability.
    return {meterSerial,
            value_of(config, "reference.id"),
            value_of(config, "reference.certificate"),
            value_of(config, "reference.calibrated"),
            value_of(config, "reference.due"),
            value_of(config, "reference.traceability")};
}

CertificateData certificate_from_checks(const std::map<std::string, std::string>& config,
                                        const Issue& issue, const std::string& serial,
                                        const std::string& meterSerial,
                                        const std::vector<Check>& checks, bool fahrenheit) {
    CertificateData data;
    data.issue = issue;
    data.lab = laboratory_from(config);
    data.reference = reference_from(config, meterSerial);
    data.serial = serial;
    data.fahrenheit = fahrenheit;
    data.method = value_of(config, "report.method");
    data.conditions = value_of(config, "lab.conditions");
    data.place = value_of(config, "lab.site");
    for (const Check& c : checks) {
        // Only checks whose serial text equals `serial` exactly make up the certificate.
        if (serial_text(c.fields) == serial) {
            data.checks.push_back(c);
        }
    }
    // By the time of the check; equal times keep their order.
    std::stable_sort(data.checks.begin(), data.checks.end(), [](const Check& a, const Check& b) {
        // Packed dates sort as the days do, so comparing date, then hour, then minute orders the
        // checks by time.
        return std::tie(a.fields.date, a.fields.hour, a.fields.minute) <
               std::tie(b.fields.date, b.fields.hour, b.fields.minute);
    });
    // Without lab.site: the stations whose reads kept the checks.
    if (data.place.empty()) {
        for (const Check& c : data.checks) {
            // Padding with ", " on both sides matches whole station names only, so "A" is not
            // taken as listed when only "AB" is.
            if (!c.station.empty() &&
                (", " + data.place + ", ").find(", " + c.station + ", ") == std::string::npos) {
                data.place += (data.place.empty() ? "" : ", ") + c.station;
            }
        }
    }
    return data;
}

ReadReportData read_report_from_checks(const std::map<std::string, std::string>& config,
                                       const Issue& issue, const ReadInfo& read,
                                       const std::vector<Check>& checks, bool fahrenheit) {
    ReadReportData data;
    data.issue = issue;
    data.lab = laboratory_from(config);
    data.reference = reference_from(config, read.meterSerial);
    data.read = read;
    data.fahrenheit = fahrenheit;
    // Unlike a certificate, a read report keeps every check as given, unfiltered and in its
    // original order.
    data.checks = checks;
    return data;
}

std::string serial_text(const RecordFields& fields) {
    // The serial is formatted from the fields encoded back into a reply, so it matches what a
    // record line would show.
    return format_serial(encode_record_reply(fields));
}

std::string check_time(const RecordFields& fields) {
    return iso_date_text(unpack_date(fields.date)) + " " +
           time_24h_text(fields.hour, fields.minute);
}

bool reference_overdue(const std::string& due, const RecordFields& fields) {
    const std::optional<std::uint16_t> day = parse_iso_date(due);
    // True only when the due date parses, the check's date is valid and it falls after the due
    // day; a check made on the due day is not overdue.
    return day && is_valid_date(unpack_date(fields.date)) && fields.date > *day;
}

std::string conformity_statement(const std::vector<Check>& checks) {
    if (checks.empty()) {
        return verdicts_text(checks);
    }
    const Check& last = checks.back();
    // The statement ends with the last check in the list, which for a certificate is the latest
    // one by time.
    return verdicts_text(checks) + " The last check, " + check_time(last.fields) + ": " +
           verdict_text(last.verdict) + ".";
}

std::string certificate_pdf(const CertificateData& data, Paper paper, std::string& error) {
    Document d;
    d.title = "Certificate of verification " + data.issue.number;
    d.creator = data.issue.programVersion;
    d.keywords = chain_keywords(data.issue);
    d.headerLeft = data.lab.name;
    d.numberText = "Certificate No. " + data.issue.number;
    d.footer = {RELATE_TO_ITEM, NOT_REPRODUCED};
    d.blocks.push_back(of_kind(Block::Kind::Title, "Certificate of verification"));
    d.blocks.push_back(field("Certificate number", data.issue.number));
    // A replacement names the withdrawn certificate and the reason before anything else about the
    // item.
    if (!data.replaces.empty()) {
        d.blocks.push_back(of_kind(Block::Kind::Paragraph,
                                   "This certificate replaces certificate " + data.replaces +
                                       ", which is withdrawn. Reason: " + data.reason));
    }
    add_laboratory(d, data.lab);
    d.blocks.push_back(field("Place of the checks", data.place));
    d.blocks.push_back(of_kind(Block::Kind::Heading, "Customer"));
    d.blocks.push_back(field("Owner", data.item.owner));
    d.blocks.push_back(of_kind(Block::Kind::Heading, "Item"));
    d.blocks.push_back(field("Serial number", data.serial));
    d.blocks.push_back(field("Model", data.item.model));
    d.blocks.push_back(field("Location", data.item.location));
    d.blocks.push_back(field("Status", data.item.status));
    d.blocks.push_back(field("IRT version", irt_versions(data.checks)));
    d.blocks.push_back(field("Period", period_text(data.since, data.until)));
    d.blocks.push_back(field("Checks", checks_text(data.checks)));
    add_reference(d, data.reference, data.checks);
    add_method(d, data.checks, data.fahrenheit, true, data.method, data.conditions);
    d.blocks.push_back(of_kind(Block::Kind::Heading, "Statement of conformity"));
    d.blocks.push_back(of_kind(Block::Kind::Paragraph, conformity_statement(data.checks)));
    d.blocks.push_back(of_kind(Block::Kind::Paragraph, RELATE_TO_ITEM));
    // The authorisation comes before the table so the end mark stays the last block.
    add_issue(d, data.issue, data.approval);
    add_table(d, data.checks, data.fahrenheit, false, data.reference,
              "\u2014 End of certificate \u2014");
    return render_pdf(d, paper, error);
}

std::string read_report_pdf(const ReadReportData& data, Paper paper, std::string& error) {
    Document d;
    d.title = "Report of a read " + data.issue.number;
    d.creator = data.issue.programVersion;
    d.keywords = chain_keywords(data.issue);
    d.headerLeft = data.lab.name;
    d.numberText = "Report No. " + data.issue.number;
    d.footer = {RELATE_TO_ITEMS, REPORT_NOT_REPRODUCED};
    d.blocks.push_back(of_kind(Block::Kind::Title, "Report of a read"));
    d.blocks.push_back(field("Report number", data.issue.number));
    add_laboratory(d, data.lab);
    // The thermometers in the order they first came, and those that failed.
    std::vector<std::string> serials;
    std::vector<std::string> failing;
    std::set<std::string> seen;
    std::set<std::string> failed;
    for (const Check& c : data.checks) {
        const std::string s = serial_text(c.fields);
        // insert().second is true only the first time a serial is seen, giving each serial once in
        // the order it first came.
        if (seen.insert(s).second) {
            serials.push_back(s);
        }
        if (c.verdict == Verdict::Fail && failed.insert(s).second) {
            failing.push_back(s);
        }
    }
    d.blocks.push_back(of_kind(Block::Kind::Heading, "Read"));
    d.blocks.push_back(field("Read", data.read.id));
    d.blocks.push_back(field("Started", data.read.started));
    d.blocks.push_back(field("Station", data.read.station));
    d.blocks.push_back(field("Thermometers", std::to_string(serials.size())));
    d.blocks.push_back(field("Checks", checks_text(data.checks)));
    add_reference(d, data.reference, data.checks);
    add_method(d, data.checks, data.fahrenheit, false);
    d.blocks.push_back(of_kind(Block::Kind::Heading, "Statement of conformity"));
    std::string statement = verdicts_text(data.checks);
    if (!failing.empty()) {
        statement += " Thermometers with a failed check: ";
        // At most MAX_FAILING_NAMED serials are named: with 30 failing, 24 are listed followed by
        // " and 6 more".
        const std::size_t named = std::min(failing.size(), MAX_FAILING_NAMED);
        for (std::size_t i = 0; i < named; ++i) {
            statement += (i == 0 ? "" : ", ") + failing[i];
        }
        if (named < failing.size()) {
            statement += " and " + std::to_string(failing.size() - named) + " more";
        }
        statement += ".";
    }
    d.blocks.push_back(of_kind(Block::Kind::Paragraph, statement));
    d.blocks.push_back(of_kind(Block::Kind::Paragraph, RELATE_TO_ITEMS));
    // A read report is never given an approval, so its issue section always ends in a signature
    // block.
    add_issue(d, data.issue);
    add_table(d, data.checks, data.fahrenheit, true, data.reference, "\u2014 End of report \u2014");
    return render_pdf(d, paper, error);
}

} // namespace report
