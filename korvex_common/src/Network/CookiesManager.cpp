#include "Network/CookiesManager.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Network/PublicSuffixList.h"
#include "platform/FileSystem.h"
#include "platform/FolderCarry.h"
#include "platform/FolderTrust.h"
#include "platform/StoreTables.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

namespace
{
const char* const LogFile = "src/Network/CookiesManager";
// The blanks around a cookie's name, value and attributes (RFC 6265 WSP).
const char* const CookieBlanks = " \t";

const char* const CreateCookiesTable = StoreTables::Cookies;
const char* const CreateMetaTable =
    "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR)";

// Microseconds in a second, and from 1601-01-01 (the browser's epoch) to 1970-01-01.
constexpr int64_t MicrosPerSecond = 1000000;
constexpr int64_t UnixEpochSince1601Seconds = 11644473600LL;
// Max-Age values beyond this many seconds (about 400 days, the browser's own cap) are capped.
constexpr int64_t MaxCookieAgeSeconds = 400LL * 24 * 3600;

void LogSqlite(bool isError, int line, const char* function, const char* text, sqlite3* db, int code)
{
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    CKXLogger::Log(isError, LogFile, line, function, TFormatPackage(text, message, code));
}

// A prepared statement that finalises itself.
class Statement
{
public:
    Statement(sqlite3* db, const char* sql)
    {
        m_result = sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int PrepareResult() const { return m_result; }
    sqlite3_stmt* Get() const { return m_statement; }
    void Text(int index, const std::string& text)
    {
        sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Blob(int index, const std::string& bytes)
    {
        sqlite3_bind_blob(m_statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    void Int(int index, int64_t value) { sqlite3_bind_int64(m_statement, index, value); }
    std::string Column(int index) const
    {
        const void* data = sqlite3_column_blob(m_statement, index);
        const int size = sqlite3_column_bytes(m_statement, index);
        return data != nullptr ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                               : std::string();
    }

private:
    sqlite3_stmt* m_statement = nullptr;
    int m_result;
};

int64_t NowSince1601()
{
    return CUtils::GetCurrentTimeMicro();
}

// ---- Cookie dates (RFC 6265, 5.1.1) ------------------------------------------------

bool IsDateDelimiter(unsigned char c)
{
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Leading digits (minDigits..maxDigits of them); the rest of the token must not be a digit.
bool LeadingNumber(const std::string& token, size_t minDigits, size_t maxDigits, int& value, size_t& used)
{
    used = 0;
    value = 0;
    while (used < token.size() && std::isdigit(static_cast<unsigned char>(token[used])) && used < maxDigits)
        value = value * 10 + (token[used++] - '0');
    return used >= minDigits &&
           (used == token.size() || !std::isdigit(static_cast<unsigned char>(token[used])));
}

bool ParseTime(const std::string& token, int& hour, int& minute, int& second)
{
    int* parts[] = {&hour, &minute, &second};
    size_t position = 0;
    for (int i = 0; i < 3; ++i)
    {
        size_t used = 0;
        const std::string rest = token.substr(position);
        if (!LeadingNumber(rest, 1, 2, *parts[i], used))
            return false;
        position += used;
        if (i < 2)
        {
            if (position >= token.size() || token[position] != ':')
                return false;
            ++position;
        }
    }
    return true;
}

int MonthOf(const std::string& token)
{
    static const char* const Months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    if (token.size() < 3)
        return 0;
    const std::string prefix = CUtils::ToLowerCase(token.substr(0, 3));
    for (int i = 0; i < 12; ++i)
        if (prefix == Months[i])
            return i + 1;
    return 0;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The date of an Expires attribute in microseconds since 1601, false when it is not one.
bool ParseCookieDate(const std::string& text, int64_t& since1601)
{
    bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && IsDateDelimiter(static_cast<unsigned char>(text[i])))
            ++i;
        const size_t start = i;
        while (i < text.size() && !IsDateDelimiter(static_cast<unsigned char>(text[i])))
            ++i;
        const std::string token = text.substr(start, i - start);
        if (token.empty())
            continue;
        size_t used = 0;
        int value = 0;
        if (!haveTime && ParseTime(token, hour, minute, second))
            haveTime = true;
        else if (!haveDay && LeadingNumber(token, 1, 2, value, used))
            haveDay = true, day = value;
        else if (!haveMonth && MonthOf(token) != 0)
            haveMonth = true, month = MonthOf(token);
        else if (!haveYear && LeadingNumber(token, 2, 4, value, used))
            haveYear = true, year = value;
    }
    if (haveYear && year >= 70 && year <= 99)
        year += 1900;
    else if (haveYear && year >= 0 && year <= 69)
        year += 2000;
    if (!haveTime || !haveDay || !haveMonth || !haveYear || day < 1 || day > 31 || year < 1601 || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    const int64_t unixSeconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    since1601 = (unixSeconds + UnixEpochSince1601Seconds) * MicrosPerSecond;
    return true;
}

// Max-Age: an optional "-" and digits only; false for anything else (then it is ignored).
bool ParseMaxAge(const std::string& text, int64_t& seconds)
{
    const size_t digitsFrom = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() <= digitsFrom)
        return false;
    int64_t value = 0;
    for (size_t i = digitsFrom; i < text.size(); ++i)
    {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), MaxCookieAgeSeconds);
    }
    seconds = digitsFrom == 1 ? -value : value;
    return true;
}

// ---- Hosts ----------------------------------------------------------------------------

// A name without the dots that may end it: "victim.co.uk." is the host "victim.co.uk" (an
// absolute name), whose cookies and Domain attributes are judged as that one's.
std::string WithoutTrailingDots(std::string name)
{
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

// The host without a port or trailing dot, in lower case; "[::1]:80" keeps "[::1]". User
// information ("user:pass@host") names no host and goes.
std::string HostKeyOf(const std::string& host)
{
    std::string text = host.substr(0, std::strlen(host.c_str()));
    text.erase(0, text.rfind('@') + 1);
    if (!text.empty() && text[0] == '[')
    {
        const size_t close = text.find(']');
        text = close == std::string::npos ? text : text.substr(0, close + 1);
    }
    else
    {
        const size_t colon = text.rfind(':');
        if (colon != std::string::npos)
            text.erase(colon);
    }
    return CUtils::ToLowerCase(WithoutTrailingDots(text));
}

bool IsIPAddress(const std::string& host)
{
    if (!host.empty() && host[0] == '[')
        return true;
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

// The host keys whose cookies a request to host may carry: the host itself and, for a
// name, every ".domain" it lies in (RFC 6265 domain matching).
std::vector<std::string> CandidateHostKeys(const std::string& host)
{
    std::vector<std::string> keys{host};
    if (IsIPAddress(host))
        return keys;
    for (size_t dot = host.find('.');; dot = host.find('.', dot + 1))
    {
        const std::string domain = dot == std::string::npos ? "." + host : host.substr(dot);
        if (domain.size() > 1)
            keys.push_back(domain);
        if (dot == std::string::npos)
            break;
    }
    return keys;
}
struct ParsedCookie
{
    std::string name;
    std::string value;
    std::string path = "/";
    std::string domain;
    int64_t expiresUtc = 0;
    bool hasExpires = false;
    bool remove = false;
    bool httpOnly = false;
    bool secure = false;
};
} // namespace

// ---- Construction and paths -------------------------------------------------------------

CookiesManager::CookiesManager() : CookiesManager(std::string(), false) {}

CookiesManager::CookiesManager(const std::string& databasePath, bool inMemory)
    : m_databasePath(databasePath.empty() ? GetCookiesPath() + CUtils::GetPathSeparator() + "Cookies"
                                          : databasePath),
      m_inMemory(inMemory)
{
}

CookiesManager::~CookiesManager()
{
    if (m_memoryDb != nullptr)
        sqlite3_close(m_memoryDb);
}

std::string CookiesManager::GetCookiesPath()
{
    const std::string data = CUtils::ToNativePath(Config::GetUserDataDir());
    const std::string folder = data + BrowserVersionFolder + "/cookies";
    // The user's cookies are the user's alone: the folders are made private (0700), judged
    // along their whole way, before anything is copied in. In a data folder that is not the
    // user's own nothing is made or copied.
    const FolderTrust::Folder cookies =
        Config::WhyNotUserDataDir().empty()
            ? FolderTrust::OpenOrMake(folder, FolderTrust::Making{data.substr(0, data.size() - 1), 0})
            : FolderTrust::Folder();
    if (!cookies.IsOpen())
    {
        KX_LOG_ERROR("The cookie folder {0} cannot be made the user's own ({1}): no earlier cookies are taken over",
                     folder, cookies.WhyNot().empty() ? Config::WhyNotUserDataDir() : cookies.WhyNot());
        return folder;
    }
    // Earlier releases' cookie folders: the database is copied once, as it stood between two
    // of its writer's transactions, never moved (a host of that release may still use it),
    // and only from a folder that is the user's or the administrator's and nobody else may
    // write (one another user made holds cookies of that user's choosing, which the user's
    // requests would send). Once the browser's database is here, nothing old is copied over it.
    // One turn for all the earlier folders, taken at the first that is there and waited for as
    // long as a start waits for another process's carry: past it the start serves with the jar
    // as it is, and the folders not taken over yet are taken over at a later start.
    FolderCarry::CarriedMarks marks;
    int turnError = -1;
    auto haveTurn = [&]
    {
        if (turnError >= 0)
            return turnError == 0;
        turnError = marks.Take(cookies.Descriptor(), FolderCarry::TurnWaitMs);
        if (turnError == EWOULDBLOCK)
            KX_LOG_INFO("No earlier cookies are taken over into {0} now: another process of the user takes them "
                        "over meanwhile",
                        cookies.Path());
        else if (turnError != 0)
            KX_LOG_ERROR("No earlier cookies are taken over into {0}: its mark of what was taken over cannot be "
                         "had ({1})",
                         cookies.Path(), std::string(std::strerror(turnError)));
        return turnError == 0;
    };
    auto takeOver = [&](const std::string& earlier)
    {
        std::string old = earlier;
        while (old.size() > 1 && old.back() == '/')
            old.pop_back();
        const FolderTrust::Folder source = FolderTrust::OpenForReading(old);
        if (!source.IsOpen())
        {
            if (source.Error() != ENOENT)
                KX_LOG_ERROR("The earlier cookie folder {0} is not taken over: {1}", old, source.WhyNot());
            return;
        }
        if (!haveTurn() || marks.Has(old))
            return;
        FolderCarry::Carry carry(source.Descriptor(), cookies.Descriptor(), source.Path(), cookies.Path(),
                                 FolderCarry::Bounds());
        if (carry.CopyDatabase("Cookies") == FolderCarry::Outcome::Copied)
            KX_LOG_INFO("The cookies of {0} were copied into {1}: a host of an earlier release still running keeps "
                        "its own there",
                        old, cookies.Path());
        for (const std::string& refusal : carry.Done().refusals)
            KX_LOG_ERROR("An earlier cookie database is not taken over: {0}", refusal);
        // Taken over once (unless its writer kept it busy throughout: then again next time).
        if (carry.Done().putOff.empty())
            marks.Add(old);
    };
    takeOver(data + "cookies");
    takeOver(CUtils::ToNativePath(Config::GetProgramDataKorvexPath() + CUtils::GetPathSeparatorW() +
                                  CUtils::GetModuleId(true) + CUtils::GetPathSeparatorW() + L"cookies"));
    takeOver(CUtils::ToNativePath(CUtils::GetModuleDirPath() + CUtils::GetPathSeparatorW() + L"cookies"));
    return cookies.Path();
}

void CookiesManager::SetOSEncryptionPassword(const std::string& password)
{
    if (password.empty())
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_osEncryptionPassword = CUtils::ReplaceAll(password, "%3d", "=");
}

// ---- Database ---------------------------------------------------------------------------

int CookiesManager::OpenDB(sqlite3*& db)
{
    static const char* const Function = "CookiesManager::OpenDB";
    if (m_memoryDb != nullptr)
    {
        db = m_memoryDb;
        return SQLITE_OK;
    }
    // A jar in the user's data folder is used only while its folder is the user's alone, every
    // folder on its way judged from "/" down: another user's folder would hold cookies of that
    // user's choosing, and keep what the user's requests store.
    const std::wstring path = CUtils::StringUTF8ToWstring(m_databasePath);
    const bool inDataFolder = Config::IsInUserDataDir(path);
    std::string opened = m_databasePath;
    int privateError = 0;
    if (inDataFolder)
    {
        const size_t separator = m_databasePath.rfind('/');
        const FolderTrust::Folder folder = FolderTrust::Open(m_databasePath.substr(0, separator), FolderTrust::End::Own);
        const std::string why = !Config::WhyNotUserDataDir().empty() ? Config::WhyNotUserDataDir() : folder.WhyNot();
        if (!why.empty())
        {
            // Said once: every request asks the jar again.
            static std::atomic<bool> told{false};
            if (!told.exchange(true))
                KX_LOG_ERROR("The cookie database {0} is not opened: its folder is not the user's own ({1})",
                             m_databasePath, why);
            return SQLITE_CANTOPEN;
        }
        // Made (or kept) the user's alone in the folder judged, never through a link; SQLite
        // then opens it by the walked path, which nobody else can change: no folder on it can
        // be replaced but by the user (and it follows no link, SQLITE_OPEN_NOFOLLOW).
        const std::string name = m_databasePath.substr(separator + 1);
        privateError = FileSystem::MakePrivateFile("/proc/self/fd/" + std::to_string(folder.Descriptor()) + "/" + name);
        opened = folder.Path() + "/" + name;
    }
    else
    {
        // The user's cookies are for the user alone: the database (and with it the journals
        // SQLite makes beside it with its mode) is made, or kept, of mode 0600.
        const bool fileName = !m_databasePath.empty() && m_databasePath != ":memory:" &&
                              m_databasePath.compare(0, 5, "file:") != 0;
        privateError = fileName ? FileSystem::MakePrivateFile(m_databasePath) : 0;
    }
    if (privateError != 0 && privateError != ENOENT && privateError != EACCES)
        KX_LOG_ERROR("The cookie database {0} cannot be kept private: {1}", m_databasePath,
                     std::string(std::strerror(privateError)));
    sqlite3* file = nullptr;
    int result = inDataFolder ? sqlite3_open_v2(opened.c_str(), &file,
                                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr)
                              : sqlite3_open(m_databasePath.c_str(), &file);
    if (result != SQLITE_OK)
    {
        LogSqlite(true, __LINE__, Function, "CookiesManager::OpenDB err: {0} - {1}", file, result);
        sqlite3_close(file);
        return result;
    }
    // An existing browser database keeps its own tables.
    sqlite3_exec(file, CreateCookiesTable, nullptr, nullptr, nullptr);
    sqlite3_exec(file, CreateMetaTable, nullptr, nullptr, nullptr);
    db = file;
    if (!m_inMemory)
        return SQLITE_OK;
    sqlite3* memory = nullptr;
    result = sqlite3_open(":memory:", &memory);
    if (result != SQLITE_OK)
    {
        LogSqlite(true, __LINE__, Function, "CookiesManager::OpenDB open memory db err: {0} - {1}", memory,
                  result);
        sqlite3_close(memory);
        return SQLITE_OK;
    }
    sqlite3_backup* backup = sqlite3_backup_init(memory, "main", file, "main");
    result = backup != nullptr ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(memory);
    if (backup != nullptr)
        sqlite3_backup_finish(backup);
    if (result != SQLITE_DONE)
    {
        LogSqlite(true, __LINE__, Function, "CookiesManager::OpenDB failed backup to memory err: {0} - {1}",
                  memory, result);
        sqlite3_close(memory);
        return SQLITE_OK;
    }
    sqlite3_close(file);
    m_memoryDb = memory;
    db = memory;
    return SQLITE_OK;
}

void CookiesManager::CloseDB(sqlite3* db)
{
    if (db != nullptr && db != m_memoryDb)
        sqlite3_close(db);
}

void CookiesManager::SetLimits(const Limits& limits)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_limits = limits;
}

CookiesManager::Limits CookiesManager::GetLimits() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_limits;
}

std::string CookiesManager::GetOSEncryptionPassword() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_osEncryptionPassword;
}

std::string CookiesManager::RevealValue(const std::string& sealed) const
{
    std::string plain;
    if (CUtils::OSDecryptString(sealed, plain, m_osEncryptionPassword))
        return plain;
    plain.clear();
    if (CUtils::DecryptAESGCM(sealed, plain, m_osEncryptionPassword))
        return plain;
    return std::string();
}

// ---- Storing ------------------------------------------------------------------------------

namespace
{
void ApplyAttribute(const std::string& key, const std::string& value, ParsedCookie& cookie, bool& haveMaxAge,
                    int64_t now)
{
    if (key == "expires")
    {
        int64_t when = 0;
        if (!haveMaxAge && ParseCookieDate(value, when))
        {
            cookie.hasExpires = true;
            cookie.expiresUtc = when;
            cookie.remove = when <= now;
        }
    }
    else if (key == "max-age")
    {
        int64_t seconds = 0;
        if (ParseMaxAge(value, seconds))
        {
            // Max-Age wins over Expires whatever their order.
            haveMaxAge = true;
            cookie.hasExpires = true;
            cookie.remove = seconds <= 0;
            cookie.expiresUtc = now + seconds * MicrosPerSecond;
        }
    }
    else if (key == "path")
    {
        cookie.path = !value.empty() && value[0] == '/' ? value : "/";
    }
    else if (key == "domain")
    {
        std::string domain = WithoutTrailingDots(CUtils::ToLowerCase(value));
        if (!domain.empty() && domain[0] == '.')
            domain.erase(0, 1);
        cookie.domain = domain;
    }
    else if (key == "httponly")
    {
        cookie.httpOnly = true;
    }
    else if (key == "secure")
    {
        cookie.secure = true;
    }
}

// A control character (a tab aside) in a name or value would end a line of the request head
// the cookie goes back in, or cut the text where it is read as C text.
bool HoldsControl(const std::string& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c)
                       {
                           const auto byte = static_cast<unsigned char>(c);
                           return (byte < 0x20 && byte != '\t') || byte == 0x7F;
                       });
}

