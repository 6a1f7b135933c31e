#pragma once
// What the materials database's operations share: how numbers and colours meet the
// columns, column readers, and the savepoint that makes one writing operation atomic.

#include "CDBAccess.h"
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

// The stored building material of a name (LIKE: case-insensitive, wildcards kept).
inline const char* const FindMaterialByName = "SELECT id, name FROM \"building_material\" WHERE(\"name\") LIKE(?)";

void Report(MDBAccessListener* listener, int code, const std::string& message);

// A savepoint around one writing operation: rolled back unless committed, so a failing
// statement leaves nothing half-written. Savepoints nest, so an operation called from
// another joins the caller's.
class WriteScope
{
public:
    explicit WriteScope(sqlite3* db);
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

    // Keeps the writes and passes result through.
    int Finish(int result);

private:
    sqlite3* m_db;
    bool m_open = false;
};
} // namespace DBAccessSupport
