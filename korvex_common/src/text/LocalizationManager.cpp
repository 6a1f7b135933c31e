/*
 * Answers text keys in the user's language from a SQLite database held in memory. The first
 * GetInstance runs Init, which opens the installation's database or the built-in one, adds missing
 * rows, copies it to memory, picks a language and creates the view current_string for it.
 * QueryString then reads that view and falls back to the key. ReloadLocalizations repeats the
 * load. The database, the languages and the current index are shared between threads and guarded
 * by m_loadLock, which is recursive because a load may show a message that asks for texts itself.
 */
#include "text/LocalizationManager.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "ModuleFiles.h"
#include "documents/CDBAccess.h"
#include "platform/SystemLanguage.h"
#include "text/BuiltInTexts.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{
constexpr const char* PrimaryDatabaseName = "zentrak_loc.db";
// Tried only when the first name does not exist; a first file refused for another reason leads to
// the built-in texts instead.
constexpr const char* FallbackDatabaseName = "loc.db";
// The comparison gives 0 for 'en' and 1 for another code, so English sorts ahead of those, and the
// first row is the default until a language is chosen.
constexpr const char* LanguagesQuery =
    "SELECT full_code, short_code, display_name, windows_id, osx_id FROM language "
    "ORDER BY short_code<>'en', id";
constexpr const char* StringQuery = "SELECT value FROM current_string WHERE key = ?";
// The primary language id is the low byte of a Windows language id.
constexpr int PrimaryLanguageMask = 0xFF;
constexpr int OkBoxKind = 1;

constexpr const char* CreateLanguageTable =
    "CREATE TABLE IF NOT EXISTS \"language\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, \"code\" "
    "VARCHAR(5) NOT NULL, \"short_code\" VARCHAR(2) NOT NULL, \"inno_name\" text NOT NULL )";
constexpr const char* CreateStringTable =
    "CREATE TABLE IF NOT EXISTS \"string\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, \"key\" TEXT "
    "NOT "
    "NULL, \"language\" integer, \"value\" TEXT NOT NULL, \"approved\" integer)";
// LIKE ignores the case of ASCII letters, so cs-cz also finds cs-CZ. The backslash is the escape
// character for patterns made by LikeLiteral.
constexpr const char* FindLanguageQuery =
    "SELECT id FROM \"language\" WHERE \"full_code\" LIKE ? ESCAPE '\\'";
constexpr const char* AddLanguageStatement = "INSERT INTO \"language\" (\"full_code\") VALUES (?)";
// Keys are full of underscores, which LIKE takes as any one character: unescaped, STR_OK would
// also match STRXOK.
constexpr const char* FindStringQuery =
    "SELECT value FROM \"string\" WHERE \"key\" LIKE ? ESCAPE '\\' AND \"language\" = ?";
// The language's id is looked up inside the statement, so a full code that is not in the table
// adds no row. The text goes in as not approved.
constexpr const char* AddStringStatement = "INSERT INTO \"string\" (\"key\" , \"language\" , \"value\", "
                                           "\"approved\") SELECT ?, language.id, ?, 0 FROM "
                                           "\"language\" WHERE full_code = ?";

TLang BuiltInLanguage()
{
    // The only language known before the first load, and so the one that load seeds. LoadLanguages
    // replaces it with the rows of the database.
    TLang czech;
    czech.short_code = "cs";
    czech.full_code = "cs-CZ";
    czech.display_name = L"\u010Ce\u0161\u0165ina";
    czech.windows_id = 5;
    czech.osx_id = "cs-CZ";
    return czech;
}

std::wstring WidenBytes(const char* text)
{
    std::wstring wide;
    for (; text && *text; ++text)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    return wide;
}

