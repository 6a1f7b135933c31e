#pragma once
// Brings a database an earlier release keeps (a settled copy of it, made beside the target) into
// the database of the same name this release keeps, through SQLite and under its lock, so that
// whoever has the target open sees the change. The rows of a store merge one by one against a
// base (what each side held of the row when the last carry ended, as a digest): a row the
// earlier store changed since is taken unless this store changed it too; a row either side
// removed stays removed unless the other changed it since; where both changed it, the one
// changed later by the row's own change time wins (a cookie's last update or use, a stored
// value's modification; for tables whose rows keep no time, the time of their store), and
// the decision is said. A database that is no store is taken whole. Paths are UTF-8.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace CarriedRows
{
enum class Store
{
    None,           // no rows to merge: the whole database is taken
    Cookies,        // "cookies" of the library's cookie store, by host, name and path
    BrowserCookies, // "moz_cookies" of the browser's cookie store, by host, name and path
    StoredValues,   // the page's stored values: "encrypted_storage" by name, and every other
                    // table of the store (the saved credentials) by its key
    LocalStorage,   // a page's local storage: "ItemTable" by key
    Rows,           // every table by its key (the host's database)
};

// What a row held when the last carry ended, at the source and in the target: a digest of
// its values, empty where the side had no such row.
struct RowBase
{
    std::string source;
    std::string target;
};
// By table, then by the row's key (an encoding of its key columns' values).
using StoreBase = std::map<std::string, std::map<std::string, RowBase>>;

// What a merge did.
struct Merged
{
    int taken = 0;   // rows of the earlier store written into the target
    int removed = 0; // rows of the target removed because the earlier store removed them
    // Rows both changed since the last carry (or that both hold, none carried before): which
    // one was kept, and why.
    std::vector<std::string> decisions;
    // Tables or rows not merged, and why (tried again at the next start).
    std::vector<std::string> left;
};

// How a merge decides.
struct Sides
{
    // When each store was last written, for the rows that keep no time of their own.
    int64_t carriedModifiedNs = 0;
    int64_t targetModifiedNs = 0;
    // Only what the target lacks is brought in (a source marked carried before its rows had a
    // base): every row both hold keeps the target's.
    bool onlyWhatIsLacking = false;
    // Nothing is written: the base records what each side holds now (a source marked carried
    // before its rows had a base, unchanged since).
    bool baseOnly = false;
};

// The answer of a merge whose target stayed locked by its other users until the waits ended.
constexpr int BusyError = -1;

// Brings carried into target by its store's rules, against the base, which is brought up to
// date: 0, BusyError, or an SQLite result code; why says what failed (nothing changed then). A
// store that lacks one of the tables of the rules gets it as its writer makes it
// (StoreTables).
int Merge(const std::string& target, const std::string& carried, Store store, StoreBase& base,
          const Sides& sides, std::chrono::steady_clock::time_point waitsEnd, Merged& merged, std::string& why);

// The base of a store the carry took whole (both sides hold what it holds now): 0 or an SQLite
// result code.
int BaseOf(const std::string& database, Store store, StoreBase& base, std::string& why);

// Opens the database at path (a copy, with the journal or log its writer left beside it) and
// makes it whole as its next writer would: a transaction cut off rolled back, what its log
// holds written into it, the log emptied. 0 or an SQLite result code; why says what failed.
int MakeWhole(const std::string& path, std::string& why);
} // namespace CarriedRows