std::string TrimBlanks(const std::string& text)
{
    return CUtils::Trim(text, std::string(CookieBlanks));
}

// A Set-Cookie value read as RFC 6265 5.2 reads it: the name and value end at the first ";",
// each attribute at the next one, with the blanks around each part trimmed, so "a=1;Secure"
// is the cookie a=1 with the Secure attribute. False when the cookie is to be ignored: no
// "=", an empty name, a control character in the name or value, or a name and value longer
// than the jar keeps. An attribute value longer than MaxAttributeValueBytes is ignored.
bool ParseSetCookie(const std::string& headerValue, size_t maxCookieBytes, ParsedCookie& cookie)
{
    const size_t semicolon = headerValue.find(';');
    const std::string pair = headerValue.substr(0, semicolon);
    const size_t equals = pair.find('=');
    if (equals == std::string::npos)
        return false;
    cookie.name = TrimBlanks(pair.substr(0, equals));
    cookie.value = TrimBlanks(pair.substr(equals + 1));
    if (cookie.name.empty() || HoldsControl(cookie.name) || HoldsControl(cookie.value) ||
        cookie.name.size() + cookie.value.size() > maxCookieBytes)
        return false;
    const int64_t now = NowSince1601();
    bool haveMaxAge = false;
    for (size_t start = semicolon; start != std::string::npos;)
    {
        const size_t end = headerValue.find(';', start + 1);
        const std::string attribute =
            headerValue.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        start = end;
        const size_t split = attribute.find('=');
        const std::string value = split == std::string::npos ? std::string() : TrimBlanks(attribute.substr(split + 1));
        if (value.size() <= CookiesManager::MaxAttributeValueBytes)
            ApplyAttribute(CUtils::ToLowerCase(TrimBlanks(attribute.substr(0, split))), value, cookie, haveMaxAge, now);
    }
    return true;
}

