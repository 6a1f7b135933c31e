/*
 * Merges two SQLite stores row by row, using a base that keeps the digests each row had on both
 * sides at the last carry. Merge attaches the carried database to the target and, in one
 * transaction, has each table planned, both sides read into memory, every key decided and the
 * outcome written. The caller's base is replaced only after the commit, so it never describes rows
 * that were rolled back. BaseOf makes such a base from a single database with the same plans and
 * digests. A store of kind None has no rows to compare and is replaced as a whole.
 */
#include "platform/CarriedRows.h"
#include "platform/StoreTables.h"

#include "crypto/Sha.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

namespace CarriedRows
{
namespace
{
// A table whose store's writer is known: what makes two rows one, what a use changes (never a
// change, never in the digest), which column the target numbers itself, which one is renumbered
// past the target's largest where a carried row's collides, and when the row last changed.
struct TableRule
{
    const char* table;
    const char* create; // the table as its store makes it
    std::vector<std::string> key;
    std::vector<std::string> notChanges;
    std::vector<std::string> notCopied;
    // Null when the table needs none. The column has to be among those copied, where WritersOf
    // looks for it, and among notChanges, since its new number would otherwise alter the digest
    // MergeTable records for the copied row.
    const char* renumbered;
    // May also stand in notChanges: a newer time alone then makes no row count as changed, but it
    // still settles which side wins once both have changed.
    const char* changeTime;
};

// The library's cookie store writes last_access_utc at each update and each use of a cookie,
// and keeps creation_utc (its unique number) over an update.
// The rules, made at their first use: nothing of the library allocates while it loads (a
// host may install its allocator before its first call).
const TableRule& CookiesRule()
{
    // A cookie that was only used since the last carry has a new last_access_utc and the same
    // digest, so it is not carried. When its other columns changed on both sides, that same time
    // decides between them.
    static const TableRule rule = {"cookies",
                                   StoreTables::Cookies,
                                   {"host_key", "name", "path"},
                                   {"creation_utc", "last_access_utc"},
                                   {},
                                   "creation_utc",
                                   "last_access_utc"};
    return rule;
}

const TableRule& BrowserCookiesRule()
{
    // The id is left out of the copy, so it is neither compared nor inserted, and the target gives
    // the new row its own number. With that there is nothing to renumber.
    static const TableRule rule = {
        "moz_cookies", StoreTables::BrowserCookies, {"host", "name", "path"}, {"lastAccessed"}, {"id"}, nullptr,
        "lastAccessed"};
    return rule;
}

const TableRule& StoredValuesRule()
{
    // Here the change time is part of the digest: a row written again with the same value but a
    // new modified time counts as changed, while a new last_accessed does not.
    static const TableRule rule = {
        "encrypted_storage", StoreTables::StoredValues, {"name"}, {"last_accessed"}, {}, nullptr, "modified"};
    return rule;
}

// The digests the base keeps: the first bytes of a SHA-256, in hex.
constexpr size_t DigestBytes = 16;
// How much of a row's key the log shows.
constexpr size_t MaxShownKeyBytes = 120;
// The pause between two tries of a whole copy whose target another connection holds.
constexpr int BusyPauseMs = 20;

struct Closer
{
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so a
    // Statement has to be declared after its Connection in order to be destroyed first.
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

struct Finalizer
{
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

struct ValueFree
{
    // Only for copies made by sqlite3_value_dup; a value taken straight from a result column
    // belongs to its statement and must not be freed.
    void operator()(sqlite3_value* value) const { sqlite3_value_free(value); }
};
using Value = std::unique_ptr<sqlite3_value, ValueFree>;

// The time left for waiting, at least 1 ms: with the deadline 50 ms past, the difference is -50
// and the result 1. SQLite takes a busy timeout of zero or less as an order not to wait at all.
int RemainingMs(std::chrono::steady_clock::time_point waitsEnd)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(waitsEnd - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(1, left.count()));
}

// Turns an SQLite result into this module's error and its text. The low byte holds the primary
// code, so extended codes are recognized too: 517 (SQLITE_BUSY_SNAPSHOT) & 0xFF is 5, SQLITE_BUSY,
// and becomes BusyError. The message is read from the connection, so this has to be called before
// another call on it replaces the message.
int Failed(sqlite3* db, int result, const std::string& what, std::string& why)
{
    why = what + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result));
    const int primary = result & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? BusyError : result;
}

int Open(const std::string& path, int flags, Connection& db, std::string& why)
{
    sqlite3* opened = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &opened, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Owned before the result is looked at: SQLite usually hands out a connection even when the
    // open fails, which must be closed and which holds the error message.
    db.reset(opened);
    if (result != SQLITE_OK)
        return Failed(opened, result, path + " cannot be opened", why);
    return SQLITE_OK;
}

int Execute(sqlite3* db, const std::string& statement, std::string& why)
{
    const int result = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr);
    return result == SQLITE_OK ? SQLITE_OK : Failed(db, result, "the merge failed", why);
}

