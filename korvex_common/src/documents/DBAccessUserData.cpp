// The composite manager's dialog position and named user-data documents in the
// materials database.

#include "CDBAccess.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "documents/DBAccessSupport.h"
#include "model/KorvexUserData.h"

#include <sqlite3.h>

#include <utf8.h>

using namespace DBAccessSupport;

namespace
{
const char* const SandwichManager = "SANDWICH_MANAGER";
const char* const SelectDialog = "SELECT x, y FROM \"dialogs\" WHERE(\"dialog\") LIKE(?) ESCAPE '\\'";
const char* const FindDialog = "SELECT id FROM \"dialogs\" WHERE(\"dialog\") LIKE(?) ESCAPE '\\'";
const char* const UpdateDialog =
    "UPDATE \"dialogs\" SET \"x\"=?, \"y\"=? WHERE \"dialog\" LIKE ? ESCAPE '\\'";
const char* const InsertDialog = "INSERT INTO \"dialogs\" (\"dialog\", \"x\", \"y\") VALUES (?, ?, ?)";

const char* const SelectUserData =
    "SELECT name, value FROM \"user_data\" WHERE(\"name\") LIKE(?) ESCAPE '\\'";
// By the row id: a name column that is empty still says that the row exists.
const char* const FindUserData = "SELECT id FROM \"user_data\" WHERE(\"name\") LIKE(?) ESCAPE '\\'";
const char* const UpdateUserData = "UPDATE user_data SET name=?, value=? WHERE name LIKE ? ESCAPE '\\'";
const char* const InsertUserData = "INSERT INTO 'user_data' ('name', 'value') VALUES (?, ?)";
} // namespace

int CDBAccess::LoadSandwichDialogPosition(int& x, int& y)
{
    const int rc = ForEachRow(m_db, SelectDialog, {Like(SandwichManager)}, m_listener,
                              [&](sqlite3_stmt* row)
                              {
                                  x = ColumnInt16(row, 0);
                                  y = ColumnInt16(row, 1);
                              });
    return rc == SQLITE_OK ? 0 : 1;
}

int CDBAccess::StoreSandwichDialogPosition(int x, int y)
{
    WriteScope scope(m_db, m_listener);
    if (scope.Error() != SQLITE_OK)
        return scope.Error();
    const std::string dialog = SandwichManager;
    if (!GetFirstColumnText(m_db, FindDialog, {Like(dialog)}, m_listener).empty())
        return scope.Commit(Exec(m_db, UpdateDialog, {Int(x), Int(y), Like(dialog)}, m_listener));
    return scope.Commit(Exec(m_db, InsertDialog, {dialog, Int(x), Int(y)}, m_listener));
}

int CDBAccess::GetKXUserData(KorvexUserData& userData, const std::string& name)
{
    bool found = false;
    std::string value;
    ForEachRow(m_db, SelectUserData, {Like(name)}, m_listener,
               [&](sqlite3_stmt* row)
               {
                   if (!found)
                       LoadColumnText(row, 1, value);
                   found = true;
               });
    if (!found)
        return 0;
    if (!utf8::is_valid(value.begin(), value.end()))
    {
        // Read as text it would be an empty document, silently losing what was stored.
        Report(m_listener, StatementFailed, "Stored user data " + name + " is not valid UTF-8");
        return KorvexUserData::ParseErrorBase + 1;
    }
    return userData.ReadFromMemory(value.c_str());
}

int CDBAccess::SetKXUserData(const KorvexUserData& userData, const std::string& name)
{
    // A document the printer would have to change (names or texts XML cannot carry) is not
    // stored at all: what is stored reads back as the document was.
    const std::string problem = userData.WritingProblem();
    if (!problem.empty())
    {
        Report(m_listener, SerializeFailed, "Could not serialize user data");
        KX_LOG_ERROR("Could not serialize the user data {0}: {1}", name, problem);
        return -1;
    }
    int size = 0;
    userData.Serialize(nullptr, size);
    std::string text(static_cast<size_t>(size), '\0');
    if (const int rc = userData.Serialize(text.data(), size))
    {
        Report(m_listener, SerializeFailed, "Could not serialize user data");
        return rc;
    }
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    WriteScope scope(m_db, m_listener);
    if (scope.Error() != SQLITE_OK)
        return scope.Error();
    if (!GetFirstColumnText(m_db, FindUserData, {Like(name)}, m_listener).empty())
        return scope.Commit(Exec(m_db, UpdateUserData, {name, text, Like(name)}, m_listener));
    return scope.Commit(Exec(m_db, InsertUserData, {name, text}, m_listener));
}