// The host key a cookie is stored under: the request host, or ".domain" for a Domain
// attribute that the host lies in; empty when the Domain attribute names another site or
// a public suffix, whose cookie would reach every site under it (RFC 6265 5.3 step 5).
std::string StoredHostKey(const std::string& requestHost, const std::string& domain)
{
    if (domain.empty() || IsIPAddress(requestHost))
        return domain.empty() || domain == requestHost ? requestHost : std::string();
    if (PublicSuffixList::IsPublicSuffix(domain))
        return domain == requestHost ? requestHost : std::string();
    if (domain == requestHost)
        return "." + domain;
    if (requestHost.size() <= domain.size() ||
        requestHost.compare(requestHost.size() - domain.size(), domain.size(), domain) != 0 ||
        requestHost[requestHost.size() - domain.size() - 1] != '.')
        return std::string();
    return "." + domain;
}

int DeleteCookie(sqlite3* db, const std::string& hostKey, const std::string& name)
{
    Statement statement(db, "DELETE FROM cookies WHERE host_key = ?1 AND name = ?2");
    if (statement.PrepareResult() != SQLITE_OK)
        return statement.PrepareResult();
    statement.Text(1, hostKey);
    statement.Text(2, name);
    const int result = sqlite3_step(statement.Get());
    return result == SQLITE_DONE ? SQLITE_OK : result;
}

