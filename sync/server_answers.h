// What the lab's server answers about every station's records: the
// summary, the records with each station's verdict, the events, what is
// due by every station's register, and each station's chain walked on the
// server. The rows come out as the history's
// own (ThermometerSummary, KeptRecord, AuditEvent, ChainCheck), so that the
// history's printers and rules serve them; each carries its station.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "history/history_audit.h"
#include "history/history_documents.h"
#include "history/history_query.h"
#include "history/history_register.h"

struct pg_conn;
using PGconn = pg_conn;

struct Station {
    std::string id;   // the station's UUID
    std::string host; // its host name
};

// A station's connection with a schema this program knows (else one line
// in `error`, naming server-init where the administrator is to run it).
PGconn* connect_for_answers(const std::string& setting, std::string& error);

// That connection, closed with the object.
class AnswerConnection {
  public:
    AnswerConnection() = default;
    AnswerConnection(const AnswerConnection&) = delete;
    AnswerConnection& operator=(const AnswerConnection&) = delete;
    ~AnswerConnection();
    bool open(const std::string& setting, std::string& error);
    void close();
    PGconn* get() const { return conn_; }

  private:
    PGconn* conn_ = nullptr;
};

// One line per thermometer over every station's records, each record
// once, judged by the verdict of the station that sent it first (or the
// filter's "what if"); `lastStation[i]` is the station of line i's last
// check.
bool server_summary(PGconn* conn, const HistoryFilter& filter, std::vector<ThermometerSummary>& out,
                    std::vector<Station>& lastStation, std::string& error);

// Every station's copy of each record, with that station's verdict, in the
// order of the history's records (serial, time of check, ...), then by
// station; `each` returns false to stop.
bool server_each_record(PGconn* conn, const HistoryFilter& filter,
                        const std::function<bool(const Station&, KeptRecord&&)>& each,
                        std::string& error);

// The register over every station with what is due on `today` (within
// `within` days: "due soon"), by the history's own rule: one line per
// serial in serial order, its entry as the station that changed it last
// (by the time of the change) keeps it, its last check the latest on the
// server with the verdict of the station that sent it first (as the
// summary judges it). `entryStation[i]` is the station of line i's entry.
bool server_due(PGconn* conn, std::chrono::sys_days today, long within,
                std::vector<ThermometerDue>& out, std::vector<Station>& entryStation,
                std::string& error);

// Every station's events from `since` (a UTC day, "" for all), in the order
// of their times, then by station and number.
bool server_audit_events(PGconn* conn, const std::string& since,
                         std::vector<std::pair<Station, AuditEvent>>& out, std::string& error);

// The checks of a certificate over every station: each record once, as
// the station that sent it first kept it (its verdict, who kept its read),
// in the order of the history's records.
bool server_document_checks(PGconn* conn, const HistoryFilter& filter,
                            std::vector<report::Check>& out, std::string& meterSerials,
                            std::string& error);

// Each station's chain as the server holds it, walked by the history's
// own rule: one check per station, in the order of their host names; with
// `heads`, each station's last link there (seq and hash) in the same order.
bool server_verify(PGconn* conn, std::vector<std::pair<Station, ChainCheck>>& out,
                   std::string& error, std::vector<ChainHead>* heads = nullptr);
