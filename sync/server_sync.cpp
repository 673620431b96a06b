/*
 * Makes and upgrades the lab server's PostgreSQL schema, binds station logins to stations with
 * their rights, and sends a station's local SQLite history to the server. A sync runs in order:
 * the local file is verified, a bounded session is opened, the exact schema version is required,
 * the named statements are prepared and the login is bound to the station. The local chain is then
 * compared with the server's copy, and only afterwards are records and events sent, with their
 * refinements and register entries, followed by reads with their record links. Each sending round
 * is a Batch transaction that asks the server's highest numbers for this station, reads the local
 * rows above them, queues the inserts through a Pipeline, and commits only when every insert went
 * in. Every insert skips rows already there, so a round repeated after a failure resumes where the
 * server ends.
 */
#include "sync/server_sync.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <libpq-fe.h>
#include <optional>
#include <sqlite3.h>
#include <vector>

#include "history/history_audit.h"
#include "history/history_recorder.h"
#include "history/history_settings.h"
#include "history/history_verify.h"
#include "sync/server_connection.h"
#include "sync/server_pq.h"

namespace {

// The server's schema, a step a version as the local file's.
const char* const SERVER_STEPS[] = {
    // 1: stations; each record once by its content key; each station's
    // verdict and link for it; reads, their records, events, refinements
    // by (station, the station's own number); nothing sent ever changes.
    "CREATE TABLE stations("
    " station uuid PRIMARY KEY, host text NOT NULL,"
    " first_sync timestamptz NOT NULL DEFAULT now());"
    "CREATE TABLE records("
    " date integer NOT NULL, hour integer NOT NULL, minute integer NOT NULL,"
    " irt_version integer NOT NULL, serial text NOT NULL,"
    " target_tenths integer NOT NULL, blackbody_tenths integer NOT NULL,"
    " difference_tenths integer NOT NULL, occurrence integer NOT NULL,"
    " target integer NOT NULL, blackbody integer NOT NULL, difference integer NOT NULL,"
    " raw bytea, stamp bigint NOT NULL,"
    " first_station uuid NOT NULL REFERENCES stations,"
    " PRIMARY KEY(date, hour, minute, irt_version, serial, target_tenths, blackbody_tenths,"
    "             difference_tenths, occurrence));"
    "CREATE INDEX records_by_serial ON records(serial, stamp);"
    "CREATE TABLE station_records("
    " station uuid NOT NULL REFERENCES stations, record bigint NOT NULL, seq bigint NOT NULL,"
    " date integer NOT NULL, hour integer NOT NULL, minute integer NOT NULL,"
    " irt_version integer NOT NULL, serial text NOT NULL,"
    " target_tenths integer NOT NULL, blackbody_tenths integer NOT NULL,"
    " difference_tenths integer NOT NULL, occurrence integer NOT NULL,"
    " limit_hundredths integer, guard_hundredths integer, rule text, verdict text,"
    " verdict_program integer, verdict_fixed integer,"
    " first_read bigint NOT NULL, first_index integer NOT NULL, prev text, hash text,"
    " PRIMARY KEY(station, record),"
    " FOREIGN KEY(date, hour, minute, irt_version, serial, target_tenths, blackbody_tenths,"
    "             difference_tenths, occurrence) REFERENCES records);"
    "CREATE TABLE reads("
    " station uuid NOT NULL REFERENCES stations, read bigint NOT NULL,"
    " started text NOT NULL, usb_serial text, program_version integer, unit text NOT NULL,"
    " source text NOT NULL, PRIMARY KEY(station, read));"
    "CREATE TABLE record_reads("
    " station uuid NOT NULL, record bigint NOT NULL, read bigint NOT NULL,"
    " position integer NOT NULL, PRIMARY KEY(station, record, read),"
    " FOREIGN KEY(station, read) REFERENCES reads);"
    "CREATE INDEX record_reads_by_read ON record_reads(station, read);"
    "CREATE TABLE events("
    " station uuid NOT NULL REFERENCES stations, event bigint NOT NULL, seq bigint NOT NULL,"
    " time_utc text NOT NULL, utc_offset text NOT NULL, account text NOT NULL,"
    " full_name text NOT NULL, host text NOT NULL, program_version integer NOT NULL,"
    " kind text NOT NULL, details text NOT NULL, prev text NOT NULL, hash text NOT NULL,"
    " PRIMARY KEY(station, event));"
    "CREATE TABLE refinements("
    " station uuid NOT NULL, record bigint NOT NULL, event bigint NOT NULL,"
    " target integer NOT NULL, blackbody integer NOT NULL, difference integer NOT NULL,"
    " PRIMARY KEY(station, record), FOREIGN KEY(station, event) REFERENCES events);"
    "CREATE INDEX refinements_by_event ON refinements(station, event);"
    "CREATE FUNCTION kx_kept_stays() RETURNS trigger LANGUAGE plpgsql AS"
    " $$BEGIN RAISE EXCEPTION 'what a station sent is never changed or removed'; END$$;"
    "DO $$DECLARE t text; BEGIN"
    " FOREACH t IN ARRAY ARRAY['stations', 'records', 'station_records', 'reads',"
    "                          'record_reads', 'events', 'refinements'] LOOP"
    "  EXECUTE format('CREATE TRIGGER %1$s_stays BEFORE UPDATE OR DELETE ON %1$s"
    "                  FOR EACH ROW EXECUTE FUNCTION kx_kept_stays()', t);"
    "  EXECUTE format('CREATE TRIGGER %1$s_not_truncated BEFORE TRUNCATE ON %1$s"
    "                  FOR EACH STATEMENT EXECUTE FUNCTION kx_kept_stays()', t);"
    " END LOOP; END$$;",
    // 2: each station's own content of a record beside its link (a record
    // another station sent first may differ to the hundredth, and the
    // station's chain covers its own), and the indexes the answers across
    // stations go by.
    "ALTER TABLE station_records ADD COLUMN target integer, ADD COLUMN blackbody integer,"
    " ADD COLUMN difference integer, ADD COLUMN raw bytea;"
    "CREATE INDEX station_records_by_key ON station_records(date, hour, minute, irt_version,"
    " serial, target_tenths, blackbody_tenths, difference_tenths, occurrence, station);"
    "CREATE INDEX station_records_by_seq ON station_records(station, seq);"
    "CREATE INDEX records_for_summary ON records(serial, stamp, difference, blackbody)"
    " INCLUDE (first_station);"
    "CREATE INDEX events_by_time ON events(time_utc, station, event);",
    // 3: each station's register of thermometers, its versions keyed by
    // (station, the event of the change) as the station keeps them.
    "CREATE TABLE thermometers("
    " station uuid NOT NULL, event bigint NOT NULL, serial text NOT NULL,"
    " version bigint NOT NULL, model text NOT NULL, location text NOT NULL,"
    " owner text NOT NULL, interval_days integer NOT NULL, status text NOT NULL,"
    " note text NOT NULL, origin text NOT NULL,"
    " PRIMARY KEY(station, event), UNIQUE(station, serial, version),"
    " FOREIGN KEY(station, event) REFERENCES events);"
    "CREATE INDEX thermometers_by_serial ON thermometers(serial, station, version);"
    "CREATE TRIGGER thermometers_stays BEFORE UPDATE OR DELETE ON thermometers"
    " FOR EACH ROW EXECUTE FUNCTION kx_kept_stays();"
    "CREATE TRIGGER thermometers_not_truncated BEFORE TRUNCATE ON thermometers"
    " FOR EACH STATEMENT EXECUTE FUNCTION kx_kept_stays();",
    // 4: a record's verdict and limit as the station that sent it first
    // kept them, on the record's own row (written with it; the rows there
    // already given them once, the triggers set aside for that alone), so
    // that the summary across stations is counted on the server from one
    // table and its index.
    "ALTER TABLE records ADD COLUMN verdict text, ADD COLUMN limit_hundredths integer;"
    "ALTER TABLE records DISABLE TRIGGER records_stays;"
    "UPDATE records r SET verdict = sr.verdict, limit_hundredths = sr.limit_hundredths"
    " FROM station_records sr WHERE sr.station = r.first_station"
    " AND sr.date = r.date AND sr.hour = r.hour AND sr.minute = r.minute"
    " AND sr.irt_version = r.irt_version AND sr.serial = r.serial"
    " AND sr.target_tenths = r.target_tenths AND sr.blackbody_tenths = r.blackbody_tenths"
    " AND sr.difference_tenths = r.difference_tenths AND sr.occurrence = r.occurrence;"
    "ALTER TABLE records ENABLE TRIGGER records_stays;"
    "DROP INDEX records_for_summary;"
    "CREATE INDEX records_summary ON records(serial, stamp, difference, verdict,"
    " limit_hundredths, blackbody, first_station);",
    // 5: one login, one station, and nothing taken unchecked. The logins
    // the administrator adds, each bound to one station (by its first sync
    // or by the administrator); every row a station adds is its own (row
    // level security, the owner held by it too); every text it sends is
    // checked, and every chained row's link recomputed from its content and
    // the link before it, the station's own. Checks on what was there
    // before hold for new rows only (NOT VALID): old rows stay as sent.
    "CREATE TABLE kx_logins(role name PRIMARY KEY, station uuid UNIQUE, bound timestamptz);"
    "CREATE FUNCTION kx_login_station() RETURNS uuid LANGUAGE sql STABLE SECURITY DEFINER"
    " SET search_path FROM CURRENT AS"
    " $$SELECT station FROM kx_logins WHERE role = session_user$$;"
    "CREATE FUNCTION kx_bind_station(wanted uuid, station_host text) RETURNS void"
    " LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$"
    "DECLARE login kx_logins;"
    "BEGIN"
    " SELECT * INTO login FROM kx_logins WHERE role = session_user FOR UPDATE;"
    " IF NOT FOUND THEN"
    "  RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = format('the login %s is no station"
    " of this server: the lab''s administrator adds it with kx2740 history server-init"
    " --add-station %s', session_user, session_user);"
    " END IF;"
    " IF login.station IS NULL THEN"
    "  IF EXISTS (SELECT 1 FROM kx_logins WHERE station = wanted) THEN"
    "   RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = format('the station %s is another"
    " login''s: each station logs in with a role of its own', wanted);"
    "  END IF;"
    "  IF EXISTS (SELECT 1 FROM stations WHERE station = wanted) THEN"
    "   RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = format('the station %s has rows on"
    " the server from before its login was bound: the lab''s administrator binds it with"
    " kx2740 history server-init --add-station %s --station-id %s', wanted, session_user,"
    " wanted);"
    "  END IF;"
    "  UPDATE kx_logins SET station = wanted, bound = now() WHERE role = session_user;"
    " ELSIF login.station <> wanted THEN"
    "  RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = format('the login %s is the station"
    " %s, not this one (%s): each station logs in with a role of its own (the lab''s"
    " administrator adds one with kx2740 history server-init --add-station ROLE)',"
    " session_user, login.station, wanted);"
    " END IF;"
    " INSERT INTO stations(station, host) VALUES(wanted, station_host) ON CONFLICT DO NOTHING;"
    "END$$;"
    // The canonical text of a chained row, value by value, as the local
    // history writes it: "n;" for NULL, "i<number>;", "t<bytes>:<text>;",
    // "b<bytes>:<bytes>;"; the link is its SHA-256 in hex.
    "CREATE FUNCTION kx_ci(v bigint) RETURNS bytea LANGUAGE sql IMMUTABLE AS"
    " $$SELECT CASE WHEN v IS NULL THEN '\\x6e3b'::bytea"
    " ELSE convert_to('i' || v::text || ';', 'UTF8') END$$;"
    "CREATE FUNCTION kx_ct(v text) RETURNS bytea LANGUAGE sql IMMUTABLE AS"
    " $$SELECT CASE WHEN v IS NULL THEN '\\x6e3b'::bytea"
    " ELSE convert_to('t' || octet_length(convert_to(v, 'UTF8'))::text || ':', 'UTF8')"
    " || convert_to(v, 'UTF8') || '\\x3b'::bytea END$$;"
    "CREATE FUNCTION kx_cb(v bytea) RETURNS bytea LANGUAGE sql IMMUTABLE AS"
    " $$SELECT CASE WHEN v IS NULL THEN '\\x6e3b'::bytea"
    " ELSE convert_to('b' || length(v)::text || ':', 'UTF8') || v || '\\x3b'::bytea END$$;"
    "CREATE INDEX events_by_seq ON events(station, seq);"
    // A chained row follows the station's row before it, and its place in
    // the chain is its own.
    "CREATE FUNCTION kx_follows(at_station uuid, at_seq bigint, prev text, what text,"
    " own_record bigint, own_event bigint) RETURNS void LANGUAGE plpgsql"
    " SET search_path FROM CURRENT AS $$"
    "DECLARE before text;"
    "BEGIN"
    " IF EXISTS (SELECT 1 FROM station_records WHERE station = at_station AND seq = at_seq"
    "            AND record IS DISTINCT FROM own_record)"
    "    OR EXISTS (SELECT 1 FROM events WHERE station = at_station AND seq = at_seq"
    "               AND event IS DISTINCT FROM own_event) THEN"
    "  RAISE EXCEPTION USING ERRCODE = '23514', MESSAGE = format('%s of station %s: its place in"
    " the chain (seq %s) is another row''s', what, at_station, at_seq);"
    " END IF;"
    " IF at_seq = 1 THEN"
    "  before := '';"
    " ELSE"
    "  SELECT hash INTO before FROM station_records WHERE station = at_station"
    "   AND seq = at_seq - 1 LIMIT 1;"
    "  IF NOT FOUND THEN"
    "   SELECT hash INTO before FROM events WHERE station = at_station AND seq = at_seq - 1"
    "    LIMIT 1;"
    "  END IF;"
    "  IF NOT FOUND THEN"
    "   RAISE EXCEPTION USING ERRCODE = '23514', MESSAGE = format('%s of station %s: the row"
    " before it in the chain (seq %s) is not on the server', what, at_station, at_seq - 1);"
    "  END IF;"
    " END IF;"
    " IF prev IS DISTINCT FROM before THEN"
    "  RAISE EXCEPTION USING ERRCODE = '23514', MESSAGE = format('%s of station %s does not"
    " follow the row before it in the chain (seq %s): its link before is %s, that row''s %s',"
    " what, at_station, at_seq - 1, prev, before);"
    " END IF;"
    "END$$;"
    "CREATE FUNCTION kx_record_link() RETURNS trigger LANGUAGE plpgsql"
    " SET search_path FROM CURRENT AS $$"
    "DECLARE content records; link text; what text;"
    "BEGIN"
    " what := format('record %s (seq %s)', NEW.record, NEW.seq);"
    " SELECT * INTO content FROM records r WHERE r.date = NEW.date AND r.hour = NEW.hour"
    "  AND r.minute = NEW.minute AND r.irt_version = NEW.irt_version AND r.serial = NEW.serial"
    "  AND r.target_tenths = NEW.target_tenths AND r.blackbody_tenths = NEW.blackbody_tenths"
    "  AND r.difference_tenths = NEW.difference_tenths AND r.occurrence = NEW.occurrence;"
    " IF NOT FOUND THEN"
    "  RAISE EXCEPTION USING ERRCODE = '23503', MESSAGE = format('%s of station %s: the record"
    " is not on the server', what, NEW.station);"
    " END IF;"
    " link := encode(sha256(kx_ci(NEW.record) || kx_ci(NEW.seq) || kx_ci(NEW.date)"
    "  || kx_ci(NEW.hour) || kx_ci(NEW.minute) || kx_ci(NEW.irt_version) || kx_ct(NEW.serial)"
    "  || kx_ci(NEW.target_tenths) || kx_ci(NEW.blackbody_tenths)"
    "  || kx_ci(NEW.difference_tenths) || kx_ci(NEW.occurrence) || kx_ci(NEW.target)"
    "  || kx_ci(NEW.blackbody) || kx_ci(NEW.difference) || kx_ci(NEW.first_read)"
    "  || kx_ci(NEW.first_index) || kx_cb(NEW.raw) || kx_ci(content.stamp)"
    "  || kx_ci(NEW.limit_hundredths) || kx_ci(NEW.guard_hundredths) || kx_ct(NEW.rule)"
    "  || kx_ct(NEW.verdict) || kx_ci(NEW.verdict_program) || kx_ci(NEW.verdict_fixed)"
    "  || kx_ct(NEW.prev)), 'hex');"
    " IF link IS DISTINCT FROM NEW.hash THEN"
    "  RAISE EXCEPTION USING ERRCODE = '23514', MESSAGE = format('%s of station %s: its link %s"
    " is not that of its content (%s)', what, NEW.station, NEW.hash, link);"
    " END IF;"
    " PERFORM kx_follows(NEW.station, NEW.seq, NEW.prev, what, NEW.record, NULL);"
    " RETURN NEW;"
    "END$$;"
    "CREATE TRIGGER station_records_link BEFORE INSERT ON station_records"
    " FOR EACH ROW EXECUTE FUNCTION kx_record_link();"
    "CREATE FUNCTION kx_event_link() RETURNS trigger LANGUAGE plpgsql"
    " SET search_path FROM CURRENT AS $$"
    "DECLARE link text; what text;"
    "BEGIN"
    " what := format('event %s (seq %s)', NEW.event, NEW.seq);"
    " link := encode(sha256(kx_ci(NEW.event) || kx_ci(NEW.seq) || kx_ct(NEW.time_utc)"
    "  || kx_ct(NEW.utc_offset) || kx_ct(NEW.account) || kx_ct(NEW.full_name)"
    "  || kx_ct(NEW.host) || kx_ci(NEW.program_version) || kx_ct(NEW.kind)"
    "  || kx_ct(NEW.details) || kx_ct(NEW.prev)), 'hex');"
    " IF link IS DISTINCT FROM NEW.hash THEN"
    "  RAISE EXCEPTION USING ERRCODE = '23514', MESSAGE = format('%s of station %s: its link %s"
    " is not that of its content (%s)', what, NEW.station, NEW.hash, link);"
    " END IF;"
    " PERFORM kx_follows(NEW.station, NEW.seq, NEW.prev, what, NULL, NEW.event);"
    " RETURN NEW;"
    "END$$;"
    "CREATE TRIGGER events_link BEFORE INSERT ON events"
    " FOR EACH ROW EXECUTE FUNCTION kx_event_link();"
    // A record's shared row is the chained copy of the station that sent
    // it first, to the value (checked when the transaction ends).
    "CREATE FUNCTION kx_record_kept() RETURNS trigger LANGUAGE plpgsql"
    " SET search_path FROM CURRENT AS $$"
    "BEGIN"
    " IF NOT EXISTS (SELECT 1 FROM station_records sr WHERE sr.station = NEW.first_station"
    "  AND sr.date = NEW.date AND sr.hour = NEW.hour AND sr.minute = NEW.minute"
    "  AND sr.irt_version = NEW.irt_version AND sr.serial = NEW.serial"
    "  AND sr.target_tenths = NEW.target_tenths AND sr.blackbody_tenths = NEW.blackbody_tenths"
    "  AND sr.difference_tenths = NEW.difference_tenths AND sr.occurrence = NEW.occurrence"
    "  AND sr.target = NEW.target AND sr.blackbody = NEW.blackbody"
    "  AND sr.difference = NEW.difference AND sr.raw IS NOT DISTINCT FROM NEW.raw"
    "  AND sr.verdict IS NOT DISTINCT FROM NEW.verdict"
    "  AND sr.limit_hundredths IS NOT DISTINCT FROM NEW.limit_hundredths) THEN"
    "  RAISE EXCEPTION USING ERRCODE = '23514', MESSAGE = format('a record of station %s"
    " (serial %s) without its chained copy of the same content', NEW.first_station,"
    " NEW.serial);"
    " END IF;"
    " RETURN NULL;"
    "END$$;"
    "CREATE CONSTRAINT TRIGGER records_kept_with_link AFTER INSERT ON records"
    " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION kx_record_kept();"
    // What a station sends: texts of bounded length without control
    // characters (a JSON text has none raw), serials of 16 hex digits,
    // links of 64, and a new chained copy with its own content.
    "ALTER TABLE stations ADD CONSTRAINT stations_text"
    " CHECK (octet_length(host) <= 255 AND host !~ '[\\x01-\\x1f\\x7f]') NOT VALID;"
    "ALTER TABLE records ADD CONSTRAINT records_text"
    " CHECK (serial ~ '^[0-9A-F]{16}$' AND octet_length(coalesce(verdict, '')) <= 64"
    " AND coalesce(verdict, '') !~ '[\\x01-\\x1f\\x7f]') NOT VALID;"
    "ALTER TABLE station_records ADD CONSTRAINT station_records_text"
    " CHECK (serial ~ '^[0-9A-F]{16}$' AND octet_length(coalesce(rule, '')) <= 64"
    " AND coalesce(rule, '') !~ '[\\x01-\\x1f\\x7f]' AND octet_length(coalesce(verdict, '')) <= 64"
    " AND coalesce(verdict, '') !~ '[\\x01-\\x1f\\x7f]' AND prev ~ '^([0-9a-f]{64})?$'"
    " AND hash ~ '^[0-9a-f]{64}$' AND target IS NOT NULL AND blackbody IS NOT NULL"
    " AND difference IS NOT NULL) NOT VALID;"
    "ALTER TABLE events ADD CONSTRAINT events_text"
    " CHECK (octet_length(time_utc) <= 64 AND octet_length(utc_offset) <= 16"
    " AND octet_length(account) <= 500 AND octet_length(full_name) <= 500"
    " AND octet_length(host) <= 255 AND octet_length(kind) <= 64"
    " AND octet_length(details) <= 1000000"
    " AND (time_utc || utc_offset || account || full_name || host || kind)"
    " !~ '[\\x01-\\x1f\\x7f]' AND details !~ '[\\x01-\\x1f]'"
    " AND prev ~ '^([0-9a-f]{64})?$' AND hash ~ '^[0-9a-f]{64}$') NOT VALID;"
    "ALTER TABLE reads ADD CONSTRAINT reads_text"
    " CHECK (octet_length(started) <= 64 AND octet_length(coalesce(usb_serial, '')) <= 500"
    " AND octet_length(unit) <= 16 AND octet_length(source) <= 500"
    " AND (started || coalesce(usb_serial, '') || unit || source) !~ '[\\x01-\\x1f\\x7f]')"
    " NOT VALID;"
    "ALTER TABLE thermometers ADD CONSTRAINT thermometers_text"
    " CHECK (serial ~ '^[0-9A-F]{16}$' AND octet_length(model) <= 500"
    " AND octet_length(location) <= 500 AND octet_length(owner) <= 500"
    " AND octet_length(status) <= 64 AND octet_length(note) <= 500"
    " AND octet_length(origin) <= 500"
    " AND (model || location || owner || status || note || origin) !~ '[\\x01-\\x1f\\x7f]')"
    " NOT VALID;"
    // Every table a station writes: its own rows only; all rows read.
    "DO $$DECLARE t text; BEGIN"
    " FOREACH t IN ARRAY ARRAY['stations', 'station_records', 'reads', 'record_reads',"
    "                          'events', 'refinements', 'thermometers'] LOOP"
    "  EXECUTE format('ALTER TABLE %1$s ENABLE ROW LEVEL SECURITY', t);"
    "  EXECUTE format('ALTER TABLE %1$s FORCE ROW LEVEL SECURITY', t);"
    "  EXECUTE format('CREATE POLICY %1$s_read ON %1$s FOR SELECT USING (true)', t);"
    "  EXECUTE format('CREATE POLICY %1$s_own ON %1$s FOR INSERT"
    "                  WITH CHECK (station = kx_login_station())', t);"
    " END LOOP; END$$;"
    "ALTER TABLE records ENABLE ROW LEVEL SECURITY;"
    "ALTER TABLE records FORCE ROW LEVEL SECURITY;"
    "CREATE POLICY records_read ON records FOR SELECT USING (true);"
    "CREATE POLICY records_own ON records FOR INSERT"
    " WITH CHECK (first_station = kx_login_station());",
};
// One schema step per version: a server at version n has run SERVER_STEPS[0] through
// SERVER_STEPS[n-1]. A step appended here fails the build unless SERVER_SCHEMA_VERSION grows by
// one with it.
static_assert(sizeof SERVER_STEPS / sizeof SERVER_STEPS[0] == SERVER_SCHEMA_VERSION);

// The tables of the schema; a station may read them all, and add rows
// (its own) to each but kx_schema and stations (its own row there is made
// by kx_bind_station()). kx_logins and the lock are the administrator's.
const char* const KEPT_TABLES[] = {"kx_schema",       "stations",    "records",
                                   "station_records", "reads",       "record_reads",
                                   "events",          "refinements", "thermometers"};
// Tables no station gets any right on. add_login revokes all of them from each login, and
// make_lock_table revokes the lock table from PUBLIC.
const char* const ADMIN_TABLES[] = {"kx_logins", "kx_init_lock"};
// The functions of the schema (owned by the administrator).
const char* const FUNCTIONS[] = {"kx_kept_stays()",
                                 "kx_login_station()",
                                 "kx_bind_station(uuid, text)",
                                 "kx_ci(bigint)",
                                 "kx_ct(text)",
                                 "kx_cb(bytea)",
                                 "kx_follows(uuid, bigint, text, text, bigint, bigint)",
                                 "kx_record_link()",
                                 "kx_event_link()",
                                 "kx_record_kept()"};

// Used both by server-init and by a sync that meets a schema above SERVER_SCHEMA_VERSION, so
// neither touches tables laid out by a newer schema.
std::string newer_schema(int version) {
    return "the server's records were written by a newer version of the reader (schema " +
           std::to_string(version) + ")";
}

// The schema's lock: a table no station may read, so none can take or
// hold a lock on it (an advisory lock anyone could take).
constexpr const char* LOCK_TABLE = "CREATE TABLE IF NOT EXISTS kx_init_lock()";
// Taken inside the transactions of make_server_schema and init_server. ACCESS EXCLUSIVE lets one
// server-init through at a time, and the lock ends with that transaction's COMMIT or ROLLBACK.
constexpr const char* SCHEMA_LOCK = "LOCK TABLE kx_init_lock IN ACCESS EXCLUSIVE MODE";

// A statement's name and SQL. prepare() prepares each one once per connection, so the sends can
// run them by name.
struct Statement {
    const char* name;
    const char* sql;
};
// Every insert ends in ON CONFLICT DO NOTHING, so a row the server already has inserts 0 rows
// instead of failing the batch, and the Pipeline reads that count. kx_marks gives this station's
// highest record id, event id, refinement event, read id and register entry event on the server,
// each 0 when there is none.
const Statement STATEMENTS[] = {
    {"kx_station", "SELECT kx_bind_station($1::uuid, $2)"},
    {"kx_marks",
     "SELECT (SELECT coalesce(max(record), 0) FROM station_records WHERE station = $1::uuid),"
     " (SELECT coalesce(max(event), 0) FROM events WHERE station = $1::uuid),"
     " (SELECT coalesce(max(event), 0) FROM refinements WHERE station = $1::uuid),"
     " (SELECT coalesce(max(read), 0) FROM reads WHERE station = $1::uuid),"
     " (SELECT coalesce(max(event), 0) FROM thermometers WHERE station = $1::uuid)"},
    {"kx_read_links",
     "SELECT count(*) FROM record_reads WHERE station = $1::uuid AND read = $2::bigint"},
    {"kx_record",
     "INSERT INTO records(date, hour, minute, irt_version, serial, target_tenths,"
     " blackbody_tenths, difference_tenths, occurrence, target, blackbody, difference, raw,"
     " stamp, first_station, verdict, limit_hundredths)"
     " VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13::bytea, $14, $15::uuid,"
     " $16, $17) ON CONFLICT DO NOTHING"},
    {"kx_station_record",
     "INSERT INTO station_records(station, record, seq, date, hour, minute, irt_version, serial,"
     " target_tenths, blackbody_tenths, difference_tenths, occurrence, limit_hundredths,"
     " guard_hundredths, rule, verdict, verdict_program, verdict_fixed, first_read,"
     " first_index, prev, hash, target, blackbody, difference, raw)"
     " VALUES($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17,"
     " $18, $19, $20, $21, $22, $23, $24, $25, $26::bytea) ON CONFLICT DO NOTHING"},
    {"kx_event",
     "INSERT INTO events(station, event, seq, time_utc, utc_offset, account, full_name, host,"
     " program_version, kind, details, prev, hash)"
     " VALUES($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)"
     " ON CONFLICT DO NOTHING"},
    {"kx_refinement",
     "INSERT INTO refinements(station, record, event, target, blackbody, difference)"
     " VALUES($1::uuid, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING"},
    {"kx_read",
     "INSERT INTO reads(station, read, started, usb_serial, program_version, unit, source)"
     " VALUES($1::uuid, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING"},
    {"kx_record_read", "INSERT INTO record_reads(station, record, read, position)"
                       " VALUES($1::uuid, $2, $3, $4) ON CONFLICT DO NOTHING"},
    {"kx_thermometer",
     "INSERT INTO thermometers(station, event, serial, version, model, location, owner,"
     " interval_days, status, note, origin)"
     " VALUES($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT DO NOTHING"},
};

// The local rows to send, in the order of their columns in the SELECT.
const char* const LOCAL_RECORDS =
    "SELECT date, hour, minute, irt_version, serial, target_tenths, blackbody_tenths,"
    " difference_tenths, occurrence, target, blackbody, difference, raw, stamp,"
    " id, seq, limit_hundredths, guard_hundredths, rule, verdict, verdict_program,"
    " verdict_fixed, first_read, first_index, prev, hash"
    " FROM records WHERE id > ?1 ORDER BY id LIMIT ?2";
// Events above the server's last event id, in id order, one batch at most. Their seq (column 1)
// interleaves them with the records.
const char* const LOCAL_EVENTS =
    "SELECT id, seq, time_utc, utc_offset, account, full_name, host, program_version, kind,"
    " details, prev, hash FROM events WHERE id > ?1 ORDER BY id LIMIT ?2";
// Refinements and register entries are paged by the event they belong to, because their marks are
// event numbers.
const char* const LOCAL_REFINEMENTS =
    "SELECT record, event, target, blackbody, difference FROM refinements"
    " WHERE event > ?1 ORDER BY event LIMIT ?2";
const char* const LOCAL_THERMOMETERS =
    "SELECT event, serial, version, model, location, owner, interval_days, status, note, origin"
    " FROM thermometers WHERE event > ?1 ORDER BY event LIMIT ?2";
// Uses >= rather than >, so the read the server holds last comes back once more and can gain
// links. With a mark of 0, every read comes back.
const char* const LOCAL_READS =
    "SELECT id, started, usb_serial, program_version, unit, source FROM reads"
    " WHERE id >= ?1 ORDER BY id LIMIT ?2";
// fetch always binds two parameters, and send_reads binds 1 to the second, so "?2 > 0" holds there
// and only the read id selects.
const char* const LOCAL_READ_LINKS =
    "SELECT record, read, position FROM record_reads WHERE read = ?1 AND ?2 > 0";
const char* const LOCAL_READ_LINK_COUNT =
    "SELECT count(*) FROM record_reads WHERE read = ?1 AND ?2 > 0";

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// Rows of the history as libpq's text parameters (a BLOB as bytea's hex).
bool fetch(sqlite3* db, const char* sql, std::int64_t a, std::int64_t b, std::vector<Row>& rows,
           std::string& error) {
    // The columns come back in SELECT order and become the positional parameters of the prepared
    // inserts, so a SELECT and the INSERT it feeds must list their columns alike. The SQL is
    // prepared afresh on every call.
    rows.clear();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        error = std::string("the history cannot be read: ") + sqlite3_errmsg(db);
        return false;
    }
    sqlite3_bind_int64(st, 1, a);
    sqlite3_bind_int64(st, 2, b);
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(st)) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            switch (sqlite3_column_type(st, i)) {
            case SQLITE_NULL:
                row.emplace_back();
                break;
            // Example: the bytes 0x1f 0xa0 become "\x1fa0", bytea's hex input form, which the
            // inserts cast with ::bytea. Integers and texts go as SQLite's text of them, so 42
            // becomes "42".
            case SQLITE_BLOB: {
                const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
                const int n = sqlite3_column_bytes(st, i);
                std::string hex = "\\x";
                static const char* const DIGITS = "0123456789abcdef";
                for (int k = 0; k < n; ++k) {
                    hex += DIGITS[bytes[k] >> 4];
                    hex += DIGITS[bytes[k] & 15];
                }
                row.emplace_back(std::move(hex));
                break;
            }
            default:
                row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
            }
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    // Stopping on anything but SQLITE_DONE is a read error, even after some rows were taken.
    if (code != SQLITE_DONE) {
        error = std::string("the history cannot be read: ") + sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// One prepared query outside a pipeline, its first row's cells.
bool query(PGconn* conn, const char* name, const std::vector<const char*>& params,
           std::vector<std::int64_t>& cells, std::string& error) {
    // Runs a statement that prepare() made, requires exactly one row, and parses each cell as a
    // decimal integer. libpq forbids this synchronous call in pipeline mode, which is why
    // send_reads leaves pipeline mode around it.
    PGresult* r = PQexecPrepared(conn, name, static_cast<int>(params.size()), params.data(),
                                 nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    cells.clear();
    if (ok) {
        for (int i = 0; i < PQnfields(r); ++i) {
            cells.push_back(std::strtoll(PQgetvalue(r, 0, i), nullptr, 10));
        }
    } else {
        error = pq_error(conn, r);
    }
    PQclear(r);
    return ok;
}

// Prepared inserts sent in libpq's pipeline mode, their results taken at a
// sync point every so often (so that neither side's buffer fills while
// the other waits); each result is the number of rows it inserted.
class Pipeline {
  public:
    explicit Pipeline(PGconn* conn) : conn_(conn) {}
    // Leaves pipeline mode when a failure returned before finish(). send_chain and send_reads
    // declare the Pipeline after their Batch, so it is destroyed first and the connection leaves
    // pipeline mode before the Batch's ROLLBACK runs.
    ~Pipeline() {
        if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) {
            PQexitPipelineMode(conn_);
        }
    }
    // Must come before any send. send_reads calls it again after finish() to resume sending on the
    // same object, and the indexes carry on from where they were.
    bool begin(std::string& error) {
        if (PQenterPipelineMode(conn_) != 1) {
            error = pq_error(conn_);
            return false;
        }
        return true;
    }
    // The index of the result in inserted() once finish() is done.
    std::size_t send(const char* name, const std::vector<const char*>& params) {
        // After the first failure nothing more is sent, but the index still advances so the
        // callers' bookkeeping stays aligned. finish() then returns false.
        if (ok_ && PQsendQueryPrepared(conn_, name, static_cast<int>(params.size()), params.data(),
                                       nullptr, nullptr, 0) != 1) {
            ok_ = false;
            error_ = pq_error(conn_);
        }
        const std::size_t index = sent_++;
        // Example: with SYNC_EVERY at 500, the 500th unanswered send triggers collect(), which
        // reads all 500 results before more go out.
        if (ok_ && sent_ - inserted_.size() >= SYNC_EVERY) {
            collect();
        }
        return index;
    }
    bool finish(std::string& error) {
        // Collects whatever is still unanswered and then leaves pipeline mode, which libpq allows
        // only once every result has been read.
        if (ok_ && inserted_.size() < sent_) {
            collect();
        }
        if (ok_ && PQexitPipelineMode(conn_) != 1) {
            ok_ = false;
            error_ = pq_error(conn_);
        }
        if (!ok_) {
            error = error_;
        }
        return ok_;
    }
    // Read only after finish() returned true. Each sent query then has exactly one entry, in send
    // order.
    long inserted(std::size_t index) const { return inserted_[index]; }

  private:
    static constexpr std::size_t SYNC_EVERY = 500;
    void collect() {
        // PQpipelineSync ends the queued queries and flushes them. Results are then read up to the
        // PGRES_PIPELINE_SYNC it produces.
        if (PQpipelineSync(conn_) != 1) {
            ok_ = false;
            error_ = pq_error(conn_);
            return;
        }
        for (;;) {
            PGresult* r = PQgetResult(conn_);
            if (r == nullptr) {
                // Only a broken connection ends the wait without the sync result. The first error
                // message already kept is left as it is.
                if (PQstatus(conn_) == CONNECTION_BAD) {
                    ok_ = false;
                    if (error_.empty()) {
                        error_ = pq_error(conn_);
                    }
                    return;
                }
                continue; // between one query's results and the next
            }
            const ExecStatusType status = PQresultStatus(r);
            if (status == PGRES_PIPELINE_SYNC) {
                PQclear(r);
                return;
            }
            if (status == PGRES_COMMAND_OK) {
                // PQcmdTuples gives the INSERT's row count as text: "1" when the row went in, "0"
                // when ON CONFLICT skipped it.
                inserted_.push_back(std::strtol(PQcmdTuples(r), nullptr, 10));
            } else {
                // After an error the server skips the queued queries up to the sync point, and
                // each one still yields a result here. Each gets a 0 so the indexes stay aligned,
                // and only the first error's message is kept.
                inserted_.push_back(0);
                if (ok_ || error_.empty()) {
                    error_ = pq_error(conn_, r);
                }
                ok_ = false;
            }
            PQclear(r);
        }
    }
    PGconn* conn_;
    std::size_t sent_ = 0;
    std::vector<long> inserted_;
    bool ok_ = true;
    std::string error_;
};

// Example: params_of(s, row, 14, 16) gives {s, row[14], row[15]}. The station always leads, and a
// NULL cell becomes a null pointer, which libpq sends as SQL NULL. The pointers point into station
// and row, which must outlive the vector's use.
std::vector<const char*> params_of(const std::string& station, const Row& row, std::size_t from,
                                   std::size_t to) {
    std::vector<const char*> p = {station.c_str()};
    for (std::size_t i = from; i < to; ++i) {
        p.push_back(row[i] ? row[i]->c_str() : nullptr);
    }
    return p;
}

// One batch: BEGIN, what the server has of this station, the inserts, and
// COMMIT only when every insert went in.
class Batch {
  public:
    // station_ is held by reference, so the string passed in must outlive the Batch.
    Batch(PGconn* conn, const std::string& station) : conn_(conn), station_(station) {}
    // Any return before a successful commit() leaves the transaction open, and this rolls it back,
    // so a failed round leaves nothing on the server.
    ~Batch() {
        if (open_) {
            run(conn_, "ROLLBACK", ignored_);
        }
    }
    // The server's marks: record, event, refinement's event, read, register
    // entry's event.
    bool begin(std::vector<std::int64_t>& marks, std::string& error) {
        // The marks are read inside the transaction that then inserts the rows above them.
        if (!run(conn_, "BEGIN", error)) {
            return false;
        }
        open_ = true;
        return query(conn_, "kx_marks", {station_.c_str()}, marks, error);
    }
    bool commit(std::string& error) {
        PGresult* r = PQexec(conn_, "COMMIT");
        // A COMMIT of a transaction that had failed comes back as command OK with the tag
        // "ROLLBACK", hence the tag check.
        const bool ok =
            PQresultStatus(r) == PGRES_COMMAND_OK && std::strcmp(PQcmdStatus(r), "COMMIT") == 0;
        if (!ok) {
            error = pq_error(conn_, r);
        }
        PQclear(r);
        // After a failed COMMIT on a live connection the destructor still issues ROLLBACK. On a
        // broken connection nothing more is tried.
        open_ = !ok && PQstatus(conn_) == CONNECTION_OK;
        return ok;
    }

  private:
    PGconn* conn_;
    const std::string& station_;
    bool open_ = false;
    std::string ignored_;
};

// A NULL cell counts as 0.
std::int64_t number_of(const Value& v) {
    return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

// The record's content, then this station's verdict and link: the two
// inserts of one local record.
void send_record(Pipeline& pipe, const std::string& station, const Row& row,
                 std::vector<std::pair<std::size_t, std::size_t>>& sent) {
    // kx_record takes 17 parameters: the 14 content columns (date to stamp), the station as
    // first_station, the verdict (column 19) and the limit (column 16). kx_station_record takes 26
    // in its INSERT's order: station, id (14), seq (15), the 9 key columns, columns 16 to 25 from
    // limit to hash, then target, blackbody, difference and raw (9 to 12). Each params_of result
    // leads with the station, which the begin() + 1 skips.
    std::vector<const char*> content = params_of(station, row, 0, 14);
    content.push_back(station.c_str());
    content.erase(content.begin());
    content.push_back(row[19] ? row[19]->c_str() : nullptr); // verdict
    content.push_back(row[16] ? row[16]->c_str() : nullptr); // limit
    std::vector<const char*> own = params_of(station, row, 14, 16);
    const std::vector<const char*> key = params_of(station, row, 0, 9);
    own.insert(own.end(), key.begin() + 1, key.end());
    const std::vector<const char*> verdict = params_of(station, row, 16, 26);
    own.insert(own.end(), verdict.begin() + 1, verdict.end());
    const std::vector<const char*> mine = params_of(station, row, 9, 13);
    own.insert(own.end(), mine.begin() + 1, mine.end());
    const std::size_t a = pipe.send("kx_record", content);
    const std::size_t b = pipe.send("kx_station_record", own);
    // The pair of result indexes lets the counts tell a record new to the server from one that
    // another station sent first.
    sent.emplace_back(a, b);
}

// Records and events in the order of the chain (the server takes a row
// only after the row before it), with the refinements and register entries
// of the events sent. A batch holds what the server lacks of each kind up
// to the place in the chain where the fuller of the two lists ends.
bool send_chain(sqlite3* db, PGconn* conn, const std::string& station, SyncCounts& counts,
                const SyncOptions& options, std::string& error) {
    for (;;) {
        // A fresh Batch each round, so its marks include what the previous round committed and
        // each round starts where the server now ends.
        Batch batch(conn, station);
        std::vector<std::int64_t> marks;
        std::vector<Row> records;
        std::vector<Row> events;
        std::vector<Row> refinements;
        std::vector<Row> entries;
        // marks: [0] record id, [1] event id, [2] refinement event, [3] read id, [4] register
        // entry event.
        if (!batch.begin(marks, error) ||
            !fetch(db, LOCAL_RECORDS, marks[0], options.batch, records, error) ||
            !fetch(db, LOCAL_EVENTS, marks[1], options.batch, events, error) ||
            !fetch(db, LOCAL_REFINEMENTS, marks[2], options.batch, refinements, error) ||
            !fetch(db, LOCAL_THERMOMETERS, marks[4], options.batch, entries, error)) {
            return false;
        }
        // Nothing is left to send, so the empty transaction is committed and the chain is done.
        if (records.empty() && events.empty() && refinements.empty() && entries.empty()) {
            return batch.commit(error);
        }
        const auto full = [&](const std::vector<Row>& rows) {
            return static_cast<long>(rows.size()) >= options.batch;
        };
        // Beyond the last row of a full list the other list may not go.
        std::int64_t cut = INT64_MAX;
        // Example: with a batch of 3, records at seq 2, 4 and 6 (a full list) and events at seq 3
        // and 9 give a cut of 6. The round sends 2, 3, 4 and 6, and event 9 waits, because records
        // at seq 7 or 8 may lie beyond this page and must reach the server before it.
        if (full(records)) {
            cut = std::min(cut, number_of(records.back()[15]));
        }
        if (full(events)) {
            cut = std::min(cut, number_of(events.back()[1]));
        }
        Pipeline pipe(conn);
        if (!pipe.begin(error)) {
            return false;
        }
        std::vector<std::pair<std::size_t, std::size_t>> recordsSent;
        std::vector<std::size_t> eventsSent;
        std::size_t r = 0;
        std::size_t e = 0;
        std::int64_t lastEvent = marks[1];
        // Merges the two lists by seq, lower first, and a tie goes to the event.
        for (;;) {
            const std::int64_t rs = r < records.size() ? number_of(records[r][15]) : INT64_MAX;
            const std::int64_t es = e < events.size() ? number_of(events[e][1]) : INT64_MAX;
            // Stops at the cut or when both lists are used up. INT64_MAX stands for a list that is
            // used up.
            if (std::min(rs, es) > cut || (rs == INT64_MAX && es == INT64_MAX)) {
                break;
            }
            if (rs < es) {
                send_record(pipe, station, records[r++], recordsSent);
            } else {
                const Row& row = events[e++];
                eventsSent.push_back(pipe.send("kx_event", params_of(station, row, 0, row.size())));
                // lastEvent is the id of the last event sent this round, or the server's mark when
                // none went.
                lastEvent = number_of(row[0]);
            }
        }
        const bool leftOver = r < records.size() || e < events.size();
        // A refinement and a register entry go with their events (foreign
        // keys on the server).
        for (const Row& row : refinements) {
            // Column 1 is the refinement's event, so a refinement whose event waits for a later
            // round waits with it.
            if (number_of(row[1]) <= lastEvent) {
                pipe.send("kx_refinement", params_of(station, row, 0, row.size()));
            }
        }
        std::vector<std::size_t> entriesSent;
        for (const Row& row : entries) {
            // Column 0 is the entry's event id.
            if (number_of(row[0]) <= lastEvent) {
                entriesSent.push_back(
                    pipe.send("kx_thermometer", params_of(station, row, 0, row.size())));
            }
        }
        // Commits only when every result came back without error. Otherwise the Batch's destructor
        // rolls the round back, and no counts are added.
        if (!pipe.finish(error) || !batch.commit(error)) {
            return false;
        }
        for (const auto& [a, b] : recordsSent) {
            // Example: a record new to the server inserts into records (a = 1) and counts as sent.
            // One that another station sent first skips that row (a = 0) but adds this station's
            // copy (b = 1) and counts as already there. With both at 0 the server had both, and
            // nothing is counted.
            if (pipe.inserted(a) == 1) {
                counts.recordsSent += 1;
            } else if (pipe.inserted(b) == 1) {
                counts.recordsThere += 1;
            }
        }
        for (const std::size_t i : eventsSent) {
            counts.events += pipe.inserted(i);
        }
        for (const std::size_t i : entriesSent) {
            counts.entries += pipe.inserted(i);
        }
        // Called with the running totals after each committed round.
        if (options.afterBatch) {
            options.afterBatch(counts);
        }
        // Done when every kind fitted in the batch and went (a server brought
        // up to date has the events already, not yet their register entries).
        if (!leftOver && !full(records) && !full(events) && !full(refinements) && !full(entries)) {
            return true;
        }
    }
}

// The comparison before a sync sends anything: each of this station's
// chained rows the server holds has its twin here, the same link at the
// same place, and each twin here still matches its own link. The server
// answers with a digest of its links for each stretch of the chain, the
// history's are made alike, and only a stretch whose digests differ is
// asked for row by row, to name its first difference.
constexpr std::int64_t COMPARED_STRETCH = 4096;

// With a stretch of 4096, seq 1 to 4096 form stretch 0 and seq 4097 starts stretch 1. For each
// stretch the server gives the SHA-256 hex of its links joined in seq order, and the highest seq
// it holds there. A stretch without rows does not appear.
const char* const SERVER_STRETCHES =
    "SELECT (seq - 1) / $2::bigint, encode(sha256(convert_to(string_agg(hash, '' ORDER BY seq),"
    " 'UTF8')), 'hex'), max(seq) FROM (SELECT seq, hash FROM station_records"
    " WHERE station = $1::uuid UNION ALL SELECT seq, hash FROM events WHERE station = $1::uuid) c"
    " GROUP BY 1 ORDER BY 1";
// The rows with from < seq <= to, taken from both tables and merged by seq.
const char* const SERVER_STRETCH_ROWS =
    "SELECT seq, hash FROM (SELECT seq, hash FROM station_records WHERE station = $1::uuid"
    " AND seq > $2::bigint AND seq <= $3::bigint UNION ALL SELECT seq, hash FROM events"
    " WHERE station = $1::uuid AND seq > $2::bigint AND seq <= $3::bigint) c ORDER BY seq";

// The history's chained rows in the chain's order, each with the link its
// content gives and the link it keeps.
class LocalChain {
  public:
    explicit LocalChain(sqlite3* db) : db_(db) {}
    ~LocalChain() {
        for (sqlite3_stmt* st : st_) {
            sqlite3_finalize(st);
        }
    }
    // Prepares one query per table over its chain columns plus the kept hash, ordered by seq then
    // id, and reads the first row of each. next() merges the two on that order.
    bool open(std::string& error) {
        const std::vector<const char*>* columns[2] = {&RECORD_CHAIN_COLUMNS, &EVENT_CHAIN_COLUMNS};
        const char* tables[2] = {"records", "events"};
        for (int i = 0; i < 2; ++i) {
            std::string sql = "SELECT ";
            for (const char* c : *columns[i]) {
                sql += std::string(c) + ", ";
            }
            sql += std::string("hash FROM ") + tables[i] + " ORDER BY seq, id";
            // n_ counts the chain columns, so the kept hash sits at column n_.
            n_[i] = static_cast<int>(columns[i]->size());
            if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st_[i], nullptr) != SQLITE_OK ||
                !step(i, error)) {
                error = std::string("the history cannot be read: ") + sqlite3_errmsg(db_);
                return false;
            }
        }
        return true;
    }
    // The next row: false at the end.
    bool next(std::int64_t& seq, std::string& kept, std::string& computed, std::string& error) {
        if (!row_[0] && !row_[1]) {
            return false;
        }
        // Takes the records' row when the events are done or its seq is not above the event's, so
        // a tie goes to the record.
        const int i = !row_[1] || (row_[0] && seq_[0] <= seq_[1]) ? 0 : 1;
        seq = seq_[i];
        kept = kept_[i];
        computed = computed_[i];
        // The outputs are copied before stepping, because step() overwrites the cached row of that
        // table.
        return step(i, error);
    }

  private:
    bool step(int i, std::string& error) {
        const int code = sqlite3_step(st_[i]);
        row_[i] = code == SQLITE_ROW;
        if (!row_[i]) {
            if (code != SQLITE_DONE) {
                error = std::string("the history cannot be read: ") + sqlite3_errmsg(db_);
            }
            return code == SQLITE_DONE;
        }
        std::vector<ChainValue> values;
        for (int c = 0; c < n_[i]; ++c) {
            values.push_back(chain_column(st_[i], c));
        }
        // The second chain column is read as seq, and a non-integer one gives -1.
        seq_[i] = values[1].type == ChainValue::Int ? values[1].number : -1;
        // computed is the link recomputed from the row's content and kept is the hash stored in
        // the row. They differ when the row changed after it was linked.
        computed_[i] = chain_link(values);
        kept_[i] = column_text(st_[i], n_[i]);
        return true;
    }
    sqlite3* db_;
    sqlite3_stmt* st_[2] = {nullptr, nullptr};
    int n_[2] = {0, 0};
    bool row_[2] = {false, false};
    std::int64_t seq_[2] = {0, 0};
    std::string kept_[2];
    std::string computed_[2];
};

