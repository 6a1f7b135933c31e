/*
 * Runs SQL on a SQLite connection supplied by the caller and reports failures to an optional
 * listener. The routines with parameters share one path: Prepare compiles the text and binds the
 * values, the routine steps through the rows, and the local Statement finalizes on return. The
 * text form of Exec goes straight to sqlite3_exec instead. Column values leave through
 * LoadColumnText, which copies them into strings that outlast the statement.
 */
#include "documents/CDBAccess.h"

#include "CUtils.h"

#include <sqlite3.h>

#include <cmath>

namespace
{
void Report(MDBAccessListener* listener, const std::string& message)
{
    if (listener)
        listener->OnResult(CDBAccess::StatementFailed, message);
}

// SQLite keeps just the latest error of a connection, so this has to run before another call on
// the same connection replaces the message.
void Report(sqlite3* db, MDBAccessListener* listener)
{
    Report(listener, db ? sqlite3_errmsg(db) : "no database");
}

// Finalizes the statement however the routine ends.
class Statement
{
public:
    Statement() = default;
    // Finalizing null does nothing, so this also holds when the prepare failed and left no
    // statement.
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Use it once per object: a second prepare would overwrite the pointer and the first statement
    // would never be finalized.
    sqlite3_stmt** Out() { return &m_statement; }
    sqlite3_stmt* Get() const { return m_statement; }

private:
    sqlite3_stmt* m_statement = nullptr;
};

const char* const NotFiniteText = "Not a finite number";

// Binds the values in order. A number that is not finite is refused (SQLITE_MISMATCH): the
// engine would keep NaN as NULL, which reads back as 0.
int Bind(sqlite3_stmt* statement, const std::vector<CDBAccess::Param>& params)
{
    // SQLite numbers statement parameters from 1, not 0.
    int index = 1;
    for (const CDBAccess::Param& param : params)
    {
        int rc;
        if (const auto* number = std::get_if<int64_t>(&param))
            rc = sqlite3_bind_int64(statement, index, *number);
        else if (const auto* real = std::get_if<double>(&param))
            rc = std::isfinite(*real) ? sqlite3_bind_double(statement, index, *real) : SQLITE_MISMATCH;
        else
        {
            const std::string& text = std::get<std::string>(param);
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the parameters need not outlive the
            // binding. The explicit length keeps zero bytes inside the text.
            rc = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            return rc;
        ++index;
    }
    return SQLITE_OK;
}

// Prepares the statement and binds the values; a failure is reported.
int Prepare(sqlite3* db, const std::string& sql, const std::vector<CDBAccess::Param>& params,
            Statement& statement, MDBAccessListener* listener)
{
    // With no tail pointer, just the first statement in sql is compiled and any text after it is
    // ignored, whereas sqlite3_exec runs them all.
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, statement.Out(), nullptr);
    if (rc != SQLITE_OK)
    {
        Report(db, listener);
        return rc;
    }
    rc = Bind(statement.Get(), params);
    // Bind refuses such a number without calling SQLite, so the connection's own message would not
    // describe this failure.
    if (rc == SQLITE_MISMATCH)
        Report(listener, NotFiniteText);
    else if (rc != SQLITE_OK)
        Report(db, listener);
    return rc;
}
} // namespace

int CDBAccess::Exec(sqlite3* db, std::string sql, MDBAccessListener* listener)
{
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        Report(db, listener);
    return rc;
}

std::string CDBAccess::GetFirstColumnText(sqlite3* db, std::string sql, MDBAccessListener* listener)
{
    return GetFirstColumnText(db, sql, std::vector<Param>(), listener);
}

void CDBAccess::LoadColumnText(sqlite3_stmt* statement, int column, std::wstring& text)
{
    // The text call comes before the byte count because it may convert the value to UTF-8, and the
    // count has to be that of the converted text.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    text =
        CUtils::StringUTF8ToWstring(bytes && size > 0 ? std::string(bytes, static_cast<size_t>(size)) : "");
}

void CDBAccess::LoadColumnText(sqlite3_stmt* statement, int column, std::string& text)
{
    // Reading as a blob avoids a text encoding conversion. A zero-length blob comes back as a null
    // pointer, which the check below turns into an empty string like NULL.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    text = bytes && size > 0 ? std::string(bytes, static_cast<size_t>(size)) : std::string();
}

int CDBAccess::ForEachRow(sqlite3* db, const std::string& sql, const std::vector<Param>& params,
                          MDBAccessListener* listener, const std::function<void(sqlite3_stmt*)>& onRow)
{
    Statement statement;
    int rc = Prepare(db, sql, params, statement, listener);
    if (rc != SQLITE_OK)
        return rc;
    // The statement given to onRow stands on the current row until the next step, so the callback
    // must copy what it wants to keep. If a later step fails, onRow has already seen the earlier
    // rows.
    while ((rc = sqlite3_step(statement.Get())) == SQLITE_ROW)
        onRow(statement.Get());
    if (rc == SQLITE_DONE)
        return SQLITE_OK;
    Report(db, listener);
    return rc;
}

int CDBAccess::Exec(sqlite3* db, const std::string& sql, const std::vector<Param>& params,
                    MDBAccessListener* listener)
{
    Statement statement;
    int rc = Prepare(db, sql, params, statement, listener);
    if (rc != SQLITE_OK)
        return rc;
    // Rows are discarded, but stepping goes on until SQLITE_DONE so that a statement that returns
    // rows still runs to its end.
    while ((rc = sqlite3_step(statement.Get())) == SQLITE_ROW)
    {
    }
    if (rc == SQLITE_DONE)
        return SQLITE_OK;
    Report(db, listener);
    return rc;
}

std::string CDBAccess::LikeLiteral(const std::string& text)
{
    std::string pattern;
    pattern.reserve(text.size());
    for (const char c : text)
    {
        // The backslash is escaped too, or one in the text would act on the character after it:
        // 50%_a becomes 50\%\_a.
        if (c == '\\' || c == '%' || c == '_')
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::string CDBAccess::GetFirstColumnText(sqlite3* db, const std::string& sql,
                                          const std::vector<Param>& params, MDBAccessListener* listener)
{
    std::string text;
    // The code is dropped, so a failure, a missing row and an empty value all return an empty
    // string; callers that must tell a failure apart use FirstColumnText.
    FirstColumnText(db, sql, params, listener, text);
    return text;
}

int CDBAccess::FirstColumnText(sqlite3* db, const std::string& sql, const std::vector<Param>& params,
                               MDBAccessListener* listener, std::string& text)
{
    // Cleared before anything can fail, so no text from an earlier call survives an error or a
    // missing row.
    text.clear();
    Statement statement;
    int rc = Prepare(db, sql, params, statement, listener);
    if (rc != SQLITE_OK)
        return rc;
    // One step is enough for the first row; the remaining rows are given up when the statement is
    // finalized.
    rc = sqlite3_step(statement.Get());
    if (rc == SQLITE_ROW)
    {
        LoadColumnText(statement.Get(), 0, text);
        return SQLITE_OK;
    }
    if (rc == SQLITE_DONE)
        return SQLITE_OK;
    Report(db, listener);
    return rc;
}
