// The materials database's connection and schema.

#include "documents/CDBAccess.h"

#include "CUtils.h"
#include "documents/DBAccessSupport.h"

#include <sqlite3.h>

#include <utility>

namespace
{
// IF NOT EXISTS leaves a table that is already there exactly as it is, so a column added only to
// this text would never reach an existing file. It needs an ALTER in BuildingMaterialUpgrades as
// well, as korvex_id and the three allplan columns have.
const char* const CreateBuildingMaterial =
    "CREATE TABLE IF NOT EXISTS \"building_material\" ("
    "\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, \"korvex_id\" TEXT NULL, \"name\" TEXT NULL, "
    "\"manufacturer\" TEXT NULL, \"description\" TEXT NULL, \"cutfill\" integer NULL, "
    "\"cutfillbackgroundpen\" integer NULL, \"cutfillpen_rgb\" integer NULL, \"cutfillpen_type\" integer NULL, "
    "\"cutfillpen_thickness\" REAL NULL, \"heatcapacity\" REAL NULL, \"cutfillorientation\" TEXT NULL, "
    "\"connpriority\" integer NULL, \"thermalconductivity\" REAL NULL, \"cutmaterial\" integer NULL, "
    "\"density\" REAL NULL, \"flags\" integer NULL, \"embodiedenergy\" REAL NULL, "
    "\"showuncutlines\" integer NULL, \"embodiedcarbon\" REAL NULL, \"collisiondetection\" integer NULL, "
    "\"texturename\" TEXT NULL, \"fillindex\" integer NULL, \"textstatus\" integer NULL, "
    "\"fillcolor\" integer NULL, \"xsize\" REAL NULL, \"ysize\" REAL NULL, \"rotationangle\" REAL NULL, "
    "\"img_emissioncolor\" integer NULL, \"img_surfacecolor\" integer NULL, \"img_specularcolor\" integer NULL, "
    "\"img_type\" integer NULL, \"img_ambientreflection\" integer NULL, \"img_diffusereflection\" integer NULL, "
    "\"img_specularreflection\" integer NULL, \"img_transparency\" integer NULL, \"img_shine\" integer NULL, "
    "\"img_transparencyattenuation\" integer NULL, \"img_emissionattenuation\" integer NULL, "
    "\"surf_file\" TEXT NULL, \"cut_fill_type_allplan\" integer NULL, \"cut_fill_pattern_allplan\" integer NULL, "
    "\"cut_fill_style_allplan\" integer NULL)";

// Columns added since the first files; on a file that has one its statement fails, unseen.
const char* const BuildingMaterialUpgrades[] = {
    "ALTER TABLE \"building_material\" ADD \"korvex_id\" TEXT NULL",
    "ALTER TABLE \"building_material\" ADD \"cut_fill_type_allplan\" integer NULL",
    "ALTER TABLE \"building_material\" ADD \"cut_fill_pattern_allplan\" integer NULL",
    "ALTER TABLE \"building_material\" ADD \"cut_fill_style_allplan\" integer NULL",
};

const char* const CreateAttributes =
    "CREATE TABLE IF NOT EXISTS \"attributes\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "\"name\" TEXT NULL, \"type\" TEXT NULL, \"archicad_id\" TEXT NULL, \"allplan_id\" TEXT NULL)";

// The value is kept as text whatever the attribute's type. Nothing here makes the pair of material
// and attribute unique, so the table itself accepts the same pair twice.
const char* const CreateAttributeValues =
    "CREATE TABLE IF NOT EXISTS \"b_m_attr_values\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "\"building_material_id\" integer NULL, \"attr_id\" integer NULL, \"value\" TEXT NULL, "
    "FOREIGN KEY(\"building_material_id\") REFERENCES \"building_material\"(\"id\"), "
    "FOREIGN KEY(\"attr_id\") REFERENCES \"attributes\"(\"id\"))";

const char* const CreateSandwich =
    "CREATE TABLE IF NOT EXISTS \"sandwich\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "\"korvex_id\" TEXT NULL, \"name\" text, \"description\" text, \"image\" TEXT)";

// Has to run after CreateSandwich: on a new file the table already has korvex_id and the statement
// fails harmlessly, while on an older file it adds the column.
const char* const SandwichUpgrade = "ALTER TABLE \"sandwich\" ADD \"korvex_id\" TEXT NULL";

// The allp_ columns are not part of this text. A new file gets them from LayerUpgrade too, so that
// statement has to follow this one on every file.
const char* const CreateLayer =
    "CREATE TABLE IF NOT EXISTS \"layer\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "\"sandwich\" integer NULL, \"building_material\" integer NULL, \"description\" TEXT NULL, "
    "\"level\" integer NULL, \"type\" TEXT NULL, \"thickness\" REAL NULL, \"weight\" integer NULL, "
    "\"rvt_function\" integer NOT NULL DEFAULT '0', "
    "FOREIGN KEY(\"sandwich\") REFERENCES \"sandwich\"(\"id\"), "
    "FOREIGN KEY(\"building_material\") REFERENCES \"building_material\"(\"id\") "
    "ON DELETE NO ACTION ON UPDATE NO ACTION)";

// One text: the engine stops at the first ALTER that fails, so a file that has
// allp_unit_id is left as it is.
const char* const LayerUpgrade =
    "ALTER TABLE \"layer\" ADD \"allp_unit_id\" integer NOT NULL DEFAULT '0'; "
    "ALTER TABLE \"layer\" ADD \"allp_trade_id\" integer NOT NULL DEFAULT '0'; "
    "ALTER TABLE \"layer\" ADD \"allp_layer_id\" integer NOT NULL DEFAULT '0'";

const char* const CreateLineLayer =
    "CREATE TABLE IF NOT EXISTS \"line_layer\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "\"sandwich\" integer NULL, \"pen\" integer NULL, \"color\" integer NULL, \"line_type\" integer NULL, "
    "\"level\" integer NULL, FOREIGN KEY(\"sandwich\") REFERENCES \"sandwich\"(\"id\") "
    "ON DELETE NO ACTION ON UPDATE NO ACTION)";

// The dialog name is not unique here; StoreSandwichDialogPosition keeps one row per dialog by
// looking for it before it inserts.
const char* const CreateDialogs =
    "CREATE TABLE IF NOT EXISTS \"dialogs\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "\"dialog\" TEXT NOT NULL, \"x\" integer NULL, \"y\" integer NULL)";

// As with dialogs, the table does not enforce one row per name. SetKXUserData does, by searching
// and writing under one write lock.
const char* const CreateUserData =
    "CREATE TABLE IF NOT EXISTS \"user_data\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "\"name\" TEXT NOT NULL, \"value\" TEXT NOT NULL)";

// An upgrade fails on a file that has its column already, which is no failure, and on a file
// that cannot be changed, which still reads as it is. One that meets another connection's
// lock is: the column would be missing, so the schema is made again at the next use.
int Upgrade(sqlite3* db, const char* sql)
{
    // No listener is passed, because on an up-to-date file these statements are expected to fail
    // and would otherwise be reported at each connection.
    const int rc = CDBAccess::Exec(db, sql, nullptr);
    // For example, a duplicate column gives SQLITE_ERROR, which becomes SQLITE_OK and lets
    // CreateTables go on, while SQLITE_BUSY is returned and stops it.
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? rc : SQLITE_OK;
}
} // namespace