// An absent link reads "none".
std::string short_link(const std::string& link) {
    return link.empty() ? std::string("none") : link;
}

// One line that says where the two chains part and what to do.
std::string difference_line(std::int64_t seq, const std::string& here, const std::string& there) {
    return "this station's chain differs from the server's copy at seq " + std::to_string(seq) +
           " (here " + short_link(here) + ", on the server " + short_link(there) +
           "); nothing was sent: if this history is a restored backup or a rewritten file, "
           "keep it aside and bring back the one that was synced, or ask the lab's "
           "administrator (README: when the sync finds a difference)";
}

bool compare_with_server(sqlite3* db, PGconn* conn, const std::string& station, bool& differs,
                         std::string& error) {
    differs = false;
    const std::string stretch = std::to_string(COMPARED_STRETCH);
    PgResult stretches =
        run_params(conn, SERVER_STRETCHES, {station.c_str(), stretch.c_str()}, error);
    if (!stretches) {
        return false;
    }
    LocalChain local(db);
    if (!local.open(error)) {
        return false;
    }
    std::int64_t seq = 0;
    std::string kept;
    std::string computed;
    // The local rows are consumed once, in seq order, across all the server's stretches.
    bool have = local.next(seq, kept, computed, error);
    for (int s = 0; s < PQntuples(stretches.get()); ++s) {
        const std::int64_t part = std::strtoll(PQgetvalue(stretches.get(), s, 0), nullptr, 10);
        // Example: part 1 gives from = 4096 and to = 8192, the stretch of seq 4097 through 8192.
        const std::int64_t from = part * COMPARED_STRETCH; // seq > from
        const std::int64_t to = from + COMPARED_STRETCH;
        const std::int64_t last = std::strtoll(PQgetvalue(stretches.get(), s, 2), nullptr, 10);
        // The history's rows of the stretch, up to the server's last.
        std::vector<std::pair<std::int64_t, std::string>> here;
        std::string links;
        // Local rows above the server's last seq in this stretch stay for the next stretch or,
        // past the last one, for the send. Rows at or below from lie in no stretch the server
        // holds and are passed over.
        while (error.empty() && have && seq <= last) {
            if (seq > from) {
                // Only rows a server stretch covers reach this check. The error names the
                // recomputed link beside the server's link at the same seq.
                if (computed != kept) {
                    // Changed here since it was kept: the server's link at
                    // that place, when it has one, is the twin's.
                    const std::string before = std::to_string(seq - 1);
                    const std::string at = std::to_string(seq);
                    PgResult row = run_params(conn, SERVER_STRETCH_ROWS,
                                              {station.c_str(), before.c_str(), at.c_str()}, error);
                    if (!row) {
                        return false;
                    }
                    differs = true;
                    error = difference_line(
                        seq, computed, PQntuples(row.get()) > 0 ? PQgetvalue(row.get(), 0, 1) : "");
                    return false;
                }
                here.emplace_back(seq, kept);
                links += kept;
            }
            have = local.next(seq, kept, computed, error);
        }
        if (!error.empty()) {
            return false;
        }
        // Equal digests mean the server's stretch and the local rows up to its last seq carry the
        // same links in the same order.
        if (sha256_hex(links) == PQgetvalue(stretches.get(), s, 1)) {
            continue;
        }
        // Row by row: every server row must have its twin; a row the server
        // lacks is what the sync sends.
        const std::string a = std::to_string(from);
        const std::string b = std::to_string(to);
        PgResult rows =
            run_params(conn, SERVER_STRETCH_ROWS, {station.c_str(), a.c_str(), b.c_str()}, error);
        if (!rows) {
            return false;
        }
        std::size_t h = 0;
        for (int i = 0; i < PQntuples(rows.get()); ++i) {
            const std::int64_t at = std::strtoll(PQgetvalue(rows.get(), i, 0), nullptr, 10);
            const std::string there = PQgetvalue(rows.get(), i, 1);
            // Local rows the server lacks are passed over; both lists are in seq order.
            while (h < here.size() && here[h].first < at) {
                ++h;
            }
            const bool twin = h < here.size() && here[h].first == at;
            if (!twin || here[h].second != there) {
                differs = true;
                error = twin ? difference_line(at, here[h].second, there)
                             : difference_line(at, "", there);
                // When the local chain has ended and all its rows in this stretch were used, the
                // missing twin means the history is shorter, which gets its own message.
                if (!twin && !have && here.size() == h) {
                    error = "this history's chain is shorter than the server's copy (it ends "
                            "before seq " +
                            std::to_string(at) + ", the server's link there " + there +
                            "); nothing was sent: if this history is a restored backup or a "
                            "cut file, keep it aside and bring back the one that was synced, "
                            "or ask the lab's administrator (README: when the sync finds a "
                            "difference)";
                }
                return false;
            }
            ++h;
        }
    }
    // True when every stretch agreed or differed only by rows the server lacks.
    return error.empty();
}

