// Composite structures (sandwiches) with their layers, contour lines and user data in
// the materials database.

#include "documents/CDBAccess.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "documents/CompositeStructDefinition.h"
#include "documents/DBAccessSupport.h"
#include "documents/MaterialXMLParser.h"
#include "model/KorvexUserData.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

using namespace DBAccessSupport;

namespace
{
// This and the other statements that select id, korvex_id and name keep that column order, because
// ReadSandwich and ReadWrappers read by position.
const char* const SelectSandwichById = "SELECT id, korvex_id, name FROM \"sandwich\" WHERE id = ?";
// The pattern can match several rows, as korvex ids need not be unique and LIKE by default ignores
// the case of ASCII letters. ReadSandwich keeps the first.
const char* const SelectSandwichByKorvexId =
    "SELECT id, korvex_id, name FROM \"sandwich\" WHERE korvex_id LIKE ? ESCAPE '\\'";
const char* const FindSandwichByKorvexId =
    "SELECT id, name FROM \"sandwich\" WHERE(\"korvex_id\") LIKE(?) ESCAPE '\\'";
const char* const FindSandwichByName =
    "SELECT id, name FROM \"sandwich\" WHERE(\"name\") LIKE(?) ESCAPE '\\'";
const char* const SelectSandwiches = "SELECT id, korvex_id, name FROM \"sandwich\"";
// Gives one row per matching layer, so a composite that uses the material in two layers is listed
// twice.
const char* const SelectSandwichesByMaterial =
    "SELECT s.id, s.korvex_id, s.name FROM sandwich s INNER JOIN layer l on l.sandwich = s.id "
    "INNER JOIN building_material bm on l.building_material = bm.id WHERE bm.id = ?";
// The order by level gives the layers back in the order of the skins. LoadSandwichLayers reads
// columns 0, 2, 5 and 8 to 11 by position, so a column added in front of them moves those numbers.
const char* const SelectLayers =
    "SELECT \"id\", \"sandwich\", \"building_material\", \"description\", \"level\", \"thickness\", \"weight\", "
    "\"rvt_function\", \"allp_unit_id\", \"allp_trade_id\", \"allp_layer_id\", \"type\" FROM \"layer\" WHERE \"sandwich\" = ? "
    "ORDER BY \"level\"";
const char* const SelectLineLayers =
    "SELECT \"sandwich\", \"pen\", \"color\", \"line_type\", \"level\" FROM \"line_layer\" WHERE \"sandwich\" = ? "
    "ORDER BY \"level\"";
const char* const InsertSandwichRow = "INSERT INTO \"sandwich\" (\"name\", \"korvex_id\") VALUES(?, ?)";
// Takes its eight parameters in the same order as InsertLayer. InsertSandwichWithName depends on
// this: it binds one list of values to both.
const char* const FindEqualLayer =
    "SELECT \"sandwich\", \"building_material\", \"level\", \"type\", \"thickness\" FROM \"layer\" t2 "
    "WHERE t2.sandwich = ? AND t2.building_material = ? AND t2.level = ? AND t2.type= ? AND t2.thickness= ? "
    "AND t2.allp_unit_id= ? AND t2.allp_trade_id= ? AND t2.allp_layer_id= ?";
const char* const InsertLayer =
    "INSERT INTO \"layer\" (\"sandwich\", \"building_material\", \"level\", \"type\", \"thickness\", "
    "\"allp_unit_id\", \"allp_trade_id\", \"allp_layer_id\") VALUES(?, ?, ?, ?, ?, ?, ?, ?)";
// Here the level comes second, while InsertLineLayer takes it last, so the two statements need
// separate parameter lists.
const char* const FindEqualLineLayer =
    "SELECT \"sandwich\", \"pen\", \"color\", \"line_type\", \"level\" FROM \"line_layer\" t2 "
    "WHERE t2.sandwich = ? AND t2.level = ? AND t2.pen = ? AND t2.color = ? AND t2.line_type = ?";
const char* const InsertLineLayer =
    "INSERT INTO \"line_layer\" (\"sandwich\", \"pen\", \"color\", \"line_type\", \"level\") VALUES(?, ?, ?, ?, ?)";
const char* const RenameSandwich = "UPDATE \"sandwich\" SET \"name\"=? WHERE \"id\"=?";
// Finds a row only when the layer belongs to the given composite, which keeps UpdateSandwich from
// replacing a layer of another one.
const char* const FindOwnLayer = "SELECT id FROM \"layer\" WHERE id = ? AND \"sandwich\" = ?";
// The parameters of InsertLayer with the row id in front, nine in all.
const char* const ReplaceLayer =
    "REPLACE INTO \"layer\" (\"id\", \"sandwich\", \"building_material\", \"level\", \"type\", \"thickness\", "
    "\"allp_unit_id\", \"allp_trade_id\", \"allp_layer_id\") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* const DeleteOwnLayer = "DELETE FROM \"layer\" WHERE id=? AND \"sandwich\"=?";
const char* const DeleteSandwich = "DELETE FROM \"sandwich\" WHERE id=?";

// Composite 7 keeps its document under "Sandwich_7_UserData". Writing and reading both build the
// name here, so a change would cut stored documents off from their composites.
std::string UserDataName(const std::string& idText)
{
    return "Sandwich_" + idText + "_UserData";
}

// "42" gives 42. An empty text would give 0, so callers test for a missing row before they
// convert.
int64_t IdOf(const std::string& idText)
{
    return std::strtoll(idText.c_str(), nullptr, 10);
}

// Appends to the list without clearing it, so after a failure it can hold part of the rows; the
// callers then empty it.
int ReadWrappers(sqlite3* db, const char* sql, const std::vector<CDBAccess::Param>& params,
                 MDBAccessListener* listener, std::vector<CompositeStructWrapper>& list)
{
    return CDBAccess::ForEachRow(
        db, sql, params, listener,
        [&](sqlite3_stmt* row) {
            list.push_back({ColumnInt(row, 0), ColumnText(row, 1), ColumnText(row, 2)});
        });
}

} // namespace

