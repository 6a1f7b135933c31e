#pragma once
// Small values kept from one run to the next, each sealed with the user's data protection:
// the SQLite database "persistent_storage" in the user's data folder, shared by the
// browser process and the pages' web processes. One object per use, on one thread; its
// connection opens on first use and closes with the object. A call that finds another
// process holding the database's lock waits for it, up to the busy time-out, and then
// fails with SQLite's busy code.

#include <string>

typedef struct sqlite3 sqlite3;

class EncryptedStorage
{
public:
    // Results besides 0 (done) and SQLite's own codes.
    static constexpr int NotFound = -1;
    static constexpr int SealFailed = -2; // the value does not seal or unseal

    EncryptedStorage();
    // A database elsewhere (the credentials use the same file).
    explicit EncryptedStorage(std::string databasePath);
    ~EncryptedStorage();
    EncryptedStorage(const EncryptedStorage&) = delete;
    EncryptedStorage& operator=(const EncryptedStorage&) = delete;

    // The user's database file.
    static std::string DefaultDatabasePath();

    // How long a call waits for another process's lock on the database.
    static constexpr int DefaultBusyTimeoutMs = 5000;
    // For the connection opened next (the default when never set).
    void SetBusyTimeout(int milliseconds) { m_busyTimeoutMs = milliseconds; }

    // 0 with the unsealed value; NotFound; SealFailed (the row stays as it was); or the
    // SQLite code of the open, the table check or the query.
    int Get(const std::string& name, std::string& value);
    // 0 stored; SealFailed; or the SQLite code. A new name gets its created and modified
    // times, an existing one keeps its created time.
    int Set(const std::string& name, const std::string& value);
    // 0 when the table exists or was made, else the SQLite code.
    static int EnsureTable(sqlite3* connection);

    // The open connection (opened here when none is): null with the code on failure.
    sqlite3* Connection(int& code);

private:
    int Open();

    std::string m_databasePath;
    // Handed to the data protection with every value; empty: none.
    std::string m_entropy;
    sqlite3* m_database = nullptr;
    int m_busyTimeoutMs = DefaultBusyTimeoutMs;
};
