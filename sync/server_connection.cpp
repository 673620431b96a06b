/*
 * Checks a server setting and opens a libpq connection for it. connect_to_server runs its checks
 * in a fixed order before anything touches the network. The setting must be non-empty and carry no
 * password, and PGPASSWORD must be unset. The password file, and the service file when the setting
 * names a service, must pass file_problem. Only then does PQconnectdbParams run. parse and Options
 * turn the setting into libpq's option list, which the password file lookup and the choice of
 * timeout also read.
 */
#include "sync/server_connection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libpq-fe.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Kept as text because libpq takes every keyword's value as a string.
constexpr const char* DEFAULT_CONNECT_TIMEOUT_S = "10";

// A bare name such as "lab_db-2.main" counts as a service name. Anything holding '=', ':', '/' or
// a space, as a connection string or URI does, is not one, and neither is an empty value.
bool is_service_name(const std::string& value) {
    if (value.empty()) {
        return false;
    }
    for (const char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Owns the array PQconninfoParse returns and frees it with PQconninfoFree. libpq lists every
// keyword there, with a null val for those the string leaves out, so get() returning non-null
// means the setting gave that option.
struct Options {
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> list{nullptr, &PQconninfoFree};
    const char* get(const char* key) const {
        for (const PQconninfoOption* o = list.get(); o != nullptr && o->keyword != nullptr; ++o) {
            if (std::strcmp(o->keyword, key) == 0) {
                return o->val;
            }
        }
        return nullptr;
    }
};

// The setting as libpq parses it (a service name is "service=NAME").
bool parse(const std::string& value, Options& out, std::string& error) {
    // Only the text libpq sees here is checked. For a service name that is just "service=NAME", so
    // a password inside the service file is left to the check of that file.
    const std::string conninfo = is_service_name(value) ? "service=" + value : value;
    char* message = nullptr;
    out.list.reset(PQconninfoParse(conninfo.c_str(), &message));
    if (!out.list) {
        // libpq gives no message when it ran out of memory. Trailing newlines and spaces are
        // trimmed so the error stays on one line.
        std::string why = message ? message : "out of memory";
        PQfreemem(message);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) {
            why.pop_back();
        }
        error = "server.service: neither a service name nor a connection string libpq takes (" +
                why + ")";
        return false;
    }
    return true;
}

// An unset or relative HOME gives an empty path, which file_problem takes as nothing to check.
std::string home_file(const char* name) {
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + "/" + name : std::string();
}

// Whether a service file's text sets a password (password= or
// sslpassword= on a line of its own, as libpq reads the file).
bool holds_password(int fd) {
    std::string text;
    char buf[8192];
    // Reads by offset until end of file or about 1 MiB, since the loop stops once the text reaches
    // 1<<20. An EINTR retries the same offset.
    for (ssize_t n = 0; text.size() < (1u << 20) &&
                        (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true; // unread, it may hold one
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Leading blanks are skipped and blanks before '=' trimmed, so "  password = x" gives the
        // key "password". A commented "#password=x" gives "#password" and does not count.
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) {
            continue;
        }
        line.erase(0, first);
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.pop_back();
        }
        if (key == "password" || key == "sslpassword") {
            return true;
        }
    }
    return false;
}

// A file of libpq's that may be missing; when it is there it must be a
// regular file of the user's that nobody else can write (`secret`: nor
// read; `secretWithPassword`: nor read once it holds a password). Checked
// by descriptor, not followed through a link.
std::string file_problem(const std::string& file, const char* what, bool secret,
                         bool secretWithPassword = false) {
    if (file.empty()) {
        return {};
    }
    // O_NOFOLLOW makes a symbolic link fail to open, which is reported as unopenable, and
    // O_NONBLOCK keeps a FIFO from blocking the open. fstat on the same descriptor judges the very
    // file opened. Of the failures to open, only a missing file is accepted.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::string("the ") + what + " " + file + " cannot be opened (" +
               std::strerror(errno) + ")";
    }
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    const bool password =
        statted && S_ISREG(st.st_mode) && !secret && secretWithPassword && holds_password(fd);
    ::close(fd);
    if (password) {
        secret = true;
    }
    if (!statted || !S_ISREG(st.st_mode)) {
        return std::string("the ") + what + " " + file + " is not a regular file";
    }
    if (st.st_uid != ::geteuid()) {
        return std::string("the ") + what + " " + file + " is not yours";
    }
    // Example: a password file of mode 0644 gives 0644 & 077 = 044 and is refused. A service file
    // of mode 0644 without a password gives 0644 & 022 = 0 and passes, but mode 0664 gives 020 and
    // is refused.
    const mode_t others = secret ? 077 : 022;
    if ((st.st_mode & others) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("the ") + what + " " + file + (password ? " holds a password and" : "") +
               " can be " + (secret ? "read or written" : "written") + " by others (mode " + mode +
               "): make it yours alone (chmod 600)";
    }
    return {};
}