// Fills the composite from a statement that returns id, korvex_id and name, then loads layers and
// contour lines by the id found. When no row matches, the result is SQLITE_OK and index keeps its
// default of -1, which is how GetSandwich recognises it.
int CDBAccess::ReadSandwich(const char* sql, const std::vector<Param>& params,
                            CompositeStructDefinition& composite)
{
    composite = CompositeStructDefinition();
    bool found = false;
    int rc = ForEachRow(m_db, sql, params, m_listener,
                        [&](sqlite3_stmt* row)
                        {
                            if (found)
                                return;
                            found = true;
                            composite.index = ColumnInt(row, 0);
                            composite.korvexId = ColumnText(row, 1);
                            // A composite stored without a korvex id gets its row id as text: row
                            // 17 becomes "17". This changes the object read, not the row.
                            if (composite.korvexId.empty())
                                composite.korvexId = CUtils::FromInt(composite.index);
                            composite.name = ColumnText(row, 2);
                        });
    // The layers are loaded once the statement above has ended, and the lines only if the layers
    // succeeded. The assignment inside the condition keeps the first error in rc.
    if (rc == SQLITE_OK && found && (rc = LoadSandwichLayers(composite)) == SQLITE_OK)
        rc = LoadSandwichLineLayers(composite);
    return rc;
}

