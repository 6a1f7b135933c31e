#pragma once
// The per-user settings: a short-lived `Config` handle holds a fresh `ConfigImpl` made
// by the process-wide factory, which reads the INI file anew. Changes are written back
// at once, keeping every other line of the file.

#include "KXExport.h"
#include <json/value.h>

#include <map>
#include <string>

class KX_EXPORT ConfigImpl
{
public:
    virtual ~ConfigImpl() = default;
    ConfigImpl(const ConfigImpl&) = delete;
    ConfigImpl& operator=(const ConfigImpl&) = delete;

    void Reset();
    bool IsInitialized() const { return m_initialized; }

    const std::wstring& GetConfigFile() const { return m_filePath; }
    const std::map<std::wstring, std::wstring>& GetProperties() const { return m_settings; }

    std::wstring GetProperty(const std::wstring& key) const;
    std::wstring GetProperty(const std::string& key) const;
    bool GetBoolProperty(const std::string& key, bool defaultValue) const;
    int GetIntProperty(const std::string& key, int defaultValue) const;

    // Writes the file at once; false when the value was already set or the write failed
    // (a read-only settings file too; a link's target is what is written). Key and value
    // are taken as a reader of the line takes them (blanks around them dropped, the key in
    // lower case), so what is set reads back. A key or value that could break the file's
    // line structure is refused with std::runtime_error.
    bool SetProperty(const std::wstring& key, const std::wstring& value);
    bool SetProperty(const std::string& key, const std::string& value);
    bool SetProperty(const std::string& key, const std::wstring& value);
    bool SetPropertyToDefault(const std::string& key);
    bool SetPropertyToDefault(const std::wstring& key);

    std::wstring GetIFCDBFile() const;
    std::wstring GetObjectsDir() const;
    std::wstring GetTexturesDir() const;

    bool ExportToJson(Json::Value& out) const;
    // Refuses the whole object with std::runtime_error, before storing anything, when a
    // member's name or value could break the file's line structure.
    bool SetFromJson(const Json::Value& values, bool& proxyChanged, bool& langChanged, bool& restartNeeded);

    // Told about a failed write of the settings file (its path and the system error), at
    // most once per 10 s across the process; the user-interface layer sets it once (the
    // first handler stays; false for any later one). Without one the failure is logged.
    using WriteErrorHandler = void (*)(const std::wstring& path, int error);
    static bool SetWriteErrorHandler(WriteErrorHandler handler);

protected:
    using Factory = ConfigImpl* (*)();

    explicit ConfigImpl(const std::wstring& filePath);
    ConfigImpl();

    // Also hands the logger its thresholds from the settings the factory's objects read.
    static void RegisterFactory(Factory factory);
    void Init();

private:
    std::wstring ValidatedFolder(const std::string& key, const std::wstring& fallback) const;
    static void PushLoggerSettings();
    bool WriteFile(const std::wstring& key, const std::wstring& value);
    void ReportWriteError(int error) const;

    std::wstring m_filePath;
    std::map<std::wstring, std::wstring> m_settings;
    bool m_initialized = false;
    std::wstring m_sectionName;
};

class KX_EXPORT Config
{
public:
    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    ConfigImpl& operator()();
    ConfigImpl* operator->() { return m_impl; }

    static std::wstring GetUserDataDir();
    static std::wstring GetProgramDataKorvexPath();
    static std::wstring GetDLLPath();
    static std::wstring GetLocalizationDirPath();
    static std::wstring GetCEFBinaryPath();
    static void SetCEFBinarySubfolder(const std::wstring& folderName);
    static int GetMinidumpType();

private:
    ConfigImpl* m_impl; // owned; the factory hands out a new object
};

// The settings file of the user, or the one beside the library.
class KX_EXPORT Config_Default : public ConfigImpl
{
public:
    ~Config_Default() override = default;
    static void Initialize(const std::wstring& path);

protected:
    explicit Config_Default(const std::wstring& filePath) : ConfigImpl(filePath) {}

private:
    static ConfigImpl* CreateConfigDefault();
};

// No file: every getter answers its default and every change fails.
class KX_EXPORT Config_Dummy : public ConfigImpl
{
public:
    ~Config_Dummy() override = default;
    static void Initialize();

protected:
    Config_Dummy() = default;

private:
    friend class Config;
    static ConfigImpl* CreateConfigDummy();
};
