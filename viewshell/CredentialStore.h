#pragma once
// Credentials of the page (a target, a user name and a password) in the user's
// "persistent_storage" database, table "credentials", the password sealed with the user's
// data protection (bound to its target). A call waits for another process's lock on the
// database up to the storage's busy time-out; a write still kept out then fails, as does
// one the database cannot take at all (it cannot be opened or written): what is answered
// stored is in the database. Lists and reads see only this store's own entries. One object
// per use, on one thread.

#include "EncryptedStorage.h"

#include <string>
#include <vector>

class CredentialStore
{
public:
    CredentialStore();
    explicit CredentialStore(std::string databasePath);

    // The targets in the order they were first stored.
    std::vector<std::string> List();
    bool Read(const std::string& target, std::string& userName, std::string& password);
    // True once the credential is in the database; false for an empty target, for a
    // database another process kept locked past the busy time-out, or one that cannot take
    // it (nothing is kept then).
    bool Write(const std::string& target, const std::string& userName, const std::string& password);
    // For the connection opened next (EncryptedStorage::DefaultBusyTimeoutMs when never set).
    void SetBusyTimeout(int milliseconds) { m_storage.SetBusyTimeout(milliseconds); }

private:
    // The connection with the table made, or null with the SQLite code.
    sqlite3* Open(int& code);

    EncryptedStorage m_storage;
};
