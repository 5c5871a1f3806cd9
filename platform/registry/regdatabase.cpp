#include "platform/registry/regdatabase.h"

#include <pthread.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <unordered_map>

#include "kernel.h"
#include "annotatedmutex.h"

namespace vorn::reg {

namespace {

// A writer waits this long for another process's transaction before the call
// fails with ERROR_BUSY. Registry transactions are short; only a stuck process
// could hold the lock that long.
constexpr int kBusyTimeoutMs = 30000;

constexpr int kSchemaVersion = 1;

// Row ids are the creation order of keys and of values (the enumeration
// order). Key ids are AUTOINCREMENT so that the id of a deleted key is never
// given to a new one: open handles name keys by id, and one whose key was
// deleted must find it gone, not find a newcomer. A value's id may be reused
// once it is deleted, which keeps the order: a new row always gets an id above
// every existing one. Names are UTF-8, name_folded their case-folded form
// that lookups compare; written is the last write time in FILETIME ticks;
// string data is UTF-16LE as the W calls pass it. The one row of registry
// holds the database's identity (Session::DatabaseId). The hive roots have
// parent 0.
constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER NOT NULL,
    name TEXT NOT NULL,
    name_folded TEXT NOT NULL,
    written INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX keys_by_name ON keys(parent, name_folded);
CREATE INDEX keys_by_parent ON keys(parent);
CREATE TABLE vals(
    id INTEGER PRIMARY KEY,
    key INTEGER NOT NULL,
    name TEXT NOT NULL,
    name_folded TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL
);
CREATE UNIQUE INDEX vals_by_name ON vals(key, name_folded);
CREATE INDEX vals_by_key ON vals(key);
CREATE TABLE registry(instance INTEGER NOT NULL);
INSERT INTO keys(id, parent, name, name_folded) VALUES
    (1, 0, 'HKEY_CLASSES_ROOT', 'hkey_classes_root'),
    (2, 0, 'HKEY_CURRENT_USER', 'hkey_current_user'),
    (3, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),
    (4, 0, 'HKEY_USERS', 'hkey_users');
PRAGMA user_version = 1;
)sql";

constexpr const char* kAddInstance = "INSERT INTO registry(instance) VALUES(?1)";
constexpr const char* kInstance = "SELECT instance FROM registry";
constexpr const char* kBegin = "BEGIN";
constexpr const char* kBeginImmediate = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kKeyExists = "SELECT 1 FROM keys WHERE id = ?1";
constexpr const char* kFindSubkey = "SELECT id FROM keys WHERE parent = ?1 AND name_folded = ?2";
constexpr const char* kAddSubkey = "INSERT INTO keys(parent, name, name_folded, written) VALUES(?1, ?2, ?3, ?4)";
constexpr const char* kParentOf = "SELECT parent FROM keys WHERE id = ?1";
constexpr const char* kHasSubkeys = "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1";
constexpr const char* kSubkeyAt = "SELECT name, written FROM keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2";
constexpr const char* kSubkeyNames = "SELECT name FROM keys WHERE parent = ?1";
constexpr const char* kWritten = "SELECT written FROM keys WHERE id = ?1";
constexpr const char* kTouch = "UPDATE keys SET written = ?2 WHERE id = ?1";
constexpr const char* kGetValue = "SELECT name, type, data FROM vals WHERE key = ?1 AND name_folded = ?2";
constexpr const char* kPutValue =
    "INSERT INTO vals(key, name, name_folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, name_folded) DO UPDATE SET type = excluded.type, data = excluded.data";
constexpr const char* kDeleteValue = "DELETE FROM vals WHERE key = ?1 AND name_folded = ?2";
constexpr const char* kValueAt = "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2";
// String data is fetched only for the A form, which reports converted sizes.
constexpr const char* kValueSizes =
    "SELECT name, type, length(data), CASE WHEN ?2 AND type IN (1, 2, 7) THEN data END FROM vals WHERE key = ?1";
constexpr const char* kKeysBelow =
    "WITH RECURSIVE below(id) AS (SELECT id FROM keys WHERE parent = ?1 "
    "UNION ALL SELECT keys.id FROM keys JOIN below ON keys.parent = below.id) SELECT id FROM below";
constexpr const char* kDeleteValuesOf = "DELETE FROM vals WHERE key = ?1";
constexpr const char* kDeleteKey = "DELETE FROM keys WHERE id = ?1";

// 100 ns units since 1601-01-01 UTC, as a FILETIME counts.
int64_t NowFileTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<int64_t>(now.tv_sec) + 11644473600LL) * 10000000LL + now.tv_nsec / 100;
}

