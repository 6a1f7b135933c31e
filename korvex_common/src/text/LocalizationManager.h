#pragma once
// The user-interface texts in the chosen language, served from an in-memory copy of
// the localisation database beside the library.

#include "KXExport.h"
#include "text/LocalizedStringCode.h"
#include "text/TLang.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
class MDBAccessListener;

class KX_EXPORT LocalizationManager
{
public:
    static LocalizationManager& GetInstance();

    static std::string Get(LocalizedStringCode code);
    static std::wstring GetW(LocalizedStringCode code);
    static std::wstring GetByCode(const char* key);

    static TLang GetLang(const wchar_t* nameOrCode);
    static TLang GetLangFromWindows(int windowsId);
    static TLang GetLangFromOSX(const std::string& code);
    // A copy: a reload rebuilds the list meanwhile.
    static std::vector<TLang> GetLanguagesList();
    static void ReloadLocalizations(bool onlyWhenChanged);

    void SetResultListener(MDBAccessListener* listener) { m_listener = listener; }

    LocalizationManager(const LocalizationManager&) = delete;
    LocalizationManager& operator=(const LocalizationManager&) = delete;

private:
    // Tests point the manager at their own database folder.
    friend class LocalizationManagerTestAccess;

    LocalizationManager();
    ~LocalizationManager();

    // The single manager, made on first use without loading anything.
    static LocalizationManager& Instance();

    void Init();
    void SeedDatabase(sqlite3* fileDb);
    bool CopyToMemory(sqlite3* fileDb);
    void LoadLanguages();
    void CreateCurrentStringView();
    const TLang* FindLanguage(const std::wstring* nameOrCode, std::optional<int> windowsId) const;
    const TLang* FindLanguageForOSX(const std::string& code) const;
    std::wstring QueryString(const char* key) const;
    void Unload();

    std::wstring m_databaseFolder;
    std::vector<TLang> m_languages;
    MDBAccessListener* m_listener = nullptr;
    bool m_loaded = false;
    // A load has ended (texts may be read). Loads and reloads take the lock, and so does
    // every read of the texts and languages: a reload closes the database and rebuilds the
    // list under it.
    std::atomic<bool> m_ready{false};
    mutable std::recursive_mutex m_loadLock;
    int m_lastResult = 0;
    // Index into m_languages; an index stays valid when the vector grows.
    std::optional<size_t> m_currentLanguage;
    sqlite3* m_database = nullptr;
};

// Narrows a language name to its code: "czech", "english", "german" and "slovenian"
// become "cs", "en", "de" and "sl"; other text stays as it is.
KX_EXPORT std::string LanguageNameToCode(const std::wstring* name);