// Where libpq will look for a password and for the service.
std::string passfile_of(const Options& parsed) {
    // The connection's own passfile option wins over PGPASSFILE, which wins over ~/.pgpass. An
    // empty value counts as unset.
    if (const char* p = parsed.get("passfile"); p != nullptr && p[0] != '\0') {
        return p;
    }
    if (const char* p = std::getenv("PGPASSFILE"); p != nullptr && p[0] != '\0') {
        return p;
    }
    return home_file(".pgpass");
}

std::string servicefile_of() {
    if (const char* p = std::getenv("PGSERVICEFILE"); p != nullptr && p[0] != '\0') {
        return p;
    }
    return home_file(".pg_service.conf");
}

} // namespace

// An empty value is accepted because it means no server. Passwords are looked for in the parsed
// options, so a URI's user:password@ is caught as well, since libpq parses it into password.
std::string server_setting_problem(const std::string& value) {
    if (value.empty()) {
        return {};
    }
    Options parsed;
    std::string error;
    if (!parse(value, parsed, error)) {
        return error;
    }
    for (const char* secret : {"password", "sslpassword"}) {
        if (const char* p = parsed.get(secret); p != nullptr) {
            return std::string("server.service: a password is never kept in the settings (") +
                   secret +
                   " given); put it in the password file ~/.pgpass (mode 0600) or use the "
                   "server's certificate or peer authentication";
        }
    }
    return {};
}

PGconn* connect_to_server(const std::string& setting, std::string& error) {
    if (setting.empty()) {
        error = "no server is set (kx2740 config server.service NAME)";
        return nullptr;
    }
    if (std::string problem = server_setting_problem(setting); !problem.empty()) {
        error = problem;
        return nullptr;
    }
    if (const char* p = std::getenv("PGPASSWORD"); p != nullptr) {
        error = "PGPASSWORD is set: the environment is no place for a password; put it in "
                "~/.pgpass (mode 0600)";
        return nullptr;
    }
    Options parsed;
    if (!parse(setting, parsed, error)) {
        return nullptr;
    }
    if (std::string problem = file_problem(passfile_of(parsed), "password file", true);
        !problem.empty()) {
        error = problem;
        return nullptr;
    }
    // The service file is judged only when the setting names a service. It must be the user's and
    // unwritable by others, and unreadable by others too once it holds a password.
    if (parsed.get("service") != nullptr) {
        if (std::string problem = file_problem(servicefile_of(), "service file", false, true);
            !problem.empty()) {
            error = problem;
            return nullptr;
        }
    }
    // The setting's own options last, so that they decide; ours only where
    // it says nothing.
    const std::string conninfo = is_service_name(setting) ? "service=" + setting : setting;
    // With expand_dbname set to 1, libpq expands dbname as a whole connection string, and a
    // keyword given twice takes its later value. fallback_application_name applies only when the
    // setting gives no application_name.
    std::vector<const char*> keys = {"fallback_application_name", "dbname"};
    std::vector<const char*> values = {"kx2740", conninfo.c_str()};
    // A bound on the wait for the server: a service's own connect_timeout
    // would go below an explicit one, so only a connection string's counts.
    if (parsed.get("connect_timeout") == nullptr) {
        // Example: the setting "host=db" names no connect_timeout, so the keys become
        // connect_timeout, fallback_application_name, dbname, with "10" as the first value.
        keys.insert(keys.begin(), "connect_timeout");
        values.insert(values.begin(), DEFAULT_CONNECT_TIMEOUT_S);
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        std::string why = conn ? PQerrorMessage(conn) : "out of memory";
        // libpq's message may run over lines: the first tells.
        if (const auto end = why.find('\n'); end != std::string::npos) {
            why.erase(end);
        }
        error = "cannot reach the server: " + why;
        PQfinish(conn);
        return nullptr;
    }
    // The server's notices are not ours to print.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    return conn;
}
