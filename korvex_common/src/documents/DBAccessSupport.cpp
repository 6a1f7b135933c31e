#include "documents/DBAccessSupport.h"

#include "CUtils.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdlib>

namespace DBAccessSupport
{
namespace
{
int64_t Component(double value)
{
    // Out-of-range components would make the integer conversion undefined.
    if (!(value > 0.0))
        return 0;
    return value >= 1.0 ? 255 : static_cast<int64_t>(value * 255.0);
}
} // namespace

double Real6(double value)
{
    return std::strtod(CUtils::FromDouble(value).c_str(), nullptr);
}

double Real15(double value)
{
    std::string text;
    return std::strtod(CUtils::FromDouble(value, text).c_str(), nullptr);
}

int64_t EncodeColour(const MaterialColor& colour)
{
    return (Component(colour.r) * 256 + Component(colour.g)) * 256 + Component(colour.b);
}

MaterialColor DecodeColour(int64_t value)
{
    MaterialColor colour;
    colour.r = static_cast<double>((value >> 16) & 255) / 255.0;
    colour.g = static_cast<double>((value >> 8) & 255) / 255.0;
    colour.b = static_cast<double>(value & 255) / 255.0;
    return colour;
}

int ColumnInt(sqlite3_stmt* statement, int column)
{
    return static_cast<int>(sqlite3_column_int64(statement, column));
}

int16_t ColumnInt16(sqlite3_stmt* statement, int column)
{
    return static_cast<int16_t>(sqlite3_column_int64(statement, column));
}

double ColumnDouble(sqlite3_stmt* statement, int column)
{
    return sqlite3_column_double(statement, column);
}

std::string ColumnText(sqlite3_stmt* statement, int column)
{
    std::string text;
    CDBAccess::LoadColumnText(statement, column, text);
    return text;
}

std::wstring ColumnWText(sqlite3_stmt* statement, int column)
{
    std::wstring text;
    CDBAccess::LoadColumnText(statement, column, text);
    return text;
}

void Report(MDBAccessListener* listener, int code, const std::string& message)
{
    if (listener)
        listener->OnResult(code, message);
}

WriteScope::WriteScope(sqlite3* db) : m_db(db)
{
    m_open = m_db && CDBAccess::Exec(m_db, "SAVEPOINT kx_write", nullptr) == SQLITE_OK;
}

WriteScope::~WriteScope()
{
    if (m_open)
        CDBAccess::Exec(m_db, "ROLLBACK TO kx_write; RELEASE kx_write", nullptr);
}

int WriteScope::Finish(int result)
{
    if (m_open)
        CDBAccess::Exec(m_db, "RELEASE kx_write", nullptr);
    m_open = false;
    return result;
}
} // namespace DBAccessSupport