// A failed connection does not throw: the object exists with m_db null, and operations that call
// Connect try again. The listener is stored first because Connect may already report to it, so it
// must be usable during construction.
CDBAccess::CDBAccess(std::wstring path, MDBAccessListener* listener)
    : m_listener(listener), m_path(std::move(path))
{
    Connect();
}

CDBAccess::~CDBAccess()
{
    // sqlite3_close does nothing with a null handle, so an object that never connected needs no
    // test here.
    sqlite3_close(m_db);
}

// The value is remembered even without a connection, and CreateTables applies it to the next one.
// Zero or a negative number means not waiting at all: -5 is held as 0, and a locked database then
// fails at once.
void CDBAccess::SetBusyTimeout(int milliseconds)
{
    m_busyTimeoutMs = milliseconds > 0 ? milliseconds : 0;
    if (m_db != nullptr)
        sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
}

// Leaves one of two states: m_db open with the schema statements run through, or m_db null.
// Calling it again on an open connection costs nothing, so operations call it first without asking
// whether the database is open.
int CDBAccess::Connect()
{
    if (m_db != nullptr)
        return SQLITE_OK;
    const int rc = CreateTables();
    if (rc == SQLITE_OK)
        return SQLITE_OK;
    // The message belongs to the handle and has to be read before the close. A lock met in Upgrade
    // was sent to no listener, so this is where it gets reported.
    DBAccessSupport::Report(m_listener, StatementFailed, m_db ? sqlite3_errmsg(m_db) : "no database");
    // SQLite can hand out a handle even when opening fails, and that one must be closed too.
    // Setting m_db to null afterwards is what makes the next Connect try again instead of
    // returning SQLITE_OK.
    sqlite3_close(m_db);
    m_db = nullptr;
    return rc;
}

