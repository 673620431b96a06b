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

struct CertificateRequest {
    std::string serial;                        // the thermometer: 16 hexadecimal digits, upper case
    std::optional<std::uint32_t> since, until; // check stamps, both inclusive
    std::string sinceText, untilText;          // as asked, YYYY-MM-DD; empty: open
    bool fahrenheit = false;
    std::string path;     // the PDF file to write
    bool replace = false; // --force: take the place of a regular file there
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
    Exists,   // the file is there (and not to be replaced)
    BadPaper, // report.paper is neither a4 nor letter
    NoChecks, // nothing to certify: no check of that thermometer in the period, no such read
    Broken,   // the history does not verify: `error` names the first finding
    Failed,   // the history, the PDF or the file: `error` says
};

struct IssuedDocument {
    Issued outcome = Issued::Failed;
    std::string number; // "KX-000012"
    std::string sha256; // of the file written
    long checks = 0;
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