int StoreCookie(sqlite3* db, const std::string& hostKey, const ParsedCookie& cookie,
                const std::string& password)
{
    static const char* const Function = "CookiesManager::SetCookie";
    std::string sealed;
    // A value that cannot be sealed is not kept in clear text.
    if (!CUtils::OSEncryptString(cookie.value, sealed, password))
    {
        CKXLogger::Log(true, LogFile, __LINE__, Function,
                       TFormatPackage("CookiesManager::SetCookie-protect value failed: {0}", cookie.name));
        return SQLITE_ERROR;
    }
    const int64_t now = NowSince1601();
    int result;
    {
        Statement update(db, "UPDATE cookies SET value = '', path = ?1, is_httponly = ?2, is_secure = ?3, "
                             "last_access_utc = ?4, has_expires = ?5, expires_utc = ?6, encrypted_value = ?7 "
                             "WHERE host_key = ?8 AND name = ?9");
        result = update.PrepareResult();
        if (result == SQLITE_OK)
        {
            update.Text(1, cookie.path);
            update.Int(2, cookie.httpOnly ? 1 : 0);
            update.Int(3, cookie.secure ? 1 : 0);
            update.Int(4, now);
            update.Int(5, cookie.hasExpires ? 1 : 0);
            update.Int(6, cookie.expiresUtc);
            update.Blob(7, sealed);
            update.Text(8, hostKey);
            update.Text(9, cookie.name);
            result = sqlite3_step(update.Get());
            if (result == SQLITE_DONE && sqlite3_changes(db) > 0)
                return SQLITE_OK;
        }
    }
    LogSqlite(false, __LINE__, Function, "CookiesManager::SetCookie-update db: {0} - {1}", db, result);
    // creation_utc is the key: two cookies stored within one clock tick still get two rows.
    Statement insert(
        db, "INSERT INTO cookies (creation_utc, host_key, name, value, path, expires_utc, is_secure, "
            "is_httponly, last_access_utc, has_expires, is_persistent, priority, encrypted_value) "
            "VALUES (MAX(?1, IFNULL((SELECT MAX(creation_utc) FROM cookies) + 1, 0)), ?2, ?3, '', ?4, "
            "?5, ?6, ?7, ?1, ?8, 1, 1, ?9)");
    result = insert.PrepareResult();
    if (result == SQLITE_OK)
    {
        insert.Int(1, now);
        insert.Text(2, hostKey);
        insert.Text(3, cookie.name);
        insert.Text(4, cookie.path);
        insert.Int(5, cookie.expiresUtc);
        insert.Int(6, cookie.secure ? 1 : 0);
        insert.Int(7, cookie.httpOnly ? 1 : 0);
        insert.Int(8, cookie.hasExpires ? 1 : 0);
        insert.Blob(9, sealed);
        result = sqlite3_step(insert.Get());
        if (result == SQLITE_DONE)
            return SQLITE_OK;
    }
    LogSqlite(true, __LINE__, Function, "CookiesManager::SetCookie-insert db: {0} - {1}", db, result);
    return result;
}

