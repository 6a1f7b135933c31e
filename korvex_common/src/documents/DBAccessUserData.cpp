// The composite manager's dialog position and named user-data documents in the
// materials database.

#include "documents/CDBAccess.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "documents/DBAccessSupport.h"
#include "model/KorvexUserData.h"

#include <sqlite3.h>

#include <utf8.h>

#include <optional>
#include <tuple>
#include <utility>

using namespace DBAccessSupport;

namespace
{
// The underscore is a LIKE wildcard, so this name has to pass through Like wherever it is a
// pattern; only the INSERT binds it as it stands.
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
// Sets the name as well, because the match ignores ASCII case: saving "notes" over a stored
// "Notes" updates that row and leaves it spelled "notes".
const char* const UpdateUserData = "UPDATE user_data SET name=?, value=? WHERE name LIKE ? ESCAPE '\\'";
const char* const InsertUserData = "INSERT INTO 'user_data' ('name', 'value') VALUES (?, ?)";
} // namespace

// Returns 0 both when a position was found and when none is stored; in the second case x and y
// keep the caller's values, which serve as defaults. Any database failure gives 1, with the SQLite
// code left in m_readResult.
int CDBAccess::LoadSandwichDialogPosition(int& x, int& y)
{
    std::optional<std::pair<int, int>> position;
    const int rc = Read(
        [&]
        {
            // Should several rows match, each replaces the one before and the last is used.
            return ForEachRow(m_db, SelectDialog, {Like(SandwichManager)}, m_listener,
                              [&](sqlite3_stmt* row)
                              { position.emplace(ColumnInt16(row, 0), ColumnInt16(row, 1)); });
        });
    if (rc != SQLITE_OK)
        return 1;
    // Assigned only after Read has succeeded, so a failure while ending the transaction leaves x
    // and y unchanged too.
    if (position)
        std::tie(x, y) = *position;
    return 0;
}

int CDBAccess::StoreSandwichDialogPosition(int x, int y)
{
    if (const int rc = Connect())
        return rc;
    // The search and the write share one scope. Its write lock keeps another connection from
    // inserting the same dialog in between, which would leave two rows.
    WriteScope scope(m_db, m_listener);
    if (scope.Error() != SQLITE_OK)
        return scope.Error();
    const std::string dialog = SandwichManager;
    std::string id;
    // Returning here destroys the scope unfinished, which rolls back and releases the lock.
    if (const int rc = FirstColumnText(m_db, FindDialog, {Like(dialog)}, m_listener, id))
        return rc;
    if (!id.empty())
        return scope.Commit(Exec(m_db, UpdateDialog, {Int(x), Int(y), Like(dialog)}, m_listener));
    return scope.Commit(Exec(m_db, InsertDialog, {dialog, Int(x), Int(y)}, m_listener));
}

// Two kinds of result are kept apart: rc says whether the database could be read, answer whether
// the stored document could be parsed. A database failure takes precedence, and a parse error does
// not count as a failed read in m_readResult.
int CDBAccess::GetKXUserData(KorvexUserData& userData, const std::string& name)
{
    int answer = 0;
    const int rc = Read([&] { return ReadKXUserData(userData, name, answer); });
    return rc != SQLITE_OK ? rc : answer;
}

// Runs within a transaction that the caller has opened. When no row matches it returns SQLITE_OK
// with answer 0 and userData untouched, so a missing document looks the same as one read without
// error.
int CDBAccess::ReadKXUserData(KorvexUserData& userData, const std::string& name, int& answer)
{
    answer = 0;
    std::optional<std::string> value;
    const int rc = ForEachRow(m_db, SelectUserData, {Like(name)}, m_listener,
                              [&](sqlite3_stmt* row)
                              {
                                  // The first matching row is kept and later ones are passed over.
                                  if (!value)
                                      value = ColumnText(row, 1);
                              });
    if (rc != SQLITE_OK || !value)
        return rc;
    if (!utf8::is_valid(value->begin(), value->end()))
    {
        // Read as text it would be an empty document, silently losing what was stored.
        Report(m_listener, StatementFailed, "Stored user data " + name + " is not valid UTF-8");
        answer = KorvexUserData::ParseErrorBase + 1;
        return SQLITE_OK;
    }
    answer = userData.ReadFromMemory(value->c_str());
    return SQLITE_OK;
}

// The document is serialized and checked before the connection is used, so one that cannot be
// stored takes no lock and leaves the existing row as it was. Refusals found by the checks give
// -1, while failures of Serialize or SQLite give their own codes.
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
    // Called without a buffer, this only obtains the size; the second call fills a string of that
    // length.
    userData.Serialize(nullptr, size);
    std::string text(static_cast<size_t>(size), '\0');
    if (const int rc = userData.Serialize(text.data(), size))
    {
        Report(m_listener, SerializeFailed, "Could not serialize user data");
        return rc;
    }
    // Cuts the text at its first zero byte, so a terminator or unused space counted in the size is
    // not stored: "<a/>" in a buffer of 6 becomes 4 characters.
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    // Stored, the text must read again: judged by the reader itself, whatever put it there.
    KorvexUserData readBack;
    // Parses into a separate object, so the caller's document is not touched by the test.
    if (readBack.ReadFromMemory(text.c_str()) != 0)
    {
        Report(m_listener, SerializeFailed, "Could not serialize user data");
        KX_LOG_ERROR("The user data {0} would not read again: {1}", name, readBack.GetLastParseErrorMsg());
        return -1;
    }
    if (const int rc = Connect())
        return rc;
    WriteScope scope(m_db, m_listener);
    if (scope.Error() != SQLITE_OK)
        return scope.Error();
    std::string id;
    if (const int rc = FirstColumnText(m_db, FindUserData, {Like(name)}, m_listener, id))
        return rc;
    // An id was found, so the row is updated in place and keeps its id; otherwise a new row is
    // inserted. Either way Commit makes the write permanent only if the statement returned 0.
    if (!id.empty())
        return scope.Commit(Exec(m_db, UpdateUserData, {name, text, Like(name)}, m_listener));
    return scope.Commit(Exec(m_db, InsertUserData, {name, text}, m_listener));
}
