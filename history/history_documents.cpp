/*
 * Issues numbered PDF documents from the history (a certificate of one thermometer's checks, a
 * report of one read), lists the documents issued, withdraws them and approves certificates.
 * issue() is the shared path: inside one batch it verifies the chain, reads the settings, checks
 * the paper and the certificate's keys, takes a number from the documents table, has a caller's
 * lambda build the PDF, writes the file and keeps an event, committing last. A document's state is
 * never stored; history_documents() replays the certificate, report, withdrawal and approval
 * events in id order. Approval rebuilds a certificate from its issuing event's details and
 * compares a digest of its checks with the one kept at issue.
 */
#include "history/history_documents.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sqlite3.h>
#include <unistd.h>

#include "history/history_audit.h"
#include "history/history_verify.h"
#include "history/history_register.h"

#ifndef KX2740_PROGRAM_VERSION
#error "the build gives the program's version"
#endif

namespace {

// Fail breaks out of the switch to reach the shared final return, so any value the switch does not
// list also prints as Fail.
report::Verdict report_verdict(Verdict v) {
    switch (v) {
    case Verdict::Pass:
        return report::Verdict::Pass;
    case Verdict::Conditional:
        return report::Verdict::Conditional;
    case Verdict::NotJudged:
        return report::Verdict::NotJudged;
    case Verdict::Fail:
        break;
    }
    return report::Verdict::Fail;
}

// Who kept a read and where: the first event that names it (its read or
// its import).
struct Keeper {
    std::string account;
    std::string fullName;
    std::string host;
};

// Caches, per read id, who kept that read. The query is prepared on the first cache miss and
// reused for later misses. The object owns that statement and finalizes it when destroyed, which
// is why copying is deleted.
class Keepers {
  public:
    explicit Keepers(sqlite3* db) : db_(db) {}
    ~Keepers() { sqlite3_finalize(st_); }
    Keepers(const Keepers&) = delete;
    Keepers& operator=(const Keepers&) = delete;

