/*
 * Keeps the history's rows in one hash chain and checks it. Every row of the records and events
 * tables has a place (seq) counted across both tables, the link of the row before it (prev), and
 * its own link: the SHA-256 of a typed, length-prefixed text of its chained columns.
 * load_chain_head() finds the chain's last link and each table's greatest id, and append_event()
 * builds on that head and moves it on only when the row is stored. verify_chain() reads both
 * tables in seq order, and verify_chain_rows() merges them and reports every row that breaks the
 * chain.
 */
#include "history/history_audit.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include "protocol/record_rows.h"
#include "protocol/shown_text.h"

// The record columns that a link covers, in the order they are hashed and selected. values[0] must
// stay id, values[1] seq and the last prev, since the cursor below reads them by position, and
// out_of_order() looks up verdict_fixed by its name.
const std::vector<const char*> RECORD_CHAIN_COLUMNS = {"id",
                                                       "seq",
                                                       "date",
                                                       "hour",
                                                       "minute",
                                                       "irt_version",
                                                       "serial",
                                                       "target_tenths",
                                                       "blackbody_tenths",
                                                       "difference_tenths",
                                                       "occurrence",
                                                       "target",
                                                       "blackbody",
                                                       "difference",
                                                       "first_read",
                                                       "first_index",
                                                       "raw",
                                                       "stamp",
                                                       "limit_hundredths",
                                                       "guard_hundredths",
                                                       "rule",
                                                       "verdict",
                                                       "verdict_program",
                                                       "verdict_fixed",
                                                       "prev"};
// The event columns a link covers. append_event() binds its values by position into this list, so
// the two must keep the same order.
const std::vector<const char*> EVENT_CHAIN_COLUMNS = {
    "id",   "seq",     "time_utc", "utc_offset", "account", "full_name", "host", "program_version",
    "kind", "details", "prev"};

namespace {

// Each byte becomes two lowercase digits, high half first: 0xA5 gives "a5".
std::string hex(const unsigned char* bytes, unsigned len) {
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * len);
    for (unsigned i = 0; i < len; ++i) {
        text.push_back(HEX[bytes[i] >> 4]);
        text.push_back(HEX[bytes[i] & 0xF]);
    }
    return text;
}

// Joins the names with ", ", so {"id", "seq"} gives "id, seq", for the SELECT and INSERT lists.
std::string columns_text(const std::vector<const char*>& columns) {
    std::string text;
    for (const char* c : columns) {
        text += (text.empty() ? "" : ", ") + std::string(c);
    }
    return text;
}

// Takes a column as it is stored: an integer as its number, NULL as an empty value, a blob as its
// bytes, and anything else as its text.
ChainValue column_value(sqlite3_stmt* st, int at) {
    switch (sqlite3_column_type(st, at)) {
    case SQLITE_INTEGER:
        return ChainValue::of(sqlite3_column_int64(st, at));
    case SQLITE_NULL:
        return {};
    case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, at));
        return ChainValue::of_blob(
            std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, at))));
    }
    default: {
        // A float (someone's edit) keeps its text and so breaks the link.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, at));
        return ChainValue::of_text(
            std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, at))));
    }
    }
}

using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// On failure the statement stays null and `error` holds SQLite's message, so callers test the
// returned pointer.
Statement prepare(sqlite3* db, const std::string& sql, std::string& error) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
    }
    return Statement(st, sqlite3_finalize);
}

} // namespace

namespace {

// One digest context per thread, the algorithm fetched once: a chain of a
// million links makes a million digests.
class Sha256 {
  public:
    // The algorithm is fetched once per thread; when the fetch or the context fails, hex_of()
    // falls back to a one-shot digest.
    Sha256() : md(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx(EVP_MD_CTX_new()) {}
    ~Sha256() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    std::string hex_of(const char* bytes, std::size_t size) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        // The one context is started again for each digest. Any failing step falls back to
        // EVP_Digest with the built-in SHA-256.
        if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1 ||
            EVP_DigestUpdate(ctx, bytes, size) != 1 || EVP_DigestFinal_ex(ctx, out, &len) != 1) {
            EVP_Digest(bytes, size, out, &len, EVP_sha256(), nullptr);
        }
        return hex(out, len);
    }

  private:
    EVP_MD* md;
    EVP_MD_CTX* ctx;
};

std::string sha256_of(const char* bytes, std::size_t size) {
    // thread_local gives each thread its own context, so no lock is needed.
    thread_local Sha256 sha;
    return sha.hex_of(bytes, size);
}

