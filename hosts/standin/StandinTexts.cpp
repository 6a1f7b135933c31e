// Writes the stand-in host's localisation database, as the library loads it beside itself:
// the library's built-in texts (English for every key the library shows, the key itself for
// the rest, and the built-in Czech entry's keys as the library would seed them), so that
// loading it writes nothing.
//   korvex_standin_texts <database>
#include "text/BuiltInTexts.h"

#include <sqlite3.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: korvex_standin_texts <database>\n");
        return 2;
    }
    const char* path = argv[1];
    std::remove(path);
    sqlite3* db = nullptr;
    bool written = sqlite3_open(path, &db) == SQLITE_OK && BuiltInTexts::Write(db);
    if (!written)
        std::fprintf(stderr, "%s: %s\n", path, db != nullptr ? sqlite3_errmsg(db) : "cannot be created");
    written = sqlite3_close(db) == SQLITE_OK && written;
    if (!written)
        std::remove(path);
    return written ? 0 : 1;
}
