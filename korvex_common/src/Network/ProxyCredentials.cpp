/*
 * Obtains user names and passwords for proxies and other resources, and writes the
 * Proxy-Authorization header for Basic. A challenge goes through HandleProxyAuthenticate, which
 * parses it, to AddProxyAuthorization, which asks GetCachedCredentialsForRealm: first the cache,
 * then the authenticator until an answer fits the scheme. An accepted answer is cached before any
 * server has seen it, so a rejection has to be reported with MarkCredentialsRefused; the next
 * lookup then asks again. WipeString overwrites buffers that held secrets before they are given
 * up.
 */
#include "Network/ProxyCredentials.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "Network/HTTPHeaders.h"
#include "crypto/Base64.h"
#include "platform/SecureZero.h"

namespace
{
// Answers of the authenticator checked before the lookup gives up.
constexpr int MaxAnswers = 10;
// SOCKS5 user name / password sub-negotiation length fields are one byte.
constexpr size_t MaxSocksCredentialLength = 255;

// True for code units 0 to 0x1F and for 0x7F, so tabs and line breaks count and a blank (0x20)
// does not. An empty text has none.
bool HasControlCharacter(const std::wstring& text)
{
    for (wchar_t c : text)
        if (c <= 0x1F || c == 0x7F)
            return true;
    return false;
}

// Wipes both on every way out of the scope.
class WipeGuard
{
public:
    // Holds references, so both strings must be declared before the guard; they are then still
    // alive when its destructor runs.
    WipeGuard(std::wstring& a, std::wstring& b) : m_a(a), m_b(b) {}
    ~WipeGuard()
    {
        WipeString(m_a);
        WipeString(m_b);
    }
    WipeGuard(const WipeGuard&) = delete;
    WipeGuard& operator=(const WipeGuard&) = delete;

private:
    std::wstring& m_a;
    std::wstring& m_b;
};
} // namespace

void WipeString(std::string& text)
{
    // Growing to the capacity never reallocates, so the whole buffer is overwritten.
    text.resize(text.capacity());
    // An ordinary fill of a buffer that is not read again may be dropped by the compiler, hence
    // SecureZero. For an empty string &text[0] is the terminator and the length is 0.
    Platform::SecureZero(&text[0], text.size());
    text.clear();
}

void WipeString(std::wstring& text)
{
    text.resize(text.capacity());
    // The length is in bytes, so the count of elements is multiplied by the size of one.
    Platform::SecureZero(&text[0], text.size() * sizeof(wchar_t));
    text.clear();
}

// ---- CachedCredentials / ProxyCredentialsCache ----------------------------------------

CachedCredentials& CachedCredentials::operator=(const CachedCredentials& other)
{
    // Without this test a self-assignment would wipe the very texts it is about to copy.
    if (this == &other)
        return *this;
    // Wiped before the assignment, which could free the old buffer with its content or leave the
    // tail of a longer text behind.
    WipeString(user);
    WipeString(password);
    scheme = other.scheme;
    user = other.user;
    password = other.password;
    refused = other.refused;
    isProxy = other.isProxy;
    return *this;
}

CachedCredentials::~CachedCredentials()
{
    WipeString(user);
    WipeString(password);
}

// Copies the entry out under the lock, so no caller holds a reference into the map. When nothing
// is found, out stays as it was.
bool ProxyCredentialsCache::Find(const std::wstring& resource, CachedCredentials& out) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto entry = m_entries.find(resource);
    if (entry == m_entries.end())
        return false;
    out = entry->second;
    return true;
}

void ProxyCredentialsCache::Store(const std::wstring& resource, const CachedCredentials& entry)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries[resource] = entry;
}

CachedCredentials ProxyCredentialsCache::MarkRefused(const std::wstring& resource)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // operator[] creates an entry when there is none: refused, with an empty user.
    // GetCachedCredentialsForRealm relies on that empty user to tell it from credentials a server
    // turned down.
    CachedCredentials& entry = m_entries[resource];
    entry.refused = true;
    return entry;
}

// Tells only that an entry exists; a refused one counts too.
bool ProxyCredentialsCache::Has(const std::wstring& resource) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries.count(resource) != 0;
}

// ---- Lookup ---------------------------------------------------------------------------

