#include "history/history_documents.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sqlite3.h>
#include <unistd.h>

#include "history/history_audit.h"
#include "history/history_verify.h"

#ifndef KX2740_PROGRAM_VERSION
#error "the build gives the program's version"
#endif

namespace {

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

class Keepers {
  public:
    explicit Keepers(sqlite3* db) : db_(db) {}
    ~Keepers() { sqlite3_finalize(st_); }
    Keepers(const Keepers&) = delete;
    Keepers& operator=(const Keepers&) = delete;

    bool of(std::int64_t read, Keeper& out, std::string& error) {
        if (const auto it = known_.find(read); it != known_.end()) {
            out = it->second;
            return true;
        }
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
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    const long minutes = local.tm_gmtoff / 60;
    char offset[48];
    std::snprintf(offset, sizeof offset, " %c%02ld:%02ld", minutes < 0 ? '-' : '+',
                  std::labs(minutes) / 60, std::labs(minutes) % 60);
    return std::string(text) + offset;
}

report::Issue issue_now(const std::string& number) {
    const Operator who = current_operator();
    return {number, issue_time_now(), who.account, who.fullName,
            "KX-2740 Memory Reader " + std::to_string(KX2740_PROGRAM_VERSION), "", ""};
}

// The next number of the history's sequence, taken within the batch.
std::int64_t take_number(sqlite3* db, const char* kind, const std::string& subject,
                         std::string& error) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO documents(kind, subject) VALUES(?1, ?2)", -1, &st,
                           nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return -1;
    }
    sqlite3_bind_text(st, 1, kind, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, subject.c_str(), -1, SQLITE_TRANSIENT);
    const int code = sqlite3_step(st);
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
template <typename Make>
IssuedDocument issue(HistoryDb& db, const char* kind, const std::string& subject,
                     const std::string& path, bool replace, EventDetails details, Make numbered) {
    IssuedDocument out;
    std::string error;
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
        if (finding.empty()) {
            db.note_failure();
            return failed(Issued::Failed, db.file() + ": " + error);
        }
        return failed(Issued::Broken, "the history does not verify (" + finding +
                                          "); kx2740 history verify lists what differs");
    }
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
    const std::int64_t sequence = take_number(db.handle(), kind, subject, error);
    if (sequence < 0) {
        return failed(Issued::Failed, db.file() + ": " + error);
    }
    // With the lab's server, the station's own short id in the number, so
    // that no two stations give the same one.
    std::string station;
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
    const Issued made = numbered(config, issued, *paper, pdf, out.checks, error);
    if (made != Issued::Yes) {
        return failed(made, error);
    }
    const report::Written written = report::write_pdf_file(path, pdf, replace, error);
    if (written != report::Written::Yes) {
        return failed(written == report::Written::Exists ? Issued::Exists : Issued::Failed, error);
    }
    out.sha256 = sha256_hex(pdf);
    details.add("number", out.number)
        .add("checks", static_cast<std::int64_t>(out.checks))
        .add("file", path)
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

std::map<std::string, std::string> document_config(const Settings& settings) {
    std::map<std::string, std::string> config;
    for (const char* key : report::CONFIG_KEYS) {
        config[key] = setting_value(settings, key);
    }
    return config;
}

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
        out.back().facts = document_config(facts.at(r.seq));
    }
    return true;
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
    if (!r.firstReadMeter.empty() &&
        (", " + meterSerials + ", ").find(", " + r.firstReadMeter + ", ") == std::string::npos) {
        meterSerials += (meterSerials.empty() ? "" : ", ") + r.firstReadMeter;
    }
}

IssuedDocument issue_certificate(HistoryDb& db, const CertificateRequest& request) {
    EventDetails details;
    details.add("kind", "certificate")
        .add("serial", request.serial)
        .add("since", request.sinceText)
        .add("until", request.untilText)
        .add("unit", request.fahrenheit ? "F" : "C");
    if (request.checksFrom) {
        details.add("all_stations", true);
    }
    return issue(
        db, "certificate", request.serial, request.path, request.replace, details,
        [&](const std::map<std::string, std::string>& config, const report::Issue& issue,
            report::Paper paper, std::string& pdf, long& count, std::string& error) {
            HistoryFilter filter;
            filter.serial = request.serial;
            filter.since = request.since;
            filter.until = request.until;
            std::vector<report::Check> checks;
            std::string meters;
            if (request.checksFrom ? !request.checksFrom(filter, checks, meters, error)
                                   : !document_checks(db.handle(), filter, checks, meters, error)) {
                error = (request.checksFrom ? "the lab's server: " : db.file() + ": ") + error;
                return Issued::Failed;
            }
            if (checks.empty()) {
                error = std::string(request.checksFrom ? "the lab's server" : "the history") +
                        " holds no check of thermometer " + request.serial +
                        (request.since || request.until ? " in that period" : "");
                return Issued::NoChecks;
            }
            report::CertificateData data = report::certificate_from_checks(
                config, issue, request.serial, meters, checks, request.fahrenheit);
            data.since = request.sinceText;
            data.until = request.untilText;
            count = static_cast<long>(data.checks.size());
            pdf = report::certificate_pdf(data, paper, error);
            return pdf.empty() ? Issued::Failed : Issued::Yes;
        });
}

IssuedDocument issue_read_report(HistoryDb& db, const ReadReportRequest& asked) {
    ReadReportRequest request = asked;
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
    return issue(db, "report", "read " + std::to_string(request.read), request.path,
                 request.replace, details,
                 [&](const std::map<std::string, std::string>& config, const report::Issue& issue,
                     report::Paper paper, std::string& pdf, long& count, std::string& error) {
                     std::vector<ReadListing> reads;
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
