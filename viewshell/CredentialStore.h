#pragma once
// Credentials of the page (a target, a user name and a password) in the user's
// "persistent_storage" database, table "credentials", the password sealed with the user's
// data protection (bound to its target). A call waits for another process's lock on the
// database up to the storage's busy time-out; a write still kept out then fails. When the
// database cannot take a write at all (it cannot be opened or written) the credential is
// kept for the rest of the process in its memory instead. Lists and reads see only this
// store's own entries. One object per use, on one thread.

#include "EncryptedStorage.h"

#include <string>
#include <vector>

class CredentialStore
{
public:
    CredentialStore();
    explicit CredentialStore(std::string databasePath);

    // The targets, the database's in their order, then those kept for the session.
    std::vector<std::string> List();
    bool Read(const std::string& target, std::string& userName, std::string& password);
    // False for an empty target, for a database another process kept locked past the busy
    // time-out (nothing is kept then), or when neither the database nor the session took it.
    bool Write(const std::string& target, const std::string& userName, const std::string& password);
    // For the connection opened next (EncryptedStorage::DefaultBusyTimeoutMs when never set).
    void SetBusyTimeout(int milliseconds) { m_storage.SetBusyTimeout(milliseconds); }

    // Forgets what the session keeps (tests).
    static void ForgetSession();

private:
    // The connection with the table made, or null with the SQLite code.
    sqlite3* Open(int& code);

    EncryptedStorage m_storage;
};