bool GetCachedCredentialsForRealm(ProxyCredentialsCache& cache, WebAuthenticator* authenticator, int& scheme,
                                  const std::wstring& resource, bool isProxy, const std::wstring& realm,
                                  std::string& user, std::string& password)
{
    // scheme is in and out: a usable cache entry replaces it with the scheme it was stored with.
    // On false nothing usable was found, and lastError tells the authenticator why it is being
    // asked.
    WebAuthenticator::TLastError lastError = WebAuthenticator::FirstRequest;
    CachedCredentials entry;
    if (cache.Find(resource, entry))
    {
        // AskNow passes over the cache: an existing entry is taken as turned down, even if nobody
        // had marked it before.
        if (scheme == ProxyAuthScheme::AskNow)
        {
            cache.MarkRefused(resource);
            lastError = WebAuthenticator::RefusedByServer;
        }
        else if (!entry.refused)
        {
            user = entry.user;
            password = entry.password;
            scheme = entry.scheme;
            return true;
        }
        else
        {
            // A refused entry without a user comes from MarkRefused on an unknown resource. No
            // credentials were tried there, so the authenticator is asked as for the first time.
            lastError =
                entry.user.empty() ? WebAuthenticator::FirstRequest : WebAuthenticator::RefusedByServer;
        }
    }
    // Stands after the cache search, so CacheOnly or a null authenticator still succeeds with a
    // usable entry.
    if (scheme == ProxyAuthScheme::CacheOnly || authenticator == nullptr)
        return false;

    std::wstring wideUser, widePassword;
    WipeGuard wipe(wideUser, widePassword);
    for (int answer = 0; answer < MaxAnswers; ++answer)
    {
        // Every round starts with empty texts, so nothing of a rejected answer remains when the
        // authenticator gives up.
        WipeString(user);
        WipeString(password);
        WipeString(wideUser);
        WipeString(widePassword);
        if (!authenticator->GetCredentialsForRealm(resource, isProxy, realm, lastError, wideUser,
                                                   widePassword))
            return false;
        // The user is checked before the password, and lastError names the field at fault for the
        // next round.
        if (HasControlCharacter(wideUser))
        {
            lastError = WebAuthenticator::UserRejected;
            continue;
        }
        if (HasControlCharacter(widePassword))
        {
            lastError = WebAuthenticator::PasswordRejected;
            continue;
        }
        user = CUtils::WstringToStringUTF8(wideUser);
        password = CUtils::WstringToStringUTF8(widePassword);
        if (scheme == ProxyAuthScheme::Basic)
        {
            // Basic joins both with ":" and the reader splits at the first one: user "a:b" with
            // password "c" would arrive as "a" and "b:c". A ":" in the password does no harm.
            if (user.find(':') != std::string::npos)
            {
                lastError = WebAuthenticator::UserRejected;
                continue;
            }
        }
        else if (scheme == ProxyAuthScheme::Socks5UserPass)
        {
            // Measured after the conversion to UTF-8, since the length field counts bytes: 128
            // letters of two bytes each make 256 and are rejected.
            if (user.size() > MaxSocksCredentialLength)
            {
                lastError = WebAuthenticator::UserRejected;
                continue;
            }
            if (password.size() > MaxSocksCredentialLength)
            {
                lastError = WebAuthenticator::PasswordRejected;
                continue;
            }
        }
        else if (scheme != ProxyAuthScheme::AskNow)
        {
            WipeString(user);
            WipeString(password);
            return false;
        }
        // Stored as soon as the form checks pass. Its destructor wipes this local copy on leaving
        // the scope.
        CachedCredentials accepted;
        accepted.scheme = scheme;
        accepted.user = user;
        accepted.password = password;
        accepted.isProxy = isProxy;
        cache.Store(resource, accepted);
        return true;
    }
    // Every answer was rejected: nothing usable to offer.
    WipeString(user);
    WipeString(password);
    return false;
}

