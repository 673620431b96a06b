// The audit trail of the history: one append-only table of events (who,
// where, when, what), and one chain of SHA-256 links over every kept record
// and every event in the order they were kept, so that a change to either,
// a row taken away or added, or a change of their order shows. SQLite
// triggers refuse UPDATE and DELETE on both tables; verify_chain() walks
// the links.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// One value of a chained row, typed as SQLite keeps it.
struct ChainValue {
    enum Type { Null, Int, Text, Blob } type = Null;
    std::int64_t number = 0;
    std::string bytes;
    static ChainValue of(std::int64_t n) { return {Int, n, {}}; }
    static ChainValue of_text(std::string s) { return {Text, 0, std::move(s)}; }
    static ChainValue of_blob(std::string s) { return {Blob, 0, std::move(s)}; }
};

// The chained columns of the two tables, in the order their link covers
// them; the last one is `prev`, the link before. The column `hash` holds
// the link itself.
extern const std::vector<const char*> RECORD_CHAIN_COLUMNS;
extern const std::vector<const char*> EVENT_CHAIN_COLUMNS;

// The link of a row: SHA-256 (hex) over its values, each written with its
// type and length so that no two rows give the same text.
std::string chain_link(const std::vector<ChainValue>& values);
std::string sha256_hex(const std::string& bytes);
// The SHA-256 of a file's bytes; false with `error` when it cannot be read.
bool file_sha256(const std::string& path, std::string& hex, std::string& error);

// Binds values as ?first, ?first+1, ...
void bind_chain_values(sqlite3_stmt* st, int first, const std::vector<ChainValue>& values);
// A text column of a stepped statement, whole (its bytes), empty for NULL.
std::string column_text(sqlite3_stmt* st, int column);
// A column of a stepped statement as the chain takes it (by its SQLite type).
ChainValue chain_column(sqlite3_stmt* st, int column);

// The end of the chain: the last link's place and hash, and the last ids.
struct ChainHead {
    std::int64_t seq = 0;
    std::string hash;
    std::int64_t lastRecord = 0;
    std::int64_t lastEvent = 0;
};
bool load_chain_head(sqlite3* db, ChainHead& head, std::string& error);

// An event's details: a flat JSON object, keys in the order added.
class EventDetails {
  public:
    EventDetails& add(const std::string& key, const std::string& text);
    EventDetails& add(const std::string& key, const char* text) {
        return add(key, std::string(text));
    }
    EventDetails& add(const std::string& key, std::int64_t number);
    EventDetails& add(const std::string& key, bool flag);
    const std::string& json() const { return text_; }

  private:
    void key(const std::string& key);
    std::string text_ = "{}";
};

// Who and where: the account and its full name from the password database
// (the first field of its GECOS), and the host name, each as shown_text()
// gives it (UTF-8 without control characters, whatever the system holds).
struct Operator {
    std::string account;
    std::string fullName;
    std::string host;
};
Operator current_operator();

// Appends one event at the chain's end (in the caller's transaction).
bool append_event(sqlite3* db, ChainHead& head, int programVersion, const std::string& kind,
                  const EventDetails& details, std::string& error);

struct AuditEvent {
    std::int64_t id = 0;
    std::string timeUtc;   // "2026-12-17T16:05:09Z"
    std::string utcOffset; // "+01:00"
    std::string account;
    std::string fullName;
    std::string host;
    std::int64_t programVersion = 0;
    std::string kind;
    std::string details;
};
// The events in the order kept; `since` ("2026-12-01") keeps those of that
// UTC day and later.
bool audit_events(sqlite3* db, const std::string& since, std::vector<AuditEvent>& out,
                  std::string& error);

struct ChainFinding {
    std::string where; // the row: "record 17", "event 4", "thermometer S version 2"
    std::string why;   // what differs
};
struct ChainCheck {
    long records = 0;
    long events = 0;
    bool intact = true;
    // The first row that does not match: "record 17", "event 4", and why.
    std::string where;
    std::string why;
    // Every row that does not match, the first one first (at most
    // MAX_FINDINGS; `more` counts the others).
    std::vector<ChainFinding> findings;
    long more = 0;
    static constexpr std::size_t MAX_FINDINGS = 200;
    void found(const std::string& row, const std::string& what);
};
bool verify_chain(sqlite3* db, ChainCheck& check, std::string& error);

// Rows of one chained table in the chain's order (seq, id), wherever they
// are kept (the history, or a station's copy on the lab's server): `next`
// gives the next row's values (the table's chain columns) and its link, or
// `row` false at the end.
struct ChainRows {
    const char* name; // "record", "event"
    std::function<bool(std::vector<ChainValue>& values, std::string& hash, bool& row,
                       std::string& error)>
        next;
};
// The walk of verify_chain() over two such tables: the one rule of a chain.
bool verify_chain_rows(ChainRows& records, ChainRows& events, ChainCheck& check,
                       std::string& error);
