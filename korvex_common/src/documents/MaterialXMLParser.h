#pragma once
// Reader of material libraries: the XML files describing the fills, surface materials,
// building materials, composite structures and profiles of a host's attribute set. It
// turns a file into five lists of plain records, and moves the user data of composites
// between library elements, records and KorvexUserData documents.

#include "KXExport.h"
#include "documents/BuildingMaterialStruct.h"
#include "documents/CompositeStruct.h"
#include "documents/FillStruct.h"
#include "documents/MaterialStruct.h"
#include "documents/ProfileStruct.h"
#include "documents/XMLParser.h"

#include <string>
#include <vector>

class KorvexUserData;
class MKXProgressListener;

class KX_EXPORT CMaterialXMLParser : public CXMLParser
{
public:
    CMaterialXMLParser() = default;
    // Deletes the fills and the profiles' drawings; the documents go with the base.
    ~CMaterialXMLParser() override;

    // Loads the file and appends its entries to the lists (which a failed load leaves as
    // they are). The loaded document stays owned by the parser; null when loading fails.
    // The listener only follows the reading of the profiles' vector images.
    TiXmlDocument* Parse(const std::wstring& path, MKXProgressListener& listener);

    // Whether the lists hold any entry after the last Parse; false after a failed one.
    bool HasData() const { return hasData; }
    const std::vector<FillStruct*>& GetFills() const { return fills; } // owned by the parser
    const std::vector<MaterialStruct>& GetMaterials() const { return materials; }
    const std::vector<BuildingMaterialStruct>& GetBuildingMaterials() const { return buildingMaterials; }
    const std::vector<CompositeStruct>& GetComposites() const { return composites; }
    // Their drawings are owned by the parser.
    const std::vector<ProfileStruct>& GetProfiles() const { return profiles; }

    // Copies the user data of the library element at path ("Composites/CompositeWall[1]":
    // names from the root element, an index counting from 0) into userData. False, with
    // userData untouched, when the path leads nowhere (a negative index included). A record
    // key XML cannot carry as a name throws KXException "Invalid XML name: NAME", as the
    // writers below do.
    bool GetUserData(const std::wstring& path, KorvexUserData& userData);

    // The writers below put record texts into the document with what XML cannot carry as
    // U+FFFD, as the library reader repairs them. A record key that XML cannot carry as a
    // name (a thermal property, boundary-condition period or quantity, anchor attribute or
    // free attribute such as "u value") throws KXException "Invalid XML name: NAME" before
    // the element it belongs to is written. IFC properties or property sets whose XML does
    // not read throw KXException ("Invalid IFC properties XML: ...", "Invalid property sets
    // XML: ..."): the document is not to be stored without them.
    static void FillCompositeStructUserData(const CompositeStruct& composite, KorvexUserData& userData);
    // Free attributes as single-valued properties (type 3 removes one); the property sets
    // replaced by holder.psetsXml, the sets of each of its elements when it holds several
    // (as the reader appends one for each Properties element of an entry).
    static void SetPropertiesUserData(const KXFreeAttributeHolder& holder, KorvexUserData& userData);
    static void DumpBoundaryConditions(const BoundaryCondition& condition, TiXmlElement& element);
    static void DumpEtics(const EticsStruct& etics, TiXmlElement& element);
    static void AddAnchor(TiXmlElement& element, const SandwichAnchor& anchor);
    static void ProcessEtics(const TiXmlElement* element, EticsStruct& etics);
    // The fields FillCompositeStructUserData writes, read back from the document as it
    // wrote them, so that a composite read and written again is the same: ifcXml from
    // "IFC", freeAttributes from "Psets" and the single-valued properties, version and
    // windLoad from theirs, thermalProperties and etics from their data children. The
    // korvex id is left to the caller (the property "guid" carries the one of the store).
    // A part the document does not hold leaves its field as it was.
    static void ReadCompositeStructUserData(KorvexUserData& userData, CompositeStruct& composite);

protected:
    // Reads every entry of a loaded document, in the order fills, materials, building
    // materials, composites, profiles.
    void ReadLibrary(TiXmlDocument& document, MKXProgressListener& listener);

private:
    void ReadProfile(TiXmlElement& entry, MKXProgressListener& listener);

    std::vector<FillStruct*> fills; // owned
    std::vector<MaterialStruct> materials;
    std::vector<BuildingMaterialStruct> buildingMaterials;
    std::vector<CompositeStruct> composites;
    std::vector<ProfileStruct> profiles; // their drawings owned
    bool hasData = false;
};
