#include "CredentialStore.h"

#include "CUtils.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace
{
const char* const CreateTable = "CREATE TABLE IF NOT EXISTS credentials (target TEXT NOT NULL PRIMARY KEY,"
                                "username TEXT NOT NULL,password BLOB NOT NULL);";
const char* const SelectTargets = "SELECT target FROM credentials ORDER BY rowid";
const char* const SelectOne = "SELECT username, password FROM credentials WHERE target=?1";
const char* const Upsert = "INSERT INTO credentials (target, username, password) VALUES(?1, ?2, ?3) ON "
                           "CONFLICT(target) DO UPDATE SET username = excluded.username, password = excluded.password";

// A sealed password opens only with its own target.
std::string Entropy(const std::string& target)
{
    return "credential:" + target;
}

struct Statement
{
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

std::string Column(sqlite3_stmt* statement, int column)
{
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data != nullptr && size > 0 ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                                       : std::string();
}

// SQLite's codes (extended ones too) for a lock another connection held past the wait.
bool IsBusy(int code)
{
    return (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED;
}

// Credentials the database did not take: user name and sealed password by target.
struct Session
{
    std::mutex mutex;
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> entries;

    auto Find(const std::string& target)
    {
        return std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == target; });
    }
};

Session& TheSession()
{
    static Session session;
    return session;
}
} // namespace

CredentialStore::CredentialStore() = default;

CredentialStore::CredentialStore(std::string databasePath) : m_storage(std::move(databasePath)) {}

void CredentialStore::ForgetSession()
{
    std::lock_guard<std::mutex> lock(TheSession().mutex);
    TheSession().entries.clear();
}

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
            while (sqlite3_step(select.handle) == SQLITE_ROW)
                targets.push_back(Column(select.handle, 0));
        }
    }
    Session& session = TheSession();
    std::lock_guard<std::mutex> lock(session.mutex);
    for (const auto& entry : session.entries)
    {
        if (std::find(targets.begin(), targets.end(), entry.first) == targets.end())
            targets.push_back(entry.first);
    }
    return targets;
}

bool CredentialStore::Read(const std::string& target, std::string& userName, std::string& password)
{
    std::string user;
    std::string sealed;
    bool found = false;
    {
        // A credential kept for the session is newer than the database's: a later write
        // that reached the database removed it.
        Session& session = TheSession();
        std::lock_guard<std::mutex> lock(session.mutex);
        auto kept = session.Find(target);
        if (kept != session.entries.end())
        {
            user = kept->second.first;
            sealed = kept->second.second;
            found = true;
        }
    }
    if (!found)
    {
        int code = SQLITE_OK;
        sqlite3* database = Open(code);
        Statement select;
        if (database == nullptr ||
            sqlite3_prepare_v2(database, SelectOne, -1, &select.handle, nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_text(select.handle, 1, target.data(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(select.handle) != SQLITE_ROW)
            return false;
        user = Column(select.handle, 0);
        sealed = Column(select.handle, 1);
    }
    std::string plain;
    if (!CUtils::OSDecryptString(sealed, plain, Entropy(target)))
        return false;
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
            code = sqlite3_step(upsert.handle);
        }
    }
    const bool stored = code == SQLITE_DONE;
    // Another process kept the database past the wait: the write failed. Keeping it for
    // the session would answer it stored and lose it with the process.
    if (!stored && IsBusy(code))
        return false;
    Session& session = TheSession();
    std::lock_guard<std::mutex> lock(session.mutex);
    auto kept = session.Find(target);
    if (stored)
    {
        if (kept != session.entries.end())
            session.entries.erase(kept);
        return true;
    }
    if (kept != session.entries.end())
        kept->second = {userName, sealed};
    else
        session.entries.push_back({target, {userName, sealed}});
    return true;
}
