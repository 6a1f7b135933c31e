// Writes the stand-in host's localisation database, as the library loads it beside itself:
// the languages and a text for every key of the library, English from the texts file (the
// key itself where it gives none) and the built-in Czech entry's keys as the library would
// seed them, so that loading it writes nothing.
//   korvex_standin_texts <texts file> <database>
#include "text/LocalizedStringCode.h"

#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace
{
const char* const Schema =
    "CREATE TABLE language (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, full_code TEXT, short_code TEXT, "
    "display_name TEXT, windows_id integer, osx_id TEXT);"
    "CREATE TABLE string (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, language integer, "
    "value TEXT NOT NULL, approved integer);"
    // English; and the library's built-in Czech entry, which it adds to every database it
    // loads: here with its keys alone, and chosen only by its full code (no short code, no
    // Windows id), so that a system of any language reads English.
    "INSERT INTO language (full_code, short_code, display_name, windows_id, osx_id) VALUES "
    "('en-GB', 'en', 'English', 9, 'en'), ('cs-CZ', '', '\xC4\x8C" "e\xC5\xA1\xC5\xA5ina', 0, '');";

// "key<TAB>text" lines; "#" starts a comment line. False for a line of another form or a
// key the library does not know.
bool ReadTexts(const char* path, std::map<std::string, std::string>& texts)
{
    std::map<std::string, bool> known;
    for (int code = 0; code < LocalizedStrings::Count; ++code)
        known[LocalizedStrings::GetKeyName(static_cast<LocalizedStringCode>(code))] = true;
    std::ifstream file(path);
    if (!file)
        return false;
    std::string line;
    int number = 0;
    while (std::getline(file, line))
    {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t tab = line.find('\t');
        const std::string key = line.substr(0, tab);
        if (tab == std::string::npos || tab + 1 == line.size() || known.count(key) == 0)
        {
            std::fprintf(stderr, "%s:%d: not a known key, a tab and a text\n", path, number);
            return false;
        }
        texts[key] = line.substr(tab + 1);
    }
    return true;
}

bool Exec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "%s\n", error != nullptr ? error : "SQLite failed");
    sqlite3_free(error);
    return false;
}

bool Write(const char* path, const std::map<std::string, std::string>& texts)
{
    std::remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK)
    {
        std::fprintf(stderr, "cannot create %s\n", path);
        sqlite3_close(db);
        return false;
    }
    bool written = Exec(db, "BEGIN") && Exec(db, Schema);
    sqlite3_stmt* insert = nullptr;
    written = written && sqlite3_prepare_v2(db, "INSERT INTO string (key, language, value, approved) VALUES (?, ?, ?, ?)",
                                            -1, &insert, nullptr) == SQLITE_OK;
    for (int code = 0; written && code < LocalizedStrings::Count; ++code)
    {
        const std::string key = LocalizedStrings::GetKeyName(static_cast<LocalizedStringCode>(code));
        const auto text = texts.find(key);
        // Language 1 is English, 2 the built-in entry.
        for (int language = 1; written && language <= 2; ++language)
        {
            const bool english = language == 1 && text != texts.end();
            const std::string& value = english ? text->second : key;
            sqlite3_reset(insert);
            sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 2, language);
            sqlite3_bind_text(insert, 3, value.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 4, english ? 1 : 0);
            written = sqlite3_step(insert) == SQLITE_DONE;
        }
    }
    sqlite3_finalize(insert);
    written = written && Exec(db, "COMMIT");
    written = sqlite3_close(db) == SQLITE_OK && written;
    if (!written)
        std::remove(path);
    return written;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: korvex_standin_texts <texts file> <database>\n");
        return 2;
    }
    std::map<std::string, std::string> texts;
    if (!ReadTexts(argv[1], texts) || !Write(argv[2], texts))
        return 1;
    return 0;
}
