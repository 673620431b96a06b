// What `kx2740 history verify` checks, and what a certificate, a report and
// a sync check before they use the history: everything the program reads.
//
// - SQLite's own integrity check (every page, every index against its
//   table): an index page edited so that a query shows "pass" for a kept
//   "fail" is found here, as the chain alone reads the table.
// - The chain of links over records and events (history_audit.h).
// - The tables outside the chain, each rebuilt from chained rows and
//   compared: the register (history_register.h), the settings (the replay
//   of the "setting" events from the values the schema starts with), the
//   reads (their "read" and "import" events), which reads each record came
//   in (records' first read, and the links each read's event counts or
//   digests), the refinements (their events) and the documents' numbers
//   (their "certificate" and "report" events).
// - Every trigger the schema makes, as it makes it, and no other.
//
// Rows kept by an older version of the program whose events lack a fact
// are checked as far as their events go: what cannot be checked is said in
// `unchecked`, and is no finding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/history_audit.h"

struct sqlite3;

struct HistoryCheck {
    ChainCheck chain;    // counts and every finding, the first first
    ChainHead head;      // the chain's end: seq and link
    std::vector<std::string> unchecked; // what older rows leave unchecked
    bool intact() const { return chain.intact; }
};

// Every check above, in one read transaction of its own (or the caller's).
// False with `error` only when the history could not be read.
bool verify_history(sqlite3* db, HistoryCheck& check, std::string& error);

// For a command that uses the history (a certificate, a report, the sync):
// true when it verifies; false with `finding` ("record 17: its content
// does not match its link ...") naming the first finding, or with `error`
// (and `finding` empty) when it could not be read.
bool history_verified(sqlite3* db, std::string& finding, std::string& error);

// SQLite's own check of every page and index (PRAGMA integrity_check)
// alone, for what reads the whole history often (the sync after each
// read): false with `finding` naming the damage, or with `error` (and
// `finding` empty) when it could not be run.
bool history_intact_file(sqlite3* db, std::string& finding, std::string& error);

// A place of the chain given from outside the file: --head SEQ:LINK, the
// link's first 16 hexadecimal digits at least.
struct ChainAnchor {
    std::int64_t seq = 0;
    std::string link; // lower case, 16 to 64 digits
};
// nullopt with `problem` when the text is not SEQ:LINK.
std::optional<ChainAnchor> parse_chain_anchor(const std::string& text, std::string& problem);
// How a head is written on a document and taken by --head: "seq 12, link
// 0123456789abcdef" shows the first 16 digits; "12:<link>" is the anchor.
std::string chain_head_text(const ChainHead& head);
std::string chain_anchor_text(const ChainHead& head);
// Whether the chain still passes through `anchor`: a finding (added to
// `check`) when no row holds that seq (the chain was cut) or its link is
// another (the chain was made again).
bool check_chain_anchor(sqlite3* db, const ChainAnchor& anchor, HistoryCheck& check,
                        std::string& error);

// The digest a read's event keeps of which records the read gave, at
// which positions: SHA-256 over "record:position;" in record order.
bool read_links_digest(sqlite3* db, std::int64_t read, std::string& digest, long& links,
                       std::string& error);
