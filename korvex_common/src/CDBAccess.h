#pragma once
// Statement routines over an SQLite database, shared by the localisation and the
// materials database. Failures go to an MDBAccessListener.

#include "KXExport.h"
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class KX_EXPORT MDBAccessListener
{
public:
    virtual ~MDBAccessListener() = default;
    virtual void OnDBAccessResult(int code, const std::string& message) = 0;
};

class KX_EXPORT CDBAccess
{
public:
    // A value bound to a "?" of a statement: outside text never becomes SQL.
    using Param = std::variant<int64_t, std::string>;

    // Code handed to the listener for a failed statement.
    static constexpr int StatementFailed = 1;

    static int Exec(sqlite3* db, std::string sql, MDBAccessListener* listener);
    static std::string GetFirstColumnText(sqlite3* db, std::string sql, MDBAccessListener* listener);
    static void LoadColumnText(sqlite3_stmt* statement, int column, std::wstring& text);

    // The same with values bound to the statement's parameters in order.
    static int Exec(sqlite3* db, const std::string& sql, const std::vector<Param>& params,
                    MDBAccessListener* listener);
    static std::string GetFirstColumnText(sqlite3* db, const std::string& sql,
                                          const std::vector<Param>& params, MDBAccessListener* listener);
};
