#pragma once
// Brings a database an earlier release keeps (a settled copy of it, made beside the target) into
// the database of the same name this release keeps, through SQLite and under its lock, so that
// whoever has the target open sees the change: the rows of a cookie store or of the page's
// stored values are merged, the later of two rows of one cookie or one name winning; any other
// database is taken whole. Paths are UTF-8.

#include <chrono>
#include <string>

namespace CarriedRows
{
enum class Table
{
    None,           // no rows to merge: the whole database is taken
    Cookies,        // "cookies" of the library's cookie store: by host, name and path, the
                    // later expiry (then creation) wins
    BrowserCookies, // "moz_cookies" of the browser's cookie store: by host, name and path, the
                    // later expiry (then last access) wins
    StoredValues,   // "encrypted_storage" of the page's stored values: by name, the later change
                    // wins
};

// The answer of a merge whose target stayed locked by its other users until the waits ended.
constexpr int BusyError = -1;

// Brings carried into target: 0, BusyError, or an SQLite result code; why says what failed. A
// store that lacks the table gets it as its writer makes it (StoreTables) and the rows.
int Merge(const std::string& target, const std::string& carried, Table table,
          std::chrono::steady_clock::time_point waitsEnd, std::string& why);

// Opens the database at path (a copy, with the journal or log its writer left beside it) and
// makes it whole as its next writer would: a transaction cut off rolled back, what its log
// holds written into it, the log emptied. 0 or an SQLite result code; why says what failed.
int MakeWhole(const std::string& path, std::string& why);
} // namespace CarriedRows