int Prepare(sqlite3* db, const std::string& text, Statement& statement, std::string& why)
{
    sqlite3_stmt* prepared = nullptr;
    const int result = sqlite3_prepare_v2(db, text.c_str(), -1, &prepared, nullptr);
    statement.reset(prepared);
    return result == SQLITE_OK ? SQLITE_OK : Failed(db, result, "the merge failed", why);
}

// A name in a statement: the store's own table and column names, quoted as identifiers.
std::string Quoted(const std::string& name)
{
    // Identifiers cannot be bound as parameters, so they go into the text with each quote doubled:
    // a"b becomes "a""b".
    std::string out = "\"";
    for (const char c : name)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

bool Holds(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The columns of the table in the schema, with their place in its primary key (0: none).
int ColumnsOf(sqlite3* db, const char* schema, const std::string& table,
              std::vector<std::pair<std::string, int>>& columns, std::string& why)
{
    columns.clear();
    Statement statement;
    if (const int error = Prepare(db, "SELECT name, pk FROM pragma_table_info(?1, ?2)", statement, why))
        return error;
    sqlite3_bind_text(statement.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement.get(), 2, schema, -1, SQLITE_STATIC);
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(statement.get())) == SQLITE_ROW)
    {
        const unsigned char* name = sqlite3_column_text(statement.get(), 0);
        columns.emplace_back(name != nullptr ? reinterpret_cast<const char*>(name) : "",
                             sqlite3_column_int(statement.get(), 1));
    }
    return result == SQLITE_DONE ? SQLITE_OK : Failed(db, result, "the tables cannot be read", why);
}