// Reads with the records they came in. The last read the server has is
// looked at again: a read still being kept gains records after a sync.
bool send_reads(sqlite3* db, PGconn* conn, const std::string& station, SyncCounts& counts,
                const SyncOptions& options, std::string& error) {
    for (;;) {
        Batch batch(conn, station);
        std::vector<std::int64_t> marks;
        std::vector<Row> reads;
        if (!batch.begin(marks, error) ||
            !fetch(db, LOCAL_READS, marks[3], options.batch, reads, error)) {
            return false;
        }
        // Example: with a batch of 100 and 57 as the server's last read, reads 57 to 156 come
        // back. Read 57 is only checked for new links, and the rest are sent with theirs.
        const std::int64_t mark = marks[3];
        Pipeline pipe(conn);
        if (!pipe.begin(error)) {
            return false;
        }
        std::vector<std::size_t> sent;
        bool more = false;
        for (const Row& read : reads) {
            const std::int64_t id = std::strtoll(read[0]->c_str(), nullptr, 10);
            std::int64_t known = 0;
            if (id == mark) {
                // Only when the history has more of its records than the server.
                std::vector<std::int64_t> cells;
                const std::string text = std::to_string(id);
                // kx_read_links cannot run inside the pipeline. The queued inserts are collected
                // and pipeline mode is left, the server's link count is read, and pipeline mode is
                // entered again in the same transaction.
                if (!pipe.finish(error) ||
                    !query(conn, "kx_read_links", {station.c_str(), text.c_str()}, cells, error) ||
                    !pipe.begin(error)) {
                    return false;
                }
                known = cells[0];
            } else {
                sent.push_back(pipe.send("kx_read", params_of(station, read, 0, read.size())));
                // more records that a new read went, so another round may find further reads.
                more = true;
            }
            std::vector<Row> links;
            if (id == mark && !fetch(db, LOCAL_READ_LINK_COUNT, id, 1, links, error)) {
                return false;
            }
            // When the server has at least as many links for this read as the history, nothing is
            // sent. Otherwise all its links go, and those already there insert nothing.
            if (id == mark && std::strtoll(links[0][0]->c_str(), nullptr, 10) <= known) {
                continue;
            }
            if (!fetch(db, LOCAL_READ_LINKS, id, 1, links, error)) {
                return false;
            }
            for (const Row& link : links) {
                pipe.send("kx_record_read", params_of(station, link, 0, link.size()));
            }
        }
        if (!pipe.finish(error) || !batch.commit(error)) {
            return false;
        }
        for (const std::size_t i : sent) {
            counts.reads += pipe.inserted(i);
        }
        if (options.afterBatch) {
            options.afterBatch(counts);
        }
        // A round whose only read was the server's last one sets no more and ends the loop. So
        // does a page shorter than the batch.
        if (!more || static_cast<long>(reads.size()) < options.batch) {
            return true;
        }
    }
}

