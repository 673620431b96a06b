// The certificates of verification and the reports of a read, issued from
// the history for both programs: the kept checks with their stored verdicts
// and who kept them, the settings' texts, a number from the history's
// sequence (table `documents`, which never gives one twice), the PDF written
// by the report writer as a new private file, and an event that names the
// document's number and the SHA-256 of the file, in the transaction that
// took the number.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "history/history_db.h"
#include "history/history_query.h"
#include "history/history_settings.h"
#include "report/report.h"

// The settings as the documents read them (report::CONFIG_KEYS).
std::map<std::string, std::string> document_config(const Settings& settings);

// The checks `filter` selects (its "what if" ignored), each with its kept
// verdict and who kept it: the account and full name of the event that
// kept its read. `meterSerials`: the USB serials of the meters of those
// checks' reads, as the history knows them, ", " between.
bool document_checks(sqlite3* db, const HistoryFilter& filter, std::vector<report::Check>& out,
                     std::string& meterSerials, std::string& error);

// One kept record as a document's check, kept by `account` (`fullName`);
// its meter's USB serial added to `meterSerials` once.
void add_document_check(const KeptRecord& record, const std::string& account,
                        const std::string& fullName, std::vector<report::Check>& out,
                        std::string& meterSerials);

// What a check was made under beyond its kept verdict: the decision rule
// that chose its guard band, and the reference's uncertainty U at it
// (reference.uncertainty and reference.coverage).
struct CheckSettings {
    std::string decision = DEFAULT_DECISION_TEXT;
    std::string uncertainty; // as the setting reads; empty: not stated
    std::string coverage = DEFAULT_COVERAGE_TEXT;
};
// The one road by which a document learns them for a check. A check kept
// since its rule names them (rule_text()) has them from its kept rule; a
// rule that names no decision was the manual guard band. A check kept
// without a stated U gets the U in force when it was kept (its `facts`),
// or, where those are not known, the U of `inForceNow`.
CheckSettings settings_for_check(const Settings& inForceNow, const report::Check& check);
// Every check's decision, U and k set from settings_for_check().
void add_check_settings(const Settings& inForceNow, std::vector<report::Check>& checks);

struct CertificateRequest {
    std::string serial;                        // the thermometer: 16 hexadecimal digits, upper case
    std::optional<std::uint32_t> since, until; // check stamps, both inclusive
    std::string sinceText, untilText;          // as asked, YYYY-MM-DD; empty: open
    bool fahrenheit = false;
    std::string path;     // the PDF file to write
    bool replace = false; // --force: take the place of a regular file there
    // A certificate that replaces (and so withdraws) the one numbered
    // `replaces`, for `reason` (required with it).
    std::string replaces;
    std::string reason;
    // The checks from elsewhere than this history (the lab's server, every
    // station's), as document_checks() gives them; unset: this history's.
    std::function<bool(const HistoryFilter& filter, std::vector<report::Check>& checks,
                       std::string& meterSerials, std::string& error)>
        checksFrom;
};

struct ReadReportRequest {
    std::int64_t read = 0; // the history's id of the read; 0: the newest
    bool fahrenheit = false;
    std::string path;
    bool replace = false;
};

enum class Issued {
    Yes,
    Exists,     // the file is there (and not to be replaced)
    BadPaper,   // report.paper is neither a4 nor letter
    NoChecks,   // nothing to certify: no check of that thermometer in the period, no such read
    Broken,     // the history does not verify: `error` names the first finding
    Incomplete, // a key a certificate needs is not set: `missing` names them
    NoDocument, // the document named (replaced, withdrawn, approved) is none that can be
    NotAllowed, // the account may not approve (approve.accounts)
    Refused,    // the re-authentication failed: recorded as a refused approval
    Failed,     // the history, the PDF or the file: `error` says
};

struct IssuedDocument {
    Issued outcome = Issued::Failed;
    std::string number; // "KX-000012"
    std::string sha256; // of the file written
    long checks = 0;
    std::string path;                 // the file written, as an absolute path
    std::vector<std::string> missing; // Incomplete: the keys to set
    std::string error;
};

// `db` open for writing, no batch open: one batch of its own, rolled back
// (the number not taken) unless the file is written and the event kept; a
// file whose event could not be committed is removed. Only a history that
// verifies (history_verify.h) issues one: the document prints the chain
// head it was issued from, and its event names it.
IssuedDocument issue_certificate(HistoryDb& db, const CertificateRequest& request);
IssuedDocument issue_read_report(HistoryDb& db, const ReadReportRequest& request);

// The reads the history knows, newest last: id, when, where, how many
// records it gave and how many of them were new to the history.
struct ReadListing {
    std::int64_t id = 0;
    std::string started;
    std::string station;
    std::string source;
    std::string meterSerial;
    long records = 0;
    long fresh = 0; // first kept by this read
};
bool history_reads(sqlite3* db, std::vector<ReadListing>& out, std::string& error);

// Every document issued, with its state as the later events tell it.
struct DocumentListing {
    std::string number;
    std::string kind;    // "certificate", "report"
    std::string subject; // the thermometer's serial, or "read 3"
    std::string issued;  // the time printed on it
    std::string issuedBy;
    std::string file; // as the event keeps it
    std::string sha256;
    std::string replaces; // the number it replaces; empty: none
    // "issued", "approved", "replaced by N", "withdrawn"
    std::string state = "issued";
    std::string replacedBy;
    std::string reason;       // of its withdrawal
    std::string approvedBy;   // "Full Name (account)"
    std::string approvedFile; // the approved edition
    std::string approvedSha256;
    bool allStations = false;
};
bool history_documents(sqlite3* db, std::vector<DocumentListing>& out, std::string& error);

// `db` open for writing, no batch open: the document `number` withdrawn for
// `reason`, as an event. NoDocument when there is no such document or it
// is withdrawn or replaced already.
IssuedDocument withdraw_document(HistoryDb& db, const std::string& number,
                                 const std::string& reason);

// The approval of an issued certificate by the account running the
// program: allowed when named in approve.accounts, then re-authenticated
// by `authenticate` (the account's own password; false with `why`), then
// the same number re-issued as an approved edition that prints who
// approved it, when, and what the approval means, written to `path`
// (empty: beside the issued file, "-approved" before ".pdf"). The
// approval is an event with the account, full name, time, meaning and the
// SHA-256 of the approved edition (and of the edition it approves); a
// refusal (not allowed, authentication failed) is an event too.
struct ApprovalRequest {
    std::string number;
    std::string meaning;
    std::string path;
    bool replace = false;
    std::function<bool(const std::string& account, std::string& why)> authenticate;
};
IssuedDocument approve_certificate(HistoryDb& db, const ApprovalRequest& request);
// The accounts approve.accounts names (commas or spaces between).
std::vector<std::string> approving_accounts(const std::string& setting);