// Appends to skins and layerMaterials in step, so layerMaterials[i] is the material of skins[i].
// It expects both lists empty and composite.index set, which ReadSandwich sees to.
int CDBAccess::LoadSandwichLayers(CompositeStructDefinition& composite)
{
    std::vector<SkinStruct> skins;
    int rc = ForEachRow(m_db, SelectLayers, {Int(composite.index)}, m_listener,
                        [&](sqlite3_stmt* row)
                        {
                            SkinStruct skin;
                            skin.id = ColumnInt(row, 0);
                            skin.buildingMaterialIndex = ColumnInt(row, 2);
                            // None of the selected columns supplies this field or flagBits, so
                            // both are set to -1 instead of the struct's default of 0.
                            skin.endFacePen = -1;
                            skin.fillThickness = static_cast<float>(ColumnDouble(row, 5));
                            skin.flagBits = -1;
                            skin.allpUnit = ColumnInt(row, 8);
                            skin.allpTrade = ColumnInt(row, 9);
                            skin.allpLayer = ColumnInt(row, 10);
                            // Every layer row carries the composite's type.
                            if (skins.empty())
                                composite.type = ColumnInt16(row, 11);
                            skins.push_back(skin);
                        });
    // The materials are read once the layer statement is done with.
    for (size_t i = 0; rc == SQLITE_OK && i < skins.size(); ++i)
    {
        // A layer whose material row is missing still gets an entry, holding the defaults, so the
        // two lists stay in step. A read error ends the loop after this skin.
        rc = ReadBuildingMaterial(skins[i].buildingMaterialIndex, composite.layerMaterials.emplace_back());
        composite.skins.push_back(skins[i]);
    }
    return rc;
}

int CDBAccess::LoadSandwichLineLayers(CompositeStructDefinition& composite)
{
    return ForEachRow(m_db, SelectLineLayers, {Int(composite.index)}, m_listener,
                      [&](sqlite3_stmt* row)
                      {
                          SkinLineStruct line;
                          line.pen = ColumnInt16(row, 1);
                          line.color = DecodeColour(sqlite3_column_int64(row, 2));
                          // Read as a double, then narrowed in steps. A stored 3.7 becomes 3; 1e12
                          // is first held to 2147483647, whose low 16 bits give -1.
                          const double lineType = ColumnDouble(row, 3);
                          // Held to the int range first: the conversion of a larger value is undefined.
                          line.lineType = static_cast<int16_t>(
                              static_cast<int64_t>(std::clamp(lineType, -2147483648.0, 2147483647.0)));
                          composite.skinLines.push_back(line);
                      });
}

// The fullest of the read methods: on top of the row, its layers and its lines it applies the
// stored user data document. A database error gives back a default composite with index -1, as
// does an unknown id.
CompositeStructDefinition CDBAccess::GetSandwich(int id)
{
    CompositeStructDefinition composite;
    const int rc = Read(
        [&]
        {
            int rc = ReadSandwich(SelectSandwichById, {Int(id)}, composite);
            // Without a row there is no document to look for; the read itself still counts as
            // successful.
            if (rc != SQLITE_OK || composite.index == -1)
                return rc;
            // The composite's own document, by its row id: korvex ids need not be unique.
            // One that does not parse leaves its fields out, and the host is told: the
            // composite it gets is not all that is stored.
            KorvexUserData userData;
            int parsed = 0;
            const std::string name = UserDataName(CUtils::FromInt(composite.index));
            rc = ReadKXUserData(userData, name, parsed);
            // Read as StoreCompositeUserData wrote it: stored again, the composite is the same.
            // A value in it that cannot be told (an ETICS number an earlier release wrote that
            // reads as two) leaves all its fields out, as a document that does not parse does.
            std::string problem;
            if (rc == SQLITE_OK && parsed <= 0)
            {
                // The document is read into a copy. The parser can throw halfway, and then
                // composite must still hold just what the tables gave.
                CompositeStructDefinition read = composite;
                try
                {
                    CMaterialXMLParser::ReadCompositeStructUserData(userData, read);
                    composite = std::move(read);
                }
                catch (const KXException& refusal)
                {
                    problem = std::string(" (") + refusal.what() + ")";
                    // Puts a refused value on the same path as a document that does not parse, so
                    // one report below covers both. In the refused case problem adds the reason to
                    // its text.
                    parsed = 1;
                }
            }
            if (rc == SQLITE_OK && parsed > 0)
                Report(m_listener, StatementFailed,
                       "Stored user data " + name + " does not read" + problem + "; the composite is read without it");
            // Still SQLITE_OK after an unreadable document, so the composite is returned with what
            // its tables hold.
            return rc;
        });
    return rc == SQLITE_OK ? composite : CompositeStructDefinition();
}

