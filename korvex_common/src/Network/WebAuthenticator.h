#pragma once
// Supplies credentials for a resource that asks for them (in the add-on runtime the
// add-on object asks the user). Proxy tunnels ask it when the credentials cache has
// nothing usable.

#include "KXExport.h"
#include <string>

class KX_EXPORT WebAuthenticator
{
public:
    // Why the authenticator is asked.
    enum TLastError : int
    {
        FirstRequest = 0,
        UserRejected = 1,     // the previous user name was rejected before use
        PasswordRejected = 2, // the previous password was rejected before use
        RefusedByServer = 3   // the previous credentials were refused by the server
    };

    virtual ~WebAuthenticator() = default;

    // True when it filled user and password. May block while the user answers.
    virtual bool GetCredentialsForRealm(const std::wstring& resource, bool isProxy, const std::wstring& realm,
                                        TLastError lastError, std::wstring& user, std::wstring& password) = 0;
};
