#pragma once
// The decoration of an IFC file the host has just exported: what the host's own exporter
// leaves out is added from the host's element records and attributes (base quantities,
// per-layer component quantities, the elements' IFC property sets and user data, library
// part instances and parameters, the user data of building materials and composites).
// The host is asked through the add-on's element and attribute handlers; every layer of
// every decorated element becomes an entry of the material report, written as a
// semicolon-separated table.
//
// One object serves one decoration on one thread: it caches building-material names and
// attribute user data, so a material used by thousands of layers costs one host call.

#include "KXExport.h"
#include "NonCopyable.h"
#include "ifc/IfcStepFile.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class AddonBase;
class AttributeHandlerBase;
class ElementHandlerBase;
class IFCUserData;
class IFCUserDataValue;
class IFCUserDataValueType;
class KorvexUserData;
class MKXPhasedProgressListener;
class MKXProgressListener;
class OutputStream;
class StepArgument;
class TCompositeQuantities;
class TElementInfo;
struct TDoorQuantities;
struct THorizontalStructureQuantities;
struct TElementStructure;
class TParametersStorage;

class KX_EXPORT IfcExport : private NonCopyable
{
public:
    // One composite layer of a decorated element.
    struct ReportEntry
    {
        std::string tag;         // the entity's Tag: the host's element id
        int64_t elementRecordId; // the STEP id of the element's entity
        int32_t materialId;      // the layer's building-material attribute id
        double area;             // the layer's surface
        double volume;
    };

    // Name and method of measurement of the sets added.
    static constexpr const wchar_t* BaseQuantitiesName = L"BaseQuantities";
    static constexpr const wchar_t* BaseQuantitiesMethod = L"Korvex BIM Base Quantities";
    static constexpr const wchar_t* ComponentQuantitiesName = L"Component Quantities";
    static constexpr const wchar_t* ComponentQuantitiesMethod = L"Korvex BIM Components Quantities";
    // The name of a building material the host cannot name.
    static constexpr const wchar_t* UnknownMaterialName = L"Unknown";
    // The report's member name in the decorated archive.
    static constexpr const wchar_t* ReportFileName = L"mat_report.csv";
    // The failure of an add-on that lacks one of the handlers.
    static constexpr const char* MissingHandlersMessage =
        "IFC export decoration needs element and attribute handlers";

    // Neither handler is owned; both outlive the object.
    IfcExport(ElementHandlerBase& elements, AttributeHandlerBase& attributes);
    ~IfcExport();

    // Decorates the file in memory. A listener answering false stops it with KXException
    // StepFile::kAbortedCode "Aborted"; the records added until then stay. A KXException
    // of the host or of the work on one element leaves that element as far as it got.
    void DecorateStepFile(IfcStepFile& file, MKXProgressListener* listener);
    // Reads the file, decorates it and writes it back in its place.
    void DecorateStepFile(const std::wstring& path);

    // The failure of a report with a volume or surface that is no finite number.
    static constexpr const char* NotFiniteReportMessage = "The material report holds a value that is no number";

    // The report of every entry so far: a header line, then one line per entry, each
    // ended by CR LF; text cells (names, tags) in double quotes, quotes in them doubled.
    // A volume or surface that is no finite number fails it with NotFiniteReportMessage
    // before anything is written.
    void WriteQuantitiesReport(OutputStream& stream);
    // The report into a file, made or emptied; a failure to write it (a full disk) is a
    // KXException.
    void WriteQuantitiesReportFile(const std::wstring& path);
    const std::vector<ReportEntry>& GetReportEntries() const { return m_report; }

    // Reads the IFC file at source, decorates it through the add-on's handlers as one
    // progress operation of three phases, and writes the archive beside it, named after
    // the source's file name with its extension replaced by ".zip", holding the decorated
    // file under its own name and the material report. The archive is written under a
    // temporary name and takes its name only when whole; a file already there is never
    // replaced: the archive then takes the first free name of "NAME (1).zip",
    // "NAME (2).zip" and so on. The source is deleted (with deleteSource) only then. On
    // any failure the source and every other file stay as they were. Returns the
    // archive's file name.
    static std::wstring DecorateExportArchive(AddonBase& addon, const std::wstring& source,
                                              const std::wstring& title, bool deleteSource);
    // The same without an add-on: the three phases and the progress go to the listener
    // (may be null).
    static std::wstring DecorateExport(ElementHandlerBase& elements, AttributeHandlerBase& attributes,
                                       const std::wstring& source, bool deleteSource,
                                       MKXPhasedProgressListener* listener);
    // The start of the message of a failure to write the archive, followed by the cause.
    static constexpr const char* ArchiveFailureMessage = "Failed to write the archive file: ";
    // The archive path of a source path, when nothing is there yet: the extension of the
    // source's file name (whatever its length, if any) replaced by ".zip".
    static std::wstring ArchivePathFor(const std::wstring& source);

