// Building materials and their free attributes in the materials database.

#include "documents/CDBAccess.h"

#include "CUtils.h"
#include "documents/BuildingMaterialStructDefinition.h"
#include "documents/DBAccessSupport.h"
#include "documents/FreeAttributeDef.h"

#include <sqlite3.h>

#include <cstdlib>
#include <optional>

using namespace DBAccessSupport;

namespace
{
// The columns of "building_material" from "name" on, in table order.
const char* const MaterialColumns =
    "\"name\", \"manufacturer\", \"description\", \"cutfill\", \"cutfillbackgroundpen\", \"cutfillpen_rgb\", "
    "\"cutfillpen_type\", \"cutfillpen_thickness\", \"heatcapacity\", \"cutfillorientation\", \"connpriority\", "
    "\"thermalconductivity\", \"cutmaterial\", \"density\", \"flags\", \"embodiedenergy\", \"showuncutlines\", "
    "\"embodiedcarbon\", \"collisiondetection\", \"texturename\", \"fillindex\", \"textstatus\", \"fillcolor\", "
    "\"xsize\", \"ysize\", \"rotationangle\", \"img_emissioncolor\", \"img_surfacecolor\", \"img_specularcolor\", "
    "\"img_type\", \"img_ambientreflection\", \"img_diffusereflection\", \"img_specularreflection\", "
    "\"img_transparency\", \"img_shine\", \"img_transparencyattenuation\", \"img_emissionattenuation\", "
    "\"surf_file\", \"cut_fill_type_allplan\", \"cut_fill_pattern_allplan\", \"cut_fill_style_allplan\"";
// Must equal the number of names in MaterialColumns, since the placeholders are counted from it. A
// column added there also needs this count raised, a value in MaterialValues and a read in
// ReadMaterialRow, at the same position in all three.
constexpr int MaterialColumnCount = 41;

// Joins the parameter marks of a VALUES list: a count of 3 gives "?, ?, ?", and 0 gives an empty
// text.
std::string Placeholders(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += i ? ", ?" : "?";
    return text;
}

// Built on first use: nothing of the library allocates while it loads, so a host can
// still install its allocator.
const std::string& SelectMaterial()
{
    static const std::string sql = std::string("SELECT \"id\", \"korvex_id\", ") + MaterialColumns +
                                   " FROM \"building_material\" WHERE \"id\" = ?";
    return sql;
}

// Names neither id nor korvex_id, so a new row takes the database's own values for both. The 41
// placeholders are bound straight from MaterialValues.
const std::string& InsertMaterial()
{
    static const std::string sql = std::string("INSERT INTO \"building_material\" (") + MaterialColumns +
                                   ") VALUES (" + Placeholders(MaterialColumnCount) + ")";
    return sql;
}

// Takes 43 values: the row id and the korvex id first, then the 41 of MaterialValues.
// UpdateBuildingMaterial puts its parameters together in that order.
const std::string& ReplaceMaterial()
{
    static const std::string sql = std::string("REPLACE INTO \"building_material\" (\"id\", \"korvex_id\", ") +
                                   MaterialColumns + ") VALUES (" + Placeholders(MaterialColumnCount + 2) + ")";
    return sql;
}

// The rows are read by position in ReadBuildingMaterial: name is column 3, the two host ids are 5
// and 6, and the value is 7. As an inner join, it gives no row for a value whose attribute
// definition is gone.
const char* const SelectMaterialAttributes =
    "SELECT bma.id, bma.attr_id, at.id as atid, at.name, at.type, at.archicad_id, at.allplan_id, bma.value "
    "FROM b_m_attr_values AS bma JOIN attributes AS at ON bma.attr_id = atid WHERE bma.building_material_id = ?";
// The order by name carries through to the id list and to the list of full definitions.
const char* const SelectMaterialIds = "SELECT \"id\", \"name\" FROM \"building_material\" ORDER BY \"name\"";
const char* const SelectFreeAttributes = "SELECT id, name, type, archicad_id, allplan_id FROM \"attributes\"";
// The id comes first because the caller takes the first column as text and treats an empty text as
// "no such row".
const char* const FindMaterialById = "SELECT id, name FROM \"building_material\" WHERE \"id\" = ?";
// LIKE rather than "=" means that SQLite by default ignores the case of ASCII letters, so "Brick"
// also finds "BRICK". The backslash is declared as the escape character so that a pattern can hold
// a literal % or _.
const char* const FindMaterialIdsByName =
    "SELECT id FROM \"building_material\" WHERE(\"name\") LIKE(?) ESCAPE '\\'";
// The row id tells that a definition exists, also one whose name is empty.
const char* const FindAttributeIdsByName =
    "SELECT id FROM \"attributes\" WHERE(\"name\") LIKE(?) ESCAPE '\\'";
const char* const InsertAttribute =
    "INSERT INTO \"attributes\" (\"name\", \"type\", \"archicad_id\", \"allplan_id\") VALUES (?, ?, ?, ?)";
// A value belongs to one pair of material and attribute. The row id found here decides between
// inserting and replacing in WriteAttributeValues.
const char* const FindAttributeValue =
    "SELECT id FROM \"b_m_attr_values\" WHERE(\"building_material_id\") = ? AND (\"attr_id\") = ?";
const char* const InsertAttributeValue =
    "INSERT INTO \"b_m_attr_values\" (\"building_material_id\", \"attr_id\", \"value\") VALUES (?, ?, ?)";
// The id is given along with the pair so that the stored row itself is replaced. Without it SQLite
// would choose a new id and could leave the old value beside the new one.
const char* const ReplaceAttributeValue =
    "REPLACE INTO \"b_m_attr_values\" (\"id\", \"building_material_id\", \"attr_id\", \"value\") VALUES (?, ?, ?, ?)";

// The values of the columns from "name" on, in table order.
std::vector<CDBAccess::Param> MaterialValues(const BuildingMaterialStruct& m, const MaterialStruct& cut,
                                             const std::wstring& surfaceFile)
{
    const ImageAttributesStruct& image = cut.imageAttributes;
    // The values are bound by position, so this order has to follow MaterialColumns exactly. Two
    // swapped entries would give no SQL error, just data in the wrong columns. The surface comes
    // in as a separate argument because a plain material refers to it by index, while a definition
    // holds it in cutSurface.
    return {m.name,
            m.manufacturer,
            m.description,
            Int(m.cutFill),
            Int(m.cutFillBackgroundPen),
            EncodeColour(m.cutFillPenColor),
            Int(m.cutFillPenLineType),
            Real6(m.cutFillPenLineThickness),
            Real6(m.heatCapacity),
            m.cutFillOrientation,
            Int(m.connPriority),
            Real6(m.thermalConductivity),
            Int(m.cutMaterial),
            Real6(m.density),
            Int(m.flags),
            Real6(m.embodiedEnergy),
            Int(m.showUncutLines),
            Real6(m.embodiedCarbon),
            Int(m.collisionDetection),
            cut.textureName,
            Int(cut.fillIndex),
            Int(cut.textStatus),
            Int(cut.fillColor),
            Real6(cut.xSize),
            Real6(cut.ySize),
            Real6(cut.rotationAngle),
            EncodeColour(image.emissionColor),
            EncodeColour(image.surfaceColor),
            EncodeColour(image.specularColor),
            Int(image.type),
            Int(image.ambientReflection),
            Int(image.diffuseReflection),
            Int(image.specularReflection),
            Int(image.transparency),
            Int(image.shine),
            Int(image.transparencyAttenuation),
            Int(image.emissionAttenuation),
            CUtils::WstringToStringUTF8(surfaceFile),
            Int(m.cutFillTypeAllplan),
            Int(m.cutFillPatternAllplan),
            Int(m.cutFillStyleAllplan)};
}

// Reverse of MaterialValues, for a row of SelectMaterial. That statement puts id and korvex_id in
// front, so name is column 2, the pen colour 7, the surface file 39 and the last Allplan style 42.
void ReadMaterialRow(sqlite3_stmt* row, BuildingMaterialStructDefinition& m)
{
    MaterialStruct& cut = m.cutSurface;
    ImageAttributesStruct& image = cut.imageAttributes;
    // Counts up once per read, so a field added in the middle shifts the ones after it without
    // renumbering. Keep one read to a statement: as arguments of a single call, several c++ would
    // be evaluated in no fixed order.
    int c = 0;
    m.index = ColumnInt(row, c++);
    m.korvexId = ColumnText(row, c++);
    m.name = ColumnText(row, c++);
    m.manufacturer = ColumnText(row, c++);
    m.description = ColumnText(row, c++);
    m.cutFill = ColumnInt16(row, c++);
    m.cutFillBackgroundPen = ColumnInt(row, c++);
    // Colours travel as 64-bit integers in both directions, so the packed value is not cut to an
    // int before it is decoded.
    m.cutFillPenColor = DecodeColour(sqlite3_column_int64(row, c++));
    m.cutFillPenLineType = ColumnInt(row, c++);
    m.cutFillPenLineThickness = ColumnDouble(row, c++);
    m.heatCapacity = ColumnDouble(row, c++);
    m.cutFillOrientation = ColumnText(row, c++);
    m.connPriority = ColumnInt(row, c++);
    m.thermalConductivity = ColumnDouble(row, c++);
    m.cutMaterial = ColumnInt16(row, c++);
    m.density = ColumnDouble(row, c++);
    m.flags = ColumnInt(row, c++);
    m.embodiedEnergy = ColumnDouble(row, c++);
    m.showUncutLines = ColumnInt(row, c++);
    m.embodiedCarbon = ColumnDouble(row, c++);
    m.collisionDetection = ColumnInt(row, c++);
    cut.textureName = ColumnText(row, c++);
    cut.fillIndex = ColumnInt16(row, c++);
    cut.textStatus = ColumnInt(row, c++);
    cut.fillColor = ColumnInt(row, c++);
    cut.xSize = ColumnDouble(row, c++);
    cut.ySize = ColumnDouble(row, c++);
    cut.rotationAngle = ColumnDouble(row, c++);
    image.emissionColor = DecodeColour(sqlite3_column_int64(row, c++));
    image.surfaceColor = DecodeColour(sqlite3_column_int64(row, c++));
    image.specularColor = DecodeColour(sqlite3_column_int64(row, c++));
    image.type = ColumnInt(row, c++);
    image.ambientReflection = ColumnInt(row, c++);
    image.diffuseReflection = ColumnInt(row, c++);
    image.specularReflection = ColumnInt(row, c++);
    image.transparency = ColumnInt(row, c++);
    image.shine = ColumnInt(row, c++);
    image.transparencyAttenuation = ColumnInt(row, c++);
    image.emissionAttenuation = ColumnInt(row, c++);
    m.surfaceFile = ColumnWText(row, c++);
    m.cutFillTypeAllplan = ColumnInt(row, c++);
    m.cutFillPatternAllplan = ColumnInt(row, c++);
    m.cutFillStyleAllplan = ColumnInt(row, c++);
}

// Whether every wide text of a material has a UTF-8 form; reported when not. Such text (a
// lone surrogate) is refused before anything is written: stored with a replacement it would
// no longer be what was given.
bool WideTextsStorable(const std::wstring& surfaceFile, const std::vector<FreeAttributeValue>& attributes,
                       MDBAccessListener* listener)
{
    std::string utf8;
    const auto storable = [&utf8](const std::wstring& text) { return CUtils::TryWstringToStringUTF8(text, utf8); };
    // Covers the surface file and the names and values of the attributes, the wide texts that the
    // write path converts. The check stops converting at the first text that fails, and utf8 is
    // just a scratch buffer whose content is not used.
    bool all = storable(surfaceFile);
    for (const FreeAttributeValue& attribute : attributes)
        all = all && storable(attribute.name) && storable(attribute.value);
    // Reported once for the whole material, however many texts fail, and without telling which
    // one.
    if (!all)
        Report(listener, CDBAccess::StatementFailed, "A text of the building material is not valid UTF-16");
    return all;
}

// The id of the last row the name pattern finds, nothing when none; the SQLite code.
int LastIdByName(sqlite3* db, const char* sql, const std::string& name, MDBAccessListener* listener,
                 std::optional<int64_t>& id)
{
    // Cleared first, so that an id left from an earlier lookup cannot pass for a match. Each row
    // then overwrites the one before: if rows 4 and 9 match and come in that order, the result is
    // 9. The statement must take one pattern and return the id as its first column.
    id.reset();
    return CDBAccess::ForEachRow(db, sql, {Like(name)}, listener,
                                 [&](sqlite3_stmt* row) { id = sqlite3_column_int64(row, 0); });
}

// Has to run before WriteAttributeValues, which looks the definitions up by name. A definition
// that is already stored keeps its type and host ids, even when the given attribute carries
// others. A name that occurs twice in the list is inserted once, because the second lookup finds
// the row just added on the same connection.
int InsertMissingAttributeDefinitions(sqlite3* db, const std::vector<FreeAttributeValue>& attributes,
                                      MDBAccessListener* listener)
{
    for (const FreeAttributeValue& attribute : attributes)
    {
        const std::string name = CUtils::WstringToStringUTF8(attribute.name);
        std::string id;
        // SQLITE_OK is 0, so a non-zero code enters the branch and ends the work at the first
        // failure. The same form is used throughout the write methods.
        if (const int rc = CDBAccess::FirstColumnText(db, FindAttributeIdsByName, {Like(name)}, listener, id))
            return rc;
        if (!id.empty())
            continue;
        // The type is stored as decimal text; GetFreeAttributes turns it back into a number.
        const int rc = CDBAccess::Exec(
            db, InsertAttribute, {name, CUtils::FromInt(attribute.type), attribute.archicadId, attribute.allplanId},
            listener);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

// Writes the value of every attribute of the material found by name: a value already
// stored is replaced when replaceExisting, else kept. An attribute or material that no
// row matches is reported and its value skipped.
int WriteAttributeValues(sqlite3* db, const std::string& materialName,
                         const std::vector<FreeAttributeValue>& attributes, bool replaceExisting,
                         MDBAccessListener* listener)
{
    for (const FreeAttributeValue& attribute : attributes)
    {
        const std::string name = CUtils::WstringToStringUTF8(attribute.name);
        std::optional<int64_t> attributeId, materialId;
        // Both ids are looked up by name for each attribute. The material can therefore be one
        // just inserted, one that was already there or one just renamed, as long as its row is
        // written before this function is called.
        if (const int rc = LastIdByName(db, FindAttributeIdsByName, name, listener, attributeId))
            return rc;
        if (const int rc = LastIdByName(db, FindMaterialIdsByName, materialName, listener, materialId))
            return rc;
        if (!attributeId || !materialId)
        {
            // Names what is missing: the attribute when it has no id, also if the material has
            // none either, otherwise the building material. The loop goes on, so one unmatched
            // attribute does not stop the others from being stored.
            Report(listener, CDBAccess::StatementFailed,
                   "No stored " + std::string(attributeId ? "building material " + materialName : "attribute " + name) +
                       " for an attribute value");
            continue;
        }
        std::string valueId;
        if (const int rc = CDBAccess::FirstColumnText(db, FindAttributeValue, {*materialId, *attributeId},
                                                      listener, valueId))
            return rc;
        const std::string value = CUtils::WstringToStringUTF8(attribute.value);
        int rc = SQLITE_OK;
        // With no stored value a row is inserted. With a stored value in row 12, replaceExisting
        // writes the new text under id 12 again; without it nothing is executed and rc stays
        // SQLITE_OK, which counts as success.
        if (valueId.empty())
            rc = CDBAccess::Exec(db, InsertAttributeValue, {*materialId, *attributeId, value}, listener);
        else if (replaceExisting)
            rc = CDBAccess::Exec(db, ReplaceAttributeValue,
                                 {static_cast<int64_t>(std::strtoll(valueId.c_str(), nullptr, 10)), *materialId,
                                  *attributeId, value},
                                 listener);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}
} // namespace

// A failed read gives back a default definition instead of the partly filled one. An id without a
// row gives a default definition too, so the caller cannot tell the two apart by the result.
BuildingMaterialStructDefinition CDBAccess::GetBuildingMaterial(int id)
{
    BuildingMaterialStructDefinition material;
    if (Read([&] { return ReadBuildingMaterial(id, material); }) != SQLITE_OK)
        return BuildingMaterialStructDefinition();
    return material;
}

// Runs its statements directly on m_db, so it is called from inside a Read, as the single lookup,
// the full list and the composite loader do. A missing row is no error: the answer is SQLITE_OK
// and material holds the defaults.
int CDBAccess::ReadBuildingMaterial(int id, BuildingMaterialStructDefinition& material)
{
    // Resets an object that may have been used before. The attributes below are appended, so old
    // ones would otherwise stay in the list.
    material = BuildingMaterialStructDefinition();
    bool found = false;
    const std::vector<Param> byId{Int(id)};
    int rc = ForEachRow(m_db, SelectMaterial(), byId, m_listener,
                        [&](sqlite3_stmt* row)
                        {
                            // Only the first row is taken over; the flag also tells a missing
                            // material from one whose fields are all empty.
                            if (!found)
                                ReadMaterialRow(row, material);
                            found = true;
                        });
    // Without a material there are no attributes to ask for. In the not-found case rc is still
    // SQLITE_OK here.
    if (rc != SQLITE_OK || !found)
        return rc;
    rc = ForEachRow(m_db, SelectMaterialAttributes, {Int(material.index)}, m_listener,
                    [&](sqlite3_stmt* row)
                    {
                        FreeAttributeValue attribute;
                        attribute.name = ColumnWText(row, 3);
                        attribute.type = 2;
                        attribute.archicadId = ColumnText(row, 5);
                        attribute.allplanId = ColumnText(row, 6);
                        attribute.value = ColumnWText(row, 7);
                        material.freeAttributes.attributes.push_back(std::move(attribute));
                    });
    return rc;
}

// Gives the ids in order of name, not of number. On failure the ids gathered so far are dropped,
// so the caller gets an empty list and not a shortened one.
std::vector<int> CDBAccess::GetBuildingMaterialIds()
{
    std::vector<int> ids;
    if (Read(
            [&]
            {
                return ForEachRow(m_db, SelectMaterialIds, {}, m_listener,
                                  [&](sqlite3_stmt* row) { ids.push_back(ColumnInt(row, 0)); });
            }) != SQLITE_OK)
        ids.clear();
    return ids;
}

// Reads the complete definitions in order of name, all within one Read. Three materials take seven
// statements: one for the ids, then two for each material, its row and its attributes.
std::vector<BuildingMaterialStructDefinition> CDBAccess::GetBuildingMaterialStructDefs()
{
    std::vector<BuildingMaterialStructDefinition> materials;
    const int rc = Read(
        [&]
        {
            // The ids are collected first, so the statement that lists them has ended before the
            // statements for the single materials begin.
            std::vector<int> ids;
            int rc = ForEachRow(m_db, SelectMaterialIds, {}, m_listener,
                                [&](sqlite3_stmt* row) { ids.push_back(ColumnInt(row, 0)); });
            // The new element is filled in place through the reference that emplace_back returns.
            // That reference is used for this one call, so a later growth of the vector does no
            // harm. The loop ends at the first failing material, and the whole list is then
            // cleared.
            for (size_t i = 0; rc == SQLITE_OK && i < ids.size(); ++i)
                rc = ReadBuildingMaterial(ids[i], materials.emplace_back());
            return rc;
        });
    if (rc != SQLITE_OK)
        materials.clear();
    return materials;
}

// The lookup for all attribute definitions, not those of one material. Column 0, the row id, is
// read by the statement but not passed on; the type comes as text and is converted in base 10.
std::vector<FreeAttributeDef> CDBAccess::GetFreeAttributes()
{
    std::vector<FreeAttributeDef> attributes;
    if (Read(
            [&]
            {
                return ForEachRow(m_db, SelectFreeAttributes, {}, m_listener,
                                  [&](sqlite3_stmt* row)
                                  {
                                      attributes.emplace_back(ColumnWText(row, 1),
                                                              static_cast<int>(CUtils::ToLongLong(
                                                                  ColumnText(row, 2).c_str(), 10, 0)),
                                                              ColumnText(row, 3), ColumnText(row, 4));
                                  });
            }) != SQLITE_OK)
        attributes.clear();
    return attributes;
}

// Stores a new material with its attributes in one write scope. A material of the same name is
// left as it is: just the attribute values it lacks are added, and nameExists is set in the
// caller's record. Returns -1 when cutMaterial is not among surfaceMaterials, before anything is
// opened or written.
int CDBAccess::InsertBuildingMaterial(BuildingMaterialStruct& material,
                                      const std::vector<MaterialStruct>& surfaceMaterials, std::wstring& surfaceFile)
{
    // Points into the caller's vector, which stays unchanged until the values are built from it.
    const MaterialStruct* cut = GetMaterial(surfaceMaterials, material.cutMaterial);
    if (!cut)
        return -1;
    if (!WideTextsStorable(surfaceFile, material.freeAttributes.attributes, m_listener))
        return StatementFailed;
    if (const int rc = Connect())
        return rc;
    // Opened after Connect because it works on m_db. A constructor cannot return a code, so Error
    // has to be asked before the first statement.
    WriteScope scope(m_db, m_listener);
    if (scope.Error() != SQLITE_OK)
        return scope.Error();
    std::string storedId;
    // An empty text means that no material of this name is stored, since a matching row has an id.
    if (const int rc = FirstColumnText(m_db, FindMaterialByName, {Like(material.name)}, m_listener, storedId))
        return rc;
    const bool nameExists = !storedId.empty();
    if (!nameExists)
    {
        if (const int rc =
                Exec(m_db, InsertMaterial(), MaterialValues(material, *cut, surfaceFile), m_listener))
            return rc;
    }
    const std::vector<FreeAttributeValue>& attributes = material.freeAttributes.attributes;
    if (const int rc = InsertMissingAttributeDefinitions(m_db, attributes, m_listener))
        return rc;
    // With false, values the stored material already has win over the given ones. For a material
    // inserted just above there are none yet, so all given values are written.
    if (const int rc = WriteAttributeValues(m_db, material.name, attributes, false, m_listener))
        return rc;
    // Ends the scope. The early returns above leave without this call, so success is reported
    // solely when Finish has succeeded.
    if (const int rc = scope.Finish(SQLITE_OK))
        return rc;
    // Told only once the material is stored: after a failure the caller's record is as it was.
    if (nameExists)
        material.nameExists = true;
    return SQLITE_OK;
}

// Overwrites the stored material that has the same index, together with its attribute values. On
// success the result is 1 when the record passed in has nameExists set, otherwise 0.
int CDBAccess::UpdateBuildingMaterial(const BuildingMaterialStructDefinition& material, bool /*unused*/)
{
    if (!WideTextsStorable(material.surfaceFile, material.freeAttributes.attributes, m_listener))
        return StatementFailed;
    if (const int rc = Connect())
        return rc;
    WriteScope scope(m_db, m_listener);
    if (scope.Error() != SQLITE_OK)
        return scope.Error();
    std::string storedId;
    if (const int rc = FirstColumnText(m_db, FindMaterialById, {Int(material.index)}, m_listener, storedId))
        return rc;
    // Replacing is tied to a row that exists, so an unknown index does not create a material.
    if (!storedId.empty())
    {
        // The two leading values of ReplaceMaterial. With the 41 moved in below there are 43, one
        // for each placeholder.
        std::vector<Param> values{static_cast<int64_t>(std::strtoll(storedId.c_str(), nullptr, 10)), material.korvexId};
        for (Param& value : MaterialValues(material, material.cutSurface, material.surfaceFile))
            values.push_back(std::move(value));
        // REPLACE removes the old row and writes a new one under the same id. All columns are
        // taken from the given definition, korvex_id included, so a field left at its default
        // overwrites what was stored.
        if (const int rc = Exec(m_db, ReplaceMaterial(), values, m_listener))
            return rc;
    }
    const std::vector<FreeAttributeValue>& attributes = material.freeAttributes.attributes;
    if (const int rc = InsertMissingAttributeDefinitions(m_db, attributes, m_listener))
        return rc;
    // Comes after the row is replaced: the values are assigned by material name, and after a
    // rename the new name is found from then on. With true, stored values give way to the given
    // ones.
    if (const int rc = WriteAttributeValues(m_db, material.name, attributes, true, m_listener))
        return rc;
    return scope.Finish(material.nameExists ? 1 : 0);
}

// Searches by the index field, not by position in the vector. The first match wins when an index
// occurs twice, and nullptr means none. The pointer leads into the caller's vector and holds until
// that vector is changed.
const BuildingMaterialStruct* CDBAccess::GetBuildingMaterial(const std::vector<BuildingMaterialStruct>& materials,
                                                             int index)
{
    for (const BuildingMaterialStruct& material : materials)
        if (material.index == index)
            return &material;
    return nullptr;
}

// The same search for definitions, but the result can be written through, so changes reach the
// caller's list.
BuildingMaterialStructDefinition* CDBAccess::GetBuildingMaterialStructDef(
    std::vector<BuildingMaterialStructDefinition>& materials, int index)
{
    for (BuildingMaterialStructDefinition& material : materials)
        if (material.index == index)
            return &material;
    return nullptr;
}

// InsertBuildingMaterial relies on the nullptr here to refuse a material whose surface is unknown.
const MaterialStruct* CDBAccess::GetMaterial(const std::vector<MaterialStruct>& materials, int index)
{
    for (const MaterialStruct& material : materials)
        if (material.index == index)
            return &material;
    return nullptr;
}
