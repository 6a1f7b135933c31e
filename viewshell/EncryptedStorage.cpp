#include "EncryptedStorage.h"

#include "CUtils.h"
#include "Config.h"
#include "UserDataFolder.h"
#include "platform/StoreTables.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>

namespace
{
const char* const DatabaseName = "persistent_storage";

const char* const TableQuery = "SELECT name FROM sqlite_master WHERE type='table' AND name='encrypted_storage'";
const char* const CreateTable = StoreTables::StoredValues;
const char* const SelectValue = "SELECT value FROM encrypted_storage WHERE name=?1";
const char* const TouchValue = "UPDATE encrypted_storage SET last_accessed = (strftime('%Y-%m-%d %H:%M:%f', 'now', "
                               "'localtime')) WHERE name=?1";
const char* const UpsertValue =
    "INSERT INTO encrypted_storage (name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value = "
    "excluded.value, modified = (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime'));";

// Finalises the statement when it goes.
struct Statement
{
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

void Wipe(std::string& bytes)
{
    std::fill(bytes.begin(), bytes.end(), '0');
}
} // namespace

EncryptedStorage::EncryptedStorage() : EncryptedStorage(DefaultDatabasePath()) {}

EncryptedStorage::EncryptedStorage(std::string databasePath) : m_databasePath(std::move(databasePath)) {}

EncryptedStorage::~EncryptedStorage()
{
    if (m_database != nullptr)
        sqlite3_close(m_database);
}

std::string EncryptedStorage::DefaultDatabasePath()
{
    return CUtils::WstringToStringUTF8(Config::GetUserDataDir()) + DatabaseName;
}

int EncryptedStorage::Open()
{
    if (m_database != nullptr)
        return SQLITE_OK;
    // The browser process may come first: the folder is made (the web processes find it).
    // The user's data folder was made the user's own when it was chosen; one that cannot hold
    // the user's data holds no storage of the user's.
    const std::wstring path = CUtils::StringUTF8ToWstring(m_databasePath);
    const bool inDataFolder = Config::IsInUserDataDir(path);
    if (inDataFolder ? !Config::MakeUserDataDir() : !CUtils::CreateDirectories(path, true))
        return SQLITE_CANTOPEN;
    if (inDataFolder)
    {
        // Made (or kept) the user's alone from the folder held, never through a link at its
        // name; SQLite then opens it by the walked path, which no one but the user can change
        // (nobody else may replace a folder on it), and follows no link on it.
        const UserDataFolder& folder = UserDataFolder::Get();
        const int made = folder.MakePrivateFile(folder.Inside(m_databasePath));
        if (made != 0 && made != EACCES)
            return SQLITE_CANTOPEN;
    }
    sqlite3* database = nullptr;
    const int opened =
        inDataFolder ? sqlite3_open_v2(m_databasePath.c_str(), &database,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr)
                     : sqlite3_open(m_databasePath.c_str(), &database);
    if (opened != SQLITE_OK)
    {
        sqlite3_close(database);
        return opened;
    }
    // Another process's page or window may be writing at this moment.
    sqlite3_busy_timeout(database, m_busyTimeoutMs);
    const int table = EnsureTable(database);
    if (table != SQLITE_OK)
    {
        sqlite3_close(database);
        return table;
    }
    m_database = database;
    return SQLITE_OK;
}

sqlite3* EncryptedStorage::Connection(int& code)
{
    code = Open();
    return code == SQLITE_OK ? m_database : nullptr;
}

int EncryptedStorage::EnsureTable(sqlite3* connection)
{
    int code = SQLITE_OK;
    {
        Statement query;
        code = sqlite3_prepare_v2(connection, TableQuery, -1, &query.handle, nullptr);
        if (code != SQLITE_OK)
            return code;
        code = sqlite3_step(query.handle);
        if (code == SQLITE_ROW)
            return SQLITE_OK;
        if (code != SQLITE_DONE)
            return code;
    }
    return sqlite3_exec(connection, CreateTable, nullptr, nullptr, nullptr);
}

int EncryptedStorage::Get(const std::string& name, std::string& value)
{
    const int opened = Open();
    if (opened != SQLITE_OK)
        return opened;
    std::string sealed;
    {
        Statement select;
        int code = sqlite3_prepare_v2(m_database, SelectValue, -1, &select.handle, nullptr);
        if (code != SQLITE_OK)
            return code;
        sqlite3_bind_text(select.handle, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        code = sqlite3_step(select.handle);
        if (code == SQLITE_DONE)
            return NotFound;
        // A failed read is reported as such, never as a missing name.
        if (code != SQLITE_ROW)
            return code;
        const void* blob = sqlite3_column_blob(select.handle, 0);
        const int size = sqlite3_column_bytes(select.handle, 0);
        if (blob != nullptr && size > 0)
            sealed.assign(static_cast<const char*>(blob), static_cast<size_t>(size));
    }
    const bool unsealed = CUtils::OSDecryptString(sealed, value, m_entropy);
    Wipe(sealed);
    if (!unsealed)
        return SealFailed;
    Statement touch;
    if (sqlite3_prepare_v2(m_database, TouchValue, -1, &touch.handle, nullptr) == SQLITE_OK)
    {
        sqlite3_bind_text(touch.handle, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_step(touch.handle);
    }
    return 0;
}

int EncryptedStorage::Set(const std::string& name, const std::string& value)
{
    const int opened = Open();
    if (opened != SQLITE_OK)
        return opened;
    std::string sealed;
    if (!CUtils::OSEncryptString(value, sealed, m_entropy))
        return SealFailed;
    Statement upsert;
    int code = sqlite3_prepare_v2(m_database, UpsertValue, -1, &upsert.handle, nullptr);
    if (code == SQLITE_OK)
    {
        sqlite3_bind_text(upsert.handle, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(upsert.handle, 2, sealed.data(), static_cast<int>(sealed.size()), SQLITE_TRANSIENT);
        code = sqlite3_step(upsert.handle);
        if (code == SQLITE_DONE)
            code = 0;
    }
    Wipe(sealed);
    return code;
}