// The columns of the table's first unique index made of columns alone; empty when it has none.
int UniqueColumnsOf(sqlite3* db, const char* schema, const std::string& table, std::vector<std::string>& key,
                    std::string& why)
{
    key.clear();
    Statement indexes;
    if (const int error = Prepare(db, "SELECT name FROM pragma_index_list(?1, ?2) WHERE \"unique\" = 1 ORDER BY seq",
                                  indexes, why))
        return error;
    sqlite3_bind_text(indexes.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(indexes.get(), 2, schema, -1, SQLITE_STATIC);
    while (sqlite3_step(indexes.get()) == SQLITE_ROW)
    {
        const std::string index = reinterpret_cast<const char*>(sqlite3_column_text(indexes.get(), 0));
        Statement columns;
        if (const int error =
                Prepare(db, "SELECT name FROM pragma_index_info(?1, ?2) ORDER BY seqno", columns, why))
            return error;
        sqlite3_bind_text(columns.get(), 1, index.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(columns.get(), 2, schema, -1, SQLITE_STATIC);
        std::vector<std::string> found;
        bool plain = true;
        while (sqlite3_step(columns.get()) == SQLITE_ROW)
        {
            const unsigned char* name = sqlite3_column_text(columns.get(), 0);
            // SQLite gives no name for an index part that is an expression or the rowid. Such an
            // index cannot be expressed as a list of columns, so the search goes on to the next
            // one.
            if (name == nullptr)
                plain = false; // an expression
            else
                found.emplace_back(reinterpret_cast<const char*>(name));
        }
        if (plain && !found.empty())
        {
            key = found;
            return SQLITE_OK;
        }
    }
    return SQLITE_OK;
}

// Whether the database of that schema has the table: 1, 0, or the error as a negative number.
int HasTable(sqlite3* db, const char* schema, const std::string& table)
{
    Statement statement;
    std::string why;
    // The schema is part of the statement's syntax and has to be quoted into it; only the table's
    // name can be bound.
    const std::string text = std::string("SELECT count(*) FROM ") + Quoted(schema) +
                             ".sqlite_master WHERE type = 'table' AND name = ?1";
    if (Prepare(db, text, statement, why) != SQLITE_OK)
        return -1;
    sqlite3_bind_text(statement.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement.get()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int(statement.get(), 0) > 0 ? 1 : 0;
}

int TablesOf(sqlite3* db, const char* schema, std::vector<std::string>& tables, std::string& why)
{
    tables.clear();
    Statement statement;
    // An underscore matches any character in LIKE, so it is escaped: SQLite's own tables such as
    // sqlite_sequence are left out, while a table called sqlitedata stays in.
    const std::string text = std::string("SELECT name FROM ") + Quoted(schema) +
                             ".sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!' "
                             "ORDER BY name";
    if (const int error = Prepare(db, text, statement, why))
        return error;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(statement.get())) == SQLITE_ROW)
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
    return result == SQLITE_DONE ? SQLITE_OK : Failed(db, result, "the tables cannot be read", why);
}

// How one table merges: the columns copied, which of them make the key, which the digest,
// which tells the change time (-1: none, the store's time stands in).
struct Plan
{
    std::string table;
    const TableRule* rule = nullptr;
    // Columns in the order RowsOf selects them. The indexes in key, digest and changeTime are
    // positions in this list and therefore also column numbers of that query's result.
    std::vector<std::string> columns;
    std::vector<size_t> key;
    std::vector<size_t> digest;
    int changeTime = -1;
};

// The plan of the table from the carried schema into the target's; empty columns (why in
// left) when it cannot merge.
int PlanOf(sqlite3* db, const char* from, const char* to, const std::string& table, const TableRule* rule,
           Plan& plan, std::string& left, std::string& why)
{
    plan = Plan();
    plan.table = table;
    plan.rule = rule;
    std::vector<std::pair<std::string, int>> source, target;
    if (const int error = ColumnsOf(db, from, table, source, why))
        return error;
    if (const int error = ColumnsOf(db, to, table, target, why))
        return error;
    // The key comes from the rule if there is one, else from the primary key, else from the first
    // plain unique index, else it is made of all the copied columns. In that last case a changed
    // row has a new key, so it is seen as one row gone and another one added.
    std::vector<std::string> key;
    if (rule != nullptr)
        key = rule->key;
    else
    {
        std::vector<std::pair<int, std::string>> primary;
        for (const auto& [name, place] : source)
            if (place > 0)
                primary.emplace_back(place, name);
        // Sorted by place in the primary key, which may differ from the order of the columns in
        // the table. The order matters because the key text kept in the base is joined in it.
        std::sort(primary.begin(), primary.end());
        for (const auto& entry : primary)
            key.push_back(entry.second);
        if (key.empty())
            if (const int error = UniqueColumnsOf(db, from, table, key, why))
                return error;
    }
    for (const auto& [name, place] : source)
    {
        // Only columns known to both tables take part, so a column that one release added is
        // neither compared nor copied; an inserted row gets the target's default for it.
        const bool inTarget = std::any_of(target.begin(), target.end(),
                                          [&column = name](const std::pair<std::string, int>& t) { return t.first == column; });
        if (!inTarget || (rule != nullptr && Holds(rule->notCopied, name)))
            continue;
        plan.columns.push_back(name);
    }
    // A table without a key: a row is all it holds.
    if (key.empty())
        key = plan.columns;
    for (const std::string& name : key)
    {
        const auto at = std::find(plan.columns.begin(), plan.columns.end(), name);
        // Without one of its key columns a row of one store cannot be found in the other, so the
        // table is left alone. The empty column list tells the caller so, and left says why.
        if (at == plan.columns.end())
        {
            left = table + ": its key column " + name + " is not in both stores";
            plan.columns.clear();
            return SQLITE_OK;
        }
        plan.key.push_back(static_cast<size_t>(at - plan.columns.begin()));
    }
    for (size_t i = 0; i < plan.columns.size(); ++i)
    {
        if (rule != nullptr && Holds(rule->notChanges, plan.columns[i]))
        {
            // The change time is looked for here as well, because a column kept out of the digest
            // may still be the one that tells the time.
            if (rule->changeTime != nullptr && plan.columns[i] == rule->changeTime)
                plan.changeTime = static_cast<int>(i);
            continue;
        }
        if (rule != nullptr && rule->changeTime != nullptr && plan.columns[i] == rule->changeTime)
            plan.changeTime = static_cast<int>(i);
        plan.digest.push_back(i);
    }
    if (plan.columns.empty())
        left = table + ": no column in both stores";
    return SQLITE_OK;
}

// One row as the merge sees it.
struct Row
{
    std::string digest;
    std::vector<Value> key;
    Value changed;
    std::string shown;
};

// Feeds type, length and bytes of one value. The length keeps neighbours apart, so "ab","c" and
// "a","bc" give different digests; the type tells the integer 1 from the text "1" and NULL from an
// empty text.
void Feed(Sha256& hash, sqlite3_value* value)
{
    const unsigned char type = static_cast<unsigned char>(sqlite3_value_type(value));
    hash.Update(&type, 1);
    std::string bytes;
    switch (type)
    {
    case SQLITE_INTEGER:
        bytes = std::to_string(sqlite3_value_int64(value));
        break;
    case SQLITE_FLOAT:
    {
        // The eight bytes of the number itself, since a decimal text could round two different
        // numbers to the same digits.
        const double number = sqlite3_value_double(value);
        bytes.assign(reinterpret_cast<const char*>(&number), sizeof number);
        break;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB:
    {
        const void* data = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(value))
                                               : sqlite3_value_blob(value);
        bytes.assign(static_cast<const char*>(data), static_cast<size_t>(sqlite3_value_bytes(value)));
        break;
    }
    default:
        break;
    }
    const uint64_t length = bytes.size();
    hash.Update(reinterpret_cast<const unsigned char*>(&length), sizeof length);
    hash.Update(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
}

std::string Hex(const unsigned char* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out.append({digits[bytes[i] >> 4], digits[bytes[i] & 15]});
    return out;
}

// The key of a row as the base keeps it: each value's type, length and bytes.
void AppendKey(std::string& key, sqlite3_value* value)
{
    const int type = sqlite3_value_type(value);
    std::string bytes;
    if (type == SQLITE_INTEGER)
        bytes = std::to_string(sqlite3_value_int64(value));
    else if (type == SQLITE_FLOAT)
    {
        const double number = sqlite3_value_double(value);
        bytes.assign(reinterpret_cast<const char*>(&number), sizeof number);
    }
    else if (type == SQLITE_TEXT || type == SQLITE_BLOB)
    {
        const void* data = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(value))
                                               : sqlite3_value_blob(value);
        bytes.assign(static_cast<const char*>(data), static_cast<size_t>(sqlite3_value_bytes(value)));
    }
    // The integer 42 gives "1:2:42", the text "ab" gives "3:2:ab" and NULL gives "5:0:". The
    // length makes the joined parts unambiguous whatever bytes a value holds. Stored bases are
    // looked up by this text, so another format would make their rows look new.
    key += std::to_string(type) + ":" + std::to_string(bytes.size()) + ":" + bytes;
}

std::string Shown(sqlite3_value* value)
{
    switch (sqlite3_value_type(value))
    {
    case SQLITE_NULL:
        return "NULL";
    case SQLITE_BLOB:
        return "(" + std::to_string(sqlite3_value_bytes(value)) + " bytes)";
    default:
    {
        const unsigned char* text = sqlite3_value_text(value);
        return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
    }
    }
}

// The rows of the plan's table in the schema, by key.
int RowsOf(sqlite3* db, const char* schema, const Plan& plan, std::map<std::string, Row>& rows, std::string& why)
{
    rows.clear();
    std::string columns;
    for (const std::string& column : plan.columns)
        columns += (columns.empty() ? "" : ", ") + Quoted(column);
    Statement statement;
    if (const int error =
            Prepare(db, "SELECT " + columns + " FROM " + Quoted(schema) + "." + Quoted(plan.table), statement, why))
        return error;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(statement.get())) == SQLITE_ROW)
    {
        Row row;
        std::string key;
        for (const size_t at : plan.key)
        {
            sqlite3_value* value = sqlite3_column_value(statement.get(), static_cast<int>(at));
            AppendKey(key, value);
            row.shown += (row.shown.empty() ? "" : "|") + Shown(value);
            // Copied because a column's value is valid only until the next step, while the key is
            // bound again when the row is removed or inserted.
            row.key.emplace_back(sqlite3_value_dup(value));
        }
        if (rows.count(key) != 0)
            continue; // a second row of one key (a table that does not keep them unique): the first stands
        // The digest depends on which columns go in and on their order. With a change to either,
        // the digests in a stored base no longer match, even for rows that nobody touched.
        Sha256 hash;
        for (const size_t at : plan.digest)
            Feed(hash, sqlite3_column_value(statement.get(), static_cast<int>(at)));
        unsigned char digest[32] = {};
        hash.Finish(digest, sizeof digest);
        row.digest = Hex(digest, DigestBytes);
        if (plan.changeTime >= 0)
            row.changed.reset(sqlite3_value_dup(sqlite3_column_value(statement.get(), plan.changeTime)));
        if (row.shown.size() > MaxShownKeyBytes)
            row.shown = row.shown.substr(0, MaxShownKeyBytes) + "...";
        rows.emplace(std::move(key), std::move(row));
    }
    return result == SQLITE_DONE ? SQLITE_OK : Failed(db, result, "the rows of " + plan.table + " cannot be read", why);
}