struct SqlFailure {
    int code;
    std::string message;
};

LSTATUS Win32FromSqlite(int code) {
    switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_NOMEM:
            return ERROR_OUTOFMEMORY;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
            return ERROR_BADDB;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

}  // namespace

// One open database with its cache of prepared statements. Used only under
// RegDatabase::m_lock.
class Connection {
public:
    Connection(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)), m_pid(getpid()) {}
    ~Connection() {
        for (auto& entry : m_statements) sqlite3_finalize(entry.second);
        sqlite3_close_v2(m_db);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* db() const { return m_db; }
    const std::string& path() const { return m_path; }
    pid_t pid() const { return m_pid; }
    uint64_t instance() const { return m_instance; }
    void set_instance(uint64_t instance) { m_instance = instance; }

    // Statements are cached by the address of their text, so only string
    // constants may be passed.
    sqlite3_stmt* Prepare(const char* sql) {
        auto it = m_statements.find(sql);
        if (it != m_statements.end()) return it->second;
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (rc != SQLITE_OK) Throw(rc);
        m_statements.emplace(sql, statement);
        return statement;
    }

    void Exec(const char* sql) {
        int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) Throw(rc);
    }

    [[noreturn]] void Throw(int rc) const { throw SqlFailure{rc, sqlite3_errmsg(m_db)}; }

    void RollBackIfOpen() {
        if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* m_db;
    std::string m_path;
    pid_t m_pid;
    uint64_t m_instance = 0;
    std::unordered_map<const char*, sqlite3_stmt*> m_statements;
};