// to_chars writes decimal digits with no terminator; 24 bytes hold the longest int64,
// "-9223372036854775808" (20 characters).
void append_number(std::string& out, std::int64_t n) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

} // namespace

ChainValue chain_column(sqlite3_stmt* st, int column) {
    return column_value(st, column);
}

std::string sha256_hex(const std::string& bytes) {
    return sha256_of(bytes.data(), bytes.size());
}

// Each value is tagged and length-prefixed so that no two rows share a text: {1, NULL, "ab"} gives
// "i1;n;t2:ab;", and a ';' inside text cannot move a boundary. A blob of the same bytes gives 'b'
// in place of 't', so it hashes differently. The result is 64 hex digits.
std::string chain_link(const std::vector<ChainValue>& values) {
    // The canonical text is made in one buffer kept by the thread.
    thread_local std::string canonical;
    // clear() keeps the buffer's capacity for the next link.
    canonical.clear();
    for (const ChainValue& v : values) {
        switch (v.type) {
        case ChainValue::Null:
            canonical += "n;";
            break;
        case ChainValue::Int:
            canonical += 'i';
            append_number(canonical, v.number);
            canonical += ';';
            break;
        case ChainValue::Text:
        case ChainValue::Blob:
            canonical += v.type == ChainValue::Text ? 't' : 'b';
            append_number(canonical, static_cast<std::int64_t>(v.bytes.size()));
            canonical += ':';
            canonical += v.bytes;
            canonical += ';';
            break;
        }
    }
    return sha256_of(canonical.data(), canonical.size());
}

// Hashes the file in 64 KiB reads. An interrupted read is retried, and a failed read names the
// system's reason.
bool file_sha256(const std::string& path, std::string& hexText, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + " (" + std::strerror(errno) + ")";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    char buf[65536];
    // The loop ends at end of file (read gives 0) or as soon as a digest update fails.
    for (ssize_t n = 0; ok && (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = "cannot read " + path + " (" + std::strerror(errno) + ")";
            ::close(fd);
            return false;
        }
        ok = EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // A failed update or finish gives one message with no errno text.
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
        error = "cannot compute the SHA-256 of " + path;
        return false;
    }
    hexText = hex(md, len);
    return true;
}

// A NULL column gives an empty string. The length comes from sqlite3_column_bytes, so bytes after
// a NUL are kept.
std::string column_text(sqlite3_stmt* st, int column) {
    const auto* t = sqlite3_column_text(st, column);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<std::size_t>(sqlite3_column_bytes(st, column)))
             : std::string();
}

// Binds the values to the parameters first, first + 1, and so on. SQLITE_TRANSIENT makes SQLite
// copy the bytes, so `values` may go before the statement is stepped.
void bind_chain_values(sqlite3_stmt* st, int first, const std::vector<ChainValue>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int at = first + static_cast<int>(i);
        const ChainValue& v = values[i];
        switch (v.type) {
        case ChainValue::Null:
            sqlite3_bind_null(st, at);
            break;
        case ChainValue::Int:
            sqlite3_bind_int64(st, at, v.number);
            break;
        case ChainValue::Text:
            sqlite3_bind_text(st, at, v.bytes.data(), static_cast<int>(v.bytes.size()),
                              SQLITE_TRANSIENT);
            break;
        case ChainValue::Blob:
            sqlite3_bind_blob(st, at, v.bytes.data(), static_cast<int>(v.bytes.size()),
                              SQLITE_TRANSIENT);
            break;
        }
    }
}

// Over both tables, keeps the greatest seq with its hash, which is the chain's last link, and each
// table's greatest id.
bool load_chain_head(sqlite3* db, ChainHead& head, std::string& error) {
    head = {};
    for (const char* table : {"records", "events"}) {
        Statement last = prepare(db,
                                 std::string("SELECT seq, hash FROM ") + table +
                                     " WHERE seq IS NOT NULL ORDER BY seq DESC LIMIT 1",
                                 error);
        Statement ids = prepare(db, std::string("SELECT max(id) FROM ") + table, error);
        if (!last || !ids) {
            return false;
        }
        int code = sqlite3_step(last.get());
        // A table replaces the head only when its last seq is above the one the other table gave.
        if (code == SQLITE_ROW && sqlite3_column_int64(last.get(), 0) > head.seq) {
            head.seq = sqlite3_column_int64(last.get(), 0);
            head.hash = column_text(last.get(), 1);
        }
        // A table with no seq rows steps to DONE and leaves the head as it is; any other step
        // result fails. max(id) on an empty table is NULL and is read as 0.
        if ((code != SQLITE_ROW && code != SQLITE_DONE) || sqlite3_step(ids.get()) != SQLITE_ROW) {
            error = sqlite3_errmsg(db);
            return false;
        }
        (table[0] == 'r' ? head.lastRecord : head.lastEvent) = sqlite3_column_int64(ids.get(), 0);
    }
    return true;
}