// Whether the change time a is later than b (a number against a number, else as text; none is
// the earliest).
bool IsLater(sqlite3_value* a, sqlite3_value* b)
{
    const int ta = a != nullptr ? sqlite3_value_type(a) : SQLITE_NULL;
    const int tb = b != nullptr ? sqlite3_value_type(b) : SQLITE_NULL;
    if (ta == SQLITE_NULL)
        return false;
    if (tb == SQLITE_NULL)
        return true;
    const bool numbers = (ta == SQLITE_INTEGER || ta == SQLITE_FLOAT) && (tb == SQLITE_INTEGER || tb == SQLITE_FLOAT);
    if (numbers)
    {
        // Compared as 64-bit integers, since a double cannot tell neighbouring integers above
        // 9007199254740992 apart.
        if (ta == SQLITE_INTEGER && tb == SQLITE_INTEGER)
            return sqlite3_value_int64(a) > sqlite3_value_int64(b);
        return sqlite3_value_double(a) > sqlite3_value_double(b);
    }
    const std::string x = Shown(a), y = Shown(b);
    return x > y;
}

// The statements that remove a row of the target and copy one of the carried store, by key.
struct Writers
{
    Statement remove;
    Statement insert;
};

int WritersOf(sqlite3* db, const Plan& plan, Writers& writers, std::string& why)
{
    const std::string table = Quoted(plan.table);
    std::string match, matchCarried, columns, values;
    for (size_t i = 0; i < plan.key.size(); ++i)
    {
        const std::string column = Quoted(plan.columns[plan.key[i]]);
        const std::string parameter = "?" + std::to_string(i + 1);
        // IS instead of =, because in SQL a NULL equals nothing: a row with a NULL in its key
        // would be read but never matched here. Both statements number their parameters by the
        // key's order, as Run binds them.
        match += (i == 0 ? "" : " AND ") + column + " IS " + parameter;
        matchCarried += (i == 0 ? "" : " AND ") + std::string("s.") + column + " IS " + parameter;
    }
    for (const std::string& name : plan.columns)
    {
        const std::string column = Quoted(name);
        columns += (columns.empty() ? "" : ", ") + column;
        // For the renumbered column the value is chosen while inserting. If the carried number is
        // 500 and another row of the target has 500 with 900 as the largest, the copy gets 901; a
        // free number is kept. MergeTable removes the target's row of the same key first, so that
        // row's number counts as free.
        std::string value = "s." + column;
        // A unique number another row of the target holds: one past them.
        if (plan.rule != nullptr && plan.rule->renumbered != nullptr && name == plan.rule->renumbered)
            value = "CASE WHEN EXISTS (SELECT 1 FROM main." + table + " WHERE " + column + " = s." + column +
                    ") THEN (SELECT coalesce(max(" + column + "), 0) + 1 FROM main." + table + ") ELSE s." + column +
                    " END";
        values += (values.empty() ? "" : ", ") + value;
    }
    if (const int error = Prepare(db, "DELETE FROM main." + table + " WHERE " + match, writers.remove, why))
        return error;
    // The values go from database to database inside SQLite and keep their types. LIMIT 1 matters
    // for a table that may hold several rows of one key: a single one is inserted.
    return Prepare(db,
                   "INSERT INTO main." + table + " (" + columns + ") SELECT " + values + " FROM carried." + table +
                       " AS s WHERE " + matchCarried + " LIMIT 1",
                   writers.insert, why);
}