std::string ColumnText(sqlite3_stmt* statement, int column)
{
    // The text is fetched before its length, because the byte count belongs to the UTF-8 form that
    // this call produces. A NULL column gives an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

struct DatabaseCloser
{
    // SQLite refuses to close a connection that still has unfinalized statements, so the statement
    // handles must be gone first.
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DatabaseHandle = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer
{
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

struct SqliteFree
{
    // Text from sqlite3_mprintf comes from SQLite's allocator and must go back to it.
    void operator()(char* text) const { sqlite3_free(text); }
};

int SystemPrimaryLanguage()
{
    // Regional variants fall together this way: 0x0809 and 0x0409, British and American English,
    // both become 9.
    return SystemLanguage::GetSystemDefaultUILanguage() & PrimaryLanguageMask;
}

std::wstring LangSetting()
{
    Config config;
    return config->GetProperty(std::string("lang"));
}
} // namespace

std::string LanguageNameToCode(const std::wstring* name)
{
    if (!name)
        return {};
    // Four lower-case names become codes: "german" gives "de". Other input comes back as it is,
    // such as "de-AT", and null gives an empty code, which FindLanguage takes as no name.
    // Characters are cut to one byte, so only ASCII is kept intact.
    std::string code;
    for (wchar_t c : *name)
        code += static_cast<char>(c);
    if (code == "czech")
        return "cs";
    if (code == "english")
        return "en";
    if (code == "german")
        return "de";
    if (code == "slovenian")
        return "sl";
    return code;
}

LocalizationManager::LocalizationManager() : m_languages{BuiltInLanguage()}, m_currentLanguage(0) {}

LocalizationManager::~LocalizationManager()
{
    Unload();
}

LocalizationManager& LocalizationManager::Instance()
{
    // Gives the object without loading it, so that a reload does not load twice.
    static LocalizationManager instance;
    return instance;
}

LocalizationManager& LocalizationManager::GetInstance()
{
    LocalizationManager& instance = Instance();
    // The first texts are often asked for on several threads at once (a worker's progress
    // phase, the main thread's window title): each waits for the one load, instead of
    // reading a database not there yet and getting the key.
    if (!instance.m_ready.load(std::memory_order_acquire))
    {
        std::lock_guard<std::recursive_mutex> lock(instance.m_loadLock);
        // Init sets m_loaded as its first step. A text asked for on the same thread during the
        // load therefore enters the lock again but starts no second load.
        if (!instance.m_loaded)
            instance.Init();
        instance.m_ready.store(true, std::memory_order_release);
    }
    return instance;
}

void LocalizationManager::Unload()
{
    std::lock_guard<std::recursive_mutex> lock(m_loadLock);
    // Sends later GetInstance calls back to the lock. The languages and the folder are kept, and
    // the next load seeds its database with those languages.
    m_ready.store(false, std::memory_order_release);
    if (m_database)
        sqlite3_close(m_database);
    m_database = nullptr;
    m_loaded = false;
}

void LocalizationManager::Init()
{
    // A failed load is not retried until a reload.
    m_loaded = true;
    // Looked up once and kept for reloads. Both callers of Init hold m_loadLock, which it relies
    // on without taking it.
    if (m_databaseFolder.empty())
        m_databaseFolder = Config::GetLocalizationDirPath();
    const std::wstring separator = CUtils::GetPathSeparatorW();
    // The texts are the installation's: read only where nobody could have put them there who
    // could not change the library itself (ModuleFiles, which says a refusal where the user
    // sees it, and asks nothing of a place before it is judged); a refused database gives way
    // to the library's built-in texts, never to the keys.
    std::wstring file = m_databaseFolder + separator + WidenBytes(PrimaryDatabaseName);
    int error = 0;
    bool taken = !ModuleFiles::Judged(CUtils::ToNativePath(file), &error).empty();
    if (!taken && error == ENOENT)
    {
        file = m_databaseFolder + separator + WidenBytes(FallbackDatabaseName);
        taken = !ModuleFiles::Judged(CUtils::ToNativePath(file), &error).empty();
    }
    // ENOENT at this point means that neither file exists; sqlite3_open then gets the fallback
    // path. A refusal for another reason selects the built-in texts, written to a database in
    // memory.
    const bool builtIn = !taken && error != ENOENT;
    sqlite3* opened = nullptr;
    m_lastResult = sqlite3_open(builtIn ? ":memory:" : CUtils::WstringToStringUTF8(file).c_str(), &opened);
    // The handle takes the connection before the result is checked, since SQLite can return one
    // that needs closing even when opening fails.
    DatabaseHandle fileDb(opened);
    if (m_lastResult != SQLITE_OK)
        return;
    if (builtIn && !BuiltInTexts::Write(fileDb.get()))
    {
        m_lastResult = sqlite3_errcode(fileDb.get());
        return;
    }
    // Seeding comes before the copy, so the added rows reach the memory database too. After the
    // copy the file is closed and lookups no longer touch it.
    SeedDatabase(fileDb.get());
    if (!CopyToMemory(fileDb.get()))
        return;
    fileDb.reset();

    LoadLanguages();
    const std::wstring lang = LangSetting();
    // Must come before the reset below, because FindLanguage falls back to the current language.
    // The pointer it returns lies in m_languages, so the subtraction gives its index.
    const TLang* chosen = FindLanguage(&lang, SystemPrimaryLanguage());
    m_currentLanguage.reset();
    if (chosen)
        m_currentLanguage = static_cast<size_t>(chosen - m_languages.data());
    CreateCurrentStringView();
}

bool LocalizationManager::CopyToMemory(sqlite3* fileDb)
{
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open(":memory:", &opened);
    DatabaseHandle memoryDb(opened);
    if (rc != SQLITE_OK)
    {
        m_lastResult = rc;
        return false;
    }
    if (sqlite3_backup* backup = sqlite3_backup_init(memoryDb.get(), "main", fileDb, "main"))
    {
        // A step of -1 copies all pages at once. Errors of the backup are left in the destination
        // connection, which is why the code is read from memoryDb.
        sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
    }
    m_lastResult = sqlite3_errcode(memoryDb.get());
    if (m_lastResult != SQLITE_OK)
        return false;
    // Ownership passes to m_database, which Unload closes; the handle no longer does.
    m_database = memoryDb.release();
    return true;
}

void LocalizationManager::LoadLanguages()
{
    sqlite3_stmt* prepared = nullptr;
    // On failure the function returns before the list is cleared, so the languages known so far
    // stay usable.
    if (sqlite3_prepare_v2(m_database, LanguagesQuery, -1, &prepared, nullptr) != SQLITE_OK)
    {
        sqlite3_finalize(prepared);
        return;
    }
    StatementHandle statement(prepared);
    m_languages.clear();
    m_currentLanguage.reset();
    while (sqlite3_step(statement.get()) == SQLITE_ROW)
    {
        TLang language;
        language.full_code = ColumnText(statement.get(), 0);
        language.short_code = ColumnText(statement.get(), 1);
        CDBAccess::LoadColumnText(statement.get(), 2, language.display_name);
        language.windows_id = sqlite3_column_int(statement.get(), 3);
        language.osx_id = ColumnText(statement.get(), 4);
        m_languages.push_back(std::move(language));
    }
    // An empty table leaves no current language. CreateCurrentStringView then shows a message and
    // creates no view, and lookups answer with their keys.
    if (!m_languages.empty())
        m_currentLanguage = 0;
}

void LocalizationManager::CreateCurrentStringView()
{
    if (!m_currentLanguage)
    {
        CUtils::ShowMessageBox(nullptr, L"Error", L"Could not load language settings", OkBoxKind);
        return;
    }
    // CREATE VIEW takes no parameters: the code goes in as an escaped literal.
    std::unique_ptr<char, SqliteFree> sql(
        sqlite3_mprintf("CREATE VIEW current_string AS SELECT string.* FROM string JOIN language ON "
                        "(string.language=language.id) WHERE language.full_code = %Q",
                        m_languages[*m_currentLanguage].full_code.c_str()));
    // The %Q above puts the code in quotes and doubles any quote inside it. The pointer is null
    // only when memory ran out; without the view, lookups return keys.
    if (sql)
        CDBAccess::Exec(m_database, std::string(sql.get()), m_listener);
}

void LocalizationManager::SeedDatabase(sqlite3* fileDb)
{
    // One transaction: hundreds of small writes would otherwise each wait for the disk.
    const bool inTransaction = CDBAccess::Exec(fileDb, "BEGIN", m_listener) == SQLITE_OK;
    CDBAccess::Exec(fileDb, CreateLanguageTable, m_listener);
    CDBAccess::Exec(fileDb, CreateStringTable, m_listener);
    // At the first load this is just the built-in Czech entry, at a reload the languages of the
    // load before.
    const std::vector<TLang> languages = m_languages;
    for (int index = 0; index < LocalizedStrings::Count; ++index)
    {
        const std::string key = LocalizedStrings::GetKeyName(static_cast<LocalizedStringCode>(index));
        for (const TLang& language : languages)
        {
            const std::string fullCode = language.full_code;
            // The second look finds a language that the first pass added.
            std::string id;
            for (int pass = 0; pass < 2; ++pass)
            {
                id = CDBAccess::GetFirstColumnText(fileDb, FindLanguageQuery,
                                                   {CDBAccess::LikeLiteral(fullCode)}, m_listener);
                if (id.empty())
                    CDBAccess::Exec(fileDb, AddLanguageStatement, {fullCode}, m_listener);
            }
            // The language could be neither found nor added, so its text has no row to belong to.
            if (id.empty())
                continue;
            // Converted so that the id is bound as an integer, like the column it is compared
            // with.
            const int64_t languageId = std::strtoll(id.c_str(), nullptr, 10);
            const std::string value = CDBAccess::GetFirstColumnText(
                fileDb, FindStringQuery, {CDBAccess::LikeLiteral(key), languageId}, m_listener);
            // The key stands in as its own text, with approved set to 0. A text already there is
            // left alone.
            if (value.empty())
                CDBAccess::Exec(fileDb, AddStringStatement, {key, key, fullCode}, m_listener);
        }
    }
    // COMMIT only closes a transaction that BEGIN opened here; without one, each statement was
    // committed by itself.
    if (inTransaction)
        CDBAccess::Exec(fileDb, "COMMIT", m_listener);
}

const TLang* LocalizationManager::FindLanguage(const std::wstring* nameOrCode,
                                               std::optional<int> windowsId) const
{
    const std::string code = LanguageNameToCode(nameOrCode);
    // A matching name or code wins at once, a matching Windows id is only remembered, and the
    // current language is the last resort. With the setting "german" on a system with id 5, the
    // row with id 5 is noted but the row with code de is returned. The pointer is valid until the
    // list is rebuilt, so callers hold m_loadLock while using it.
    const TLang* result = m_currentLanguage ? &m_languages[*m_currentLanguage] : nullptr;
    for (const TLang& language : m_languages)
    {
        if (windowsId && *windowsId == language.windows_id)
            result = &language;
        if (!code.empty() && (code == language.full_code || code == language.short_code))
            return &language;
    }
    return result;
}

const TLang* LocalizationManager::FindLanguageForOSX(const std::string& code) const
{
    const TLang* result = m_currentLanguage ? &m_languages[*m_currentLanguage] : nullptr;
    bool matched = false;
    for (const TLang& language : m_languages)
    {
        if (code == language.full_code || code == language.short_code || code == language.osx_id)
        {
            result = &language;
            matched = true;
        }
    }
    // No whole match: the first two letters are tried as a short code, so "de-AT" finds de. A code
    // of two letters was already compared whole above.
    if (!matched && code.size() >= 3)
    {
        const std::string prefix = code.substr(0, 2);
        for (const TLang& language : m_languages)
            if (language.short_code == prefix)
                return &language;
    }
    return result;
}

std::wstring LocalizationManager::QueryString(const char* key) const
{
    // A key without a text answers itself: its UTF-8 decoded (keys are UTF-8 like the
    // database), bytes that are not UTF-8 each as one character.
    std::wstring result;
    // The answer starts as the key, and the returns below hand it back when there is no database,
    // no view, or no text.
    if (key && !CUtils::TryStringUTF8ToWstring(key, result))
        result = WidenBytes(key);
    // Waits for a reload in progress, and keeps the database from being closed while the statement
    // uses it.
    std::lock_guard<std::recursive_mutex> lock(m_loadLock);
    if (!m_database || !key)
        return result;
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(m_database, StringQuery, -1, &prepared, nullptr) != SQLITE_OK)
    {
        sqlite3_finalize(prepared);
        return result;
    }
    StatementHandle statement(prepared);
    sqlite3_bind_text(statement.get(), 1, key, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement.get()) == SQLITE_ROW && sqlite3_column_type(statement.get(), 0) != SQLITE_NULL)
    {
        std::string bytes;
        CDBAccess::LoadColumnText(statement.get(), 0, bytes);
        // A damaged translation still shows its text, the bad bytes replaced.
        if (!CUtils::TryStringUTF8ToWstring(bytes, result))
        {
            KX_LOG_ERROR("The translation of {0} is not valid UTF-8", CUtils::ReplaceInvalidUTF8(key));
            result = CUtils::StringUTF8ToWstring(CUtils::ReplaceInvalidUTF8(bytes));
        }
        // Texts store line breaks and tabs as a backslash and a letter. Only texts from the
        // database get here, so a key returned as its own answer is not changed.
        CUtils::ReplaceAllSubstrings(result, L"\\n", L"\n");
        CUtils::ReplaceAllSubstrings(result, L"\\t", L"\t");
    }
    return result;
}

