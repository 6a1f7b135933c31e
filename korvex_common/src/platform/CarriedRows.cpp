#include "platform/CarriedRows.h"
#include "platform/StoreTables.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace CarriedRows
{
namespace
{
// How a table's rows merge: its columns (as inserted), what makes two rows one (s the carried
// row, t the target's), when the carried one is the later, and the column that must stay
// unique besides (renumbered past the target's largest where a carried row's collides), with
// the other columns.
struct Rules
{
    const char* table;
    const char* create; // the table as its store makes it
    const char* columns;
    const char* same;
    const char* later;
    const char* unique;
    const char* others;
};

const Rules CookiesRules = {
    "cookies",
    StoreTables::Cookies,
    "creation_utc, host_key, name, value, path, expires_utc, is_secure, is_httponly, last_access_utc, "
    "has_expires, "
    "is_persistent, priority, encrypted_value, firstpartyonly",
    "s.host_key = t.host_key AND s.name = t.name AND s.path = t.path",
    "s.expires_utc > t.expires_utc OR (s.expires_utc = t.expires_utc AND s.creation_utc > t.creation_utc)",
    "creation_utc",
    "host_key, name, value, path, expires_utc, is_secure, is_httponly, last_access_utc, has_expires, "
    "is_persistent, priority, encrypted_value, firstpartyonly",
};

const Rules BrowserCookiesRules = {
    "moz_cookies",
    StoreTables::BrowserCookies,
    "name, value, host, path, expiry, lastAccessed, isSecure, isHttpOnly, sameSite",
    "s.host IS t.host AND s.name IS t.name AND s.path IS t.path",
    "s.expiry > t.expiry OR (s.expiry IS t.expiry AND s.lastAccessed > t.lastAccessed)",
    nullptr,
    nullptr,
};

const Rules StoredValuesRules = {
    "encrypted_storage",
    StoreTables::StoredValues,
    "name, value, created, modified, last_accessed",
    "s.name = t.name",
    "s.modified > t.modified OR (s.modified = t.modified AND s.created > t.created)",
    nullptr,
    nullptr,
};

// The pause between two tries of a whole copy whose target another connection holds.
constexpr int BusyPauseMs = 20;

struct Closer
{
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

struct Finalizer
{
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

int RemainingMs(std::chrono::steady_clock::time_point waitsEnd)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(waitsEnd - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(1, left.count()));
}

int Failed(sqlite3* db, int result, const std::string& what, std::string& why)
{
    why = what + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result));
    return result == SQLITE_BUSY || result == SQLITE_LOCKED ? BusyError : result;
}

int Open(const std::string& path, int flags, Connection& db, std::string& why)
{
    sqlite3* opened = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &opened, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    db.reset(opened);
    if (result != SQLITE_OK)
        return Failed(opened, result, path + " cannot be opened", why);
    return SQLITE_OK;
}

int Execute(sqlite3* db, const std::string& statement, std::string& why)
{
    const int result = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr);
    return result == SQLITE_OK ? SQLITE_OK : Failed(db, result, "the merge failed", why);
}

// Whether the database of that schema has the table: 1, 0, or the error as a negative number.
int HasTable(sqlite3* db, const char* schema, const char* table)
{
    sqlite3_stmt* prepared = nullptr;
    const std::string statement =
        std::string("SELECT count(*) FROM ") + schema + ".sqlite_master WHERE type = 'table' AND name = ?";
    if (sqlite3_prepare_v2(db, statement.c_str(), -1, &prepared, nullptr) != SQLITE_OK)
        return -1;
    std::unique_ptr<sqlite3_stmt, Finalizer> owned(prepared);
    sqlite3_bind_text(prepared, 1, table, -1, SQLITE_STATIC);
    if (sqlite3_step(prepared) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int(prepared, 0) > 0 ? 1 : 0;
}

// The whole carried database in place of the target's pages, under the target's lock.
int TakeWhole(const std::string& target, const std::string& carried,
              std::chrono::steady_clock::time_point waitsEnd, std::string& why)
{
    Connection to, from;
    if (const int error = Open(target, SQLITE_OPEN_READWRITE, to, why))
        return error;
    if (const int error = Open(carried, SQLITE_OPEN_READONLY, from, why))
        return error;
    sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
    if (backup == nullptr)
        return Failed(to.get(), sqlite3_errcode(to.get()), target + " cannot take the carried database", why);
    int result = SQLITE_OK;
    for (;;)
    {
        result = sqlite3_backup_step(backup, -1);
        if ((result != SQLITE_BUSY && result != SQLITE_LOCKED) ||
            std::chrono::steady_clock::now() >= waitsEnd)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(BusyPauseMs));
    }
    sqlite3_backup_finish(backup);
    if (result != SQLITE_DONE)
        return Failed(nullptr, result, target + " cannot take the carried database", why);
    return SQLITE_OK;
}