// Each add() leaves text_ closed by "}". key() takes that off, puts a comma unless only "{" is
// left, and adds the quoted key. From "{}", add("a", 1) gives "{\"a\":1}", and then add("b", true)
// gives "{\"a\":1,\"b\":true}".
void EventDetails::key(const std::string& k) {
    text_.pop_back();
    text_ += (text_.size() > 1 ? "," : "") + json_string(k, JsonBytes::AsGiven) + ":";
}

EventDetails& EventDetails::add(const std::string& k, const std::string& value) {
    key(k);
    text_ += json_string(value, JsonBytes::AsGiven) + "}";
    return *this;
}

EventDetails& EventDetails::add(const std::string& k, std::int64_t value) {
    key(k);
    text_ += std::to_string(value) + "}";
    return *this;
}

EventDetails& EventDetails::add(const std::string& k, bool value) {
    key(k);
    text_ += std::string(value ? "true" : "false") + "}";
    return *this;
}

// The account and full name come from the password entry of the effective uid. The full name is
// the GECOS field up to its first comma. Without an entry, the account becomes "uid " and the
// number, such as "uid 1000".
Operator current_operator() {
    Operator who;
    const uid_t uid = ::geteuid();
    // When the entry does not fit this buffer, getpwuid_r fails, and the uid text is used.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        who.account = found->pw_name ? found->pw_name : "";
        const std::string gecos = found->pw_gecos ? found->pw_gecos : "";
        who.fullName = gecos.substr(0, gecos.find(','));
    }
    if (who.account.empty()) {
        who.account = "uid " + std::to_string(uid);
    }
    char host[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when it is
    // cut short.
    if (::gethostname(host, sizeof host - 1) == 0) {
        who.host = host;
    }
    // Kept as UTF-8 without control characters whatever the system holds
    // (a full name in Latin-1), so that the lab's server takes them.
    who.account = shown_text(who.account);
    who.fullName = shown_text(who.fullName);
    who.host = shown_text(who.host);
    return who;
}

// The new event takes id lastEvent + 1, place seq + 1 and prev = head.hash. The head must hold the
// chain's real last link (as load_chain_head() gives), or the row breaks the chain. The head moves
// only after the insert succeeds, so a failed insert leaves it on the stored last link.
bool append_event(sqlite3* db, ChainHead& head, int programVersion, const std::string& kind,
                  const EventDetails& details, std::string& error) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    std::tm local{};
    ::gmtime_r(&now, &utc);
    ::localtime_r(&now, &local);
    char timeText[32];
    std::strftime(timeText, sizeof timeText, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // tm_gmtoff is in seconds east of UTC. +5:30 gives 330, which is printed as "+05:30"; four
    // hours west gives -240, printed as "-04:00".
    const int offset = static_cast<int>(local.tm_gmtoff / 60); // minutes, within a day
    char offsetText[16];
    std::snprintf(offsetText, sizeof offsetText, "%c%02d:%02d", offset < 0 ? '-' : '+',
                  std::abs(offset) / 60 % 100, std::abs(offset) % 60);
    const Operator who = current_operator();
    const std::vector<ChainValue> values = {
        ChainValue::of(head.lastEvent + 1), ChainValue::of(head.seq + 1),
        ChainValue::of_text(timeText),      ChainValue::of_text(offsetText),
        ChainValue::of_text(who.account),   ChainValue::of_text(who.fullName),
        ChainValue::of_text(who.host),      ChainValue::of(programVersion),
        ChainValue::of_text(kind),          ChainValue::of_text(details.json()),
        ChainValue::of_text(head.hash)};
    const std::string link = chain_link(values);
    std::string placeholders;
    // Makes "?1, ?2, ..., ?12": one per value and one more for the link, which goes into the hash
    // column.
    for (std::size_t i = 1; i <= values.size() + 1; ++i) {
        placeholders += (i > 1 ? ", ?" : "?") + std::to_string(i);
    }
    Statement st = prepare(db,
                           "INSERT INTO events(" + columns_text(EVENT_CHAIN_COLUMNS) +
                               ", hash) VALUES(" + placeholders + ")",
                           error);
    if (!st) {
        return false;
    }
    bind_chain_values(st.get(), 1, values);
    sqlite3_bind_text(st.get(), static_cast<int>(values.size()) + 1, link.c_str(), -1,
                      SQLITE_TRANSIENT);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    head.lastEvent += 1;
    head.seq += 1;
    head.hash = link;
    return true;
}