namespace {

// One use of a cached statement: reset and unbound again when it goes.
class Statement {
public:
    Statement(Connection& connection, const char* sql) : m_connection(connection), m_stmt(connection.Prepare(sql)) {}
    ~Statement() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, int64_t value) {
        Check(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }
    Statement& Bind(int index, const std::string& text) {
        Check(sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Bind(int index, const Bytes& blob) {
        // An empty blob still needs a non-null pointer, or it binds as NULL.
        static const BYTE kEmpty = 0;
        Check(sqlite3_bind_blob(m_stmt, index, blob.empty() ? &kEmpty : blob.data(), static_cast<int>(blob.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }

    bool Step() {
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        m_connection.Throw(rc);
    }
    void Run() {
        while (Step()) {
        }
    }

    int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    bool IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    std::string Text(int column) const {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return text ? std::string(text, sqlite3_column_bytes(m_stmt, column)) : std::string();
    }
    Bytes Blob(int column) const {
        const auto* blob = static_cast<const BYTE*>(sqlite3_column_blob(m_stmt, column));
        return blob ? Bytes(blob, blob + sqlite3_column_bytes(m_stmt, column)) : Bytes();
    }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK) m_connection.Throw(rc);
    }

    Connection& m_connection;
    sqlite3_stmt* m_stmt;
};

// A database's identity, positive and never 0 (0 marks handles of the hive
// roots, valid in every database).
int64_t NewInstance() {
    std::random_device random;
    const uint64_t high = random(), low = random();
    return static_cast<int64_t>((((high << 32) | low) & 0x7FFFFFFFFFFFFFFFull) | 1);
}

// Journal mode, synchronisation and schema. Two processes may open a new
// database at the same moment: switching it to WAL can then report SQLITE_BUSY
// without consulting the busy handler, so the whole set-up is retried until
// the busy timeout.
void SetUp(Connection& connection, std::string* note) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        try {
            std::string mode;
            {
                Statement pragma(connection, "PRAGMA journal_mode = WAL");
                if (pragma.Step()) mode = pragma.Text(0);
            }
            if (mode != "wal") {
                *note = "registry: " + connection.path() + " runs without WAL (journal mode '" + mode +
                        "'); readers will wait for writers\n";
            }
            connection.Exec("PRAGMA synchronous = NORMAL");
            connection.Exec("BEGIN IMMEDIATE");
            int64_t version = 0;
            {
                Statement pragma(connection, "PRAGMA user_version");
                if (pragma.Step()) version = pragma.Int(0);
            }
            if (version == 0) {
                connection.Exec(kSchema);
                Statement insert(connection, kAddInstance);
                insert.Bind(1, NewInstance()).Run();
            } else if (version != kSchemaVersion) {
                throw SqlFailure{SQLITE_FORMAT, "schema version " + std::to_string(version) + ", expected " +
                                                    std::to_string(kSchemaVersion)};
            }
            {
                Statement query(connection, kInstance);
                if (!query.Step() || query.Int(0) == 0) {
                    throw SqlFailure{SQLITE_CORRUPT, "the database has no instance number"};
                }
                connection.set_instance(static_cast<uint64_t>(query.Int(0)));
            }
            connection.Exec(kCommit);
            return;
        } catch (const SqlFailure& failure) {
            connection.RollBackIfOpen();
            const int primary = failure.code & 0xFF;
            if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Session

LSTATUS Session::Check(const KeyHandle& handle) {
    if (handle.database != 0 && handle.database != m_database) return ERROR_KEY_DELETED;
    Statement query(m_connection, kKeyExists);
    return query.Bind(1, handle.key).Step() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LSTATUS Session::Walk(KeyId from, const std::vector<Name>& path, KeyId* found) {
    KeyId key = from;
    for (const Name& part : path) {
        std::optional<KeyId> next = FindSubkey(key, part);
        if (!next) return ERROR_FILE_NOT_FOUND;
        key = *next;
    }
    *found = key;
    return ERROR_SUCCESS;
}

std::optional<KeyId> Session::FindSubkey(KeyId parent, const Name& name) {
    Statement query(m_connection, kFindSubkey);
    if (!query.Bind(1, parent).Bind(2, name.folded).Step()) return std::nullopt;
    return query.Int(0);
}

KeyId Session::AddSubkey(KeyId parent, const Name& name) {
    const int64_t now = NowFileTime();
    {
        Statement insert(m_connection, kAddSubkey);
        insert.Bind(1, parent).Bind(2, name.spelled).Bind(3, name.folded).Bind(4, now).Run();
    }
    const KeyId key = sqlite3_last_insert_rowid(m_connection.db());
    Statement touch(m_connection, kTouch);
    touch.Bind(1, parent).Bind(2, now).Run();
    return key;
}

std::optional<KeyId> Session::ParentOf(KeyId key) {
    Statement query(m_connection, kParentOf);
    if (!query.Bind(1, key).Step()) return std::nullopt;
    return query.Int(0);
}

bool Session::HasSubkeys(KeyId key) {
    Statement query(m_connection, kHasSubkeys);
    return query.Bind(1, key).Step();
}

std::optional<SubkeyRow> Session::SubkeyAt(KeyId parent, DWORD index) {
    Statement query(m_connection, kSubkeyAt);
    if (!query.Bind(1, parent).Bind(2, static_cast<int64_t>(index)).Step()) return std::nullopt;
    return SubkeyRow{query.Text(0), query.Int(1)};
}

void Session::Touch(KeyId key) {
    Statement update(m_connection, kTouch);
    update.Bind(1, key).Bind(2, NowFileTime()).Run();
}

std::optional<ValueRow> Session::GetValue(KeyId key, const Name& name) {
    Statement query(m_connection, kGetValue);
    if (!query.Bind(1, key).Bind(2, name.folded).Step()) return std::nullopt;
    return ValueRow{query.Text(0), static_cast<DWORD>(query.Int(1)), query.Blob(2)};
}

void Session::PutValue(KeyId key, const Name& name, DWORD type, const Bytes& data) {
    {
        Statement upsert(m_connection, kPutValue);
        upsert.Bind(1, key).Bind(2, name.spelled).Bind(3, name.folded).Bind(4, static_cast<int64_t>(type));
        upsert.Bind(5, data).Run();
    }
    Touch(key);
}

bool Session::DeleteValue(KeyId key, const Name& name) {
    {
        Statement remove(m_connection, kDeleteValue);
        remove.Bind(1, key).Bind(2, name.folded).Run();
    }
    if (sqlite3_changes(m_connection.db()) == 0) return false;
    Touch(key);
    return true;
}

std::optional<ValueRow> Session::ValueAt(KeyId key, DWORD index) {
    Statement query(m_connection, kValueAt);
    if (!query.Bind(1, key).Bind(2, static_cast<int64_t>(index)).Step()) return std::nullopt;
    return ValueRow{query.Text(0), static_cast<DWORD>(query.Int(1)), query.Blob(2)};
}

KeyStats Session::Stats(KeyId key, bool ansi) {
    KeyStats stats;
    auto length = [ansi](const std::string& name) {
        return static_cast<DWORD>(ansi ? name.size() : Utf16Length(name));
    };
    {
        Statement query(m_connection, kSubkeyNames);
        query.Bind(1, key);
        while (query.Step()) {
            ++stats.subkeys;
            stats.maxSubkeyLen = std::max(stats.maxSubkeyLen, length(query.Text(0)));
        }
    }
    {
        Statement query(m_connection, kValueSizes);
        query.Bind(1, key).Bind(2, int64_t{ansi});
        while (query.Step()) {
            ++stats.values;
            stats.maxValueNameLen = std::max(stats.maxValueNameLen, length(query.Text(0)));
            const DWORD size =
                static_cast<DWORD>(query.IsNull(3) ? query.Int(2) : AnsiFromStored(query.Blob(3)).size());
            stats.maxValueLen = std::max(stats.maxValueLen, size);
        }
    }
    Statement query(m_connection, kWritten);
    if (query.Bind(1, key).Step()) stats.written = query.Int(0);
    return stats;
}

void Session::DeleteContents(KeyId key) {
    std::vector<KeyId> below;
    {
        Statement query(m_connection, kKeysBelow);
        query.Bind(1, key);
        while (query.Step()) below.push_back(query.Int(0));
    }
    for (KeyId doomed : below) {
        Statement values(m_connection, kDeleteValuesOf);
        values.Bind(1, doomed).Run();
        Statement row(m_connection, kDeleteKey);
        row.Bind(1, doomed).Run();
    }
    Statement values(m_connection, kDeleteValuesOf);
    values.Bind(1, key).Run();
    Touch(key);
}

void Session::DeleteLeaf(KeyId key) {
    std::optional<KeyId> parent = ParentOf(key);
    {
        Statement values(m_connection, kDeleteValuesOf);
        values.Bind(1, key).Run();
        Statement row(m_connection, kDeleteKey);
        row.Bind(1, key).Run();
    }
    if (parent) Touch(*parent);
}

// ---------------------------------------------------------------------------
// RegDatabase

RegDatabase::RegDatabase() = default;
RegDatabase::~RegDatabase() = default;

RegDatabase& RegDatabase::Instance() {
    static RegDatabase* database = [] {
        auto* created = new RegDatabase;
        pthread_atfork(&RegDatabase::LockForFork, &RegDatabase::UnlockAfterFork, &RegDatabase::UnlockAfterFork);
        return created;
    }();
    return *database;
}

// SQLite keeps a process-wide record of the locks it holds on each database
// file. A child inherits that record but not the POSIX locks it describes, so
// even a fresh connection in the child would trust locks it does not hold.
// Closing the connection before fork, when no transaction can be running,
// leaves nothing to inherit; parent and child each reopen on their next call.
// Taken here and let go after fork, in parent and child, in another
// function: the analysis cannot follow the pair.
void RegDatabase::LockForFork() VORN_NO_THREAD_SAFETY_ANALYSIS {
    RegDatabase& database = Instance();
    database.m_lock.Lock();
    database.m_connection.reset();
}

void RegDatabase::UnlockAfterFork() VORN_NO_THREAD_SAFETY_ANALYSIS { Instance().m_lock.Unlock(); }

LSTATUS RegDatabase::Connect(const std::string& path, std::string* message) {
    // A child made without the fork handlers (a raw clone) may still hold the
    // parent's connection; it is set aside unused.
    if (m_connection && m_connection->pid() != getpid()) m_inherited.push_back(m_connection.release());
    if (m_connection && m_connection->path() == path) return ERROR_SUCCESS;
    m_connection.reset();
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *message = "registry: cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + "\n";
        sqlite3_close_v2(db);
        return ERROR_CANTOPEN;
    }
    auto connection = std::make_unique<Connection>(db, path);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    try {
        SetUp(*connection, message);
    } catch (const SqlFailure& failure) {
        *message = "registry: cannot use " + path + ": " + failure.message + "\n";
        LSTATUS status = Win32FromSqlite(failure.code);
        // Whatever keeps SQLite from reading the file, the caller learns that
        // the registry could not be opened.
        return status == ERROR_BADDB || status == ERROR_BUSY ? status : ERROR_CANTOPEN;
    }
    m_connection = std::move(connection);
    return ERROR_SUCCESS;
}

LSTATUS RegDatabase::Flush() {
    vorn::MutexLock hold(m_lock);
    if (!m_connection || m_connection->pid() != getpid()) return ERROR_SUCCESS;
    // TRUNCATE leaves an empty log even where another process keeps the
    // database open; closing the last connection removes the log file.
    const int rc = sqlite3_wal_checkpoint_v2(m_connection->db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    m_connection.reset();
    if (rc == SQLITE_OK || (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) return ERROR_SUCCESS;
    return Win32FromSqlite(rc);
}

LSTATUS RegDatabase::Transact(bool write, const Body& body) {
    const std::string path = Prefix() + "/registry.db";
    std::string message;
    LSTATUS status;
    {
        vorn::MutexLock hold(m_lock);
        status = Connect(path, &message);
        if (status == ERROR_SUCCESS) {
            Connection& connection = *m_connection;
            try {
                Statement(connection, write ? kBeginImmediate : kBegin).Run();
                Session session(connection, connection.instance());
                status = body(session);
                if (status == ERROR_SUCCESS) {
                    Statement(connection, kCommit).Run();
                } else {
                    connection.RollBackIfOpen();
                }
            } catch (const SqlFailure& failure) {
                connection.RollBackIfOpen();
                status = Win32FromSqlite(failure.code);
                message = "registry: " + path + ": " + failure.message + "\n";
                // A damaged or vanished file may be healthy again when opened
                // afresh; a busy one is left as it is.
                if (status != ERROR_BUSY) m_connection.reset();
            } catch (...) {
                connection.RollBackIfOpen();
                throw;
            }
        }
    }
    if (!message.empty()) OutputDebugStringA(message.c_str());
    return status;
}

}  // namespace vorn::reg