int Run(sqlite3* db, sqlite3_stmt* statement, const Row& row, std::string& why)
{
    // Parameters cannot be bound while a statement is still in progress, so it is reset before the
    // new key goes in.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    for (size_t i = 0; i < row.key.size(); ++i)
        sqlite3_bind_value(statement, static_cast<int>(i + 1), row.key[i].get());
    const int result = sqlite3_step(statement);
    // Reset again at once, so that the statement is no longer active when the savepoint is
    // released or the transaction is committed.
    sqlite3_reset(statement);
    return result == SQLITE_DONE ? SQLITE_OK : Failed(db, result, "the merge failed", why);
}

// What happens to one row.
enum class Act
{
    Keep,
    Take,
    Remove,
};

// Decides one row by the base: which side changed it since the last carry.
Act Decide(const Plan& plan, const Row* source, const Row* target, const RowBase* before, const Sides& sides,
           std::vector<std::string>& decisions)
{
    // An empty digest stands for a missing row; a row that exists has 32 hex digits, so the two
    // cannot be confused.
    const std::string s = source != nullptr ? source->digest : std::string();
    const std::string t = target != nullptr ? target->digest : std::string();
    // No row is written, but MergeTable still records the present digests of both sides, and the
    // next merge counts changes from there.
    if (sides.baseOnly)
        return Act::Keep;
    // The base is not asked here: a row missing in the target is taken even if it was removed
    // there after an earlier carry, and a row that both stores have is left alone.
    if (sides.onlyWhatIsLacking)
        return source != nullptr && target == nullptr ? Act::Take : Act::Keep;
    // With the base holding A for both sides, a carried row now B and a target still A gives Take;
    // A and C gives Keep; a carried row gone and a target still A gives Remove. Without a base
    // entry, a row that exists counts as changed, so one present in both with different contents
    // goes on to the conflicts below.
    const bool sourceChanged = before != nullptr ? s != before->source : !s.empty();
    const bool targetChanged = before != nullptr ? t != before->target : !t.empty();
    // Where the carried side did not change, the target's own edit or removal stands. Equal
    // digests mean that both made the same change or both lost the row, so there is nothing to
    // write.
    if (!sourceChanged || s == t)
        return Act::Keep;
    if (!targetChanged)
        return source != nullptr ? Act::Take : Act::Remove;
    // Both sides changed from here on, and at most one row is missing, because two empty digests
    // were equal above. Each outcome is therefore reported in decisions.
    const std::string name = plan.table + " " + (source != nullptr ? source->shown : target->shown) + ": ";
    if (source == nullptr)
    {
        decisions.push_back(name + "removed in the earlier store and changed in the one in use since the last "
                                   "carry: the one in use is kept");
        return Act::Keep;
    }
    if (target == nullptr)
    {
        decisions.push_back(name + "removed in the store in use and changed in the earlier one since the last "
                                   "carry: the earlier release's is taken");
        return Act::Take;
    }
    const std::string both =
        name + (before != nullptr ? "changed in both since the last carry" : "in both, none carried before");
    // Stays false when the times are equal or the carried row has none, so a tie keeps the row of
    // the store in use.
    bool sourceLater = false;
    std::string by;
    if (plan.changeTime >= 0)
    {
        sourceLater = IsLater(source->changed.get(), target->changed.get());
        by = " (changed at " + (source->changed ? Shown(source->changed.get()) : std::string("NULL")) +
             " in the earlier store, at " + (target->changed ? Shown(target->changed.get()) : std::string("NULL")) +
             " in the one in use)";
    }
    else
    {
        // The same comparison holds for the whole store, so all such conflicts of a table go to
        // the same side within one merge.
        sourceLater = sides.carriedModifiedNs > sides.targetModifiedNs;
        by = " (its rows keep no time: by when each store was written)";
    }
    decisions.push_back(both + (sourceLater ? ": the later change, the earlier release's, is taken"
                                            : ": the later change, the one in use, is kept") +
                        by);
    return sourceLater ? Act::Take : Act::Keep;
}

