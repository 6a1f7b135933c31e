#pragma once
// The library's built-in texts: English for every key the library shows itself (its dialogs,
// alerts and progress), the texts a user reads where no texts' database of the installation
// can be taken. Keys and texts are UTF-8; "\n" in a text is a line break and "{0}" what the
// library puts in, as in the database.

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

namespace BuiltInTexts
{
// Each key with its English text, in the order of the keys' table.
const std::vector<std::pair<std::string, std::string>>& English();

// Writes a texts' database as an installation ships one into the empty database given, in one
// transaction: its languages (English, and the library's built-in Czech entry chosen only by
// its full code, so that a system of any language reads English) and a text of every key (the
// English text, else the key itself). False when a statement fails (nothing of the
// transaction kept).
bool Write(sqlite3* database);
} // namespace BuiltInTexts
