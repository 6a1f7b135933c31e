#include "platform/WinHttpProxySettings.h"

#include "CUtils.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace
{
const char* const SettingsFileName = "winhttp_proxy.ini";

struct StoredSettings
{
    std::mutex lock;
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
        CUtils::WstringToStringUTF8(CUtils::GetProgramDataKorvexPath()) + "/" + SettingsFileName;
    std::ifstream file(path, std::ios::binary);
    std::string line;
    while (std::getline(file, line))
    {
        line = CUtils::Trim(line, " \r\n\t");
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
        if (!stored.readable)
            return false;
        if (stored.config)
        {
            *config = *stored.config;
            return true;
        }
    }
    *config = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG();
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