// Finds the composite by korvex id and returns it with layers and lines but without the user data
// document, which GetSandwich alone applies. If several match, the first row is taken.
CompositeStructDefinition CDBAccess::GetSandwichByKorvexID(const std::wstring& korvexId)
{
    CompositeStructDefinition composite;
    const int rc = Read(
        [&] {
            return ReadSandwich(SelectSandwichByKorvexId, {Like(CUtils::WstringToStringUTF8(korvexId))},
                                composite);
        });
    return rc == SQLITE_OK ? composite : CompositeStructDefinition();
}

// Turns the korvex id into the row id first, as the documents are named by row id. The result is
// the database code if reading failed, otherwise the answer of ReadKXUserData.
int CDBAccess::GetSandwichUserData(const std::string& korvexId, KorvexUserData& userData)
{
    int answer = 0;
    const int rc = Read(
        [&]
        {
            std::string idText;
            const int rc =
                FirstColumnText(m_db, FindSandwichByKorvexId, {Like(korvexId)}, m_listener, idText);
            return rc != SQLITE_OK ? rc : ReadKXUserData(userData, UserDataName(idText), answer);
        });
    return rc != SQLITE_OK ? rc : answer;
}

// Lists ids and names without loading layers. A failed read gives an empty list, not a partial
// one.
std::vector<CompositeStructWrapper> CDBAccess::GetSandwiches()
{
    std::vector<CompositeStructWrapper> list;
    if (Read([&] { return ReadWrappers(m_db, SelectSandwiches, {}, m_listener, list); }) != SQLITE_OK)
        list.clear();
    return list;
}

std::vector<CompositeStructWrapper> CDBAccess::GetSandwichesByBuildingMaterialID(int id)
{
    std::vector<CompositeStructWrapper> list;
    if (Read([&] { return ReadWrappers(m_db, SelectSandwichesByMaterial, {Int(id)}, m_listener, list); }) !=
        SQLITE_OK)
        list.clear();
    return list;
}

// Stores a composite under a free name, or finds that the same one is already there. Returns 0
// when it was inserted, 1 when an identical one exists, and an error code otherwise. usedName is
// set in the first two cases and left alone on failure.
int CDBAccess::InsertSandwich(CompositeStruct& composite, const std::vector<BuildingMaterialStruct>& buildingMaterials,
                              std::string& usedName)
{
    // Each attempt extends the korvex id; a failure gives the caller back the one it passed.
    const std::string korvexId = composite.korvexId;
    if (const int rc = Connect())
        return rc;
    WriteScope scope(m_db, m_listener);
    if (scope.Error() != SQLITE_OK)
        return scope.Error();
    // The suffix is put on the original name each time: if "Wall" and "Wall_1" are taken by
    // different composites, the next try is "Wall_2". The korvex id does grow with each try: "K"
    // becomes "K_Wall", then "K_Wall_Wall_1".
    std::string name = composite.name;
    for (int retry = 1;; ++retry)
    {
        InsertAttempt attempt;
        int rc = InsertSandwichWithName(composite, buildingMaterials, name, attempt);
        // An attempt that ends as different has run lookups and no inserts, so the next name can
        // be tried in the same write scope with nothing to undo.
        if (rc == SQLITE_OK && attempt.different)
        {
            name = composite.name + "_" + CUtils::FromInt(retry);
            continue;
        }
        // The scope is finished before success is reported, and a failure here takes the same way
        // out as a failed insert, which restores the korvex id.
        if (rc == SQLITE_OK)
            rc = scope.Finish(SQLITE_OK);
        if (rc != SQLITE_OK)
        {
            composite.korvexId = korvexId;
            return rc;
        }
        // Shown once stored: a modal box must not hold the database's write lock.
        if (attempt.korvexIdTaken)
            CUtils::ShowMessageBox(nullptr, L"ERR", L"KORVEXID already exists", 1);
        usedName = name;
        return attempt.identical ? 1 : 0;
    }
}