    // Property sets from the host's data, each assigned to every record of ids.
    //
    // A value is written as the IfcValue type its value type names, in the form that
    // type's underlying type takes, and only when it holds a value of that type: a type
    // that the file schema's IfcValue cannot be (an entity such as IfcWall), a primitive
    // type the IFC type cannot take (a string for IfcInteger), a text that is no whole
    // 64-bit integer, no finite real or no boolean or logical word fails the export with
    // IFCUserDataException naming the property (see the messages below), before the
    // property is written. An empty number reads as 0, an empty logical as unknown.
    static constexpr const char* NotValueTypeMessage = "Value type is no IFC value type";
    static constexpr const char* PrimitiveMismatchMessage = "Primitive type does not fit the IFC type";
    static constexpr const char* NotOneValueMessage = "IFC type holds more than one value";
    static constexpr const char* ValueNotOfTypeMessage = "Value does not fit its type";
    //
    // The IFC property sets of the data; their number.
    static int ExportIfcUserData(IFCUserData& data, IfcStepFile& file, const std::vector<int64_t>& ids);
    static void ExportElementIfcUserData(IFCUserData& data, IfcStepFile& file, int64_t id);
    // The IFC data embedded in the document, its "Manufacturer" and "guid" properties and
    // its free property sets. fromAttribute: the data of a material or composite rather
    // than of the element itself.
    static void ExportUserData(KorvexUserData& data, IfcStepFile& file, const std::vector<int64_t>& ids,
                               bool fromAttribute);
    static void ExportElementUserData(KorvexUserData& data, IfcStepFile& file, int64_t id,
                                      bool fromAttribute);
    // Appends the value to the items of a typed argument, in the form the typed
    // argument's type name (set by the caller) takes, read as the value type's primitive
    // type says; a value that type cannot hold fails as above.
    static void MakeValueArgument(StepArgument& typed, const IFCUserDataValue& value,
                                  const IFCUserDataValueType& type);

private:

    // The building material's name, asked from the host once per id.
    const std::wstring& GetAttributeName(int32_t id);
    // The attribute's user data copied into data (asked from the host until it answers).
    bool GetElementUserData(int type, const std::string& id, KorvexUserData& data);
    bool GetElementUserData(const TElementStructure& structure, KorvexUserData& data);

    bool ExportComponentQuantities(const TCompositeQuantities* quantities, IfcStepFile& file,
                                   int64_t recordId, const std::string& tag);
    void ExportSlabQuantities(const THorizontalStructureQuantities& quantities, IfcStepFile& file,
                              int64_t recordId);
    void ExportOpeningQuantities(const TDoorQuantities& quantities, IfcStepFile& file, int64_t recordId,
                                 const std::string& tag);
    bool ExportObject(int64_t recordId, const std::string& tag, IfcStepFile& file);
    static void ExportObjectInstance(const char* object, const char* objectType, IfcStepFile& file,
                                     int64_t recordId);
    static void ExportObjectParameters(const TParametersStorage& parameters, IfcStepFile& file,
                                       int64_t recordId);
    void ExportStructureUserData(const TElementStructure& structure, IfcStepFile& file, int64_t recordId);
    void ExportElementData(TElementInfo& info, IfcStepFile& file, int64_t recordId);
    void ExportMaterials(IfcStepFile& file);

    ElementHandlerBase& m_elements;
    AttributeHandlerBase& m_attributes;
    std::map<std::string, std::unique_ptr<KorvexUserData>> m_userData;
    std::map<int32_t, std::wstring> m_attributeNames;
    std::vector<ReportEntry> m_report;
};
