#pragma once
// The per-user settings: a short-lived `Config` handle holds a fresh `ConfigImpl` made
// by the process-wide factory, which has the INI file's settings (read again when the file
// changed). Changes are written back at once, keeping every other line of the file byte for
// byte.

#include "KXExport.h"
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A setting, or the settings file it would make, past its bound: refused, nothing stored.
class KX_EXPORT ConfigTooLargeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A setting that no settings file holds as it stands (a line break, an empty key, a list
// for a value): the caller's input, refused, nothing stored.
class KX_EXPORT ConfigEntryError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class KX_EXPORT ConfigImpl
{
public:
    // A new or changed setting's key or value, in UTF-8 bytes.
    static constexpr size_t MaxEntryBytes = 32 * 1024;
    // The settings file a change may make: past it a change is refused unless it makes the
    // file smaller (a file already larger still reads, and can be cut down).
    static constexpr size_t MaxFileBytes = 1024 * 1024;
    // How long a write waits for another writer's lock on the settings file while that
    // writer makes no progress (writes nothing) before it fails.
    static constexpr int DefaultLockWaitMs = 5000;

    // The settings of a settings file (lower-case key, value, both UTF-8) in its section.
    using CarriedSettings = std::map<std::string, std::string>;
    static CarriedSettings SettingsOf(const std::string& text);

    // When each key of a settings file in the user's data folder was last written by this
    // release: kept beside the file, in ChangeTimesName of it (a name with a leading dot, which
    // the file's other readers and the carry pass over), one line per key, each with a digest
    // of the value written (a time holds only while the file still holds that value: another
    // writer that does not keep times changed it since) and, for each earlier release's place
    // the user's data are carried from, a digest of what that place's settings file held for
    // the key at the write. The settings file itself stays as every release reads it.
    static std::string ChangeTimesName(const std::string& settingsName);
    // The line recording that key was set to value at changedNs (nanoseconds since the
    // epoch), with what each earlier place (by path) held for it then.
    static std::string ChangeTimeLine(const std::string& key, const std::string& value, int64_t changedNs,
                                      const std::map<std::string, std::string>& earlierValues);

    // What a merge of an earlier release's settings file knows of it.
    struct EarlierSettings
    {
        // The folder it lies in (what change times name it by), and its settings.
        std::string place;
        CarriedSettings settings;
        // When the file was last written, and its change times (empty: none kept there).
        int64_t modifiedNs = 0;
        std::string changeTimes;
        // The base: what the last merge took from that file (null when none did), and when
        // the file was last written as that merge saw it (INT64_MIN: not known).
        const CarriedSettings* base = nullptr;
        int64_t baseModifiedNs = INT64_MIN;
    };
    // Merges the settings of an earlier release's file into the settings file of that name in
    // the folder held by the descriptor, key by key against the base, decided on the file as
    // it is while this writer holds the turn of the file's writers: a key the earlier file
    // changed since the base and this one did not is taken (a removal too); one only this file
    // changed (removed) is kept; where both changed, the later change wins, by each key's own
    // change time where a side keeps one, else by what this release found in the earlier file
    // when it wrote the key, else by the files' times; decisions says which and why. A key a
    // side lacks counts as set to nothing (every getter's default). taken counts the keys
    // written. The turn is waited for while its holder makes no progress at most lockWaitMs.
    // shown names the file in what is logged. 0 or the error.
    static int MergeSettings(int folder, const std::string& name, const std::string& shown,
                             const EarlierSettings& theirs, int lockWaitMs, size_t& taken,
                             std::vector<std::string>& decisions);

    virtual ~ConfigImpl() = default;
    ConfigImpl(const ConfigImpl&) = delete;
    ConfigImpl& operator=(const ConfigImpl&) = delete;

    void Reset();
    bool IsInitialized() const { return m_initialized; }

    const std::wstring& GetConfigFile() const { return m_filePath; }
    const std::map<std::wstring, std::wstring>& GetProperties() const { return *m_settings; }

    std::wstring GetProperty(const std::wstring& key) const;
    std::wstring GetProperty(const std::string& key) const;
    bool GetBoolProperty(const std::string& key, bool defaultValue) const;
    int GetIntProperty(const std::string& key, int defaultValue) const;

    // Writes the file at once; false when the value was already set or the write failed
    // (a read-only settings file too, one whose lock another program held past the lock
    // wait, or one its writers have nothing to lock for; a link's target is what is
    // written). The key is taken as a reader of the line takes it (blanks around it dropped,
    // in lower case); the value as it is given, so what is set reads back. A key or value that
    // could break the file's line structure, or a value that begins or ends with a blank or a
    // tab (its reader would drop them), is refused with std::runtime_error, a new value or key
    // past MaxEntryBytes, or a file that would grow past MaxFileBytes, with
    // ConfigTooLargeError; nothing is stored then.
    bool SetProperty(const std::wstring& key, const std::wstring& value);
    bool SetProperty(const std::string& key, const std::string& value);
    bool SetProperty(const std::string& key, const std::wstring& value);
    bool SetPropertyToDefault(const std::string& key);
    bool SetPropertyToDefault(const std::wstring& key);

    std::wstring GetIFCDBFile() const;
    std::wstring GetObjectsDir() const;
    std::wstring GetTexturesDir() const;

    bool ExportToJson(Json::Value& out) const;
    // Stores the members that change a setting together, in one write of the file: all or
    // nothing. Refuses the whole object, before storing anything, with std::runtime_error
    // when a member's name or value could break the file's line structure or a value would not
    // read back (blanks or tabs around it), and with
    // ConfigTooLargeError for a changing one past MaxEntryBytes (a member as it is stored
    // is no change, however long) or a file that would grow past MaxFileBytes. A write that
    // fails throws std::runtime_error, the settings as they were.
    bool SetFromJson(const Json::Value& values, bool& proxyChanged, bool& langChanged, bool& restartNeeded);

    // Told about a failed write of the settings file (its path and the system error), at
    // most once per 10 s across the process; the user-interface layer sets it once (the
    // first handler stays; false for any later one). Without one the failure is logged.
    using WriteErrorHandler = void (*)(const std::wstring& path, int error);
    static bool SetWriteErrorHandler(WriteErrorHandler handler);

    // The lock wait of this object's writes (DefaultLockWaitMs); at least 1 ms.
    void SetLockWaitMs(int milliseconds);
    int GetLockWaitMs() const { return m_lockWaitMs; }

protected:
    using Factory = ConfigImpl* (*)();

    explicit ConfigImpl(const std::wstring& filePath);
    ConfigImpl();

    // Also hands the logger its thresholds from the settings the factory's objects read.
    static void RegisterFactory(Factory factory);
    void Init();

private:
    friend class UserDataFolder;
    // The merge's earlier forms, which the library's binary interface still names: the merge
    // above with only what they knew of the earlier file.
    static int MergeSettings(int folder, const std::string& name, const std::string& shown,
                             const CarriedSettings& theirs, int64_t theirModifiedNs, const CarriedSettings* base,
                             int lockWaitMs, size_t& taken, std::vector<std::string>& decisions);
    static int MergeSettings(int folder, const std::string& name, const std::string& shown, const std::string& text);

    using Settings = std::map<std::wstring, std::wstring>;
    // A key (lower case) and the value it is set to.
    using Change = std::pair<std::wstring, std::wstring>;


    std::wstring ValidatedFolder(const std::string& key, const std::wstring& fallback) const;
    static void PushLoggerSettings();
    // The settings to change: this object's own copy (the read ones are shared).
    Settings& MutableSettings();
    // Writes the changes into the file at once: 0, or the error (reported, except the one
    // that says that the file would grow past MaxFileBytes).
    int WriteChanges(const std::vector<Change>& changes);
    void ReportWriteError(int error) const;

    std::wstring m_filePath;
    std::shared_ptr<Settings> m_settings = std::make_shared<Settings>();
    bool m_initialized = false;
    std::wstring m_sectionName;
    int m_lockWaitMs = DefaultLockWaitMs;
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

    // The user's data folder, with its trailing separator, chosen (and made) once per process
    // (UserDataFolder): the folder named after the host and the user under the product folder
    // while every folder on its way is root's or the user's and nobody else may write it; else
    // the host's folder in the user's own data folder (in the home, or for a user without a
    // home to write in, in the temporary or runtime folder), each refusal logged. The path is
    // as walked: links resolved, so nobody else can replace any folder on it. With no folder
    // at all, the named one is given and every use of it is refused (WhyNotUserDataDir).
    static std::wstring GetUserDataDir();
    // Why the user's data folder cannot hold the user's data now (none could be had, or the
    // folder is no longer the user's alone); empty when it can. Every reader and writer of
    // what it holds asks first.
    static std::string WhyNotUserDataDir();
    // Whether the user's data folder can hold the user's data (it was made with the choice);
    // false, logged once, when not.
    static bool MakeUserDataDir();
    // Whether the path lies in the user's data folder.
    static bool IsInUserDataDir(const std::wstring& path);
    // Takes the folder another process of the user chose as the user's data folder, before
    // the first use (the browser's web processes take the browser process's).
    static void AdoptUserDataDir(const std::wstring& folder);
    // What the choice of the user's data folder told the user (refusals, the fallback, what
    // was carried over from an earlier release), for a host to show.
    static std::vector<std::string> GetUserDataDirNotices();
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