// Runs the callback inside one ReadScope and expects a SQLite code back from it, since any other
// code than SQLITE_OK ends the transaction with a rollback. Results that are not database errors
// have to leave the callback another way, as the answer in GetKXUserData does.
int CDBAccess::Read(const std::function<int()>& read)
{
    int rc = Connect();
    if (rc == SQLITE_OK)
    {
        // A composite's row, layers, materials and user data are read from one version:
        // never a mix of two that another connection committed in between.
        DBAccessSupport::ReadScope scope(m_db, m_listener);
        // When the transaction could not begin, the callback is not called at all, so whatever it
        // would have filled keeps its earlier values.
        rc = scope.Error() != SQLITE_OK ? scope.Error() : scope.Finish(read());
    }
    // Kept for failed connections as well as failed reads, because a caller may return less than
    // the code: LoadSandwichDialogPosition turns every failure into 1.
    m_readResult = rc;
    return rc;
}

// Runs at each new connection, on new and old files alike. No transaction surrounds the
// statements, so after a failure the tables made so far stay, and the next run passes over them.
// On failure m_db may still hold a handle, which Connect closes.
int CDBAccess::CreateTables()
{
    // SQLite takes the file name as UTF-8 and creates the file when it does not exist.
    int rc = sqlite3_open(CUtils::WstringToStringUTF8(m_path).c_str(), &m_db);
    if (rc != SQLITE_OK)
    {
        DBAccessSupport::Report(m_listener, StatementFailed, m_db ? sqlite3_errmsg(m_db) : "out of memory");
        return rc;
    }
    // Set before the first statement: making the schema waits for other connections too.
    sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
    if ((rc = Exec(m_db, CreateBuildingMaterial, m_listener)) != SQLITE_OK)
        return rc;
    // A column that is already there does not end the loop: Upgrade returns SQLITE_OK for it, so
    // the remaining columns are still tried.
    for (const char* upgrade : BuildingMaterialUpgrades)
        if ((rc = Upgrade(m_db, upgrade)) != SQLITE_OK)
            return rc;
    for (const char* create : {CreateAttributes, CreateAttributeValues, CreateSandwich})
        if ((rc = Exec(m_db, create, m_listener)) != SQLITE_OK)
            return rc;
    // The short-circuit keeps the order: the sandwich upgrade, then the layer table, then its
    // extra columns. LayerUpgrade before CreateLayer would fail unseen on a new file and leave the
    // columns out.
    if ((rc = Upgrade(m_db, SandwichUpgrade)) != SQLITE_OK ||
        (rc = Exec(m_db, CreateLayer, m_listener)) != SQLITE_OK ||
        (rc = Upgrade(m_db, LayerUpgrade)) != SQLITE_OK)
        return rc;
    for (const char* create : {CreateLineLayer, CreateDialogs, CreateUserData})
        if ((rc = Exec(m_db, create, m_listener)) != SQLITE_OK)
            return rc;
    return SQLITE_OK;
}
