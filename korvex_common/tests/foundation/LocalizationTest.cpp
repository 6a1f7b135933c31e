/*
 * Runs the localization manager on a small SQLite database, written afresh into a temporary
 * directory for each fixture test, and checks which language it chooses, which texts it answers
 * and which rows it adds. The choice depends on the system language and the served settings, so
 * both are set before a load. The manager is reached through static functions and its state
 * outlasts a test, so tests begin with a fresh load or an unload. A second connection to the same
 * file changes or counts rows from outside. The last test needs no database: it checks the byte
 * layout of a language record.
 */
#include "CUtils.h"
#include "ConfigTestHelpers.h"
#include "LocalizationTestAccess.h"
#include "LoggerTestAccess.h"
#include "TestSupport.h"
#include "documents/CDBAccess.h"
#include "platform/SystemLanguage.h"
#include "text/LocalizationManager.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace
{
using KorvexTest::ServedSettings;
using KorvexTest::TempDir;

// Owns one connection for as long as it lives: a temporary closes at the end of its statement, a
// local at the end of its block. That lets a test finish with the file before the next load.
class Database
{
public:
    // SQLite creates the file when it does not exist yet, which is how the shipped database comes
    // about.
    explicit Database(const std::string& path) { sqlite3_open(path.c_str(), &m_db); }
    ~Database() { sqlite3_close(m_db); }
    // SQLite runs the statements of the text in order and stops at the first that fails. ASSERT_EQ
    // needs a void function and on failure leaves only this one, so the calling test goes on.
    void Exec(const std::string& sql) const
    {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
    }
    // Answers the first column of the first row, or -1 when the query fails or gives no row, so
    // that a broken query is not mistaken for a count of 0.
    int Count(const std::string& sql) const
    {
        sqlite3_stmt* statement = nullptr;
        int count = -1;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        // A failed prepare leaves the statement null, which finalize accepts. Finalizing also ends
        // the read, whose lock could otherwise hold up a write by the manager.
        sqlite3_finalize(statement);
        return count;
    }

private:
    sqlite3* m_db = nullptr;
};

// Keeps reports in the order they arrive; a code and its message share one index.
struct RecordingListener : MDBAccessListener
{
    void OnResult(int code, const std::string& message) override
    {
        codes.push_back(code);
        messages.push_back(message);
    }
    std::vector<int> codes;
    std::vector<std::string> messages;
};

// The shipped database: English, Czech and German with a few texts each.
void WriteShippedDatabase(const std::string& path)
{
    Database db(path);
    // Ids follow the order of insertion: Czech 1, German 2, English 3, and the language column of
    // the texts refers to them. STR_OK is stored with a backslash and a letter, not with a real
    // line feed or tab. STR-YES is there because "_" in a LIKE pattern matches any one character,
    // so a careless search for STR_YES would find it.
    db.Exec(
        "CREATE TABLE language (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, full_code TEXT, short_code "
        "TEXT, display_name TEXT, windows_id integer, osx_id TEXT);"
        "CREATE TABLE string (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, language "
        "integer, value TEXT NOT NULL, approved integer);"
        "INSERT INTO language (full_code, short_code, display_name, windows_id, osx_id) VALUES "
        "('cs-CZ', 'cs', '\xC4\x8C"
        "e\xC5\xA1tina', 5, 'cs'), ('de-DE', 'de', 'Deutsch', 7, 'de'), "
        "('en-US', 'en', 'English', 9, 'en');"
        "INSERT INTO string (key, language, value, approved) VALUES "
        "('STR_WARNING', 1, 'Varov\xC3\xA1n\xC3\xAD', 1), ('STR_WARNING', 2, 'Warnung', 1), "
        "('STR_WARNING', 3, 'Warning', 1), ('STR_OK', 3, 'Line 1\\nLine 2\\tend', 1), "
        "('STR-YES', 1, 'lookalike', 1), ('x'' OR ''1''=''1', 2, 'injected', 1);");
}

class Localization : public ::testing::Test
{
protected:
    void SetUp() override { WriteShippedDatabase(m_dir.File("zentrak_loc.db")); }
    // The language id is static and would otherwise carry over into the next test.
    void TearDown() override { SystemLanguage::SetSystemDefaultUILanguage(-1); }

    // The settings are served only until this function returns, so a test that reloads under a
    // given "lang" has to serve its own again.
    void Load(const std::string& lang, int uiLanguage)
    {
        SystemLanguage::SetSystemDefaultUILanguage(uiLanguage);
        ServedSettings settings(m_dir.File("config.ini"), "[Zentrak]\nlang=" + lang + "\n");
        LocalizationManagerTestAccess::LoadFresh(m_dir.Path(), &m_listener);
    }

    TempDir m_dir;
    RecordingListener m_listener;
};

TEST_F(Localization, LanguageComesFromTheSettingThenTheSystem)
{
    // A setting that matches wins over the system language: "cs" with system 7 gives Czech. One
    // that matches nothing, such as "de-AT" or the capitalised "German", leaves the choice to the
    // system id, and an id without a language, such as 12, ends at English. Of 0x0407 only the
    // primary language in the low ten bits counts, which is 7, German.
    struct Case
    {
        const char* lang;
        int uiLanguage;
        const char* chosen;
    } cases[] = {
        {"", 7, "de"},       {"", 0x0407, "de"}, {"", 12, "en"},       {"german", 12, "de"},
        {"cs", 7, "cs"},     {"cs-CZ", 7, "cs"}, {"de-AT", 5, "cs"},   {"de-AT", 12, "en"},
        {"German", 9, "en"}, {"czech", 9, "cs"}, {"english", 7, "en"},
    };
    for (const Case& c : cases)
    {
        Load(c.lang, c.uiLanguage);
        EXPECT_EQ(LocalizationManager::GetLang(nullptr).short_code, c.chosen)
            << c.lang << " " << c.uiLanguage;
    }

    Load("", 7);
    EXPECT_EQ(LocalizationManager::GetW(LocalizedStringCode::STR_WARNING), L"Warnung");
    const auto& languages = LocalizationManager::GetLanguagesList();
    ASSERT_EQ(languages.size(), 3u);
    EXPECT_EQ(languages[0].short_code, "en"); // English first, then by id
    EXPECT_EQ(languages[1].display_name, L"\u010Ce\u0161tina");
    EXPECT_EQ(languages[2].windows_id, 7);
}

TEST_F(Localization, LookupsFindLanguagesByNameIdAndMacCode)
{
    // System id 5 makes Czech the current language, so "cs" below marks a lookup that found
    // nothing and fell back. "de_CH" still finds German, although the table holds only "de".
    Load("", 5);
    const wchar_t* german = L"german";
    EXPECT_EQ(LocalizationManager::GetLang(german).full_code, "de-DE");
    EXPECT_EQ(LocalizationManager::GetLang(L"fr").short_code, "cs"); // no match: the current one
    EXPECT_EQ(LocalizationManager::GetLangFromWindows(9).short_code, "en");
    EXPECT_EQ(LocalizationManager::GetLangFromOSX("de_CH").short_code, "de");
    EXPECT_EQ(LocalizationManager::GetLangFromOSX("en").short_code, "en");
    EXPECT_EQ(LocalizationManager::GetLangFromOSX("xx").short_code, "cs");
}

TEST_F(Localization, TextsComeFromTheChosenLanguage)
{
    Load("en", 7);
    // The two-character escapes of the stored text come out as a real line feed and tab.
    EXPECT_EQ(LocalizationManager::GetW(LocalizedStringCode::STR_OK), L"Line 1\nLine 2\tend");
    EXPECT_EQ(LocalizationManager::Get(LocalizedStringCode::STR_WARNING), "Warning");
    EXPECT_EQ(LocalizationManager::GetByCode("STR_WARNING"), L"Warning");
    EXPECT_EQ(LocalizationManager::GetByCode("NoSuchKey"), L"NoSuchKey");
    // A key without a text answers itself, its UTF-8 decoded; bytes that are not UTF-8
    // each become one character.
    EXPECT_EQ(LocalizationManager::GetByCode("hm.kl\xC3\xAD\xC4\x8D"), L"hm.kl\u00ED\u010D");
    // Byte E9 becomes the character of the same number, U+00E9. A bad byte in a stored translation
    // is treated differently: it becomes U+FFFD, as the next test shows.
    EXPECT_EQ(LocalizationManager::GetByCode("caf\xE9"), L"caf\u00E9");
    // The row with this key belongs to German, so English answers the key itself. Pasted into the
    // SQL, the key would form a condition that is true for every row and bring back some other
    // text.
    EXPECT_EQ(LocalizationManager::GetByCode("x' OR '1'='1"), L"x' OR '1'='1");
    EXPECT_EQ(LocalizationManager::GetByCode(nullptr), L"");

    Load("de", 7);
    // Keys may contain an apostrophe: they are bound, never pasted.
    EXPECT_EQ(LocalizationManager::GetByCode("x' OR '1'='1"), L"injected");
    Load("cs", 7);
    EXPECT_EQ(LocalizationManager::Get(LocalizedStringCode::STR_WARNING), "Varov\xC3\xA1n\xC3\xAD");
}

// A damaged translation still shows its text, the bad byte replaced, and the log names
// its key; the user never meets a blank label.
TEST_F(Localization, DamagedTranslationShowsItsTextWithTheBadByteReplaced)
{
    // CAST keeps the bytes of the blob unchecked, so FF and FE reach the table although UTF-8
    // allows neither. One bad byte ends its text and the other begins it. The rows go in before
    // the load, for language 3, English.
    Database(m_dir.File("zentrak_loc.db"))
        .Exec("INSERT INTO string (key, language, value, approved) VALUES ('STR_ADD_ITEM', 3, "
              "CAST(X'4164642074686973206974656DFF' AS TEXT), 1), ('STR_HEAD', 3, CAST(X'FE41' AS TEXT), 1)");
    Load("en", 7);
    // The capture starts after the load, so the messages checked below were logged during the two
    // lookups.
    LoggerTestAccess::CaptureConsole();
    EXPECT_EQ(LocalizationManager::GetByCode("STR_ADD_ITEM"), L"Add this item\uFFFD");
    EXPECT_EQ(LocalizationManager::GetByCode("STR_HEAD"), L"\uFFFD" L"A");
    const std::string console = LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
    EXPECT_NE(console.find("The translation of STR_ADD_ITEM is not valid UTF-8"), std::string::npos) << console;
    EXPECT_NE(console.find("The translation of STR_HEAD is not valid UTF-8"), std::string::npos) << console;
}

// Texts first asked for on several threads at once (a worker's progress phase, the main
// thread's window title) all come from the one load: none reads the key because another
// thread's load has begun and not yet ended.
TEST_F(Localization, TextsFirstAskedForOnManyThreadsAtOnceAllComeFromTheLoad)
{
    SystemLanguage::SetSystemDefaultUILanguage(12);
    // Has to live through all rounds, since the load happens inside the threads and not here.
    ServedSettings settings(m_dir.File("config.ini"), "[Zentrak]\nlang=en\n");
    for (int round = 0; round < 20; ++round)
    {
        // Each round needs an unloaded manager, or only the first would race for the load.
        LocalizationManagerTestAccess::Unload(m_dir.Path());
        // Declared before the futures and so destroyed after them. A future from std::async waits
        // for its thread when destroyed, so no thread outlives the counter it refers to.
        std::atomic<int> waiting{0};
        std::vector<std::future<std::wstring>> texts;
        for (int thread = 0; thread < 8; ++thread)
            texts.push_back(std::async(std::launch::async,
                                       [&waiting]
                                       {
                                           // All start together.
                                           ++waiting;
                                           // Works only because std::launch::async gives each task
                                           // its own thread: a deferred task would wait here for
                                           // others that never start.
                                           while (waiting < 8)
                                               std::this_thread::yield();
                                           return LocalizationManager::GetW(LocalizedStringCode::STR_WARNING);
                                       }));
        for (auto& text : texts)
            EXPECT_EQ(text.get(), L"Warning") << "round " << round;
    }
}

// Texts, languages and the language list read on several threads while another reloads
// (as after a language change): each reader gets what a whole load holds, never a database
// being closed or a list being rebuilt.
TEST_F(Localization, TextsReadWhileAnotherThreadReloadsComeFromAWholeLoad)
{
    Load("en", 7);
    std::atomic<bool> reloading{true};
    std::vector<std::future<int>> readers;
    for (int thread = 0; thread < 6; ++thread)
        readers.push_back(std::async(std::launch::async,
                                     [&reloading]
                                     {
                                         int wrong = 0;
                                         // Tests the flag last, so a reader that starts late still
                                         // makes one full pass.
                                         do
                                         {
                                             wrong += LocalizationManager::GetW(LocalizedStringCode::STR_WARNING) !=
                                                      L"Warning";
                                             // Held by value, so both checks look at one list
                                             // whatever the reloads do meanwhile.
                                             const std::vector<TLang> languages = LocalizationManager::GetLanguagesList();
                                             wrong += languages.size() != 3 || languages[0].full_code != "en-US";
                                             wrong += LocalizationManager::GetLang(L"german").full_code != "de-DE";
                                         } while (reloading);
                                         return wrong;
                                     }));
    // The settings of Load ended with it. Without these, a reload would go by system id 7 and
    // choose German, and the readers would count "Warnung" as wrong.
    ServedSettings settings(m_dir.File("config.ini"), "[Zentrak]\nlang=en\n");
    for (int reload = 0; reload < 20; ++reload)
        LocalizationManager::ReloadLocalizations(false);
    // Must come before the results are awaited, or the readers would loop on and get() would not
    // return.
    reloading = false;
    for (auto& reader : readers)
        EXPECT_EQ(reader.get(), 0);
}

// German is chosen here, yet the missing keys are written for Czech, the built-in language. The
// four rows of other languages are the shipped ones: two German and two English. The 544 keys
// include STR_WARNING, which Czech already had, so the number changes with the set of keys.
TEST_F(Localization, FirstLoadSeedsMissingKeysForTheBuiltInLanguage)
{
    Load("", 7);
    Database db(m_dir.File("zentrak_loc.db"));
    const std::string czech = "(SELECT id FROM language WHERE full_code = 'cs-CZ')";
    EXPECT_EQ(db.Count("SELECT COUNT(DISTINCT key) FROM string WHERE language = " + czech +
                       " AND key <> 'STR-YES' AND key NOT LIKE 'x%OR%'"),
              544);
    // A key that already has a text is left alone, not added a second time.
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM string WHERE key = 'STR_WARNING' AND language = " + czech), 1);
    // A key whose name holds LIKE wildcards is not taken for a lookalike.
    EXPECT_EQ(
        db.Count("SELECT COUNT(*) FROM string WHERE key = 'STR_YES' AND value = 'STR_YES' AND approved = 0"),
        1);
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM string WHERE key = 'btn.save' AND value = 'btn.save'"), 1);
    // Only the built-in language was known before this load.
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM string WHERE language <> " + czech), 4);
    EXPECT_TRUE(m_listener.codes.empty());

    // A reload seeds for the languages of the previous load.
    LocalizationManager::ReloadLocalizations(false);
    EXPECT_EQ(db.Count("SELECT COUNT(DISTINCT key) FROM string WHERE language = (SELECT id FROM language "
                       "WHERE full_code = 'de-DE') AND key NOT LIKE 'x%OR%'"),
              544);
    // A seeded row holds its own key as text, so it reads just like a key without a row.
    EXPECT_EQ(LocalizationManager::GetW(LocalizedStringCode::btn_save), L"btn.save");
}

// With true, a reload does nothing while the chosen language stays the same, even if the database
// changed: "Warnung" remains although the file now says "Achtung". With false it always reads
// again.
TEST_F(Localization, ReloadOnlyWhenChangedKeepsAnUnchangedChoice)
{
    Load("de", 7);
    {
        Database db(m_dir.File("zentrak_loc.db"));
        db.Exec("UPDATE string SET value = 'Achtung' WHERE value = 'Warnung'");
    }
    ServedSettings same(m_dir.File("config.ini"), "[Zentrak]\nlang=de\n");
    LocalizationManager::ReloadLocalizations(true);
    EXPECT_EQ(LocalizationManager::GetW(LocalizedStringCode::STR_WARNING), L"Warnung");
    LocalizationManager::ReloadLocalizations(false);
    EXPECT_EQ(LocalizationManager::GetW(LocalizedStringCode::STR_WARNING), L"Achtung");

    ServedSettings changed(m_dir.File("config.ini"), "[Zentrak]\nlang=en\n");
    LocalizationManager::ReloadLocalizations(true);
    EXPECT_EQ(LocalizationManager::GetW(LocalizedStringCode::STR_WARNING), L"Warning");
}

// In a directory without a database the library creates loc.db itself. System id 7 would mean
// German, but with no languages read only the built-in Czech is left, and texts answer their key
// names.
TEST_F(Localization, DatabaseMadeByTheLibraryGivesKeyNames)
{
    TempDir empty;
    SystemLanguage::SetSystemDefaultUILanguage(7);
    LocalizationManagerTestAccess::LoadFresh(empty.Path(), &m_listener);
    EXPECT_TRUE(std::filesystem::exists(empty.File("loc.db")));
    EXPECT_EQ(LocalizationManager::GetW(LocalizedStringCode::STR_WARNING), L"STR_WARNING");
    // The library's own "language" table lacks the columns that loading reads.
    ASSERT_FALSE(m_listener.codes.empty());
    EXPECT_EQ(m_listener.codes[0], CDBAccess::StatementFailed);
    EXPECT_EQ(LocalizationManager::GetLanguagesList().size(), 1u);
    EXPECT_EQ(LocalizationManager::GetLang(nullptr).full_code, "cs-CZ");
}

TEST(LanguageRecord, FieldsLieAtTheirOffsets)
{
    TLang english;
    english.short_code = "en";
    english.full_code = "en-US";
    english.display_name = L"English";
    english.windows_id = 9;
    english.osx_id = std::string(40, 'o');
    TLangRecord record;
    CopyLangToRecord(record, english);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    // Texts are stored in two-byte units, low byte first, so "en" fills bytes 0 and 2 and its zero
    // begins at byte 4. Offset 146 is no multiple of 4: without packing, the compiler would move
    // the 32-bit id to 148.
    EXPECT_EQ(offsetof(TLangRecord, display_name), 18u);
    EXPECT_EQ(offsetof(TLangRecord, windows_id), 146u);
    EXPECT_EQ(bytes[0], 'e');
    EXPECT_EQ(bytes[2], 'n');
    EXPECT_EQ(bytes[4], 0);
    EXPECT_EQ(bytes[18], 'E');
    // EXPECT_EQ takes its arguments by reference, which a packed field does not allow.
    const int32_t windowsId = record.windows_id; // a packed field: read it by value
    EXPECT_EQ(windowsId, 9);
    // A long text is cut so that its zero still fits.
    EXPECT_EQ(std::u16string(record.osx_id), std::u16string(31, u'o'));
}
} // namespace