// Prepared statements live per connection, so this runs on every sync before any send uses a name.
// The first refusal stops it with the server's reason.
bool prepare(PGconn* conn, std::string& error) {
    for (const Statement& s : STATEMENTS) {
        PGresult* r = PQprepare(conn, s.name, s.sql, 0, nullptr);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) {
            error = "the server refused the sync's statements: " + pq_error(conn, r);
        }
        PQclear(r);
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

bool station_id(sqlite3* history, std::string& id, std::string& error) {
    return history_station_id(history, id, error);
}

// Returns the kept id without making one: empty when the settings hold none or cannot be read.
std::string kept_station_id(sqlite3* history) {
    sqlite3_stmt* get = nullptr;
    std::string id;
    if (sqlite3_prepare_v2(history, "SELECT value FROM settings WHERE key = 'station-id'", -1, &get,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(get) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(get, 0));
        id = text ? text : "";
    }
    sqlite3_finalize(get);
    return id;
}

// The lock's table made (once, by whoever comes first) and the
// administrator's alone.
bool make_lock_table(PGconn* conn, std::string& error) {
    // The creation is tried a second time before giving up, so a run that collided with another
    // session creating the same table finds it there.
    std::string why;
    if (!run(conn, LOCK_TABLE, why) && !run(conn, LOCK_TABLE, why)) {
        error = "the server's schema cannot be made: " + why;
        return false;
    }
    // The lock holds others back only if no station can take it, so a table some other role made
    // first is refused rather than used.
    PgResult owner(PQexec(conn, "SELECT pg_get_userbyid(relowner) = current_user FROM pg_class"
                                " WHERE oid = to_regclass('kx_init_lock')"),
                   PQclear);
    if (!pq_ok(owner.get()) || PQntuples(owner.get()) != 1) {
        error = "the server's schema cannot be made: " + pq_error(conn, owner.get());
        return false;
    }
    if (std::strcmp(PQgetvalue(owner.get(), 0, 0), "t") != 0) {
        error = "the table kx_init_lock is not the administrator's: another role made it, and "
                "could hold server-init back; the lab's administrator drops it";
        return false;
    }
    // Without any right on the table a role cannot LOCK it, so only the owner holds the schema
    // lock.
    if (!run(conn, "REVOKE ALL ON kx_init_lock FROM PUBLIC", why)) {
        error = "the server's schema cannot be made: " + why;
        return false;
    }
    return true;
}

bool make_server_schema(PGconn* conn, std::string& error) {
    if (!make_lock_table(conn, error)) {
        return false;
    }
    std::string why;
    // Every step and its version row run in one transaction under the lock. A failing step leaves
    // the schema at its old version, and two server-inits cannot apply the same step twice.
    bool ok = run(conn, "BEGIN", why) && run(conn, SCHEMA_LOCK, why) &&
              run(conn, "CREATE TABLE IF NOT EXISTS kx_schema(version integer NOT NULL)", why);
    int current = 0;
    if (ok) {
        PGresult* r = PQexec(conn, "SELECT coalesce(max(version), 0) FROM kx_schema");
        ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
        if (ok) {
            current = std::atoi(PQgetvalue(r, 0, 0));
        } else {
            why = pq_error(conn, r);
        }
        PQclear(r);
    }
    if (ok && current > SERVER_SCHEMA_VERSION) {
        error = newer_schema(current);
        run(conn, "ROLLBACK", why);
        return false;
    }
    // Example: a server at version 3 runs SERVER_STEPS[3] and SERVER_STEPS[4] and inserts versions
    // 4 and 5, so max(version) then reads 5.
    for (int step = current; ok && step < SERVER_SCHEMA_VERSION; ++step) {
        const std::string bump = "INSERT INTO kx_schema VALUES(" + std::to_string(step + 1) + ")";
        ok = run(conn, SERVER_STEPS[step], why) && run(conn, bump.c_str(), why);
    }
    if (ok && run(conn, "COMMIT", why)) {
        return true;
    }
    std::string ignored;
    run(conn, "ROLLBACK", ignored);
    error = "the server's schema cannot be made: " + why;
    return false;
}

bool server_schema_version(PGconn* conn, int& version, std::string& error) {
    // A database without kx_schema reports version 0 and no error, since to_regclass gives NULL
    // for a missing table.
    version = 0;
    PgResult there(PQexec(conn, "SELECT to_regclass('kx_schema') IS NOT NULL"), PQclear);
    if (!pq_ok(there.get()) || PQntuples(there.get()) != 1) {
        error = pq_error(conn, there.get());
        return false;
    }
    if (std::strcmp(PQgetvalue(there.get(), 0, 0), "t") != 0) {
        return true;
    }
    PgResult r(PQexec(conn, "SELECT coalesce(max(version), 0) FROM kx_schema"), PQclear);
    if (!pq_ok(r.get()) || PQntuples(r.get()) != 1) {
        error = pq_error(conn, r.get());
        return false;
    }
    version = std::atoi(PQgetvalue(r.get(), 0, 0));
    return true;
}

bool require_server_schema(PGconn* conn, std::string& error) {
    int version = 0;
    if (!server_schema_version(conn, version, error)) {
        error = "the server's schema cannot be read: " + error;
        return false;
    }
    // Only the exact version passes. Version 0 asks for server-init, a lower one for an upgrade,
    // and a higher one is refused as newer.
    if (version == 0) {
        error = "the server has no tables for the records yet: the lab's administrator makes "
                "them once with kx2740 history server-init";
    } else if (version < SERVER_SCHEMA_VERSION) {
        error = "the server's tables are of an older version of the reader (schema " +
                std::to_string(version) +
                "): the lab's administrator brings them up to date with kx2740 history "
                "server-init";
    } else if (version > SERVER_SCHEMA_VERSION) {
        error = newer_schema(version);
    }
    return version == SERVER_SCHEMA_VERSION;
}

namespace {

// A login the administrator made with createuser: an ordinary one, not the
// one that will own the tables.
bool check_login(PGconn* conn, const std::string& role, std::string& error) {
    if (role.empty()) {
        error = "the station's role is empty";
        return false;
    }
    std::string why;
    // One row per role name. rolname = current_user marks the administrator's own role, and
    // superusers are refused because grants and row level security do not hold them.
    PgResult found = run_params(conn,
                                "SELECT rolsuper, rolname = current_user FROM pg_roles"
                                " WHERE rolname = $1",
                                {role.c_str()}, why);
    if (!found) {
        error = "the server cannot be asked for the role: " + why;
        return false;
    }
    if (PQntuples(found.get()) != 1) {
        error = "there is no role '" + role +
                "' on the server: make it with PostgreSQL's own means (createuser)";
        return false;
    }
    if (std::strcmp(PQgetvalue(found.get(), 0, 1), "t") == 0) {
        error = "'" + role +
                "' is the role server-init runs as, which owns the tables: a station's role is "
                "another";
        return false;
    }
    if (std::strcmp(PQgetvalue(found.get(), 0, 0), "t") == 0) {
        error = "'" + role +
                "' is a superuser, whom no grant holds back: a station's role is an ordinary one";
        return false;
    }
    return true;
}

std::string quoted_identifier(PGconn* conn, const std::string& name) {
    // PQescapeIdentifier wraps the name in double quotes and doubles any inside, so a role name
    // goes into GRANT and REVOKE text as one identifier. A failure gives an empty string.
    char* quoted = PQescapeIdentifier(conn, name.c_str(), name.size());
    std::string out = quoted != nullptr ? quoted : "";
    PQfreemem(quoted);
    return out;
}

bool is_uuid(const std::string& id) {
    // Example: "123e4567-e89b-12d3-a456-426614174000" passes, while the same in upper case, or
    // without its four dashes, fails.
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The login mapped to its station (or to the first that syncs through it),
// given its rights; inside server-init's transaction.
bool add_login(PGconn* conn, const StationLogin& login, std::string& why) {
    // A role with no row gets one, bound now when a station is given, else left for
    // kx_bind_station at its first sync. A row without a station takes the given one, and a row
    // bound to another station is refused. A station held by another role is refused first. The
    // rights are then set afresh, a REVOKE ALL before each grant, so repeated runs give the same
    // rights.
    const std::string who = quoted_identifier(conn, login.role);
    const char* station = login.station.empty() ? nullptr : login.station.c_str();
    PgResult mapped = run_params(conn, "SELECT station FROM kx_logins WHERE role = $1",
                                 {login.role.c_str()}, why);
    if (!mapped) {
        return false;
    }
    if (station != nullptr) {
        PgResult other = run_params(conn,
                                    "SELECT role FROM kx_logins WHERE station = $1::uuid"
                                    " AND role <> $2",
                                    {station, login.role.c_str()}, why);
        if (!other) {
            return false;
        }
        if (PQntuples(other.get()) > 0) {
            why = "the station " + login.station + " is the login " +
                  PQgetvalue(other.get(), 0, 0) + "'s already: a station has one login";
            return false;
        }
    }
    if (PQntuples(mapped.get()) == 1) {
        const std::string bound =
            PQgetisnull(mapped.get(), 0, 0) ? "" : PQgetvalue(mapped.get(), 0, 0);
        if (station != nullptr && !bound.empty() && bound != login.station) {
            why = login.role + " is the station " + bound + " already: a login is one station's";
            return false;
        }
        if (station != nullptr && bound.empty() &&
            !run_params(conn,
                        "UPDATE kx_logins SET station = $2::uuid, bound = now()"
                        " WHERE role = $1",
                        {login.role.c_str(), station}, why)) {
            return false;
        }
    } else if (!run_params(conn,
                           "INSERT INTO kx_logins(role, station, bound) VALUES($1, $2::uuid,"
                           " CASE WHEN $2 IS NULL THEN NULL ELSE now() END)",
                           {login.role.c_str(), station}, why)) {
        return false;
    }
    bool ok = true;
    for (const char* table : KEPT_TABLES) {
        // kx_schema and stations are read-only to a station. Its stations row is added only
        // through kx_bind_station, a SECURITY DEFINER function.
        const bool reads =
            std::strcmp(table, "kx_schema") == 0 || std::strcmp(table, "stations") == 0;
        ok = ok &&
             run(conn, (std::string("REVOKE ALL ON ") + table + " FROM " + who).c_str(), why) &&
             run(conn,
                 (std::string("GRANT ") + (reads ? "SELECT" : "SELECT, INSERT") + " ON " + table +
                  " TO " + who)
                     .c_str(),
                 why);
    }
    for (const char* table : ADMIN_TABLES) {
        ok = ok && run(conn, (std::string("REVOKE ALL ON ") + table + " FROM " + who).c_str(), why);
    }
    // A station's login may create nothing in the database, no temporary tables and nothing in the
    // public schema.
    const std::string database = "REVOKE CREATE, TEMPORARY ON DATABASE " +
                                 quoted_identifier(conn, PQdb(conn)) + " FROM " + who;
    return ok && run(conn, database.c_str(), why) &&
           run(conn, ("REVOKE CREATE ON SCHEMA public FROM " + who).c_str(), why);
}

} // namespace

bool init_server(PGconn* conn, const std::vector<StationLogin>& logins, std::string& error) {
    // Every login is checked before anything on the server changes.
    for (const StationLogin& login : logins) {
        if (!check_login(conn, login.role, error)) {
            return false;
        }
        if (!login.station.empty() && !is_uuid(login.station)) {
            error = "--station-id takes the station's id as its history keeps it (a UUID in "
                    "lower case, as history verify --all-stations shows it), not '" +
                    login.station + "'";
            return false;
        }
    }
    // The schema is made and committed in its own transaction first. The ownership and rights
    // below go in a second transaction under the same lock.
    if (!make_server_schema(conn, error)) {
        return false;
    }
    std::string why;
    bool ok = run(conn, "BEGIN", why) && run(conn, SCHEMA_LOCK, why);
    // Tables a station made itself (before there was server-init) become the
    // administrator's, so that the station can neither drop a trigger nor
    // grant itself more; so do the functions.
    for (const char* table : KEPT_TABLES) {
        if (!ok) {
            break;
        }
        // No row means the table does not exist, and nothing is done. A table owned by another
        // role is taken over.
        PgResult owner = run_params(conn,
                                    "SELECT pg_get_userbyid(relowner) <> current_user FROM pg_class"
                                    " WHERE oid = to_regclass($1)",
                                    {table}, why);
        ok = owner != nullptr;
        if (ok && PQntuples(owner.get()) == 1 &&
            std::strcmp(PQgetvalue(owner.get(), 0, 0), "t") == 0) {
            ok = run(conn, (std::string("ALTER TABLE ") + table + " OWNER TO CURRENT_USER").c_str(),
                     why);
        }
    }
    // The functions become the administrator's too, so only the administrator can alter or replace
    // them.
    for (const char* function : FUNCTIONS) {
        ok = ok &&
             run(conn,
                 (std::string("ALTER FUNCTION ") + function + " OWNER TO CURRENT_USER").c_str(),
                 why);
    }
    // Nobody but the administrator makes anything in the lab's database, nor
    // binds a station without being added; what is kept is read by all.
    const std::string database = quoted_identifier(conn, PQdb(conn));
    ok = ok &&
         run(conn, ("REVOKE CREATE, TEMPORARY ON DATABASE " + database + " FROM PUBLIC").c_str(),
             why) &&
         run(conn, "REVOKE CREATE ON SCHEMA public FROM PUBLIC", why) &&
         run(conn, "REVOKE ALL ON kx_logins FROM PUBLIC", why) &&
         // Any login may ask which schema this is and be told by the
         // binding why it is not a station.
         run(conn, "GRANT SELECT ON kx_schema TO PUBLIC", why) &&
         run(conn, "GRANT EXECUTE ON FUNCTION kx_bind_station(uuid, text) TO PUBLIC", why);
    for (const StationLogin& login : logins) {
        ok = ok && add_login(conn, login, why);
    }
    // Any failure rolls back the whole second transaction, logins already added included.
    if (ok && run(conn, "COMMIT", why)) {
        return true;
    }
    std::string ignored;
    run(conn, "ROLLBACK", ignored);
    error = "the station's role cannot be given its rights: " + why;
    return false;
}

bool server_init(const std::string& adminSetting, const std::vector<StationLogin>& logins,
                 std::string& done, std::string& error) {
    // The administrator's connection passes through the same checks as a station's, and it is
    // closed before the summary is built.
    PGconn* conn = connect_to_server(adminSetting, error);
    if (conn == nullptr) {
        return false;
    }
    const bool ok = init_server(conn, logins, error);
    PQfinish(conn);
    if (ok) {
        done = "the server's schema is at version " + std::to_string(SERVER_SCHEMA_VERSION);
        for (const StationLogin& login : logins) {
            done += "; " + login.role + " may add its own station's records (" +
                    (login.station.empty() ? std::string("the station that syncs through it first")
                                           : "station " + login.station) +
                    ") and read every station's, never change or remove them";
        }
    }
    return ok;
}

bool set_session_bounds(PGconn* conn, long statementMs, std::string& error) {
    // The three SETs go as one simple-query string that PQexec runs in order. They last for the
    // session and so bound every statement, lock wait and idle transaction of the sync.
    const std::string sql =
        "SET statement_timeout = " + std::to_string(statementMs) +
        "; SET lock_timeout = " + std::to_string(STATION_LOCK_TIMEOUT_MS) +
        "; SET idle_in_transaction_session_timeout = " + std::to_string(STATION_IDLE_TIMEOUT_MS);
    if (!run(conn, sql.c_str(), error)) {
        error = "the server refused the statement timeout: " + error;
        return false;
    }
    return true;
}

PGconn* connect_station(const std::string& setting, std::string& error, long statementTimeoutMs) {
    PGconn* conn = connect_to_server(setting, error);
    // The connection is closed here when the bounds are refused, so the caller gets either a
    // bounded connection or nullptr.
    if (conn != nullptr && !set_session_bounds(conn, statementTimeoutMs, error)) {
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

bool sync_history(sqlite3* history, PGconn* conn, SyncCounts& counts, std::string& error,
                  const SyncOptions& options) {
    std::string station;
    // prepare() must precede kx_station, which is one of the statements it prepares.
    if (!station_id(history, station, error) || !require_server_schema(conn, error) ||
        !prepare(conn, error)) {
        return false;
    }
    // This login's station, bound at its first sync; the server says why
    // when the login is not this station's.
    const std::string host = current_operator().host;
    // kx_bind_station binds the login at its first sync and adds the stations row. For a login
    // bound to another station, or one never added, the server raises and nothing is sent.
    PGresult* r = PQexecPrepared(conn, "kx_station", 2,
                                 std::vector<const char*>{station.c_str(), host.c_str()}.data(),
                                 nullptr, nullptr, 0);
    const bool ok = pq_ok(r);
    if (!ok) {
        error = "the server refused the station: " + pq_error(conn, r);
    }
    PQclear(r);
    if (!ok) {
        return false;
    }
    std::string why;
    // The comparison runs before any send, so a history that differs from the server's copy adds
    // nothing. counts.differs tells the caller which kind of failure this was.
    if (!compare_with_server(history, conn, station, counts.differs, why)) {
        error = counts.differs ? why : "the sync stopped: " + why;
        return false;
    }
    // The chain goes first, then the reads. A failure in either leaves the rounds already
    // committed on the server.
    if (send_chain(history, conn, station, counts, options, why) &&
        send_reads(history, conn, station, counts, options, why)) {
        return true;
    }
    error = "the sync stopped: " + why;
    return false;
}

bool sync_with_server(sqlite3* history, const std::string& setting, SyncCounts& counts,
                      std::string& error, const SyncOptions& options) {
    // Nothing is sent from a file whose pages or indexes are damaged: what
    // the server would take is not what the history holds.
    std::string damage;
    std::string why;
    if (!history_intact_file(history, damage, why)) {
        // A non-empty damage means the file does not verify. An empty one with a failure means it
        // could not be read at all.
        counts.differs = !damage.empty();
        error = damage.empty() ? "the history cannot be read: " + why
                               : "nothing sent: the history does not verify (" + damage +
                                     "); kx2740 history verify lists what differs";
        return false;
    }
    PGconn* conn = connect_station(setting, error, options.statementTimeoutMs);
    if (conn == nullptr) {
        return false;
    }
    const bool ok = sync_history(history, conn, counts, error, options);
    // The connection is closed whether or not the sync succeeded.
    PQfinish(conn);
    return ok;
}

std::string sync_summary(const SyncCounts& counts) {
    auto plural = [](long n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    // Example: recordsSent 1, events 2 and recordsThere 0 give "1 record and 2 events sent, 0
    // already there".
    return plural(counts.recordsSent, "record", "records") + " and " +
           plural(counts.events, "event", "events") + " sent, " +
           std::to_string(counts.recordsThere) + " already there";
}

void sync_after_each_read() {
    // The hook returns an empty string when there is nothing to report: no server set, or a sync
    // that succeeded. Otherwise it returns one line starting "History sync:".
    set_history_after_read([](sqlite3* history) -> std::string {
        Settings settings;
        std::string error;
        if (!read_settings(history, settings, error)) {
            return "History sync: " + error;
        }
        const std::string setting = setting_value(settings, SERVER_SETTING);
        if (setting.empty()) {
            return {};
        }
        SyncCounts counts;
        if (!sync_with_server(history, setting, counts, error)) {
            return "History sync: " + error;
        }
        return {};
    });
}
