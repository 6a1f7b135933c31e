/*
 * Supplies the texts used when the installation's database is refused. English holds the texts as
 * a table in the program, and Write turns them into a SQLite database with the tables that
 * LocalizationManager reads. The schema and its two languages go in first, then for each key one
 * row per language, all in one transaction. A guard object undoes the transaction on an early
 * return, so the caller gets a complete database or none of its rows.
 */
#include "text/BuiltInTexts.h"

#include "text/LocalizedStringCode.h"

#include <map>
#include <memory>

namespace BuiltInTexts
{
namespace
{
// The tables are created without IF NOT EXISTS, so a database that already has them makes Write
// fail. The Czech name is split after its first letter because a hex escape takes as many hex
// digits as follow, and the next letter, e, is one.
const char* const Schema =
    "CREATE TABLE language (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, full_code TEXT, short_code TEXT, "
    "display_name TEXT, windows_id integer, osx_id TEXT);"
    "CREATE TABLE string (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, language "
    "integer, "
    "value TEXT NOT NULL, approved integer);"
    // English; and the library's built-in Czech entry, which it adds to every database it
    // loads: here with its keys alone, and chosen only by its full code (no short code, no
    // Windows id), so that a system of any language reads English.
    "INSERT INTO language (full_code, short_code, display_name, windows_id, osx_id) VALUES "
    "('en-GB', 'en', 'English', 9, 'en'), ('cs-CZ', '', '\xC4\x8C"
    "e\xC5\xA1\xC5\xA5ina', 0, '');";
// These ids are the ones AUTOINCREMENT gives the two rows of the schema's INSERT in an empty
// database, so they must follow the order of those rows.
constexpr int EnglishLanguage = 1;
constexpr int BuiltInLanguage = 2;

bool Exec(sqlite3* database, const char* sql)
{
    // The message is not asked for, so there is none to free; the caller learns only that the
    // statement failed.
    return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

struct StatementFinalizer
{
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
} // namespace

const std::vector<std::pair<std::string, std::string>>& English()
{
    // Built once, at the first call, and shared by reference from then on. A line break is stored
    // as a backslash and an n, two characters, which LocalizationManager::QueryString turns into a
    // real one.
    static const std::vector<std::pair<std::string, std::string>> texts = {
        {"STR_ABORTED_BY_USER", "Cancelled by the user"},
        {"STR_CANCEL", "Cancel"},
        {"STR_CHECK_INTERNET", "Please check your internet connection.\\n"},
        {"STR_DOWNLOAD_ALREADY_IN_PROGRESS",
         "Another download or file operation is already in progress. Please wait until it ends."},
        {"STR_DOWNLOAD_IN_PROGRESS", "Downloading"},
        {"STR_ERROR", "Error"},
        {"STR_EXIT_WITHOUT_SAVE", "Close without saving?"},
        {"STR_FILE_ACCESS_ERROR", "Could not start"},
        {"STR_FILE_ACCESS_ERROR_INSTRUCTIONS",
         "Please check that the file exists and that you may run it, or reinstall the add-on."},
        {"STR_FILE_WRITE_ERROR", "Could not write to the file"},
        {"STR_FILE_WRITE_ERROR_INSTRUCTIONS",
         "Please check the file's permissions, or ask your administrator."},
        {"STR_LOGIN_TITLE", "Sign in"},
        {"STR_MATERIAL_DIALOG_TITLE", "Materials"},
        {"STR_NEW_VERSIONED_ITEMS_AVAILABLE",
         "Newer versions of these items are available:\\n{0}\\n\\nCheck the project's data now?"},
        {"STR_NO", "No"},
        {"STR_OK", "OK"},
        {"STR_OPERATION_RESULT", "Result"},
        {"STR_PASSWORD", "Password"},
        {"STR_PDF_SIGN_ACCESS_DENIED_COPY", "The file could not be copied"},
        {"STR_PDF_SIGN_ACCESS_DENIED_OUTPUT", "The signed file could not be written"},
        {"STR_PDF_SIGN_ALREADY_SIGNED", "The file is already signed"},
        {"STR_PDF_SIGN_ERROR_CERT_NOT_SELECTED", "No certificate was chosen"},
        {"STR_PDF_SIGN_ERROR_DURING_SIGNING", "Signing failed"},
        {"STR_PDF_SIGN_SIGNED_VALIDATED", "Signed and validated"},
        {"STR_PROCESSING_IN_PROGRESS_LONG", "Processing the files, this may take a while"},
        {"STR_REALM", "Realm: {0}"},
        {"STR_UNDEFINED", "Undefined"},
        {"STR_USERNAME", "User name"},
        {"STR_WARNING", "Warning"},
        {"STR_YES", "Yes"},
        {"SERVER_AUTHENTICATION_REQUIRED", "The server {0} asks for your user name and password."},
        {"PROXY_AUTHENTIZATION_REQUIRED", "The proxy server {0} asks for your user name and password."},
        {"INVALID_CREDENTIALS", "The user name or the password was not accepted. Please try again."},
        {"ILLEGAL_USERNAME", "This user name cannot be used. Please enter another one."},
        {"ILLEGAL_PASSWORD", "This password cannot be used. Please enter another one."},
        {"writing_data", "Writing the data"},
        {"extending_parameters", "Adding the parameters"},
    };
    return texts;
}

bool Write(sqlite3* database)
{
    // A map, for the lookup by key in the loop below; made before BEGIN, so that building it holds
    // no transaction open.
    const std::map<std::string, std::string> texts(English().begin(), English().end());
    if (!Exec(database, "BEGIN"))
        return false;
    // A failure leaves nothing of the transaction.
    struct Rollback
    {
        // Filled by the initializer of the object below. Its destructor covers each return after
        // BEGIN, including a COMMIT that failed, because done is set only from the result of
        // COMMIT.
        sqlite3* database;
        bool done = false;
        ~Rollback()
        {
            if (!done)
                sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    } rollback{database};
    if (!Exec(database, Schema))
        return false;
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(database,
                           "INSERT INTO string (key, language, value, approved) VALUES (?, ?, ?, ?)", -1,
                           &prepared, nullptr) != SQLITE_OK)
    {
        sqlite3_finalize(prepared);
        return false;
    }
    // Declared after the rollback object and therefore destroyed before it: the statement is
    // finalized by the time ROLLBACK runs.
    const std::unique_ptr<sqlite3_stmt, StatementFinalizer> insert(prepared);
    for (int code = 0; code < LocalizedStrings::Count; ++code)
    {
        const std::string key = LocalizedStrings::GetKeyName(static_cast<LocalizedStringCode>(code));
        const auto text = texts.find(key);
        // Each key gets two rows. The Czech one carries the key as its text, so the seeding in
        // LocalizationManager finds it there and has nothing to add.
        for (const int language : {EnglishLanguage, BuiltInLanguage})
        {
            // A key missing from the table falls back to its own name and is stored as not
            // approved: STR_OK gives "OK" with 1 for English, and "STR_OK" with 0 for Czech.
            const bool english = language == EnglishLanguage && text != texts.end();
            const std::string& value = english ? text->second : key;
            // A statement that has been stepped must be reset before it takes new values. The old
            // bindings survive the reset, but all four are set again here.
            sqlite3_reset(insert.get());
            sqlite3_bind_text(insert.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert.get(), 2, language);
            sqlite3_bind_text(insert.get(), 3, value.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert.get(), 4, english ? 1 : 0);
            if (sqlite3_step(insert.get()) != SQLITE_DONE)
                return false;
        }
    }
    rollback.done = Exec(database, "COMMIT");
    return rollback.done;
}
} // namespace BuiltInTexts
