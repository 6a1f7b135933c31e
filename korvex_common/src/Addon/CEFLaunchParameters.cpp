#include "Addon/CEFLaunchParameters.h"

#include "CUtils.h"
#include "Network/URI.h"

#include <cstdio>

namespace
{
bool IsUtf8Continuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

bool IsHighSurrogate(wchar_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

std::wstring Wide(const std::string& text)
{
    return CUtils::StringUTF8ToWstring(text);
}

// The handle's low 32 bits in lower-case hexadecimal, as the bridge reads them back.
std::wstring WindowText(void* window)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned int>(reinterpret_cast<uintptr_t>(window)));
    return Wide(text);
}
} // namespace

std::string CEFLaunchParameters::Fit(const std::string& text, size_t maxChars)
{
    if (text.size() <= maxChars)
        return text;
    size_t end = maxChars;
    while (end > 0 && IsUtf8Continuation(text[end]))
        --end;
    return text.substr(0, end);
}

std::wstring CEFLaunchParameters::Fit(const std::wstring& text, size_t maxChars)
{
    if (text.size() <= maxChars)
        return text;
    size_t end = maxChars;
    if (end > 0 && IsHighSurrogate(text[end - 1]))
        --end;
    return text.substr(0, end);
}

std::string CEFLaunchParameters::BuildToolUrl() const
{
    std::string url;
    if (tool.find("://") != std::string::npos)
        url = tool;
    else
        url = serverurl + "/" + language.substr(0, 2) + "/" + tool;
    url += "?software=" + URI::UrlEncode(software, false);
    url += "&plugin=" + URI::UrlEncode(plugin, false);
    url += "&version=" + URI::UrlEncode(version, false);
    url += "&platform=" + URI::UrlEncode(platform, false);
    if (!brand.empty())
        url += "&brand=" + URI::UrlEncode(brand, false);
    return url;
}

std::string CEFLaunchParameters::FindUnbracketableField() const
{
    const struct
    {
        const char* name;
        std::string value;
    } fields[] = {
        {"serverurl", serverurl},
        {"tool", tool},
        {"software", software},
        {"brand", brand},
        {"plugin", plugin},
        {"version", version},
        {"platform", platform},
        {"caption", CUtils::WstringToStringUTF8(caption)},
        {"server", server},
        {"config", CUtils::WstringToStringUTF8(config)},
        {"token", token},
        {"language", language},
    };
    for (const auto& field : fields)
    {
        if (field.value.find(']') != std::string::npos)
            return field.name;
    }
    return std::string();
}

std::wstring BuildCEFCommandLine(const CEFLaunchParameters& p)
{
    const std::string token =
        CEFLaunchParameters::TokenOnStandardInput ? CEFLaunchParameters::TokenOnStandardInputText : p.token;
    std::wstring line = L"serverurl=[" + Wide(p.serverurl) + L"] tool=[" + Wide(p.tool) + L"] software=[" +
                        Wide(p.software) + L"] brand=[" + Wide(p.brand) + L"] plugin=[" + Wide(p.plugin) +
                        L"] version=[" + Wide(p.version) + L"] platform=[" + Wide(p.platform) + L"] caption=[" +
                        p.caption + L"] server=[" + Wide(p.server) + L"] config=[" + p.config + L"] port=[" +
                        std::to_wstring(p.port) + L"] token=[" + Wide(token) + L"] language=[" + Wide(p.language) +
                        L"] pid=[" + std::to_wstring(p.pid) + L"] close=[" + (p.close ? L"hide" : L"close") +
                        L"] window=[" + WindowText(p.window) + L"] remote_debugging_port=[" +
                        std::to_wstring(p.remoteDebuggingPort) + L"]";
    if (p.testmode)
        line += L" testmode";
    if (p.clientdownload)
        line += L" clientdownload";
    if (p.favicon)
        line += L" favicon";
    return line;
}