// The rules of the store's tables (null: by the table's own key), for the tables the carried
// store has.
int TablesToMerge(sqlite3* db, const char* from, Store store, std::vector<std::pair<std::string, const TableRule*>>& out,
                  std::string& why)
{
    out.clear();
    // The rule is passed by reference because its address is kept in the list; it refers to a
    // static object and stays valid after this function returns.
    const auto ruled = [&](const TableRule& rule) { out.emplace_back(rule.table, &rule); };
    switch (store)
    {
    case Store::Cookies:
        ruled(CookiesRule());
        return SQLITE_OK;
    case Store::BrowserCookies:
        ruled(BrowserCookiesRule());
        return SQLITE_OK;
    case Store::LocalStorage:
        out.emplace_back("ItemTable", nullptr);
        return SQLITE_OK;
    case Store::StoredValues:
    case Store::Rows:
    {
        std::vector<std::string> tables;
        if (const int error = TablesOf(db, from, tables, why))
            return error;
        // Within stored values only the one known table has a rule; the other tables, like all
        // those of a Rows store, merge by their own keys.
        for (const std::string& table : tables)
            if (store == Store::StoredValues && table == StoredValuesRule().table)
                ruled(StoredValuesRule());
            else
                out.emplace_back(table, nullptr);
        return SQLITE_OK;
    }
    case Store::None:
        break;
    }
    return SQLITE_OK;
}