int MergeRows(const std::string& target, const std::string& carried, const Rules& rules,
              std::chrono::steady_clock::time_point waitsEnd, std::string& why)
{
    Connection db;
    if (const int error = Open(target, SQLITE_OPEN_READWRITE, db, why))
        return error;
    sqlite3_busy_timeout(db.get(), RemainingMs(waitsEnd));
    sqlite3_stmt* attach = nullptr;
    if (sqlite3_prepare_v2(db.get(), "ATTACH DATABASE ? AS carried", -1, &attach, nullptr) != SQLITE_OK)
        return Failed(db.get(), sqlite3_errcode(db.get()), "the carried database cannot be read", why);
    {
        std::unique_ptr<sqlite3_stmt, Finalizer> owned(attach);
        sqlite3_bind_text(attach, 1, carried.c_str(), -1, SQLITE_TRANSIENT);
        const int result = sqlite3_step(attach);
        if (result != SQLITE_DONE)
            return Failed(db.get(), result, "the carried database cannot be read", why);
    }
    // Decided in the transaction: a table another user of the store makes meanwhile is merged into.
    if (const int error = Execute(db.get(), "BEGIN IMMEDIATE", why))
        return error;
    const int carriedHas = HasTable(db.get(), "carried", rules.table);
    const int targetHas = HasTable(db.get(), "main", rules.table);
    std::string statements;
    if (carriedHas < 0 || targetHas < 0)
    {
        const int result = Failed(db.get(), sqlite3_errcode(db.get()), "the tables cannot be read", why);
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return result;
    }
    if (carriedHas == 0)
        return Execute(db.get(), "COMMIT", why); // nothing to merge
    if (targetHas == 0)
        statements += std::string(rules.create) + ";";
    const std::string table = rules.table;
    const std::string missing = " FROM carried." + table + " AS s WHERE NOT EXISTS (SELECT 1 FROM main." +
                                table + " AS t WHERE " + rules.same + ")";
    statements += "DELETE FROM main." + table + " AS t WHERE EXISTS (SELECT 1 FROM carried." + table +
                  " AS s WHERE " + rules.same + " AND (" + rules.later + "));INSERT OR IGNORE INTO main." +
                  table + " (" + rules.columns + ") SELECT " + rules.columns + missing + ";";
    // A carried row whose unique column another row of the target holds gets a number past them.
    if (rules.unique != nullptr)
        statements += "INSERT INTO main." + table + " (" + rules.columns + ") SELECT (SELECT coalesce(max(" +
                      rules.unique + "), 0) FROM main." + table + ") + row_number() OVER (), " +
                      rules.others + missing + ";";
    statements += "COMMIT;";
    const int result = Execute(db.get(), statements, why);
    if (result != SQLITE_OK)
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
}
} // namespace

int MakeWhole(const std::string& path, std::string& why)
{
    Connection db;
    if (const int error = Open(path, SQLITE_OPEN_READWRITE, db, why))
        return error;
    // Reading it rolls a journal back or reads the log in; the checkpoint writes the log in.
    for (const char* statement : {"SELECT count(*) FROM sqlite_master", "PRAGMA wal_checkpoint(TRUNCATE)"})
    {
        const int result = sqlite3_exec(db.get(), statement, nullptr, nullptr, nullptr);
        if (result != SQLITE_OK)
            return Failed(db.get(), result, path + " cannot be made whole", why);
    }
    return SQLITE_OK;
}

int Merge(const std::string& target, const std::string& carried, Table table,
          std::chrono::steady_clock::time_point waitsEnd, std::string& why)
{
    switch (table)
    {
    case Table::Cookies:
        return MergeRows(target, carried, CookiesRules, waitsEnd, why);
    case Table::BrowserCookies:
        return MergeRows(target, carried, BrowserCookiesRules, waitsEnd, why);
    case Table::StoredValues:
        return MergeRows(target, carried, StoredValuesRules, waitsEnd, why);
    case Table::None:
        break;
    }
    return TakeWhole(target, carried, waitsEnd, why);
}
} // namespace CarriedRows