namespace
{
constexpr const wchar_t* WriteErrorFallbackText =
    L"Error writing to file. Please check permissions or contact IT support.";
constexpr int WarningBoxKind = 8;

// The warning of a failed settings write, in the user's language when the texts exist.
void ShowSettingsWriteError(const std::wstring& path, int error)
{
    const std::wstring caption = LocalizationManager::GetW(LocalizedStringCode::STR_WARNING);
    const std::wstring writeError = LocalizationManager::GetW(LocalizedStringCode::STR_FILE_WRITE_ERROR);
    const std::wstring instructions =
        LocalizationManager::GetW(LocalizedStringCode::STR_FILE_WRITE_ERROR_INSTRUCTIONS);
    std::wstring text = WriteErrorFallbackText;
    if (!writeError.empty() && !instructions.empty())
    {
        char buffer[256];
        // This form of strerror_r returns the message, which may be a fixed string outside the
        // buffer, so the returned pointer is what gets used.
        const char* systemText = strerror_r(error, buffer, sizeof buffer);
        text = writeError + L" " + path + L"\n\n" + L"System Error: " +
               CUtils::StringUTF8ToWstring(systemText ? systemText : "") + L"\n\n" + instructions + L"\n\n";
    }
    CUtils::ShowMessageBox(nullptr, caption, text, WarningBoxKind);
}

// Set when the library loads: the settings know nothing of texts or dialogs, only this hook.
[[maybe_unused]] const bool g_settingsWriteErrorShown = ConfigImpl::SetWriteErrorHandler(&ShowSettingsWriteError);
} // namespace