bool GetCachedCredentialsForRealmW(ProxyCredentialsCache& cache, WebAuthenticator* authenticator,
                                   const std::wstring& resource, bool isProxy, const std::wstring& realm,
                                   std::wstring& user, std::wstring& password)
{
    // With AskNow this variant does not return cached credentials but asks the authenticator each
    // time. The output texts are written only on success.
    int scheme = ProxyAuthScheme::AskNow;
    std::string narrowUser, narrowPassword;
    const bool found = GetCachedCredentialsForRealm(cache, authenticator, scheme, resource, isProxy, realm,
                                                    narrowUser, narrowPassword);
    if (found)
    {
        user = CUtils::StringUTF8ToWstring(narrowUser);
        password = CUtils::StringUTF8ToWstring(narrowPassword);
    }
    WipeString(narrowUser);
    WipeString(narrowPassword);
    return found;
}

void MarkCredentialsRefused(ProxyCredentialsCache& cache, const std::wstring& resource)
{
    cache.MarkRefused(resource);
}

// Also true for refused entries, so it does not promise that a lookup will succeed without asking.
bool HasCredentials(const ProxyCredentialsCache& cache, const std::wstring& resource)
{
    return cache.Has(resource);
}

bool AddProxyAuthorization(ProxyCredentialsCache& cache, WebAuthenticator* authenticator,
                           const std::wstring& resource, int scheme, const std::wstring& realm,
                           HTTPHeaders& headers)
{
    // No authentication needs no header, so this counts as success and the authenticator is not
    // bothered.
    if (scheme == ProxyAuthScheme::None)
        return true;
    std::string user, password;
    const bool found =
        GetCachedCredentialsForRealm(cache, authenticator, scheme, resource, true, realm, user, password);
    // SetBasicProxyAuthorization throws when the scheme, which the cache may have replaced, is not
    // Basic. Both texts are wiped before the exception goes on.
    try
    {
        if (found)
            SetBasicProxyAuthorization(scheme, user, password, headers);
    }
    catch (...)
    {
        WipeString(user);
        WipeString(password);
        throw;
    }
    WipeString(user);
    WipeString(password);
    return found;
}

void SetBasicProxyAuthorization(int scheme, const std::string& user, const std::string& password,
                                HTTPHeaders& headers)
{
    // Checked before the header is touched, so a refused scheme leaves headers unchanged.
    if (scheme != ProxyAuthScheme::Basic)
        throw KXException(std::string("Unsupported authentication method"));
    // User "a" and password "b" make "a:b" and the header value "Basic YTpi". Base64 only encodes,
    // so value is as secret as pair and both are wiped.
    std::string pair = user + ":" + password;
    std::string value = "Basic " + Base64::Encode(pair);
    headers.SetHeader("Proxy-Authorization", value);
    WipeString(pair);
    WipeString(value);
}

// Reads "Basic realm="Corp"" as scheme Basic and realm Corp. On false scheme is unchanged, but
// realm may already be set, because the parameters are read before the scheme name is judged.
bool ParseAuthenticateHeader(const std::string& value, int& scheme, std::wstring& realm)
{
    const size_t space = value.find(' ');
    if (space == std::string::npos)
        return false;
    const std::string name = value.substr(0, space);
    for (const std::string& rawPart : CUtils::Split(value.substr(space + 1), ';', false, false))
    {
        const std::string part = CUtils::Trim(rawPart, " \r\n\t");
        const size_t equals = part.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string parameter = CUtils::Trim(part.substr(0, equals), " \r\n\t");
        if (CUtils::StringsEqualsCaseInsensitive(parameter, std::string("realm")))
            realm = CUtils::StringUTF8ToWstring(
                CUtils::RemoveQuotes(CUtils::Trim(part.substr(equals + 1), " \r\n\t"), '"'));
    }
    // "basic" in any case is accepted, "NTLM" only as written here.
    if (CUtils::StringsEqualsCaseInsensitive(name, std::string("Basic")))
        scheme = ProxyAuthScheme::Basic;
    else if (name == "NTLM")
        scheme = ProxyAuthScheme::Ntlm;
    else
        return false;
    return true;
}

// False means either that the challenge was not understood or that no credentials were found;
// headers is unchanged in both cases.
bool HandleProxyAuthenticate(ProxyCredentialsCache& cache, WebAuthenticator* authenticator,
                             const std::wstring& resource, const std::string& value, HTTPHeaders& headers)
{
    int scheme = ProxyAuthScheme::None;
    std::wstring realm;
    if (!ParseAuthenticateHeader(value, scheme, realm))
        return false;
    return AddProxyAuthorization(cache, authenticator, resource, scheme, realm, headers);
}
