#pragma once
// The HTTP client's cookie jar. Cookies live in an SQLite database laid out like the
// embedded browser's own cookie database, so cookies the user got in the browser are
// sent by the library's requests too.

#include "KXExport.h"
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

class KX_EXPORT CookiesManager
{
public:
    struct TCookie
    {
        std::string name;
        std::string value;
    };

    // What the jar keeps: a cookie's name and value together, the cookies of one site (a
    // registrable domain with its subdomains; a host that has none, alone), and cookies in
    // all. Beyond the counts, when a cookie is stored, the cookies set or used longest ago
    // go; a longer cookie is ignored. The counts are browsers' own (RFC 6265 6.1 names only
    // the least a jar keeps), so that nothing the embedded browser stored in the shared
    // database goes when the library stores a cookie.
    struct Limits
    {
        size_t maxCookieBytes = 4096;
        int maxPerDomain = 180;
        int maxTotal = 3300;
    };
    // An attribute value (Path, Domain, Expires ...) longer than this is ignored.
    static constexpr size_t MaxAttributeValueBytes = 1024;

    // The browser's version names the folder of its profile data.
    static constexpr const char* BrowserVersionFolder = "87.1.14+ga29e9a3+chromium-87.0.4280.141";

    // An empty path means the browser's "Cookies" file (GetCookiesPath). With inMemory the
    // file is read once, at the first call, and later changes stay in memory.
    CookiesManager();
    CookiesManager(const std::string& databasePath, bool inMemory);
    ~CookiesManager();
    CookiesManager(const CookiesManager&) = delete;
    CookiesManager& operator=(const CookiesManager&) = delete;

    // The browser's cookie folder (UTF-8), after moving cookies from older locations.
    static std::string GetCookiesPath();

    void SetLimits(const Limits& limits);
    Limits GetLimits() const;

    // The key that the browser's cookie values are sealed with ("%3d" stands for "=").
    void SetOSEncryptionPassword(const std::string& password);
    std::string GetOSEncryptionPassword() const;

    // Stores one "Set-Cookie" value received from host (a port after the host, and user
    // information before it, are ignored), read as RFC 6265 5.2 reads it; a cookie that
    // reads as none (no "=", an empty name, a control character in its name or value, too
    // long) is ignored. 0 or the SQLite code of the failure.
    int SetCookie(const std::string& host, const std::string& headerValue);

    // The unexpired cookies of path "/" that a request to host may carry, noted as used now;
    // Secure cookies only when the request goes over TLS. 0 or the SQLite code of the failure.
    int GetCookiesForHost(const std::string& host, std::vector<TCookie>& cookies, bool secureChannel = false);

    // "Cookie: a=1; b=2" (no line end), empty when there is nothing to send; a stored cookie
    // whose name or value holds a control character is left out.
    std::string GenerateCookiesHeaderForHost(const std::string& host, bool secureChannel = false);

    const std::string& GetDatabasePath() const { return m_databasePath; }

private:
    int OpenDB(sqlite3*& db);
    void CloseDB(sqlite3* db);
    std::string RevealValue(const std::string& sealed) const;
    int SelectCookies(sqlite3* db, const std::string& host, bool secureChannel,
                      std::vector<TCookie>& cookies) const;

    std::string m_databasePath;
    std::string m_osEncryptionPassword;
    bool m_inMemory = false;
    Limits m_limits;
    sqlite3* m_memoryDb = nullptr;
    // Every call works on one shared connection in the in-memory mode.
    mutable std::mutex m_lock;
};
