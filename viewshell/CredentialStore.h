#pragma once
// Credentials of the page (a target, a user name and a password) in the user's
// "persistent_storage" database, table "credentials", the password sealed with the user's
// data protection (bound to its target). When a write cannot reach the database the
// credential is kept for the rest of the process in its memory. Lists and reads see only
// this store's own entries. One object per use, on one thread.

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
    // False for an empty target, or when neither the database nor the session took it.
    bool Write(const std::string& target, const std::string& userName, const std::string& password);

    // Forgets what the session keeps (tests).
    static void ForgetSession();

private:
    sqlite3* Open();

    EncryptedStorage m_storage;
};