// time_utc is compared as text; the stored form "YYYY-MM-DDTHH:MM:SSZ" sorts as time does, so
// `since` should be in that form. Events come back in chain order.
bool audit_events(sqlite3* db, const std::string& since, std::vector<AuditEvent>& out,
                  std::string& error) {
    out.clear();
    Statement st = prepare(db,
                           "SELECT id, time_utc, utc_offset, account, full_name, host,"
                           " program_version, kind, details FROM events WHERE time_utc >= ?1"
                           " ORDER BY seq, id",
                           error);
    if (!st) {
        return false;
    }
    sqlite3_bind_text(st.get(), 1, since.c_str(), -1, SQLITE_TRANSIENT);
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(st.get())) == SQLITE_ROW) {
        AuditEvent e;
        e.id = sqlite3_column_int64(st.get(), 0);
        e.timeUtc = column_text(st.get(), 1);
        e.utcOffset = column_text(st.get(), 2);
        e.account = column_text(st.get(), 3);
        e.fullName = column_text(st.get(), 4);
        e.host = column_text(st.get(), 5);
        e.programVersion = sqlite3_column_int64(st.get(), 6);
        e.kind = column_text(st.get(), 7);
        e.details = column_text(st.get(), 8);
        out.push_back(std::move(e));
    }
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// The first finding marks the chain broken and gives where and why. Only MAX_FINDINGS findings are
// listed; the rest are counted in `more`.
void ChainCheck::found(const std::string& row, const std::string& what) {
    if (intact) {
        intact = false;
        where = row;
        why = what;
    }
    if (findings.size() < MAX_FINDINGS) {
        findings.push_back({row, what});
    } else {
        more += 1;
    }
}

namespace {

// One table's rows in the chain's order, read one at a time.
struct ChainCursor {
    // The table's row source; its name is used in the texts.
    ChainRows* rows = nullptr;
    // Whether `values` and `hash` hold a current row; it is false once the table has ended.
    bool row = false;
    std::vector<ChainValue> values;
    std::string hash;

    // Only rows with a place in the chain move lastId.
    std::int64_t lastId = 0; // the greatest id of this table so far in the chain

    bool next(std::string& error) { return rows->next(values, hash, row, error); }
    // A non-integer id counts as 0.
    std::int64_t id() const { return values[0].type == ChainValue::Int ? values[0].number : 0; }
    // Each table's rows are kept with ids one more than the last, in the
    // chain's order: a row whose links were all made again after rows were
    // moved, added or removed still shows. (Records an older file's
    // migration judged keep the ids they had, which may leave gaps.)
    std::string out_of_order() const {
        // The index of verdict_fixed is found once, by name.
        static const std::size_t FIXED = [] {
            std::size_t at = 0;
            while (std::strcmp(RECORD_CHAIN_COLUMNS[at], "verdict_fixed") != 0) {
                at += 1;
            }
            return at;
        }();
        const bool record = std::strcmp(rows->name, "record") == 0;
        // Events always need consecutive ids. Records need them only when verdict_fixed is the
        // integer 1.
        const bool keptByChain = !record || (values.size() > FIXED &&
                                             values[FIXED].type == ChainValue::Int &&
                                             values[FIXED].number == 1);
        // With lastId 7, an id of 5 is out of order. An id of 9 where ids must run on reports
        // "record 8 before it is missing".
        if (id() <= lastId) {
            return "it is out of order: its id comes after " + std::string(rows->name) + " " +
                   std::to_string(lastId) + " in the chain (rows were moved or added)";
        }
        if (keptByChain && id() != lastId + 1) {
            return std::string(rows->name) + " " + std::to_string(lastId + 1) +
                   " before it is missing (a row was removed or added)";
        }
        return {};
    }
    // The place in the chain; -1 for none.
    std::int64_t seq() const { return values[1].type == ChainValue::Int ? values[1].number : -1; }
    std::string label() const {
        return std::string(rows->name) + " " +
               (values[0].type == ChainValue::Int ? std::to_string(values[0].number)
                                                  : std::string("without an id"));
    }
};

// A table of the history as chained rows.
struct SqliteRows {
    sqlite3* db;
    const std::vector<const char*>* columns;
    Statement st{nullptr, sqlite3_finalize};
    // At the end `row` turns false and the call still succeeds. The stored hash is the column
    // right after the chained ones.
    bool next(std::vector<ChainValue>& values, std::string& hash, bool& row, std::string& error) {
        const int code = sqlite3_step(st.get());
        row = code == SQLITE_ROW;
        if (!row) {
            if (code != SQLITE_DONE) {
                error = sqlite3_errmsg(db);
                return false;
            }
            return true;
        }
        values.clear();
        const int n = static_cast<int>(columns->size());
        for (int i = 0; i < n; ++i) {
            values.push_back(column_value(st.get(), i));
        }
        hash = column_text(st.get(), n);
        return true;
    }
};

} // namespace

