/*
 * Keeps user names and sealed passwords in an SQLite table with one row per target. List, Read and
 * Write each go through Open, which takes the connection from m_storage and makes sure the table
 * exists. Write seals the password before it touches the database, and Read opens it after
 * fetching the row. Failures show only as false or a shorter or empty list, not as an SQLite code.
 */
#include "CredentialStore.h"

#include "CUtils.h"

#include <sqlite3.h>

#include <utility>

namespace
{
const char* const CreateTable = "CREATE TABLE IF NOT EXISTS credentials (target TEXT NOT NULL PRIMARY KEY,"
                                "username TEXT NOT NULL,password BLOB NOT NULL);";
// The rowid order is the order of first storing, because the upsert changes a row in place:
// storing a, b and then a again still lists a, b. Replacing the row instead would move it to the
// end.
const char* const SelectTargets = "SELECT target FROM credentials ORDER BY rowid";
const char* const SelectOne = "SELECT username, password FROM credentials WHERE target=?1";
const char* const Upsert = "INSERT INTO credentials (target, username, password) VALUES(?1, ?2, ?3) ON "
                           "CONFLICT(target) DO UPDATE SET username = excluded.username, password = excluded.password";

// A sealed password opens only with its own target.
std::string Entropy(const std::string& target)
{
    // The target "mail" gives "credential:mail". Write and Read must build the same text, and
    // changing the prefix would make passwords already stored unreadable.
    return "credential:" + target;
}

struct Statement
{
    sqlite3_stmt* handle = nullptr;
    // Finalizes on every way out, early returns included. SQLite accepts null here, so a statement
    // that failed to prepare needs no special case.
    ~Statement() { sqlite3_finalize(handle); }
};

std::string Column(sqlite3_stmt* statement, int column)
{
    // The blob is fetched before its size, the order SQLite advises. Using the size keeps NUL
    // bytes inside a sealed password; an empty value comes back as null and becomes an empty
    // string.
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data != nullptr && size > 0 ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                                       : std::string();
}
} // namespace

CredentialStore::CredentialStore() = default;

CredentialStore::CredentialStore(std::string databasePath) : m_storage(std::move(databasePath)) {}

// The connection stays with m_storage, so callers don't close it. If the table can't be made, the
// result is null even though a connection is open.
sqlite3* CredentialStore::Open(int& code)
{
    sqlite3* database = m_storage.Connection(code);
    if (database != nullptr)
        code = sqlite3_exec(database, CreateTable, nullptr, nullptr, nullptr);
    return code == SQLITE_OK ? database : nullptr;
}

std::vector<std::string> CredentialStore::List()
{
    std::vector<std::string> targets;
    int code = SQLITE_OK;
    if (sqlite3* database = Open(code))
    {
        Statement select;
        if (sqlite3_prepare_v2(database, SelectTargets, -1, &select.handle, nullptr) == SQLITE_OK)
        {
            // An error in the middle ends the loop just as the last row does, and the targets read
            // so far are returned.
            while (sqlite3_step(select.handle) == SQLITE_ROW)
                targets.push_back(Column(select.handle, 0));
        }
    }
    return targets;
}

bool CredentialStore::Read(const std::string& target, std::string& userName, std::string& password)
{
    int code = SQLITE_OK;
    sqlite3* database = Open(code);
    Statement select;
    if (database == nullptr || sqlite3_prepare_v2(database, SelectOne, -1, &select.handle, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(select.handle, 1, target.data(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(select.handle) != SQLITE_ROW)
        return false;
    const std::string user = Column(select.handle, 0);
    std::string plain;
    if (!CUtils::OSDecryptString(Column(select.handle, 1), plain, Entropy(target)))
        return false;
    // The caller's strings are set only after decryption succeeded, so a false return leaves both
    // untouched.
    userName = user;
    password = plain;
    return true;
}

bool CredentialStore::Write(const std::string& target, const std::string& userName, const std::string& password)
{
    if (target.empty())
        return false;
    std::string sealed;
    if (!CUtils::OSEncryptString(password, sealed, Entropy(target)))
        return false;
    int code = SQLITE_OK;
    if (sqlite3* database = Open(code))
    {
        Statement upsert;
        code = sqlite3_prepare_v2(database, Upsert, -1, &upsert.handle, nullptr);
        if (code == SQLITE_OK)
        {
            sqlite3_bind_text(upsert.handle, 1, target.data(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(upsert.handle, 2, userName.data(), static_cast<int>(userName.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(upsert.handle, 3, sealed.data(), static_cast<int>(sealed.size()), SQLITE_TRANSIENT);
            // A finished insert or update gives SQLITE_DONE, which neither Open nor prepare gives
            // on success, so the final comparison is true only when the row was really written.
            code = sqlite3_step(upsert.handle);
        }
    }
    // Only a credential in the database is there for the next start: one that can't be
    // stored (a full disk, a folder that can't hold the database, a lock held past the wait)
    // is refused, never kept in this process's memory alone.
    return code == SQLITE_DONE;
}