// The site a host key belongs to: its registrable domain with every name under it
// ("shop.example.co.uk" for "a.shop.example.co.uk" and ".shop.example.co.uk"); for an address
// and a name that has no registrable domain ("intranet", "localhost", "github.io") the host
// alone, as the names under it are sites of their own ("wiki.intranet", "me.github.io").
struct Site
{
    std::string name;
    bool withSubdomains = false;

    // The condition on host_key of the site's cookies, the name bound as ?1.
    const char* HostKeyCondition() const
    {
        return withSubdomains ? "(host_key = ?1 OR substr(host_key, -length(?1) - 1) = '.' || ?1)"
                              : "(host_key = ?1 OR host_key = '.' || ?1)";
    }
};

Site SiteOf(const std::string& hostKey)
{
    const std::string host = !hostKey.empty() && hostKey[0] == '.' ? hostKey.substr(1) : hostKey;
    const std::string domain = IsIPAddress(host) ? std::string() : PublicSuffixList::RegistrableDomain(host);
    return domain.empty() ? Site{host, false} : Site{domain, true};
}

int Run(Statement& statement)
{
    if (statement.PrepareResult() != SQLITE_OK)
        return statement.PrepareResult();
    const int result = sqlite3_step(statement.Get());
    return result == SQLITE_DONE ? SQLITE_OK : result;
}

