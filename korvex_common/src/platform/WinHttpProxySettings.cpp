/*
 * Answers a query for the user's proxy settings, either from a record held in memory or by parsing
 * a small ini file. The record wins once SetCurrentUserConfig has stored it, and
 * ResetCurrentUserConfig leads queries back to the file. Nothing read from the file is kept, so
 * each query that goes there opens and parses it again. One mutex guards the record and its
 * readable flag.
 */
#include "platform/WinHttpProxySettings.h"

#include "CUtils.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformReports.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace
{
const char* const SettingsFileName = "winhttp_proxy.ini";
// The machine's proxy settings are a few lines; more is no settings file of ours.
constexpr size_t MaxSettingsBytes = 64 * 1024;

struct StoredSettings
{
    std::mutex lock;
    // While this is empty and readable is true, queries go to the file.
    std::optional<WINHTTP_CURRENT_USER_IE_PROXY_CONFIG> config;
    bool readable = true;
};

StoredSettings& Stored()
{
    static StoredSettings settings;
    return settings;
}

void ReadSettingsFile(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config)
{
    const std::string path =
        CUtils::ToNativePath(CUtils::GetProgramDataKorvexPath()) + "/" + SettingsFileName;
    // The product folder is every user's: the file counts only when the administrator (or the
    // user) put it there and nobody else may change it, else another user's proxy would read
    // and answer the user's requests.
    const FolderTrust::File settings = FolderTrust::OpenFile(path);
    if (!settings.IsOpen())
    {
        // Having no file is the normal case and passes silently; other reasons are reported.
        if (settings.Error() != ENOENT)
            PlatformReports::Refuse("The proxy settings " + path + " are not taken: " + settings.WhyNot());
        return;
    }
    std::string text;
    char block[4096];
    for (;;)
    {
        const ssize_t got = ::read(settings.Descriptor(), block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        // The limit is tested before the block is appended: 65536 bytes in total still pass, one
        // more refuses the whole file. Parsing starts after the loop, so a failed read leaves the
        // defaults, not half the settings.
        if (got < 0 || text.size() + static_cast<size_t>(got) > MaxSettingsBytes)
        {
            PlatformReports::Report(true, "The proxy settings " + path + " are not taken: unreadable or too long");
            return;
        }
        if (got == 0)
            break;
        text.append(block, static_cast<size_t>(got));
    }
    std::istringstream file(text);
    std::string line;
    while (std::getline(file, line))
    {
        line = CUtils::Trim(line, " \r\n\t");
        // The first '=' splits the line, so "Proxy = a=b" gives the name "proxy" and the value
        // "a=b". A repeated name overwrites the earlier value, and an unknown one is ignored.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = CUtils::ToLowerCase(CUtils::Trim(line.substr(0, equals), " \t"));
        const std::wstring value = CUtils::StringUTF8ToWstring(CUtils::Trim(line.substr(equals + 1), " \t"));
        if (name == "autodetect")
            config.fAutoDetect = value == L"1" || CUtils::StringsEqualsCaseInsensitive(value, L"true");
        else if (name == "autoconfigurl")
            config.lpszAutoConfigUrl = value;
        else if (name == "proxy")
            config.lpszProxy = value;
        else if (name == "proxybypass")
            config.lpszProxyBypass = value;
    }
}
} // namespace

namespace WinHttpProxySettings
{
bool WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config)
{
    if (config == nullptr)
        return false;
    StoredSettings& stored = Stored();
    {
        std::lock_guard<std::mutex> guard(stored.lock);
        // Tested first, so it wins even over a stored record; the caller's record stays untouched.
        if (!stored.readable)
            return false;
        if (stored.config)
        {
            *config = *stored.config;
            return true;
        }
    }
    *config = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG();
    // Runs after the lock is released, so file access does not hold up the setters. A missing or
    // refused file still ends in true, with the defaults set above.
    ReadSettingsFile(*config);
    return true;
}

void FreeConfigStrings(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config)
{
    config.lpszAutoConfigUrl.clear();
    config.lpszProxy.clear();
    config.lpszProxyBypass.clear();
}

void SetCurrentUserConfig(const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config, bool readable)
{
    StoredSettings& stored = Stored();
    std::lock_guard<std::mutex> guard(stored.lock);
    stored.config = config;
    stored.readable = readable;
}

void ResetCurrentUserConfig()
{
    StoredSettings& stored = Stored();
    std::lock_guard<std::mutex> guard(stored.lock);
    stored.config.reset();
    stored.readable = true;
}
} // namespace WinHttpProxySettings