    // Returns true with an empty Keeper for a read that no 'read' or 'import' event names. Only a
    // failed prepare or step returns false, and nothing is cached then. The earliest event wins
    // because of ORDER BY id LIMIT 1.
    bool of(std::int64_t read, Keeper& out, std::string& error) {
        if (const auto it = known_.find(read); it != known_.end()) {
            out = it->second;
            return true;
        }
        // When the prepare fails, st_ stays null, so the next call tries to prepare again.
        if (st_ == nullptr &&
            sqlite3_prepare_v2(db_,
                               "SELECT account, full_name, host FROM events"
                               " WHERE kind IN ('read', 'import')"
                               " AND json_valid(details) AND json_extract(details, '$.read') = ?1"
                               " ORDER BY id LIMIT 1",
                               -1, &st_, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        // The reset is needed because the previous call stopped at the LIMIT 1 row and never ran
        // the statement to its end.
        sqlite3_reset(st_);
        sqlite3_bind_int64(st_, 1, read);
        Keeper k;
        const int code = sqlite3_step(st_);
        if (code == SQLITE_ROW) {
            k = {column_text(st_, 0), column_text(st_, 1), column_text(st_, 2)};
        } else if (code != SQLITE_DONE) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        // Empty results are cached as well, so a read that has no keeping event is queried only
        // once per Keepers object.
        known_[read] = k;
        out = k;
        return true;
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
    std::map<std::int64_t, Keeper> known_;
};

// "2026-12-17 16:30 +01:00": the local time now.
std::string issue_time_now() {
    // localtime_r is the reentrant POSIX form, and tm_gmtoff gives the zone's offset east of UTC
    // in seconds.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    // Worked through: an offset of 3600 s gives minutes 60 and the suffix " +01:00". An offset of
    // −19800 s gives minutes −330; labs makes it 330, which splits into 5 and 30, so the suffix is
    // " -05:30".
    const long minutes = local.tm_gmtoff / 60;
    char offset[48];
    std::snprintf(offset, sizeof offset, " %c%02ld:%02ld", minutes < 0 ? '-' : '+',
                  std::labs(minutes) / 60, std::labs(minutes) % 60);
    return std::string(text) + offset;
}

// Fills the number, the time now, the current operator and the program's name with its version.
// issue() then sets chainHead and chainAnchor on the result. approve_certificate uses only the
// time from it.
report::Issue issue_now(const std::string& number) {
    const Operator who = current_operator();
    return {number, issue_time_now(), who.account, who.fullName,
            "KX-2740 Memory Reader " + std::to_string(KX2740_PROGRAM_VERSION), "", ""};
}

// The next number of the history's sequence, taken within the batch.
std::int64_t take_number(sqlite3* db, const char* kind, const std::string& subject,
                         std::string& error) {
    // The sequence number is the rowid of a new documents row. This runs inside the caller's
    // batch, so a rollback takes the row back with it.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO documents(kind, subject) VALUES(?1, ?2)", -1, &st,
                           nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return -1;
    }
    // kind may be bound SQLITE_STATIC because callers pass string literals, which outlive the
    // step. subject is copied (SQLITE_TRANSIENT).
    sqlite3_bind_text(st, 1, kind, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, subject.c_str(), -1, SQLITE_TRANSIENT);
    const int code = sqlite3_step(st);
    // The statement is finalized before its code is checked, so it is released on both paths.
    sqlite3_finalize(st);
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return -1;
    }
    return sqlite3_last_insert_rowid(db);
}

// What both documents share once their data is made: the number taken
// (`numbered` makes the document with it), the PDF written, the event kept,
// all in one batch.
// The absolute form of a path as typed, for the event.
std::string absolute_path(const std::string& path) {
    // If absolute() fails, the path is returned as typed. Otherwise it is normalized lexically:
    // from /home/u, "out/../c.pdf" becomes "/home/u/c.pdf".
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// The order is deliberate. Verification and the certificate's key check come before take_number(),
// so a refused document never reaches the documents table. The PDF is written before its event is
// kept so that the event can carry the file's sha256. If the event or the commit fails, the file
// is unlinked and the rollback removes the number, so no file outlives a document the history does
// not hold.
template <typename Make>
IssuedDocument issue(HistoryDb& db, const char* kind, const std::string& subject,
                     const std::string& path, bool replace, EventDetails& details, Make numbered) {
    IssuedDocument out;
    std::string error;
    // Every failure path goes through here, including a failed begin_batch(). The copy of `out` it
    // returns keeps what was already set, such as out.missing.
    const auto failed = [&](Issued outcome, const std::string& why) {
        db.rollback();
        out.outcome = outcome;
        out.error = why;
        return out;
    };
    if (!db.begin_batch(error)) {
        return failed(Issued::Failed, error);
    }
    // Issued only from a history that verifies, under the write lock.
    std::string finding;
    if (!history_verified(db.handle(), finding, error)) {
        // history_verified returns false with an empty finding when its own query failed rather
        // than the chain differing. note_failure() then lets fault() tell whether the file is
        // damaged or the disk full.
        if (finding.empty()) {
            db.note_failure();
            return failed(Issued::Failed, db.file() + ": " + error);
        }
        return failed(Issued::Broken, "the history does not verify (" + finding +
                                          "); kx2740 history verify lists what differs");
    }
    // Taken right after verification and before any row of this batch is added, so the document
    // names the chain end it was verified at, not its own event.
    const ChainHead head = db.chain_head();
    Settings settings;
    if (!read_settings(db.handle(), settings, error)) {
        return failed(Issued::Failed, db.file() + ": " + error);
    }
    const std::map<std::string, std::string> config = document_config(settings);
    const std::optional<report::Paper> paper = report::paper_from(config);
    if (!paper) {
        return failed(Issued::BadPaper,
                      "report.paper takes a4 or letter, not '" + config.at("report.paper") + "'");
    }
    if (std::strcmp(kind, "certificate") == 0) {
        out.missing = report::missing_keys(config);
        if (!out.missing.empty()) {
            std::string keys;
            // The keys are joined with commas and a final "and": {"a","b","c"} gives "a, b and c",
            // and a single key stands alone.
            for (std::size_t i = 0; i < out.missing.size(); ++i) {
                keys += (i == 0                        ? ""
                         : i + 1 == out.missing.size() ? " and "
                                                       : ", ") +
                        out.missing[i];
            }
            return failed(Issued::Incomplete, "a certificate is not issued without " + keys +
                                                  ": set " +
                                                  (out.missing.size() == 1 ? "it" : "them") +
                                                  " first (kx2740 config KEY VALUE)");
        }
    }
    const std::int64_t sequence = take_number(db.handle(), kind, subject, error);
    if (sequence < 0) {
        return failed(Issued::Failed, db.file() + ": " + error);
    }
    // With the lab's server, the station's own short id in the number, so
    // that no two stations give the same one.
    std::string station;
    // station stays empty without server.service, so the number then carries no station id.
    if (!setting_value(settings, "server.service").empty()) {
        std::string id;
        if (!history_station_id(db.handle(), id, error)) {
            return failed(Issued::Failed, db.file() + ": " + error);
        }
        station = station_short_id(id);
    }
    out.number = report::document_number(config, sequence, station);
    report::Issue issued = issue_now(out.number);
    issued.chainHead = chain_head_text(head);
    issued.chainAnchor = chain_anchor_text(head);
    std::string pdf;
    // `details` also reaches the certificate's lambda, which captures it by reference and adds the
    // printed facts to it. Any outcome other than Yes, such as NoChecks, is passed on unchanged
    // after the rollback.
    const Issued made = numbered(config, settings, issued, *paper, pdf, out.checks, error);
    if (made != Issued::Yes) {
        return failed(made, error);
    }
    // With replace false and a file already there, write_pdf_file gives Exists, which becomes
    // Issued::Exists.
    const report::Written written = report::write_pdf_file(path, pdf, replace, error);
    if (written != report::Written::Yes) {
        return failed(written == report::Written::Exists ? Issued::Exists : Issued::Failed, error);
    }
    out.sha256 = sha256_hex(pdf);
    out.path = absolute_path(path);
    // These keys join the kind-specific keys the caller already put in `details`. head_seq and
    // head_link record the chain end the document was verified against.
    details.add("number", out.number)
        .add("checks", static_cast<std::int64_t>(out.checks))
        .add("file", out.path)
        .add("sha256", out.sha256)
        .add("sequence", sequence)
        .add("head_seq", head.seq)
        .add("head_link", head.hash);
    if (!db.add_event(kind, details, error) || !db.commit(error)) {
        // Not recorded, so not issued: the file goes with its number.
        ::unlink(path.c_str());
        return failed(Issued::Failed, error);
    }
    out.outcome = Issued::Yes;
    return out;
}

} // namespace

// Holds one entry per key of report::CONFIG_KEYS, each valued by setting_value().
std::map<std::string, std::string> document_config(const Settings& settings) {
    std::map<std::string, std::string> config;
    for (const char* key : report::CONFIG_KEYS) {
        config[key] = setting_value(settings, key);
    }
    return config;
}

// Clears the filter's whatIf so that the records come as kept. Every record is gathered first;
// then each one gets the settings in force at its chain position, and its keeper's account, name
// and host. meterSerials collects the first-read meters, comma-joined and without repeats.
bool document_checks(sqlite3* db, const HistoryFilter& filter, std::vector<report::Check>& out,
                     std::string& meterSerials, std::string& error) {
    out.clear();
    meterSerials.clear();
    HistoryFilter kept = filter;
    kept.whatIf.reset();
    std::vector<KeptRecord> records;
    if (!history_each_record(
            db, kept,
            [&records](KeptRecord&& r) {
                records.push_back(std::move(r));
                return true;
            },
            error)) {
        return false;
    }
    // Each check with the settings in force when it was kept: the reference
    // it was made against, not today's.
    SettingsInForce facts;
    if (!facts.load(db, error)) {
        return false;
    }
    Keepers keepers(db);
    for (const KeptRecord& r : records) {
        Keeper who;
        if (!keepers.of(r.firstReadId, who, error)) {
            return false;
        }
        add_document_check(r, who.account, who.fullName, out, meterSerials);
        // out.back() is the check that add_document_check() has just pushed. facts.at(r.seq) gives
        // the settings as they stood at that record's position in the chain.
        out.back().facts = document_config(facts.at(r.seq));
        out.back().station = who.host;
    }
    return true;
}

// The decision, U and coverage come from the kept rule's text when it parses. When it yields no U,
// both U and coverage fall back to the check's facts if they are present (a key missing there
// gives ""), else to the settings in force now. Only that fallback defaults an empty coverage. The
// decision stays empty when the rule does not parse.
CheckSettings settings_for_check(const Settings& inForceNow, const report::Check& check) {
    CheckSettings kept;
    const std::optional<Rule> rule = rule_from_text(check.rule);
    if (rule) {
        kept.decision = decision_text(rule->decision);
        kept.uncertainty = rule->uncertainty;
        kept.coverage = rule->coverage;
    }
    if (kept.uncertainty.empty()) {
        // Kept before its rule named U: the settings in force when it was
        // kept (replayed from the chain), else the document's own.
        const auto fact = [&](const std::string& key) {
            if (!check.facts) {
                return setting_value(inForceNow, key);
            }
            const auto it = check.facts->find(key);
            return it == check.facts->end() ? std::string() : it->second;
        };
        kept.uncertainty = fact("reference.uncertainty");
        kept.coverage = fact("reference.coverage");
        if (kept.coverage.empty()) {
            kept.coverage = DEFAULT_COVERAGE_TEXT;
        }
    }
    return kept;
}

void add_check_settings(const Settings& inForceNow, std::vector<report::Check>& checks) {
    for (report::Check& c : checks) {
        const CheckSettings s = settings_for_check(inForceNow, c);
        c.decision = s.decision;
        c.coverage = s.coverage;
        // Reset first, so a check whose U text is empty or does not parse carries no uncertainty.
        // The parse fault is dropped.
        c.uncertainty.reset();
        std::string fault;
        if (const std::optional<Limits> u =
                s.uncertainty.empty() ? std::nullopt : parse_limits(s.uncertainty, false, fault)) {
            // limit_for picks the U that applies at the check's blackbody temperature.
            c.uncertainty = limit_for(*u, c.fields.blackBodyTemp);
        }
    }
}

void add_document_check(const KeptRecord& r, const std::string& account,
                        const std::string& fullName, std::vector<report::Check>& out,
                        std::string& meterSerials) {
    report::Check c;
    c.fields = r.fields;
    c.limit = r.kept.limit;
    c.guardBand = r.kept.guardBand;
    c.rule = r.kept.rule;
    c.verdict = report_verdict(r.kept.verdict);
    c.account = account;
    c.fullName = fullName;
    out.push_back(std::move(c));
    // Both sides are wrapped in ", " so that a serial is matched only whole. With meterSerials
    // "A12" and a new meter "A1", ", A1, " is not found in ", A12, ", so the list becomes "A12,
    // A1".
    if (!r.firstReadMeter.empty() &&
        (", " + meterSerials + ", ").find(", " + r.firstReadMeter + ", ") == std::string::npos) {
        meterSerials += (meterSerials.empty() ? "" : ", ") + r.firstReadMeter;
    }
}

namespace {

// The register's entry of `serial`, as the certificate describes the item.
report::Item register_item(sqlite3* db, const std::string& serial) {
    std::vector<ThermometerEntry> entries;
    std::string error;
    report::Item item;
    // If the register cannot be read, the item stays empty and the error is dropped. When several
    // entries share the serial, the last one wins.
    if (read_register(db, entries, error)) {
        for (const ThermometerEntry& e : entries) {
            if (e.serial == serial) {
                item = {e.model, e.location, e.status, e.owner};
            }
        }
    }
    return item;
}

// What the certificate's rows were made of, to know them again.
std::string checks_digest(const std::vector<report::Check>& checks) {
    std::string text;
    for (const report::Check& c : checks) {
        // Each check becomes one line of its printed fields, in list order, so a change in any
        // field, in the count or in the order changes the digest. A check without an uncertainty
        // writes "-" in its place.
        text += report::serial_text(c.fields) + " " + report::check_time(c.fields) + " " +
                std::to_string(c.fields.blackBodyTemp) + " " + std::to_string(c.fields.targetTemp) +
                " " + std::to_string(c.fields.difference) + " " + std::to_string(c.limit) + " " +
                std::to_string(c.guardBand) + " " + report::verdict_text(c.verdict) + " " + c.rule +
                " " + c.account + " " + c.fullName + " " + c.station + " " + c.decision + " " +
                (c.uncertainty ? std::to_string(*c.uncertainty) + " k=" + c.coverage : "-") + "\n";
    }
    // The digest is kept by add_printed() at issue and computed again by approve_certificate(),
    // which refuses the approval when the two differ.
    return sha256_hex(text);
}

// The keys of a certificate's event that keep what it printed beyond its
// checks, so that its approved edition prints the same.
const char* const ITEM_KEYS[] = {"item.model", "item.location", "item.status", "item.owner"};

void add_printed(EventDetails& details, const std::map<std::string, std::string>& config,
                 const report::CertificateData& data) {
    // Each config key becomes a top-level key of the event's details, with the key itself as its
    // name. approve_certificate() reads these keys back one by one through event_detail() to print
    // the approved edition the same way.
    details.add("issued", data.issue.time).add("place", data.place);
    const std::string item[] = {data.item.model, data.item.location, data.item.status,
                                data.item.owner};
    for (std::size_t i = 0; i < std::size(ITEM_KEYS); ++i) {
        details.add(ITEM_KEYS[i], item[i]);
    }
    for (const auto& [key, value] : config) {
        details.add(key, value);
    }
    details.add("checks_sha256", checks_digest(data.checks));
}

// The certificate of `request`'s checks: those of the history, or of
// `checksFrom`; NoChecks when there are none.
Issued certificate_data(HistoryDb& db, const CertificateRequest& request,
                        const std::map<std::string, std::string>& config, const Settings& settings,
                        const report::Issue& issue, report::CertificateData& data,
                        std::string& error) {
    HistoryFilter filter;
    filter.serial = request.serial;
    filter.since = request.since;
    filter.until = request.until;
    std::vector<report::Check> checks;
    std::string meters;
    // checksFrom, when set, takes the checks from the lab's server instead of this history. The
    // error is prefixed with whichever source failed.
    if (request.checksFrom ? !request.checksFrom(filter, checks, meters, error)
                           : !document_checks(db.handle(), filter, checks, meters, error)) {
        error = (request.checksFrom ? "the lab's server: " : db.file() + ": ") + error;
        return Issued::Failed;
    }
    if (checks.empty()) {
        // For example, the message can read "the history holds no check of thermometer X in that
        // period" when a period was given.
        error = std::string(request.checksFrom ? "the lab's server" : "the history") +
                " holds no check of thermometer " + request.serial +
                (request.since || request.until ? " in that period" : "");
        return Issued::NoChecks;
    }
    // The checks are given the settings passed in, which are those in force now, as the fallback
    // for checks whose rule does not name U.
    add_check_settings(settings, checks);
    data = report::certificate_from_checks(config, issue, request.serial, meters, checks,
                                           request.fahrenheit);
    data.since = request.sinceText;
    data.until = request.untilText;
    // The item always comes from this station's register, even when the checks come from the
    // server.
    data.item = register_item(db.handle(), request.serial);
    if (data.place.empty()) {
        // The operator's host is used as the place only when certificate_from_checks() left it
        // empty.
        data.place = current_operator().host;
    }
    data.replaces = request.replaces;
    data.reason = request.reason;
    return Issued::Yes;
}

// Returns the first listing whose number matches, or null.
const DocumentListing* find_document(const std::vector<DocumentListing>& documents,
                                     const std::string& number) {
    for (const DocumentListing& d : documents) {
        if (d.number == number) {
            return &d;
        }
    }
    return nullptr;
}

// Rolls nothing back. It is used where no batch is open, or after the caller has already rolled
// back.
IssuedDocument refused(Issued outcome, const std::string& why) {
    IssuedDocument out;
    out.outcome = outcome;
    out.error = why;
    return out;
}

// A document that can still be withdrawn, replaced or approved: issued or
// approved, neither replaced nor withdrawn; else why not.
std::string not_current(const DocumentListing* d, const std::string& number) {
    if (d == nullptr) {
        return "the history holds no document " + number + " (kx2740 history documents lists them)";
    }
    // history_documents() sets state to "withdrawn" or "replaced by N". Only "issued" and
    // "approved" pass, and the message names any other state.
    if (d->state != "issued" && d->state != "approved") {
        return "document " + number + " is " + d->state + " already";
    }
    return {};
}

} // namespace

IssuedDocument issue_certificate(HistoryDb& db, const CertificateRequest& request) {
    // The document to replace is checked against a listing read before issue() opens its batch.
    if (!request.replaces.empty()) {
        std::vector<DocumentListing> documents;
        std::string error;
        if (!history_documents(db.handle(), documents, error)) {
            return refused(Issued::Failed, db.file() + ": " + error);
        }
        const DocumentListing* old = find_document(documents, request.replaces);
        if (std::string why = not_current(old, request.replaces); !why.empty()) {
            return refused(Issued::NoDocument, why);
        }
        if (old->kind != "certificate") {
            return refused(Issued::NoDocument, "document " + request.replaces + " is a " +
                                                   old->kind + ", not a certificate");
        }
        if (request.reason.empty()) {
            return refused(Issued::NoDocument, "a replacement needs its reason");
        }
    }
    EventDetails details;
    details.add("kind", "certificate")
        .add("serial", request.serial)
        .add("since", request.sinceText)
        .add("until", request.untilText)
        .add("unit", request.fahrenheit ? "F" : "C");
    // all_stations marks a certificate built from the server's checks. history_documents() lists
    // it, and approve_certificate() refuses it.
    if (request.checksFrom) {
        details.add("all_stations", true);
    }
    if (!request.replaces.empty()) {
        details.add("replaces", request.replaces).add("reason", request.reason);
    }
    return issue(db, "certificate", request.serial, request.path, request.replace, details,
                 [&](const std::map<std::string, std::string>& config, const Settings& settings,
                     const report::Issue& issue, report::Paper paper, std::string& pdf, long& count,
                     std::string& error) {
                     report::CertificateData data;
                     const Issued made =
                         certificate_data(db, request, config, settings, issue, data, error);
                     if (made != Issued::Yes) {
                         return made;
                     }
                     // The count handed back through issue() is that of the rows printed.
                     count = static_cast<long>(data.checks.size());
                     add_printed(details, config, data);
                     pdf = report::certificate_pdf(data, paper, error);
                     return pdf.empty() ? Issued::Failed : Issued::Yes;
                 });
}

IssuedDocument issue_read_report(HistoryDb& db, const ReadReportRequest& asked) {
    ReadReportRequest request = asked;
    // A read of 0 asks for the newest. max(id) of an empty table is NULL, which
    // sqlite3_column_int64 reads as 0, so the read stays 0 and the lambda then reports that no
    // read exists yet. A failed prepare also leaves 0.
    if (request.read == 0) {
        // The newest read (a read kept after this is not the one asked for).
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db.handle(), "SELECT max(id) FROM reads", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            request.read = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    EventDetails details;
    details.add("kind", "read report")
        .add("read", request.read)
        .add("unit", request.fahrenheit ? "F" : "C");
    // The subject names the id resolved above, so both the documents row and the event name the
    // read actually reported.
    return issue(db, "report", "read " + std::to_string(request.read), request.path,
                 request.replace, details,
                 [&](const std::map<std::string, std::string>& config, const Settings&,
                     const report::Issue& issue, report::Paper paper, std::string& pdf, long& count,
                     std::string& error) {
                     std::vector<ReadListing> reads;
                     // The whole listing is read to find this read's start, station and meter
                     // serial.
                     if (!history_reads(db.handle(), reads, error)) {
                         error = db.file() + ": " + error;
                         return Issued::Failed;
                     }
                     const auto it =
                         std::find_if(reads.begin(), reads.end(),
                                      [&](const ReadListing& r) { return r.id == request.read; });
                     if (it == reads.end()) {
                         error = request.read == 0
                                     ? std::string("the history holds no read yet")
                                     : "the history holds no read " + std::to_string(request.read) +
                                           " (kx2740 history reads lists them)";
                         return Issued::NoChecks;
                     }
                     HistoryFilter filter;
                     filter.read = it->id;
                     std::vector<report::Check> checks;
                     std::string meters;
                     if (!document_checks(db.handle(), filter, checks, meters, error)) {
                         error = db.file() + ": " + error;
                         return Issued::Failed;
                     }
                     const report::ReadInfo info{std::to_string(it->id), it->started, it->station,
                                                 it->meterSerial};
                     const report::ReadReportData data = report::read_report_from_checks(
                         config, issue, info, checks, request.fahrenheit);
                     count = static_cast<long>(data.checks.size());
                     pdf = report::read_report_pdf(data, paper, error);
                     return pdf.empty() ? Issued::Failed : Issued::Yes;
                 });
}

bool history_reads(sqlite3* db, std::vector<ReadListing>& out, std::string& error) {
    out.clear();
    sqlite3_stmt* st = nullptr;
    // Two counts per read: the records linked to it, and those it was the first to keep (fresh).
    if (sqlite3_prepare_v2(db,
                           "SELECT reads.id, started, source, usb_serial,"
                           " (SELECT count(*) FROM record_reads WHERE read = reads.id),"
                           " (SELECT count(*) FROM records WHERE first_read = reads.id)"
                           " FROM reads ORDER BY reads.id",
                           -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    Keepers keepers(db);
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(st)) == SQLITE_ROW) {
        ReadListing r;
        r.id = sqlite3_column_int64(st, 0);
        r.started = column_text(st, 1);
        r.source = column_text(st, 2);
        r.meterSerial = column_text(st, 3);
        r.records = static_cast<long>(sqlite3_column_int64(st, 4));
        r.fresh = static_cast<long>(sqlite3_column_int64(st, 5));
        Keeper who;
        if (!keepers.of(r.id, who, error)) {
            // The statement is finalized on this early return too, because it is local and not
            // owned by an object.
            sqlite3_finalize(st);
            return false;
        }
        r.station = who.host;
        out.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

namespace {

// A text of an event's details, by its key ("" when it has none).
std::string event_detail(sqlite3* db, std::int64_t event, const std::string& key) {
    sqlite3_stmt* st = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, "SELECT json_extract(details, ?1) FROM events WHERE id = ?2", -1,
                           &st, nullptr) == SQLITE_OK) {
        // The key is quoted in the JSON path so that a dotted key such as "item.model" names one
        // key and not a nested one. A failure or a missing key gives "".
        const std::string path = "$.\"" + key + "\"";
        sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, event);
        if (sqlite3_step(st) == SQLITE_ROW) {
            value = column_text(st, 0);
        }
    }
    sqlite3_finalize(st);
    return value;
}

std::string person_text(const std::string& account, const std::string& fullName) {
    // Gives "Operator One (op1)", or just "op1" when there is no full name.
    return fullName.empty() ? account : fullName + " (" + account + ")";
}

// The approved edition's file when none is asked for: beside the issued
// one, "-approved" before ".pdf".
std::string approved_path(const std::string& issued) {
    // "/x/C-7.pdf" becomes "/x/C-7-approved.pdf"; a name without ".pdf", such as "/x/C-7", also
    // becomes "/x/C-7-approved.pdf".
    const std::string base =
        issued.ends_with(".pdf") ? issued.substr(0, issued.size() - 4) : std::string(issued);
    return base + "-approved.pdf";
}

// Keeps a refused approval as its own committed event, so the refusal stands in the history even
// though no document is made.
bool record_refusal(HistoryDb& db, const std::string& number, const std::string& account,
                    const std::string& why, std::string& error) {
    if (!db.begin_batch(error)) {
        return false;
    }
    if (!db.add_event("approval refused",
                      EventDetails().add("number", number).add("account", account).add("why", why),
                      error) ||
        !db.commit(error)) {
        db.rollback();
        return false;
    }
    return true;
}

} // namespace

bool history_documents(sqlite3* db, std::vector<DocumentListing>& out, std::string& error) {
    out.clear();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "SELECT kind, account, full_name, json_extract(details, '$.number'),"
            " json_extract(details, '$.serial'), json_extract(details, '$.read'),"
            " json_extract(details, '$.issued'), json_extract(details, '$.file'),"
            " json_extract(details, '$.sha256'), json_extract(details, '$.replaces'),"
            " json_extract(details, '$.reason'), json_extract(details, '$.all_stations'),"
            " time_utc FROM events"
            " WHERE kind IN ('certificate', 'report', 'withdrawal', 'approval')"
            " AND json_valid(details) ORDER BY id",
            -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    int code = SQLITE_ROW;
    // Looks up the listings built so far, so an event can only affect a document whose issuing
    // event came before it by id.
    const auto find = [&out](const std::string& number) -> DocumentListing* {
        for (DocumentListing& d : out) {
            if (d.number == number) {
                return &d;
            }
        }
        return nullptr;
    };
    while ((code = sqlite3_step(st)) == SQLITE_ROW) {
        const std::string kind = column_text(st, 0);
        const std::string number = column_text(st, 3);
        if (kind == "certificate" || kind == "report") {
            DocumentListing d;
            d.number = number;
            d.kind = kind;
            d.subject = kind == "certificate" ? column_text(st, 4) : "read " + column_text(st, 5);
            // Report events carry no "issued" key, so their time falls back to the event's own
            // time_utc.
            d.issued = column_text(st, 6).empty() ? column_text(st, 12) : column_text(st, 6);
            d.issuedBy = person_text(column_text(st, 1), column_text(st, 2));
            d.file = column_text(st, 7);
            d.sha256 = column_text(st, 8);
            d.replaces = column_text(st, 9);
            // A JSON true extracts as 1, and an absent key as NULL, which reads as 0.
            d.allStations = sqlite3_column_int(st, 11) != 0;
            // A replacement moves the old document to "replaced by N" and stores the reason given
            // in the new document's event.
            if (DocumentListing* old = d.replaces.empty() ? nullptr : find(d.replaces)) {
                old->state = "replaced by " + number;
                old->replacedBy = number;
                old->reason = column_text(st, 10);
            }
            out.push_back(std::move(d));
        } else if (DocumentListing* d = find(number); d != nullptr) {
            if (kind == "withdrawal") {
                d->state = "withdrawn";
                d->reason = column_text(st, 10);
            } else if (d->state == "issued") {
                d->state = "approved";
                d->approvedBy = person_text(column_text(st, 1), column_text(st, 2));
                d->approvedFile = column_text(st, 7);
                d->approvedSha256 = column_text(st, 8);
            }
        }
    }
    sqlite3_finalize(st);
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

IssuedDocument withdraw_document(HistoryDb& db, const std::string& number,
                                 const std::string& reason) {
    std::vector<DocumentListing> documents;
    std::string error;
    // The listing is read inside the batch, so the state that is checked is the one the withdrawal
    // event is added to.
    if (!db.begin_batch(error) || !history_documents(db.handle(), documents, error)) {
        db.rollback();
        return refused(Issued::Failed, db.file() + ": " + error);
    }
    if (std::string why = not_current(find_document(documents, number), number); !why.empty()) {
        db.rollback();
        return refused(Issued::NoDocument, why);
    }
    if (!db.add_event("withdrawal", EventDetails().add("number", number).add("reason", reason),
                      error) ||
        !db.commit(error)) {
        db.rollback();
        return refused(Issued::Failed, error);
    }
    IssuedDocument out;
    out.outcome = Issued::Yes;
    out.number = number;
    return out;
}

std::vector<std::string> approving_accounts(const std::string& setting) {
    std::vector<std::string> accounts;
    std::string word;
    // Appending "," flushes the last word. For example, "op1, op2\top3" gives {"op1","op2","op3"}.
    // An empty setting gives no accounts, so nobody may approve.
    for (const char ch : setting + ",") {
        if (ch == ',' || ch == ' ' || ch == '\t') {
            if (!word.empty()) {
                accounts.push_back(word);
            }
            word.clear();
        } else {
            word.push_back(ch);
        }
    }
    return accounts;
}

IssuedDocument approve_certificate(HistoryDb& db, const ApprovalRequest& request) {
    const Operator who = current_operator();
    std::string error;
    std::vector<DocumentListing> documents;
    Settings settings;
    // The listing and the settings are read before any batch. Each refusal below rolls nothing
    // back because none is open.
    if (!history_documents(db.handle(), documents, error) ||
        !read_settings(db.handle(), settings, error)) {
        return refused(Issued::Failed, db.file() + ": " + error);
    }
    const DocumentListing* doc = find_document(documents, request.number);
    if (std::string why = not_current(doc, request.number); !why.empty()) {
        return refused(Issued::NoDocument, why);
    }
    if (doc->kind != "certificate" || doc->state != "issued") {
        return refused(Issued::NoDocument,
                       "document " + request.number + " is " +
                           (doc->kind != "certificate" ? "a " + doc->kind + ", not a certificate"
                                                       : doc->state + " already"));
    }
    if (doc->allStations) {
        return refused(Issued::NoDocument,
                       "certificate " + request.number +
                           " was made from the lab's server: issue it again from this "
                           "station's history to approve it");
    }
    const std::vector<std::string> allowed =
        approving_accounts(setting_value(settings, "approve.accounts"));
    // An account that is not listed is refused, and that refusal is kept as an event before
    // returning.
    if (std::find(allowed.begin(), allowed.end(), who.account) == allowed.end()) {
        const std::string why =
            "the account " + who.account + " may not approve certificates (approve.accounts)";
        if (!record_refusal(db, request.number, who.account, why, error)) {
            return refused(Issued::Failed, db.file() + ": " + error);
        }
        return refused(Issued::NotAllowed, why);
    }
    std::string why;
    // A request without an authenticate callback counts as not authenticated. Any reason the
    // callback gives is appended to the message.
    if (!request.authenticate || !request.authenticate(who.account, why)) {
        why = "the account " + who.account + " was not authenticated" +
              (why.empty() ? std::string() : ": " + why);
        if (!record_refusal(db, request.number, who.account, why, error)) {
            return refused(Issued::Failed, db.file() + ": " + error);
        }
        return refused(Issued::Refused, why);
    }

    // The issued certificate's event: what it printed, made again.
    std::int64_t event = 0;
    std::string issuer;
    std::string issuerName;
    int program = 0;
    {
        sqlite3_stmt* st = nullptr;
        // When the prepare fails or no row matches, event stays 0, and the check below refuses the
        // approval.
        if (sqlite3_prepare_v2(db.handle(),
                               "SELECT id, account, full_name, program_version FROM events"
                               " WHERE kind = 'certificate' AND json_valid(details)"
                               " AND json_extract(details, '$.number') = ?1",
                               -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, request.number.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) {
                event = sqlite3_column_int64(st, 0);
                issuer = column_text(st, 1);
                issuerName = column_text(st, 2);
                program = sqlite3_column_int(st, 3);
            }
        }
        sqlite3_finalize(st);
    }
    const auto detail = [&](const std::string& key) {
        return event_detail(db.handle(), event, key);
    };
    // checks_sha256 is written only by add_printed(), so an event without it cannot be compared.
    if (event == 0 || detail("checks_sha256").empty()) {
        return refused(Issued::NoDocument,
                       "certificate " + request.number +
                           " was issued before approvals were kept: issue it again to approve it");
    }
    // The request is rebuilt from the issuing event's details, so the checks are read again with
    // the same serial, period, unit and replacement. checksFrom stays unset, so only this history
    // is used.
    CertificateRequest again;
    again.serial = detail("serial");
    again.sinceText = detail("since");
    again.untilText = detail("until");
    if (!again.sinceText.empty()) {
        again.since = parse_since(again.sinceText);
    }
    if (!again.untilText.empty()) {
        again.until = parse_until(again.untilText);
    }
    again.fahrenheit = detail("unit") == "F";
    again.replaces = detail("replaces");
    again.reason = detail("reason");
    std::map<std::string, std::string> config;
    for (const char* key : report::CONFIG_KEYS) {
        config[key] = detail(key);
    }
    const std::optional<report::Paper> paper = report::paper_from(config);
    // The issue facts are the original ones (its time, issuer and program version), so the
    // approved edition names the same issue.
    const report::Issue issued{request.number, detail("issued"), issuer, issuerName,
                               "KX-2740 Memory Reader " + std::to_string(program)};
    IssuedDocument out;
    out.number = request.number;
    const auto failed = [&](Issued outcome, const std::string& why) {
        db.rollback();
        out.outcome = outcome;
        out.error = why;
        return out;
    };
    if (!db.begin_batch(error)) {
        return failed(Issued::Failed, error);
    }
    report::CertificateData data;
    // The checks are rebuilt inside the batch, so the digest comparison and the approval event see
    // the same history.
    const Issued made = certificate_data(db, again, config, settings, issued, data, error);
    if (made != Issued::Yes || !paper) {
        return failed(Issued::Failed, made != Issued::Yes ? error : "report.paper is not known");
    }
    if (checks_digest(data.checks) != detail("checks_sha256")) {
        return failed(Issued::Failed,
                      "the checks of certificate " + request.number +
                          " are no longer those it was issued with: issue a new one");
    }
    // These overwrite what certificate_data() filled from the current operator and register, so
    // that the printed place and item are the ones issued.
    data.place = detail("place");
    data.item = {detail("item.model"), detail("item.location"), detail("item.status"),
                 detail("item.owner")};
    const report::Issue now = issue_now(request.number);
    // Only the time is taken from issue_now(); the approver is the current operator.
    data.approval = report::Approval{who.account, who.fullName, now.time, request.meaning};
    std::string pdf = report::certificate_pdf(data, *paper, error);
    if (pdf.empty()) {
        return failed(Issued::Failed, error);
    }
    // Without a path, the approved edition is written beside the issued file.
    const std::string path = request.path.empty() ? approved_path(doc->file) : request.path;
    const report::Written written = report::write_pdf_file(path, pdf, request.replace, error);
    if (written != report::Written::Yes) {
        return failed(written == report::Written::Exists ? Issued::Exists : Issued::Failed, error);
    }
    out.sha256 = sha256_hex(pdf);
    out.path = absolute_path(path);
    out.checks = static_cast<long>(data.checks.size());
    // approves_sha256 ties the approval to the issued file's digest. As in issue(), a failure to
    // keep the event removes the written file.
    if (!db.add_event("approval",
                      EventDetails()
                          .add("number", request.number)
                          .add("account", who.account)
                          .add("full_name", who.fullName)
                          .add("time", now.time)
                          .add("meaning", request.meaning)
                          .add("approves_sha256", doc->sha256)
                          .add("file", out.path)
                          .add("sha256", out.sha256),
                      error) ||
        !db.commit(error)) {
        ::unlink(path.c_str());
        return failed(Issued::Failed, error);
    }
    out.outcome = Issued::Yes;
    return out;
}