int64_t Count(sqlite3* db, const char* sql, const std::string& site)
{
    Statement count(db, sql);
    if (!site.empty())
        count.Text(1, site);
    return count.PrepareResult() == SQLITE_OK && sqlite3_step(count.Get()) == SQLITE_ROW
               ? sqlite3_column_int64(count.Get(), 0)
               : 0;
}

// The jar keeps at most maxPerDomain cookies of one site and maxTotal in all (RFC 6265 6.1),
// whatever servers set: over a limit, expired cookies go first, then the ones set or used
// longest ago. Run after each cookie is stored, so the new one is never the one to go.
int KeepWithinLimits(sqlite3* db, const std::string& hostKey, const CookiesManager::Limits& limits)
{
    const Site site = SiteOf(hostKey);
    const std::string ofTheSite = site.HostKeyCondition();
    if (Count(db, ("SELECT count(*) FROM cookies WHERE " + ofTheSite).c_str(), site.name) <= limits.maxPerDomain &&
        Count(db, "SELECT count(*) FROM cookies", std::string()) <= limits.maxTotal)
        return SQLITE_OK;
    Statement expired(db, "DELETE FROM cookies WHERE expires_utc != 0 AND expires_utc < ?1");
    expired.Int(1, NowSince1601());
    Statement overTheSite(db, ("DELETE FROM cookies WHERE creation_utc IN (SELECT creation_utc FROM cookies WHERE " +
                               ofTheSite + " ORDER BY last_access_utc DESC, creation_utc DESC LIMIT -1 OFFSET ?2)")
                                  .c_str());
    overTheSite.Text(1, site.name);
    overTheSite.Int(2, limits.maxPerDomain);
    Statement inAll(db, "DELETE FROM cookies WHERE creation_utc IN (SELECT creation_utc FROM cookies "
                        "ORDER BY last_access_utc DESC, creation_utc DESC LIMIT -1 OFFSET ?1)");
    inAll.Int(1, limits.maxTotal);
    int result = SQLITE_OK;
    for (Statement* statement : {&expired, &overTheSite, &inAll})
        if (result == SQLITE_OK)
            result = Run(*statement);
    if (result != SQLITE_OK)
        LogSqlite(true, __LINE__, "CookiesManager::SetCookie", "CookiesManager::SetCookie-limits db: {0} - {1}", db,
                  result);
    return result;
}
} // namespace

