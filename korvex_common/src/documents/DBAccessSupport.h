#pragma once
// What the materials database's operations share: how numbers and colours meet the
// columns, column readers, the savepoint that makes one writing operation atomic and the
// transaction that makes one read a single version.

#include "documents/CDBAccess.h"
#include "documents/MaterialStruct.h"

#include <cstdint>
#include <string>

namespace DBAccessSupport
{
// A number as a bound value, as its stored text always gave it.
inline int64_t Int(int value) { return value; }
// Doubles round to the digits the columns have always held: 6 significant digits, or 15
// where a lookup must meet rows stored that way.
double Real6(double value);
double Real15(double value);

// One integer 0xRRGGBB from components in 0..1 (each truncated, held to 0..255).
int64_t EncodeColour(const MaterialColor& colour);
MaterialColor DecodeColour(int64_t value);

int ColumnInt(sqlite3_stmt* statement, int column);
int16_t ColumnInt16(sqlite3_stmt* statement, int column);
double ColumnDouble(sqlite3_stmt* statement, int column);
std::string ColumnText(sqlite3_stmt* statement, int column);
std::wstring ColumnWText(sqlite3_stmt* statement, int column);

// Names are matched with LIKE ... ESCAPE '\', which ignores the case of ASCII letters;
// the bound text goes through Like so that "%" and "_" in a name match only themselves.
inline std::string Like(const std::string& name)
{
    return CDBAccess::LikeLiteral(name);
}

// The stored building material of a name.
inline const char* const FindMaterialByName =
    "SELECT id, name FROM \"building_material\" WHERE(\"name\") LIKE(?) ESCAPE '\\'";

void Report(MDBAccessListener* listener, int code, const std::string& message);

// One writing operation as a transaction: rolled back unless committed, so a failing
// statement leaves nothing half-written. The outermost scope begins the transaction with
// the write lock taken at once (BEGIN IMMEDIATE), so that a writer of another connection is
// waited for with the busy time-out; a read begun before a write could not wait for one.
// Scopes nest as savepoints, so an operation called from another joins the caller's.
class WriteScope
{
public:
    WriteScope(sqlite3* db, MDBAccessListener* listener);
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

    // The SQLite code of beginning (reported); the operation ends with it when not 0.
    int Error() const { return m_error; }
    // Keeps the writes and passes result through. A commit that fails (a reader of another
    // connection still busy when the time-out ends) is the operation's failure: reported,
    // everything rolled back, and its SQLite code returned.
    int Finish(int result);
    // For an operation that ends with a statement: its SQLite code rc; 0 commits (the
    // commit's failure being the answer), any other code is returned and rolls back.
    int Commit(int rc) { return rc == 0 ? Finish(0) : rc; }

private:
    void RollBack();

    sqlite3* m_db;
    MDBAccessListener* m_listener;
    int m_error = 0;
    bool m_open = false;
    bool m_outermost = false;
};
// One read of several statements as one read transaction, so that every statement sees
// the same committed version of the database whatever another connection commits
// meanwhile. A read within a transaction already open (a write's) is part of that one.
class ReadScope
{
public:
    ReadScope(sqlite3* db, MDBAccessListener* listener);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

    // The SQLite code of beginning (reported); the read does not run when not 0.
    int Error() const { return m_error; }
    // Ends the transaction and passes the read's code through; an end that fails is the
    // read's failure (reported).
    int Finish(int rc);

private:
    sqlite3* m_db;
    MDBAccessListener* m_listener;
    int m_error = 0;
    bool m_open = false;
};
} // namespace DBAccessSupport