std::string LocalizationManager::Get(LocalizedStringCode code)
{
    return CUtils::WstringToStringUTF8(GetW(code));
}

std::wstring LocalizationManager::GetW(LocalizedStringCode code)
{
    const char* key = LocalizedStrings::GetKeyName(code);
    // A code without a key name gives an empty string and does not start a load.
    return key ? GetInstance().QueryString(key) : std::wstring();
}

std::wstring LocalizationManager::GetByCode(const char* key)
{
    return key ? GetInstance().QueryString(key) : std::wstring();
}

// The languages are copied out under the lock: a reload rebuilds them.
TLang LocalizationManager::GetLang(const wchar_t* nameOrCode)
{
    LocalizationManager& manager = GetInstance();
    std::wstring name;
    if (nameOrCode)
        name = nameOrCode;
    std::lock_guard<std::recursive_mutex> lock(manager.m_loadLock);
    // Null asks for the current language, and so does a name that matches nothing; an empty TLang
    // comes back only when there is no current language.
    const TLang* found = manager.FindLanguage(nameOrCode ? &name : nullptr, std::nullopt);
    return found ? *found : TLang();
}

TLang LocalizationManager::GetLangFromWindows(int windowsId)
{
    LocalizationManager& manager = GetInstance();
    std::lock_guard<std::recursive_mutex> lock(manager.m_loadLock);
    // The id is compared as given, without the mask: a row with 9 is found by 9, not by 0x0409.
    const TLang* found = manager.FindLanguage(nullptr, windowsId);
    return found ? *found : TLang();
}