int CookiesManager::SetCookie(const std::string& host, const std::string& headerValue)
{
    std::lock_guard<std::mutex> lock(m_lock);
    sqlite3* db = nullptr;
    int result = OpenDB(db);
    if (result != SQLITE_OK)
    {
        LogSqlite(true, __LINE__, "CookiesManager::SetCookie", "CookiesManager::SetCookie-open db: {0} - {1}",
                  nullptr, result);
        return result;
    }
    ParsedCookie cookie;
    const bool parsed = ParseSetCookie(headerValue, m_limits.maxCookieBytes, cookie);
    const std::string hostKey = parsed ? StoredHostKey(HostKeyOf(host), cookie.domain) : std::string();
    if (!parsed)
    {
        KX_LOG_INFO("CookiesManager::SetCookie - cookie ignored: no name, a control character or too long");
        result = SQLITE_OK;
    }
    else if (hostKey.empty())
    {
        KX_LOG_INFO("CookiesManager::SetCookie - cookie {0} refused: foreign or public domain", cookie.name);
        result = SQLITE_OK;
    }
    else if (cookie.remove)
    {
        result = DeleteCookie(db, hostKey, cookie.name);
    }
    else
    {
        result = StoreCookie(db, hostKey, cookie, m_osEncryptionPassword);
        if (result == SQLITE_OK)
            result = KeepWithinLimits(db, hostKey, m_limits);
    }
    CloseDB(db);
    return result;
}

