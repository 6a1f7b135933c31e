#pragma once
// Proxy credentials: the cache that the default socket factory owns (keyed by the
// proxy's address text), the lookup that falls back to a WebAuthenticator, and the
// "Proxy-Authorization" / "Proxy-Authenticate" fields.

#include "Network/WebAuthenticator.h"

#include <map>
#include <mutex>
#include <string>

class HTTPHeaders;

// Authentication scheme codes.
struct ProxyAuthScheme
{
    enum : int
    {
        None = 0,
        Socks5UserPass = 2, // the SOCKS method number
        Basic = 257,
        Ntlm = 258,    // recognised, not supported
        AskNow = -1,   // ask the authenticator, treating any entry as refused
        CacheOnly = -2 // never ask
    };
};

// Secrets are overwritten with zeros before the memory is given back.
struct CachedCredentials
{
    int scheme = ProxyAuthScheme::None;
    std::string user;     // UTF-8
    std::string password; // UTF-8
    bool refused = false; // the last use was refused: the next lookup asks again
    bool isProxy = false;

    CachedCredentials() = default;
    CachedCredentials(const CachedCredentials& other) = default;
    CachedCredentials& operator=(const CachedCredentials& other);
    ~CachedCredentials();
};

// Ordered map from resource key to credentials; each operation takes the cache's lock,
// so connections on several threads may share it (never held while the user is asked).
class ProxyCredentialsCache
{
public:
    bool Find(const std::wstring& resource, CachedCredentials& out) const;
    void Store(const std::wstring& resource, const CachedCredentials& entry);
    // Sets the refused flag, creating an empty entry when missing; the entry as it is now.
    CachedCredentials MarkRefused(const std::wstring& resource);
    bool Has(const std::wstring& resource) const;

private:
    mutable std::mutex m_lock;
    std::map<std::wstring, CachedCredentials> m_entries;
};

// Overwrites the whole buffer of a string with zeros and empties it.
void WipeString(std::string& text);
void WipeString(std::wstring& text);

// Credentials for the resource: from the cache, or asked (at most ten answers) and
// stored. scheme is in/out: on success the scheme of the entry used.
bool GetCachedCredentialsForRealm(ProxyCredentialsCache& cache, WebAuthenticator* authenticator, int& scheme,
                                  const std::wstring& resource, bool isProxy, const std::wstring& realm,
                                  std::string& user, std::string& password);
// The same for a caller whose own try was refused (any cached entry counts as refused, so
// the authenticator is asked); the credentials in UTF-16, left untouched on false.
bool GetCachedCredentialsForRealmW(ProxyCredentialsCache& cache, WebAuthenticator* authenticator,
                                   const std::wstring& resource, bool isProxy, const std::wstring& realm,
                                   std::wstring& user, std::wstring& password);
void MarkCredentialsRefused(ProxyCredentialsCache& cache, const std::wstring& resource);
bool HasCredentials(const ProxyCredentialsCache& cache, const std::wstring& resource);
bool AddProxyAuthorization(ProxyCredentialsCache& cache, WebAuthenticator* authenticator,
                           const std::wstring& resource, int scheme, const std::wstring& realm,
                           HTTPHeaders& headers);
// Basic only; any other scheme throws KXException "Unsupported authentication method".
void SetBasicProxyAuthorization(int scheme, const std::string& user, const std::string& password,
                                HTTPHeaders& headers);
bool ParseAuthenticateHeader(const std::string& value, int& scheme, std::wstring& realm);
bool HandleProxyAuthenticate(ProxyCredentialsCache& cache, WebAuthenticator* authenticator,
                             const std::wstring& resource, const std::string& value, HTTPHeaders& headers);