TLang LocalizationManager::GetLangFromOSX(const std::string& code)
{
    LocalizationManager& manager = GetInstance();
    std::lock_guard<std::recursive_mutex> lock(manager.m_loadLock);
    const TLang* found = manager.FindLanguageForOSX(code);
    return found ? *found : TLang();
}

std::vector<TLang> LocalizationManager::GetLanguagesList()
{
    LocalizationManager& manager = GetInstance();
    std::lock_guard<std::recursive_mutex> lock(manager.m_loadLock);
    // The copy is made before the lock is released, so the caller's list is not touched by a
    // reload.
    return manager.m_languages;
}

void LocalizationManager::ReloadLocalizations(bool onlyWhenChanged)
{
    LocalizationManager& manager = Instance();
    // The setting is read before the lock: reading it may show a message, which may ask for texts.
    const std::wstring lang = onlyWhenChanged ? LangSetting() : std::wstring();
    std::lock_guard<std::recursive_mutex> lock(manager.m_loadLock);
    if (onlyWhenChanged)
    {
        const TLang* wanted = manager.FindLanguage(&lang, SystemPrimaryLanguage());
        const TLang* current =
            manager.m_currentLanguage ? &manager.m_languages[*manager.m_currentLanguage] : nullptr;
        // Both pointers lie in the same list, so equal pointers mean the same language. Before the
        // first load the list has one entry, the current one, so this returns and leaves loading
        // to GetInstance.
        if (wanted == current)
            return;
    }
    // Unload and Init run under one hold of the lock, so other threads find either the old texts
    // or the new ones, never the closed database between them.
    manager.Unload();
    manager.Init();
    manager.m_ready.store(true, std::memory_order_release);
}