int MergeTable(sqlite3* db, const std::string& table, const TableRule* rule, std::map<std::string, RowBase>& base,
               const Sides& sides, Merged& merged, std::string& why)
{
    const int carriedHas = HasTable(db, "carried", table);
    const int targetHas = HasTable(db, "main", table);
    if (carriedHas < 0 || targetHas < 0)
        return Failed(db, sqlite3_errcode(db), "the tables cannot be read", why);
    if (carriedHas == 0)
        return SQLITE_OK; // nothing of it to merge; its base stays for when it comes back
    if (targetHas == 0)
    {
        if (rule == nullptr)
        {
            merged.left.push_back(table + ": the store in use has no such table");
            return SQLITE_OK;
        }
        // Created before the plan is made, which needs the target's columns, and inside the
        // transaction, so a merge that fails later also takes the new table back.
        if (const int error = Execute(db, rule->create, why))
            return error;
    }
    Plan plan;
    std::string left;
    if (const int error = PlanOf(db, "carried", "main", table, rule, plan, left, why))
        return error;
    if (plan.columns.empty())
    {
        merged.left.push_back(left);
        return SQLITE_OK;
    }
    // Both sides are read completely before the first write, so the decisions rest on the state
    // the transaction found and not on rows this loop has already changed.
    std::map<std::string, Row> source, target;
    if (const int error = RowsOf(db, "carried", plan, source, why))
        return error;
    if (const int error = RowsOf(db, "main", plan, target, why))
        return error;
    Writers writers;
    if (const int error = WritersOf(db, plan, writers, why))
        return error;
    std::map<std::string, RowBase> after;
    // Each key comes once: first the carried rows, then those only in the target, then those only
    // in the base.
    std::vector<std::string> keys;
    for (const auto& entry : source)
        keys.push_back(entry.first);
    for (const auto& entry : target)
        if (source.count(entry.first) == 0)
            keys.push_back(entry.first);
    for (const auto& entry : base)
        if (source.count(entry.first) == 0 && target.count(entry.first) == 0)
            keys.push_back(entry.first); // gone from both: dropped from the base
    for (const std::string& key : keys)
    {
        const auto s = source.find(key);
        const auto t = target.find(key);
        const auto b = base.find(key);
        const Row* sourceRow = s != source.end() ? &s->second : nullptr;
        const Row* targetRow = t != target.end() ? &t->second : nullptr;
        const Act act = Decide(plan, sourceRow, targetRow, b != base.end() ? &b->second : nullptr, sides,
                               merged.decisions);
        // What the base will remember, by default the state as found. After a conflict kept for
        // the target, this holds two different digests, such as B and C; the next carry finds the
        // carried row unchanged at B and does not decide the same conflict again.
        RowBase now{sourceRow != nullptr ? sourceRow->digest : std::string(),
                    targetRow != nullptr ? targetRow->digest : std::string()};
        if (act == Act::Remove && targetRow != nullptr)
        {
            if (const int error = Run(db, writers.remove.get(), *targetRow, why))
                return error;
            merged.removed += 1;
            now.target.clear();
        }
        else if (act == Act::Take && sourceRow != nullptr)
        {
            if (targetRow != nullptr)
                if (const int error = Run(db, writers.remove.get(), *targetRow, why))
                    return error;
            // A row another unique value of the target's collides with stays out (and is said).
            if (sqlite3_exec(db, "SAVEPOINT carried_row", nullptr, nullptr, nullptr) != SQLITE_OK)
                return Failed(db, sqlite3_errcode(db), "the merge failed", why);
            std::string rowWhy;
            const int error = Run(db, writers.insert.get(), *sourceRow, rowWhy);
            if ((error & 0xFF) == SQLITE_CONSTRAINT)
            {
                // ROLLBACK TO undoes the insert but leaves the savepoint open; the release closes
                // it, so the next row's savepoint is not nested in this one.
                sqlite3_exec(db, "ROLLBACK TO carried_row; RELEASE carried_row", nullptr, nullptr, nullptr);
                merged.left.push_back(plan.table + " " + sourceRow->shown + ": " + rowWhy);
            }
            else if (error != SQLITE_OK)
            {
                why = rowWhy;
                return error;
            }
            else
            {
                sqlite3_exec(db, "RELEASE carried_row", nullptr, nullptr, nullptr);
                merged.taken += 1;
                // The copy has the carried row's digest without being read back, because a
                // renumbered column is not part of it.
                now.target = sourceRow->digest;
            }
        }
        // A row that neither side has any more gets no entry, so if its key turns up again later
        // it is treated as new.
        if (!now.source.empty() || !now.target.empty())
            after[key] = now;
    }
    base = std::move(after);
    return SQLITE_OK;
}

// The whole carried database in place of the target's pages, under the target's lock.
int TakeWhole(const std::string& target, const std::string& carried,
              std::chrono::steady_clock::time_point waitsEnd, std::string& why)
{
    Connection to, from;
    if (const int error = Open(target, SQLITE_OPEN_READWRITE, to, why))
        return error;
    if (const int error = Open(carried, SQLITE_OPEN_READONLY, from, why))
        return error;
    sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
    if (backup == nullptr)
        return Failed(to.get(), sqlite3_errcode(to.get()), target + " cannot take the carried database", why);
    int result = SQLITE_OK;
    for (;;)
    {
        // With -1 all the pages are copied in one step. A busy or locked database is tried again
        // until the deadline, at least one try is made even when that has passed, and any other
        // result ends the loop at once.
        result = sqlite3_backup_step(backup, -1);
        if ((result != SQLITE_BUSY && result != SQLITE_LOCKED) ||
            std::chrono::steady_clock::now() >= waitsEnd)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(BusyPauseMs));
    }
    // Called after a failure too: it frees the backup and rolls back what an unfinished copy wrote
    // to the target, and it has to come before the two connections close.
    sqlite3_backup_finish(backup);
    if (result != SQLITE_DONE)
        return Failed(nullptr, result, target + " cannot take the carried database", why);
    return SQLITE_OK;
}
} // namespace