// ---- Reading --------------------------------------------------------------------------------

// The statements are finalised before the connection closes (a close with a live statement
// fails).
int CookiesManager::SelectCookies(sqlite3* db, const std::string& host, bool secureChannel,
                                  std::vector<TCookie>& cookies) const
{
    static const char* const Function = "CookiesManager::GetCookiesForHost";
    const std::vector<std::string> keys = CandidateHostKeys(host);
    std::string sent = "path = '/' AND (expires_utc = 0 OR expires_utc >= ?1) AND (is_secure = 0 OR ?2) AND host_key IN (";
    for (size_t i = 0; i < keys.size(); ++i)
        sent += (i == 0 ? "?" : ", ?") + std::to_string(i + 3);
    sent += ")";
    const int64_t now = NowSince1601();
    const auto bind = [&](Statement& statement)
    {
        statement.Int(1, now);
        statement.Int(2, secureChannel ? 1 : 0);
        for (size_t i = 0; i < keys.size(); ++i)
            statement.Text(static_cast<int>(i + 3), keys[i]);
    };
    Statement select(db, ("SELECT name, value, encrypted_value FROM cookies WHERE " + sent + " ORDER BY creation_utc").c_str());
    if (select.PrepareResult() != SQLITE_OK)
    {
        LogSqlite(true, __LINE__, Function, "CookiesManager::GetCookiesForHost-prepare stmt: {0} - {1}", db,
                  select.PrepareResult());
        return select.PrepareResult();
    }
    bind(select);
    int result;
    while ((result = sqlite3_step(select.Get())) == SQLITE_ROW)
    {
        TCookie cookie;
        cookie.name = select.Column(0);
        const std::string sealed = select.Column(2);
        cookie.value = sealed.empty() ? select.Column(1) : RevealValue(sealed);
        cookies.push_back(cookie);
    }
    if (result != SQLITE_DONE)
        return result;
    if (cookies.empty())
        return SQLITE_OK;
    // Cookies going out were used now (RFC 6265 5.4 step 3): the jar's limits let those used
    // longest ago go first. The cookies are sent all the same when this cannot be noted.
    Statement used(db, ("UPDATE cookies SET last_access_utc = ?1 WHERE " + sent).c_str());
    if (used.PrepareResult() == SQLITE_OK)
        bind(used);
    const int noted = Run(used);
    if (noted != SQLITE_OK)
        LogSqlite(false, __LINE__, Function, "CookiesManager::GetCookiesForHost-last access: {0} - {1}", db, noted);
    return SQLITE_OK;
}

int CookiesManager::GetCookiesForHost(const std::string& host, std::vector<TCookie>& cookies,
                                      bool secureChannel)
{
    static const char* const Function = "CookiesManager::GetCookiesForHost";
    cookies.clear();
    std::lock_guard<std::mutex> lock(m_lock);
    sqlite3* db = nullptr;
    int result = OpenDB(db);
    if (result != SQLITE_OK)
    {
        LogSqlite(true, __LINE__, Function, "CookiesManager::GetCookiesForHost-open db: {0} - {1}", nullptr,
                  result);
        return result;
    }
    result = SelectCookies(db, HostKeyOf(host), secureChannel, cookies);
    CloseDB(db);
    return result;
}

std::string CookiesManager::GenerateCookiesHeaderForHost(const std::string& host, bool secureChannel)
{
    std::vector<TCookie> cookies;
    if (GetCookiesForHost(host, cookies, secureChannel) != SQLITE_OK)
        return std::string();
    std::string header;
    for (const TCookie& cookie : cookies)
    {
        // A cookie the browser stored with a control character never reaches a request head.
        if (HoldsControl(cookie.name) || HoldsControl(cookie.value))
            continue;
        header += (header.empty() ? "Cookie: " : "; ") + cookie.name + "=" + cookie.value;
    }
    return header;
}
