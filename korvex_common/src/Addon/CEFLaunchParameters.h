#pragma once
// What one start of the browser process is told: the values filled for the launch, the
// command line the bridge executable reads them from by name, and the address of the
// tool page it opens first.

#include "KXExport.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct KX_EXPORT CEFLaunchParameters
{
    // Longest value of each text field, in characters (UTF-8 bytes for narrow text,
    // UTF-16 units for wide text); longer values are cut when filled.
    static constexpr size_t ServerChars = 256;
    static constexpr size_t TokenChars = 256;
    static constexpr size_t CaptionChars = 256;
    static constexpr size_t ConfigChars = 256;
    static constexpr size_t LanguageChars = 6;
    static constexpr size_t ServerUrlChars = 256;
    static constexpr size_t ToolChars = 256;
    static constexpr size_t IdChars = 33; // software, brand, plugin, version, platform

    // The add-on service that serves the tool pages when the host names none.
    static constexpr const char* DefaultServerUrl = "https://tools.korvex.cz";
    static constexpr const wchar_t* DefaultCaption = L"Korvex Tools";
    static constexpr const char* DefaultPlatform = "win";
    // The command line is readable by every user of the machine, so where the bridge can
    // read its standard input the token goes there and the line names only "stdin".
#ifdef _WIN32
    static constexpr bool TokenOnStandardInput = false;
#else
    static constexpr bool TokenOnStandardInput = true;
#endif
    static constexpr const char* TokenOnStandardInputText = "stdin";

    std::string server;
    int32_t port = 0;
    int32_t pid = 0;
    std::string token;
    std::wstring caption = DefaultCaption;
    std::wstring config;
    void* window = nullptr;
    bool testmode = false;
    bool clientdownload = false;
    bool close = false;
    bool favicon = false;
    std::string language;
    std::string serverurl = DefaultServerUrl;
    std::string tool;
    std::string software;
    std::string brand;
    std::string plugin;
    std::string version;
    std::string platform = DefaultPlatform;
    int32_t remoteDebuggingPort = 0;

    // Narrow text cut to at most maxChars bytes, never inside a UTF-8 sequence; wide text
    // to at most maxChars units, never between the two halves of a surrogate pair.
    static std::string Fit(const std::string& text, size_t maxChars);
    static std::wstring Fit(const std::wstring& text, size_t maxChars);

    // "<serverurl>/<language's first two characters>/<tool>", or the tool itself when it
    // holds "://", followed by the query of software, plugin, version, platform and, when
    // set, brand. Query values are percent-encoded (unreserved characters stay).
    std::string BuildToolUrl() const;
    // The name of the first text field whose value holds "]", which the bracketed command
    // line cannot carry (its value would end early); empty when there is none.
    std::string FindUnbracketableField() const;
};

// "serverurl=[...] tool=[...] ... remote_debugging_port=[...]", then " testmode",
// " clientdownload" and " favicon" when set.
KX_EXPORT std::wstring BuildCEFCommandLine(const CEFLaunchParameters& parameters);
