// The registry's store: one SQLite connection per process to
// <prefix>/registry.db, opened on first use and again whenever the prefix
// changes. Every registry call runs as one transaction (BEGIN IMMEDIATE when it
// writes), so a call is atomic and writers in other threads and processes
// never lose each other's work; the database runs in WAL mode, so readers do
// not wait for writers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/handletable.h"
#include "platform/registry/keyname.h"
#include "platform/registry/regdata.h"
#include "annotatedmutex.h"

namespace vorn::reg {

using KeyId = int64_t;

// The hive roots are rows with fixed ids, created with the schema.
inline constexpr KeyId kClassesRootKey = 1;
inline constexpr KeyId kCurrentUserKey = 2;
inline constexpr KeyId kLocalMachineKey = 3;
inline constexpr KeyId kUsersKey = 4;

struct ValueRow {
    std::string name;
    DWORD type = REG_NONE;
    Bytes data;
};

struct SubkeyRow {
    std::string name;
    int64_t written = 0;
};

// What RegQueryInfoKey reports. Lengths are in characters of the caller's
// form: UTF-16 units for the W call, UTF-8 bytes for the A call, and the data
// length counts string values in that form too.
struct KeyStats {
    DWORD subkeys = 0;
    DWORD maxSubkeyLen = 0;
    DWORD values = 0;
    DWORD maxValueNameLen = 0;
    DWORD maxValueLen = 0;
    int64_t written = 0;
};

class Connection;

// The work of one transaction. Only valid inside the body given to
// RegDatabase::Read or Write; an SQLite failure inside any of these ends the
// transaction (rolled back) with the matching Win32 error.
class Session {
public:
    Session(Connection& connection, uint64_t database) : m_connection(connection), m_database(database) {}

    // The identity of the database this session works on: a random number
    // stored in it when it was created, so that a handle opened in another
    // prefix's registry (or in an earlier file at the same path) is told
    // apart from one of this registry.
    uint64_t DatabaseId() const { return m_database; }

    // ERROR_KEY_DELETED when the handle's key has been deleted, or belongs
    // to another database.
    LSTATUS Check(const KeyHandle& handle);
    // ERROR_FILE_NOT_FOUND when a component is missing.
    LSTATUS Walk(KeyId from, const std::vector<Name>& path, KeyId* found);

    std::optional<KeyId> FindSubkey(KeyId parent, const Name& name);
    KeyId AddSubkey(KeyId parent, const Name& name);
    std::optional<KeyId> ParentOf(KeyId key);
    bool HasSubkeys(KeyId key);
    std::optional<SubkeyRow> SubkeyAt(KeyId parent, DWORD index);
    // Records a change to the key's values or subkeys as its last write time.
    void Touch(KeyId key);

    std::optional<ValueRow> GetValue(KeyId key, const Name& name);
    // An existing value of the same folded name keeps its place in the
    // enumeration order and its spelling; only type and data change.
    void PutValue(KeyId key, const Name& name, DWORD type, const Bytes& data);
    bool DeleteValue(KeyId key, const Name& name);
    std::optional<ValueRow> ValueAt(KeyId key, DWORD index);

    KeyStats Stats(KeyId key, bool ansi);

    // Removes the key's values and every key below it with their values.
    void DeleteContents(KeyId key);
    // Removes a key without subkeys, with its values.
    void DeleteLeaf(KeyId key);

private:
    Connection& m_connection;
    uint64_t m_database;
};

class RegDatabase {
public:
    // One per process; never destroyed, like the handle table.
    static RegDatabase& Instance();

    using Body = std::function<LSTATUS(Session&)>;
    // Runs body in a transaction against the registry of the current prefix.
    // A body that returns an error has its changes rolled back.
    LSTATUS Read(const Body& body) { return Transact(false, body); }
    LSTATUS Write(const Body& body) { return Transact(true, body); }
    // Checkpoints the write-ahead log into the database file and closes the
    // connection; the next Read or Write opens it again.
    LSTATUS Flush();

private:
    RegDatabase();
    ~RegDatabase();
    LSTATUS Transact(bool write, const Body& body);
    LSTATUS Connect(const std::string& path, std::string* message) VORN_REQUIRES(m_lock);
    static void LockForFork();
    static void UnlockAfterFork();

    // Guards the connection (its statements and transaction state). Taken
    // after the prefix has been read (vorn::Prefix takes the kernel's lock)
    // and never while the handle table's lock is held; nothing outside SQLite
    // is locked while it is held. Held across fork(), which closes the
    // connection first (see LockForFork).
    vorn::Mutex m_lock;
    std::unique_ptr<Connection> m_connection VORN_GUARDED_BY(m_lock);
    // Connections inherited from a parent that bypassed the fork handlers.
    // SQLite must not use them in the child, and closing them could end the
    // parent's locks or remove its WAL file, so they are kept, unused, for the
    // process's life.
    std::vector<Connection*> m_inherited VORN_GUARDED_BY(m_lock);
};

}  // namespace vorn::reg