int MakeWhole(const std::string& path, std::string& why)
{
    // Opened for writing although no row is changed: rolling back a journal and writing in the log
    // both alter the database file.
    Connection db;
    if (const int error = Open(path, SQLITE_OPEN_READWRITE, db, why))
        return error;
    // Reading it rolls a journal back or reads the log in; the checkpoint writes the log in.
    for (const char* statement : {"SELECT count(*) FROM sqlite_master", "PRAGMA wal_checkpoint(TRUNCATE)"})
    {
        const int result = sqlite3_exec(db.get(), statement, nullptr, nullptr, nullptr);
        if (result != SQLITE_OK)
            return Failed(db.get(), result, path + " cannot be made whole", why);
    }
    return SQLITE_OK;
}

int Merge(const std::string& target, const std::string& carried, Store store, StoreBase& base,
          const Sides& sides, std::chrono::steady_clock::time_point waitsEnd, Merged& merged, std::string& why)
{
    merged = Merged();
    // The base and the sides play no part here, and merged stays empty, since no single rows are
    // counted.
    if (store == Store::None)
        return TakeWhole(target, carried, waitsEnd, why);
    Connection db;
    if (const int error = Open(target, SQLITE_OPEN_READWRITE, db, why))
        return error;
    // Set before the first statement, so that taking the write lock below waits for another user
    // of the store instead of failing at once.
    sqlite3_busy_timeout(db.get(), RemainingMs(waitsEnd));
    {
        // The statement lives in its own block, so it is finalized before the transaction begins.
        Statement attach;
        if (const int error = Prepare(db.get(), "ATTACH DATABASE ?1 AS carried", attach, why))
            return error;
        sqlite3_bind_text(attach.get(), 1, carried.c_str(), -1, SQLITE_TRANSIENT);
        const int result = sqlite3_step(attach.get());
        if (result != SQLITE_DONE)
            return Failed(db.get(), result, "the carried database cannot be read", why);
    }
    // Decided in the transaction: what another user of the store writes meanwhile is decided on.
    if (const int error = Execute(db.get(), "BEGIN IMMEDIATE", why))
        return error;
    // The tables work on a copy. If the caller's base were changed and the transaction then rolled
    // back, the next carry would take rows as already carried that never reached the target.
    StoreBase after = base;
    std::vector<std::pair<std::string, const TableRule*>> tables;
    int error = TablesToMerge(db.get(), "carried", store, tables, why);
    // The index operator makes an empty base for a table carried for the first time. Tables of the
    // base that are not in the list keep their entries.
    for (size_t i = 0; error == SQLITE_OK && i < tables.size(); ++i)
        error = MergeTable(db.get(), tables[i].first, tables[i].second, after[tables[i].first], sides, merged, why);
    if (error == SQLITE_OK)
        error = Execute(db.get(), "COMMIT", why);
    if (error != SQLITE_OK)
    {
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        // The counts and decisions gathered so far tell of work that has just been undone, so they
        // are dropped with it.
        merged = Merged();
        return error;
    }
    // Tables without any row on either side need no entry, and neither do those that were skipped
    // and had none before.
    for (auto it = after.begin(); it != after.end();)
        it = it->second.empty() ? after.erase(it) : std::next(it);
    base = std::move(after);
    return SQLITE_OK;
}

int BaseOf(const std::string& database, Store store, StoreBase& base, std::string& why)
{
    base.clear();
    if (store == Store::None)
        return SQLITE_OK;
    Connection db;
    if (const int error = Open(database, SQLITE_OPEN_READONLY, db, why))
        return error;
    std::vector<std::pair<std::string, const TableRule*>> tables;
    if (const int error = TablesToMerge(db.get(), "main", store, tables, why))
        return error;
    for (const auto& [table, rule] : tables)
    {
        const int has = HasTable(db.get(), "main", table);
        if (has < 0)
            return Failed(db.get(), sqlite3_errcode(db.get()), "the tables cannot be read", why);
        if (has == 0)
            continue;
        Plan plan;
        std::string left;
        // The database is planned against itself, so each column is found on both sides. A table
        // that cannot be planned gets no entry, and the reason in left is not passed on.
        if (const int error = PlanOf(db.get(), "main", "main", table, rule, plan, left, why))
            return error;
        std::map<std::string, Row> rows;
        if (!plan.columns.empty())
            if (const int error = RowsOf(db.get(), "main", plan, rows, why))
                return error;
        // The same digest for both sides, as if a carry had just left them equal: a later merge
        // then takes only what has changed in the carried store since.
        for (const auto& [key, row] : rows)
            base[table][key] = RowBase{row.digest, row.digest};
    }
    return SQLITE_OK;
}
} // namespace CarriedRows