// Works in two ways. If the name is free, it inserts the composite, its document, layers and
// lines. If the name is taken, it writes nothing and compares layers and lines with the stored
// ones, setting different at the first that has no equal row, or identical if it gets through.
int CDBAccess::InsertSandwichWithName(CompositeStruct& composite,
                                      const std::vector<BuildingMaterialStruct>& buildingMaterials,
                                      const std::string& name, InsertAttempt& attempt)
{
    std::string idText;
    if (const int rc = FirstColumnText(m_db, FindSandwichByName, {Like(name)}, m_listener, idText))
        return rc;
    const bool exists = !idText.empty();
    // Extended before the name is judged, so attempts that end as different lengthen it too.
    // InsertSandwich puts the old text back if the whole insertion fails.
    composite.korvexId += "_" + name;
    if (!exists)
    {
        std::string taken;
        if (const int rc =
                FirstColumnText(m_db, FindSandwichByKorvexId, {Like(composite.korvexId)}, m_listener, taken))
            return rc;
        // A korvex id already in use does not stop the insertion. It is noted here and shown to
        // the user after the scope is finished.
        attempt.korvexIdTaken = !taken.empty();
        if (const int rc = Exec(m_db, InsertSandwichRow, {name, composite.korvexId}, m_listener))
            return rc;
        // SQLite remarks the latest insert on the connection, so the id has to be taken before the
        // user data is stored, which may insert a row of its own.
        idText = CUtils::FromInt(static_cast<int>(sqlite3_last_insert_rowid(m_db)));
        if (const int rc = StoreCompositeUserData(composite, UserDataName(idText)))
            return rc;
    }
    const int64_t compositeId = IdOf(idText);

    int level = 0;
    for (const SkinStruct& skin : composite.skins)
    {
        // Counted before the skips below, so a skin that cannot be stored leaves a gap. If the
        // second of three skins has no known material, the layers get levels 1 and 3.
        ++level;
        const BuildingMaterialStruct* material = GetBuildingMaterial(buildingMaterials, skin.buildingMaterialIndex);
        if (!material)
            continue;
        // The skin's index refers to the caller's list, not to the database. It is therefore
        // turned into a name, and the name into a row id; a skin that fails at either step is left
        // out.
        std::string materialId;
        if (const int rc =
                FirstColumnText(m_db, FindMaterialByName, {Like(material->name)}, m_listener, materialId))
            return rc;
        if (materialId.empty())
            continue;
        // One list serves the search and the insertion, so the type text and the thickness are
        // formed alike in both and an equal layer can be recognised.
        const std::vector<Param> values{compositeId,
                                        IdOf(materialId),
                                        Int(level),
                                        CUtils::FromInt(composite.type),
                                        Real15(skin.fillThickness),
                                        Int(skin.allpUnit),
                                        Int(skin.allpTrade),
                                        Int(skin.allpLayer)};
        std::string equal;
        if (const int rc = FirstColumnText(m_db, FindEqualLayer, values, m_listener, equal))
            return rc;
        if (!equal.empty())
            continue;
        if (exists)
        {
            // Returns 0, which is SQLITE_OK: a difference is no error, just the sign for the
            // caller to try another name.
            attempt.different = true;
            return 0;
        }
        if (const int rc = Exec(m_db, InsertLayer, values, m_listener))
            return rc;
    }

    // Contour lines have their own levels, starting again at 1 and independent of the layers.
    level = 0;
    for (const SkinLineStruct& line : composite.skinLines)
    {
        ++level;
        const int64_t colour = EncodeColour(line.color);
        std::string equal;
        // Level, pen, colour and line type all have to agree. The same line in another position
        // counts as different.
        if (const int rc = FirstColumnText(
                m_db, FindEqualLineLayer,
                {compositeId, Int(level), Int(line.pen), colour, Int(line.lineType)}, m_listener, equal))
            return rc;
        if (!equal.empty())
            continue;
        if (exists)
        {
            attempt.different = true;
            return 0;
        }
        if (const int rc = Exec(m_db, InsertLineLayer,
                                {compositeId, Int(line.pen), colour, Int(line.lineType), Int(level)}, m_listener))
            return rc;
    }
    // Reaching this point means that no difference was found. For a name that was free this gives
    // false, as the composite has just been inserted.
    attempt.identical = exists;
    return SQLITE_OK;
}