// Walks both tables as one chain: the lower seq goes first, and records go first on a tie. Each
// row is reported for its first failed check only, and the walk goes on after a break, so every
// break is found. The first row's prev must be empty text, and the chain starts at 1.
bool verify_chain_rows(ChainRows& records, ChainRows& events, ChainCheck& check,
                       std::string& error) {
    check = {};
    ChainCursor cursors[2];
    cursors[0].rows = &records;
    cursors[1].rows = &events;
    for (ChainCursor& c : cursors) {
        if (!c.next(error)) {
            return false;
        }
    }
    std::int64_t expected = 1;
    std::string prev;
    auto broken = [&](const ChainCursor& c, const std::string& why) { check.found(c.label(), why); };
    while (cursors[0].row || cursors[1].row) {
        // A row without a place has seq -1, so it is taken before any placed row of the other
        // table.
        ChainCursor& c = !cursors[1].row || (cursors[0].row && cursors[0].seq() <= cursors[1].seq())
                             ? cursors[0]
                             : cursors[1];
        (&c == &cursors[0] ? check.records : check.events) += 1;
        const std::int64_t seq = c.seq();
        if (seq < 0) {
            broken(c, "it has no place in the chain (it was added outside the program)");
        } else if (chain_link(c.values) != c.hash) {
            broken(c, "its content does not match its link (it was changed after it was kept)");
        } else if (seq < expected) {
            broken(c, "its place in the chain (" + std::to_string(seq) +
                          ") is taken twice (a row was added)");
        } else if (seq > expected) {
            broken(c, "the link before it (" + std::to_string(expected) +
                          ") is missing (a row was removed)");
        } else if (c.values.back().type != ChainValue::Text || c.values.back().bytes != prev) {
            broken(c, "it does not follow the row before it in the chain (rows were removed, "
                      "added or moved)");
        } else if (const std::string why = c.out_of_order(); !why.empty()) {
            broken(c, why);
        }
        // Rows without a place are not counted in the id order.
        if (seq >= 0) {
            c.lastId = std::max(c.lastId, c.id());
        }
        // expected moves past the highest place seen, so a removed link is reported once. With
        // places 1, 2, 4, 5, row 4 reports 3 as missing, and row 5 then passes. A repeated place
        // leaves expected where it is.
        expected = std::max(expected, seq + 1);
        // prev takes each row's stored hash even when that row is broken. A row whose content was
        // changed but whose hash was not then leaves the next row unflagged.
        prev = c.hash;
        if (!c.next(error)) {
            return false;
        }
    }
    return true;
}

// Selects each table's chained columns, then its hash, in seq and id order. Each table is wrapped
// as rows whose next() steps its statement. The wrappers hold the tables by reference, so the
// check must run while they live here.
bool verify_chain(sqlite3* db, ChainCheck& check, std::string& error) {
    check = {};
    SqliteRows tables[2] = {{db, &RECORD_CHAIN_COLUMNS}, {db, &EVENT_CHAIN_COLUMNS}};
    const char* const names[2] = {"record", "event"};
    for (int i = 0; i < 2; ++i) {
        tables[i].st = prepare(db,
                               "SELECT " + columns_text(*tables[i].columns) + ", hash FROM " +
                                   names[i] + "s ORDER BY seq, id",
                               error);
        if (!tables[i].st) {
            return false;
        }
    }
    auto rows_of = [](SqliteRows& t, const char* name) {
        return ChainRows{name,
                         [&t](std::vector<ChainValue>& values, std::string& hash, bool& row,
                              std::string& error) { return t.next(values, hash, row, error); }};
    };
    ChainRows records = rows_of(tables[0], names[0]);
    ChainRows events = rows_of(tables[1], names[1]);
    return verify_chain_rows(records, events, check, error);
}
