#include "Config.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "platform/FileSystem.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace
{
constexpr const wchar_t* DefaultSectionName = L"Zentrak";
constexpr const char* NotInitializedText =
    "Config not yet initialized. Didn't you forget to call ConfigImpl::Reset?";
constexpr const char* InvalidEntryText =
    "Invalid configuration entry: keys and values must not contain line breaks, and keys must not be empty "
    "or contain '=', '[' or ';'";
constexpr const char* UndecodableEntryText = "Invalid configuration entry: keys and values must be UTF-8 text";
// A failed write shows its warning at most this often across the process.
constexpr int64_t WriteErrorBoxIntervalMs = 10000;
// wcstoll's answer that stands for "no number".
constexpr long long NoNumber = -999999;
// The minidump kind of crash handling: indirectly referenced memory plus memory scan.
constexpr int MinidumpType = 80;

std::atomic<ConfigImpl* (*)()> g_factory{nullptr};
std::mutex g_pathsMutex;
std::wstring g_defaultConfigPath; // the Config_Default settings file of the process
bool g_firstInitializeDone = false;
std::wstring g_firstInitializePath;
std::atomic<int64_t> g_lastWriteErrorBoxMs{0};
std::atomic<ConfigImpl::WriteErrorHandler> g_writeErrorHandler{nullptr};
// Settings writers of this process take turns; the lock file beside the settings file
// makes those of other processes wait as well.
std::mutex g_writeMutex;
constexpr const char* LockFileSuffix = ".lock";

bool IsStripped(wchar_t c)
{
    return c == L' ' || c == L'\r' || c == L'\n' || c == L'\t';
}

std::wstring Strip(const std::wstring& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && IsStripped(text[begin]))
        ++begin;
    while (end > begin && IsStripped(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::wstring WidenBytes(const std::string& text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (unsigned char c : text)
        wide += static_cast<wchar_t>(c);
    return wide;
}

// The file's text cut at each line feed; a final line feed opens no further line.
std::vector<std::wstring> SplitLines(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A header line's section name, or nothing for a line that opens no section.
bool SectionOfHeader(const std::wstring& line, std::wstring& section)
{
    if (line.empty() || line[0] != L'[')
        return false;
    const size_t close = line.find(L']');
    if (close == std::wstring::npos)
        return false;
    section = line.substr(1, close - 1);
    return true;
}

// The lower-cased key and the value of a setting line; false for a line without one.
bool ParseSetting(const std::wstring& line, std::wstring& key, std::wstring& value)
{
    const size_t equals = line.find(L'=');
    if (equals == std::wstring::npos)
        return false;
    key = CUtils::ToLowerCase(Strip(line.substr(0, equals)));
    value = Strip(line.substr(equals + 1));
    return !key.empty();
}

bool HasLineBreak(const std::wstring& text)
{
    return text.find_first_of(L"\r\n") != std::wstring::npos;
}

// One line of the settings file as the rewrite finds it: its bytes, and its text when
// they are UTF-8 (the reader skips a line that is not, and the rewrite keeps it as it is).
struct FileLine
{
    std::string bytes;
    std::wstring text;
    bool decoded = false;
};

// The settings file's lines as the rewrite starts from them: a missing file has none; a
// file that cannot be read answers its error.
int ReadSettingsLines(const std::string& path, std::vector<FileLine>& lines)
{
    std::string bytes;
    const int error = FileSystem::ReadWholeFile(path, bytes);
    lines.clear();
    if (error == ENOENT)
        return 0;
    if (error != 0)
        return error;
    size_t start = 0;
    while (start < bytes.size())
    {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        FileLine line;
        line.bytes = bytes.substr(start, end - start);
        // Read in text mode: a carriage return before a line feed is dropped.
        if (end < bytes.size() && !line.bytes.empty() && line.bytes.back() == '\r')
            line.bytes.pop_back();
        line.decoded = CUtils::TryStringUTF8ToWstring(line.bytes, line.text);
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return 0;
}

// Keys and values must not be able to add lines or sections to the file.
void CheckEntry(const std::wstring& key, const std::wstring& value)
{
    if (Strip(key).empty() || HasLineBreak(key) || HasLineBreak(value) ||
        key.find_first_of(L"=[;") != std::wstring::npos)
        throw std::runtime_error(InvalidEntryText);
}

bool EndsWithSeparator(const std::wstring& path)
{
    return !path.empty() && (path.back() == L'/' || path.back() == L'\\');
}

bool FolderExistsOrCreated(const std::wstring& folder)
{
    if (CUtils::IsExistingDirectory(folder))
        return true;
    CUtils::CreateDirectories(folder, false);
    return CUtils::IsExistingDirectory(folder);
}

// The file's lines with key set to value, as UTF-8: a line of the key in the section is
// replaced; a new key closes the section's settings, before the next section opens, or ends
// the file (with the section's header when the file has none). Lines that are no UTF-8
// keep their bytes. False when the new line has no UTF-8 form.
bool RewrittenText(const std::vector<FileLine>& current, const std::wstring& sectionName,
                   const std::wstring& key, const std::wstring& value, std::string& text)
{
    std::string newLine;
    if (!CUtils::TryWstringToStringUTF8(key + L"=" + value + L"\n", newLine))
        return false;
    text.clear();
    std::wstring section;
    bool sectionSeen = false;
    bool written = false;
    for (const FileLine& line : current)
    {
        const std::wstring& wide = line.text;
        if (!line.decoded || wide.empty() || wide[0] == L';' || wide[0] == L'[')
        {
            std::wstring header;
            if (line.decoded && SectionOfHeader(wide, header))
            {
                if (sectionSeen && !written)
                {
                    text += newLine;
                    written = true;
                }
                section = header;
            }
            text += line.bytes + "\n";
            continue;
        }
        if (section == sectionName)
        {
            sectionSeen = true;
            std::wstring lineKey, lineValue;
            if (ParseSetting(wide, lineKey, lineValue) && lineKey == key)
            {
                text += newLine;
                written = true;
                continue;
            }
        }
        text += line.bytes + "\n";
    }
    if (!written)
    {
        if (!sectionSeen)
        {
            std::string header;
            if (!CUtils::TryWstringToStringUTF8(L"[" + sectionName + L"]\n", header))
                return false;
            text += header;
        }
        text += newLine;
    }
    return true;
}

std::wstring ModuleDirFile(const wchar_t* name)
{
    return CUtils::GetModuleDirPath() + CUtils::GetPathSeparatorW() + name;
}
} // namespace

// ---- ConfigImpl ---------------------------------------------------------------------

ConfigImpl::ConfigImpl(const std::wstring& filePath)
    : m_filePath(filePath.empty() ? Config::GetUserDataDir() + L"config.ini" : filePath)
{
}

ConfigImpl::ConfigImpl() = default;

void ConfigImpl::RegisterFactory(Factory factory)
{
    g_factory = factory;
    PushLoggerSettings();
}

void ConfigImpl::PushLoggerSettings()
{
    try
    {
        Config config;
        CKXLogger::ApplySettings(config->GetIntProperty("consoleLog", 1), config->GetIntProperty("debugviewLog", 0),
                                 config->GetIntProperty("fileLog", 1));
    }
    catch (const std::exception&)
    {
        // Settings that cannot be read leave the logger as it is.
    }
}

void ConfigImpl::Reset()
{
    m_initialized = true;
    m_settings.clear();
    m_sectionName = DefaultSectionName;
    Init();
}

void ConfigImpl::Init()
{
    if (m_filePath.empty())
        return;
    std::wstring section;
    for (const std::wstring& line : SplitLines(CUtils::LoadFileToWString(m_filePath)))
    {
        if (line.empty() || line[0] == L';')
            continue;
        if (line[0] == L'[')
        {
            SectionOfHeader(line, section);
            continue;
        }
        std::wstring key, value;
        if (section == m_sectionName && ParseSetting(line, key, value))
            m_settings[key] = value;
    }
}

std::wstring ConfigImpl::GetProperty(const std::wstring& key) const
{
    auto found = m_settings.find(CUtils::ToLowerCase(Strip(key)));
    return found == m_settings.end() ? std::wstring() : found->second;
}

std::wstring ConfigImpl::GetProperty(const std::string& key) const
{
    return GetProperty(WidenBytes(key));
}

bool ConfigImpl::GetBoolProperty(const std::string& key, bool defaultValue) const
{
    const std::wstring value = CUtils::ToLowerCase(GetProperty(key));
    if (value == L"1" || value == L"true" || value == L"on")
        return true;
    if (value == L"0" || value == L"false" || value == L"off")
        return false;
    return defaultValue;
}

int ConfigImpl::GetIntProperty(const std::string& key, int defaultValue) const
{
    const std::wstring value = CUtils::ToLowerCase(GetProperty(key));
    if (!value.empty())
    {
        wchar_t* end = nullptr;
        errno = 0;
        const long long number = std::wcstoll(value.c_str(), &end, 10);
        if (end != value.c_str() && errno != ERANGE && number != NoNumber)
            return static_cast<int>(number);
    }
    if (value == L"true" || value == L"on")
        return 1;
    if (value == L"false" || value == L"off")
        return 0;
    return defaultValue;
}

bool ConfigImpl::SetProperty(const std::wstring& key, const std::wstring& value)
{
    CheckEntry(key, value);
    std::string unused;
    if (!CUtils::TryWstringToStringUTF8(key, unused) || !CUtils::TryWstringToStringUTF8(value, unused))
    {
        // The file holds UTF-8: such an entry could only be written as nothing.
        KX_LOG_ERROR("Config: a setting whose key or value is not valid UTF-16 text is not stored");
        return false;
    }
    // Stored as the reader reads the line back, so the key finds (and replaces) its line
    // and the value reads back as it was set.
    const std::wstring lowerKey = CUtils::ToLowerCase(Strip(key));
    const std::wstring storedValue = Strip(value);
    std::wstring& stored = m_settings[lowerKey];
    if (stored == storedValue)
        return false;
    stored = storedValue;
    return WriteFile(lowerKey, storedValue);
}

bool ConfigImpl::SetProperty(const std::string& key, const std::string& value)
{
    return SetProperty(WidenBytes(key), WidenBytes(value));
}

bool ConfigImpl::SetProperty(const std::string& key, const std::wstring& value)
{
    return SetProperty(WidenBytes(key), value);
}

bool ConfigImpl::SetPropertyToDefault(const std::string& key)
{
    return SetProperty(WidenBytes(key), L"");
}

bool ConfigImpl::SetPropertyToDefault(const std::wstring& key)
{
    return SetProperty(key, L"");
}

bool ConfigImpl::WriteFile(const std::wstring& key, const std::wstring& value)
{
    int error = ENOENT;
    const std::string link = CUtils::ToNativePath(m_filePath);
    std::string path;
    // A settings file that is a link (to a file shared by several users) is written where
    // the link leads; the writers of that file take turns at a lock file beside it.
    if (!link.empty() && (error = FileSystem::ResolveLinks(link, path)) == 0)
    {
        // Writers of this process, then of every process, take turns, and each rewrites
        // the file as it is now: no writer loses another's keys. Where no lock file can be
        // made, the folder is read-only and the write fails anyway.
        std::lock_guard<std::mutex> writers(g_writeMutex);
        const FileSystem::ExclusiveFileLock fileLock(path + LockFileSuffix);
        std::vector<FileLine> current;
        std::string bytes;
        error = ReadSettingsLines(path, current);
        // A file that could not be read whole would be rewritten short: the file stays as
        // it is and the write fails.
        if (error == 0 && !RewrittenText(current, m_sectionName, key, value, bytes))
            error = EILSEQ;
        if (error == 0)
            error = FileSystem::ReplaceFile(path, bytes, FileSystem::NewFile::Private);
    }
    if (error == 0)
        return true;
    ReportWriteError(error);
    return false;
}

void ConfigImpl::ReportWriteError(int error) const
{
    const int64_t now = CUtils::GetTimeOfDayMs();
    int64_t last = g_lastWriteErrorBoxMs.load();
    if (now - last <= WriteErrorBoxIntervalMs || !g_lastWriteErrorBoxMs.compare_exchange_strong(last, now))
        return;
    if (WriteErrorHandler handler = g_writeErrorHandler.load())
        handler(m_filePath, error);
    else
        KX_LOG_ERROR("Failed to write the settings file {0}: error {1}", m_filePath, error);
}

bool ConfigImpl::SetWriteErrorHandler(WriteErrorHandler handler)
{
    WriteErrorHandler none = nullptr;
    return handler != nullptr && g_writeErrorHandler.compare_exchange_strong(none, handler);
}

std::wstring ConfigImpl::ValidatedFolder(const std::string& key, const std::wstring& fallback) const
{
    std::wstring folder = GetProperty(key);
    if (folder.empty())
        return fallback;
    if (!EndsWithSeparator(folder))
        folder += CUtils::GetPathSeparatorW();
    return FolderExistsOrCreated(folder) ? folder : fallback;
}

std::wstring ConfigImpl::GetIFCDBFile() const
{
    const std::wstring file = GetProperty("ifcdb");
    if (!file.empty())
    {
        const size_t separator = file.find_last_of(L"/\\");
        if (separator == std::wstring::npos || FolderExistsOrCreated(file.substr(0, separator)))
            return file;
    }
    return Config::GetUserDataDir() + L"Korvec.db";
}

std::wstring ConfigImpl::GetObjectsDir() const
{
    return ValidatedFolder("Korvex objects", CUtils::GetProgramDataKorvexPath() +
                                                 CUtils::GetPathSeparatorW() + L"Korvex objects");
}

std::wstring ConfigImpl::GetTexturesDir() const
{
    return ValidatedFolder("Korvex textures", CUtils::GetProgramDataKorvexPath() +
                                                  CUtils::GetPathSeparatorW() + L"Korvex textures");
}

bool ConfigImpl::ExportToJson(Json::Value& out) const
{
    const std::map<std::wstring, std::wstring> settings = m_settings;
    out["clientdownload"] = GetBoolProperty("clientdownload", true);
    out["ifcdb"] = CUtils::WstringToStringUTF8(GetIFCDBFile());
    out["Korvex objects"] = CUtils::WstringToStringUTF8(GetObjectsDir());
    out["Korvex textures"] = CUtils::WstringToStringUTF8(GetTexturesDir());
    for (const auto& [key, value] : settings)
    {
        if (key == L"clientdownload" || key == L"ifcdb" || key == L"Korvex objects" ||
            key == L"Korvex textures")
            continue;
        out[CUtils::WstringToStringUTF8(key)] = CUtils::WstringToStringUTF8(value);
    }
    return true;
}

bool ConfigImpl::SetFromJson(const Json::Value& values, bool& proxyChanged, bool& langChanged,
                             bool& restartNeeded)
{
    proxyChanged = langChanged = restartNeeded = false;
    if (!values.isObject() || values.empty())
        return false;

    // Everything is checked before anything is stored, so a refused object changes nothing.
    struct Member
    {
        std::string name, text;
        std::wstring wideName, wideText;
    };
    std::vector<Member> members;
    for (const std::string& name : values.getMemberNames())
    {
        const Json::Value& member = values[name];
        if (!member.isString() && !member.isBool() && !member.isNumeric() && !member.isNull())
            throw std::runtime_error(InvalidEntryText);
        Member entry{name, member.asString(), {}, {}};
        // Text that does not decode would be stored as nothing, wiping the setting.
        if (!CUtils::TryStringUTF8ToWstring(entry.name, entry.wideName) ||
            !CUtils::TryStringUTF8ToWstring(entry.text, entry.wideText))
            throw std::runtime_error(UndecodableEntryText);
        CheckEntry(entry.wideName, entry.wideText);
        members.push_back(std::move(entry));
    }

    bool result = false;
    for (const Member& member : members)
    {
        const std::string& name = member.name;
        const std::string& text = member.text;
        if (name == "clientdownload" || name == "download_untested_plugins")
        {
            // Compared with the state that readers of the key see, so that a request
            // for the opposite of an absent key's default is stored.
            const bool state = text == "on" || text == "true" || text == "1";
            if (state == GetBoolProperty(name, name == "clientdownload"))
                continue;
        }
        else if (name == "ifcdb" || name == "Korvex objects" || name == "Korvex textures")
        {
            const std::wstring current = name == "ifcdb"            ? GetIFCDBFile()
                                         : name == "Korvex objects" ? GetObjectsDir()
                                                                    : GetTexturesDir();
            if (text == CUtils::WstringToStringUTF8(current))
                continue;
        }
        else if (member.wideText == GetProperty(member.wideName))
        {
            continue;
        }
        if (!SetProperty(member.wideName, member.wideText))
            continue;
        result = true;
        if (name == "lang")
            langChanged = true;
        if (name == "proxy")
            proxyChanged = true;
        if (proxyChanged || name == "download_untested_plugins" || name == "build_type" ||
            name == "testserver")
            restartNeeded = true;
    }
    return result;
}

// ---- Config ------------------------------------------------------------------------

Config::Config()
{
    ConfigImpl* (*expected)() = nullptr;
    g_factory.compare_exchange_strong(expected, &Config_Dummy::CreateConfigDummy);
    m_impl = g_factory.load()();
}

Config::~Config()
{
    delete m_impl;
}

ConfigImpl& Config::operator()()
{
    if (!m_impl || !m_impl->IsInitialized())
        throw std::runtime_error(NotInitializedText);
    return *m_impl;
}

std::wstring Config::GetUserDataDir()
{
    static std::once_flag once;
    static std::wstring folder;
    std::call_once(once,
                   []
                   {
                       const std::wstring separator = CUtils::GetPathSeparatorW();
                       folder = CUtils::GetProgramDataKorvexPath() + separator + CUtils::GetModuleId(false) +
                                separator + CUtils::GetOsUserId() + separator;
                   });
    return folder;
}

std::wstring Config::GetProgramDataKorvexPath()
{
    return CUtils::GetProgramDataKorvexPath();
}

std::wstring Config::GetDLLPath()
{
    return CUtils::GetModuleDirPath();
}

std::wstring Config::GetLocalizationDirPath()
{
    return CUtils::GetModuleDirPath();
}

std::wstring Config::GetCEFBinaryPath()
{
    return ModuleDirFile(L"Korvex Tools.exe");
}

void Config::SetCEFBinarySubfolder(const std::wstring&) {}

int Config::GetMinidumpType()
{
    return MinidumpType;
}

// ---- Config_Default and Config_Dummy ------------------------------------------------

void Config_Default::Initialize(const std::wstring& path)
{
    std::wstring settingsPath;
    {
        std::lock_guard<std::mutex> lock(g_pathsMutex);
        if (!g_firstInitializeDone)
        {
            g_firstInitializeDone = true;
            g_firstInitializePath = path;
        }
        settingsPath = g_firstInitializePath;
    }
    if (settingsPath.empty())
    {
        settingsPath = Config::GetUserDataDir() + L"config.ini";
        if (!CUtils::FileExists(settingsPath))
        {
            std::wstring source = ModuleDirFile(L"zentrak_config.ini");
            if (!CUtils::FileExists(source))
                source = ModuleDirFile(L"config.ini");
            // Without the user's folder the copy fails and the file beside the library serves.
            if (!CUtils::CopyFileKX(source, settingsPath, true) && CUtils::FileExists(source))
                settingsPath = source;
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_pathsMutex);
        g_defaultConfigPath = settingsPath;
    }
    RegisterFactory(&CreateConfigDefault);
}

ConfigImpl* Config_Default::CreateConfigDefault()
{
    std::wstring path;
    {
        std::lock_guard<std::mutex> lock(g_pathsMutex);
        path = g_defaultConfigPath;
    }
    auto* config = new Config_Default(path);
    try
    {
        config->Reset();
    }
    catch (...)
    {
        delete config;
        throw;
    }
    return config;
}

void Config_Dummy::Initialize()
{
    RegisterFactory(&CreateConfigDummy);
}

ConfigImpl* Config_Dummy::CreateConfigDummy()
{
    auto* config = new Config_Dummy();
    config->Reset();
    return config;
}