// Serializes the composite and stores it under the given name. When that fails it returns -1,
// which makes InsertSandwichWithName give up, so no composite is reported as stored without its
// document.
int CDBAccess::StoreCompositeUserData(const CompositeStruct& composite, const std::string& name)
{
    KorvexUserData userData;
    try
    {
        CMaterialXMLParser::FillCompositeStructUserData(composite, userData);
    }
    catch (const std::exception& refusal)
    {
        // A key that XML cannot carry as a name ("u value"): no document would read again.
        Report(m_listener, SerializeFailed, "Could not serialize user data");
        KX_LOG_ERROR("Could not serialize the user data {0}: {1}", name, refusal.what());
        return -1;
    }
    return SetKXUserData(userData, name);
}

// Renames the stored composite, writes the layers of newComposite and deletes those it no longer
// has. The row changed is that of newComposite.index; oldComposite just tells which layer ids
// there were before.
int CDBAccess::UpdateSandwich(CompositeStructDefinition& oldComposite, CompositeStructDefinition& newComposite)
{
    if (const int rc = Connect())
        return rc;
    WriteScope scope(m_db, m_listener);
    if (scope.Error() != SQLITE_OK)
        return scope.Error();
    const int64_t compositeId = newComposite.index;
    if (const int rc = Exec(m_db, RenameSandwich, {newComposite.name, compositeId}, m_listener))
        return rc;
    int level = 0;
    for (const SkinStruct& skin : newComposite.skins)
    {
        // Only this composite's own layer rows are replaced (the id leads their values); any
        // other id gets a new row.
        std::string ownId;
        if (const int rc =
                FirstColumnText(m_db, FindOwnLayer, {Int(skin.id), compositeId}, m_listener, ownId))
            return rc;
        const bool own = !ownId.empty();
        std::vector<Param> values;
        // Room for the longest case: the row id and the eight values of a layer.
        values.reserve(9);
        // Makes nine values for ReplaceLayer; without it there are eight for InsertLayer. This
        // choice and that of the statement below must follow the same flag, or the parameters
        // would shift.
        if (own)
            values.emplace_back(Int(skin.id));
        values.insert(values.end(), {compositeId,
                                     Int(skin.buildingMaterialIndex),
                                     Int(level++),
                                     CUtils::FromInt(newComposite.type),
                                     Real6(skin.fillThickness),
                                     Int(skin.allpUnit),
                                     Int(skin.allpTrade),
                                     Int(skin.allpLayer)});
        if (const int rc = Exec(m_db, own ? ReplaceLayer : InsertLayer, values, m_listener))
            return rc;
    }
    // Layers are matched by row id. With old layers 5, 6 and 7 and new skins 5, 7 and 0, rows 5
    // and 7 are replaced, the skin with 0 gets a new row and row 6 is deleted.
    for (const SkinStruct& skin : oldComposite.skins)
    {
        const bool kept = std::any_of(newComposite.skins.begin(), newComposite.skins.end(),
                                      [&](const SkinStruct& other) { return other.id == skin.id; });
        if (kept)
            continue;
        // The composite's id is part of the condition, so an id in oldComposite that belongs to
        // another composite deletes nothing.
        if (const int rc = Exec(m_db, DeleteOwnLayer, {Int(skin.id), compositeId}, m_listener))
            return rc;
    }
    return scope.Finish(0);
}

// A single statement, which SQLite carries out whole or not at all, so no write scope is opened.
// An id without a row deletes nothing and still gives SQLITE_OK.
int CDBAccess::RemoveSandwich(int id)
{
    if (const int rc = Connect())
        return rc;
    return Exec(m_db, DeleteSandwich, {Int(id)}, m_listener);
}
