/*
 * Converts values on their way into and out of SQLite columns, and brackets groups of statements
 * in transactions. Both scopes begin in the constructor and end in Finish, and a scope destroyed
 * before that rolls back, so an early return needs no cleanup. SQLite's autocommit state tells a
 * scope whether it is the outermost one: a nested write becomes a savepoint, a nested read simply
 * joins.
 */
#include "documents/DBAccessSupport.h"

#include "CUtils.h"
#include "text/CNumbers.h"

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

// The rounding happens in the text: digits that FromDouble does not write are gone when Leading
// reads the number back.
double Real6(double value)
{
    return CNumbers::Leading(CUtils::FromDouble(value).c_str());
}

double Real15(double value)
{
    std::string text;
    return CNumbers::Leading(CUtils::FromDouble(value, text).c_str());
}

// For example, (1.0, 0.5, 0.0) gives components 255, 127 and 0, hence 0xFF7F00.
int64_t EncodeColour(const MaterialColor& colour)
{
    return (Component(colour.r) * 256 + Component(colour.g)) * 256 + Component(colour.b);
}

// Truncation is not undone: 0.5 was stored as 127 and comes back as about 0.498. Bits above the
// lowest 24 are ignored.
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
    // Keeps the low 16 bits, so 70000 would read as 4464; NULL reads as 0.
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

WriteScope::WriteScope(sqlite3* db, MDBAccessListener* listener) : m_db(db), m_listener(listener)
{
    // Without a connection the operation fails at its first statement, reported there.
    if (m_db == nullptr)
        return;
    // Must be asked before the BEGIN, which itself turns autocommit off.
    m_outermost = sqlite3_get_autocommit(m_db) != 0;
    m_error = CDBAccess::Exec(m_db, m_outermost ? "BEGIN IMMEDIATE" : "SAVEPOINT kx_write", m_listener);
    m_open = m_error == SQLITE_OK;
}

WriteScope::~WriteScope()
{
    if (m_open)
        RollBack();
}

void WriteScope::RollBack()
{
    // ROLLBACK TO undoes the writes but keeps the savepoint, so RELEASE has to remove it. Nested
    // scopes can share the name because SQLite takes the most recent one.
    CDBAccess::Exec(m_db, m_outermost ? "ROLLBACK" : "ROLLBACK TO kx_write; RELEASE kx_write", nullptr);
    m_open = false;
}

int WriteScope::Finish(int result)
{
    // The result is not examined here: a non-zero one is committed too. Failure codes go through
    // Commit instead.
    if (!m_open)
        return m_error != SQLITE_OK ? m_error : result;
    const int rc = CDBAccess::Exec(m_db, m_outermost ? "COMMIT" : "RELEASE kx_write", m_listener);
    if (rc == SQLITE_OK)
    {
        m_open = false;
        return result;
    }
    // A commit that did not happen leaves the transaction open; it ends here.
    RollBack();
    return rc;
}
ReadScope::ReadScope(sqlite3* db, MDBAccessListener* listener) : m_db(db), m_listener(listener)
{
    // Joining an open transaction leaves m_open false, so neither Finish nor the destructor ends
    // what the caller began.
    if (m_db == nullptr || sqlite3_get_autocommit(m_db) == 0)
        return;
    m_error = CDBAccess::Exec(m_db, "BEGIN", m_listener);
    m_open = m_error == SQLITE_OK;
}

ReadScope::~ReadScope()
{
    if (m_open)
        CDBAccess::Exec(m_db, "ROLLBACK", nullptr);
}

int ReadScope::Finish(int rc)
{
    if (!m_open)
        return rc;
    // Cleared first, so the destructor does not send a second ROLLBACK.
    m_open = false;
    if (rc != SQLITE_OK)
    {
        CDBAccess::Exec(m_db, "ROLLBACK", nullptr);
        return rc;
    }
    const int ended = CDBAccess::Exec(m_db, "COMMIT", m_listener);
    // A failed COMMIT can leave the transaction open, and later scopes would then nest inside it.
    if (ended != SQLITE_OK)
        CDBAccess::Exec(m_db, "ROLLBACK", nullptr);
    return ended;
}
} // namespace DBAccessSupport
