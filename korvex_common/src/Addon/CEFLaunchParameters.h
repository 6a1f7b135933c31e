#pragma once
// What one start of the browser process is told: the values filled for the launch, the
// command line the bridge executable reads them from by name, and the address of the
// tool page it opens first.

#include "KXExport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
    // What the disk of the browser's downloads keeps free, as the host's file routes keep
    // it (the line carries it only when it is not the default).
    int64_t minfree = DefaultMinFree;
    static constexpr int64_t DefaultMinFree = 256LL * 1024 * 1024;

    // Narrow text cut to at most maxChars bytes, never inside a UTF-8 sequence; wide text
    // to at most maxChars units, never between the two halves of a surrogate pair.
    static std::string Fit(const std::string& text, size_t maxChars);
    static std::wstring Fit(const std::wstring& text, size_t maxChars);

    // The tool as the launch line carries it: after an address's scheme and server part
    // (all of a tool name), what the line cannot hold as it is ("[" and "]", a double quote,
    // blanks and other control characters, bytes that are no UTF-8) is percent-encoded, as
    // a browser encodes such characters itself. A scheme and server part stay as they are
    // (an IPv6 address's brackets, which the line carries, among them); one holding what
    // the line cannot carry is named by FindUnbracketableField. The result may be longer
    // than ToolChars: a launch refuses such a tool rather than cut it.
    static std::string CarriableTool(const std::string& tool);

    // "<serverurl>/<language's first two characters>/<tool>", or the tool itself when it
    // holds "://", followed by the query of software, plugin, version, platform and, when
    // set, brand. Query values are percent-encoded (unreserved characters stay).
    std::string BuildToolUrl() const;
    // The name of the first field whose value the command line cannot carry, empty when
    // it carries every one: the line read back as the bridge gets it (split into arguments
    // as a process start splits it, joined again, read by CEFLaunchLine) must give every
    // value as it is. "]" before a blank ends a value early; a double quote, two blanks in a
    // row, a NUL or text without a UTF-8 form does not come back as it went; a token on
    // standard input ends at its line break.
    std::string FindUnbracketableField() const;

    // The parameters a launch line carries, the token (read apart) given.
    static CEFLaunchParameters FromCommandLine(const std::string& line, const std::string& token);
};

// "serverurl=[...] tool=[...] ... remote_debugging_port=[...]", then " testmode",
// " clientdownload" and " favicon" when set, and " minfree=[...]" when not the default.
KX_EXPORT std::wstring BuildCEFCommandLine(const CEFLaunchParameters& parameters);

// The launch line as the bridge reads it, split into its fields first: "name=[value]",
// whose value runs to the first "]" that a blank or the line's end follows (so a value
// holds an IPv6 address's brackets), and bare words (flags), apart by blanks. A parameter
// is only ever the value of a field of its own name, and a flag a word of its own: a
// value holding "testmode" or "remote_debugging_port=[9222" switches on nothing.
class KX_EXPORT CEFLaunchLine
{
public:
    explicit CEFLaunchLine(const std::string& line);

    // The value of the first field of that name; empty when there is none (a field whose
    // "]" is missing is none: it ends the line).
    std::string Parameter(const std::string& name) const;
    // Whether a bare word of the line is the flag.
    bool HasFlag(const std::string& flag) const;

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
    std::vector<std::string> m_flags;
};
