#pragma once
// An IFC file as a STEP file: its unit factors (read once when it is opened), its schema,
// new GlobalIds, rooted records pointing to the file's owner history, the builder of
// property sets and element quantities (IfcRecordSet), and the extraction of the model's
// property sets, quantities and material links into an XML document.

#include "KXExport.h"
#include "ifc/StepFile.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class TiXmlElement;

class KX_EXPORT IfcStepFile : public StepFile
{
public:
    class IfcRecordSet;
    class IfcComplexRecord;

    // Reads the file and its units; a reading or unit failure is a KXException and no
    // object is made. With an empty path the file is empty and every factor is 1.
    explicit IfcStepFile(const std::wstring& path = std::wstring(), MKXProgressListener* listener = nullptr);
    // The path as the system spells it (UTF-8 here; the user's code page on Windows).
    explicit IfcStepFile(const std::string& path, MKXProgressListener* listener = nullptr);
    ~IfcStepFile() override;

    // True only for the schema text "IFC4" (IFC4X3 and older schemas are not).
    bool IsIFC4() const;
    // A new random IFC GlobalId: 22 characters encoding a version-4 UUID.
    static std::string GenerateGuid();
    // Appends ENTITY('<new GlobalId>',#<owner history> and returns it for the caller's
    // further arguments.
    StepRecord& AddGuidRecord(const std::string& entityName);
    // The id of the first IFCOWNERHISTORY, looked up once.
    int64_t GetOwnerHistoryRef();

    // File units in one unprefixed SI unit (metre, square metre, cubic metre, gram,
    // radian, second): a value in SI units times the factor is the value in the file.
    double GetLengthFactor() const { return m_lengthFactor; }
    double GetAreaFactor() const { return m_areaFactor; }
    double GetVolumeFactor() const { return m_volumeFactor; }
    double GetMassFactor() const { return m_massFactor; }
    double GetPlaneAngleFactor() const { return m_planeAngleFactor; }
    double GetTimeFactor() const { return m_timeFactor; }

    // Opens a property set, element quantity or other set; nothing is written before
    // its members are added. A null description leaves the description unset.
    IfcRecordSet AddRecordSet(const std::string& entityName, const std::wstring& name, const wchar_t* description);
    // The XML element name of a quantity entity; other names come back unchanged.
    static std::string QuantityXmlName(const std::string& entityName);

    // Adds the model's property sets, element quantities and material links to the XML
    // document at the path (made when missing) and saves it there. An existing document
    // that cannot be read or parsed, or a failed save, is a KXException and leaves the
    // file as it was.
    void ExtractMetadataFromFile(const std::wstring& path);
    // The path as the system spells it (UTF-8 here; the user's code page on Windows).
    void ExtractMetadataFromFile(const std::string& path);

private:
    class MetadataExtraction;

    // The record a reference argument points to; null for any other argument or a
    // reference to nothing.
    const StepRecord* FindReferenced(const StepArgument& argument);
    void ReadUnits();
    bool ReadUnit(const StepRecord& unit);
    static double DecodeUnitPrefix(const StepArgument& prefix);

    int64_t m_ownerHistoryId = 0;
    double m_lengthFactor = 1.0;
    double m_areaFactor = 1.0;
    double m_volumeFactor = 1.0;
    double m_massFactor = 1.0;
    double m_planeAngleFactor = 1.0;
    double m_timeFactor = 1.0;
};

// One property set, element quantity or complex property/quantity being built. Members
// are written as they are added; the set record itself once, when stored (directly, by
// AssignToRef or by the destructor). Moved, never copied: the destructor stores it.
class KX_EXPORT IfcStepFile::IfcRecordSet
{
public:
    IfcRecordSet(IfcStepFile& file, const std::string& entityName, const std::wstring& name,
                 const wchar_t* description);
    IfcRecordSet(IfcRecordSet&& other) noexcept;
    IfcRecordSet& operator=(IfcRecordSet&&) = delete;
    IfcRecordSet(const IfcRecordSet&) = delete;
    IfcRecordSet& operator=(const IfcRecordSet&) = delete;
    // Stores the set when it is not stored yet; a failure is logged, never thrown.
    ~IfcRecordSet();

    // The id of the set record, written on the first call.
    int64_t Store();
    // The failure of an assignment to no object at all.
    static constexpr const char* NoObjectToAssignMessage = "A record set must be assigned to at least one object";

    // Stores the set and relates it to the objects with IFCRELDEFINESBYPROPERTIES. No
    // object at all fails with NoObjectToAssignMessage, nothing written.
    void AssignToRef(const std::vector<int64_t>& objectIds);
    void AssignToRef(int64_t objectId);

    int64_t GetStoredId() const { return m_storedId; }
    const std::vector<int64_t>& GetMembers() const { return m_members; }

    // Properties. Type names are IFC value types (IfcLabel, IfcLengthMeasure...); a
    // non-empty related standard adds an objective naming it, related to the property.
    StepRecord& AddPropertySingleRecord(const std::wstring& name, const std::wstring& value,
                                        const std::string& typeName, const std::wstring& relatedStandard);
    StepRecord& AddPropertySingleRecord(const std::wstring& name, double value, const std::string& typeName,
                                        const std::wstring& relatedStandard);
    StepRecord& AddPropertySingleRecord(const std::wstring& name, int64_t value, const std::string& typeName,
                                        const std::wstring& relatedStandard);
    StepRecord& AddPropertySingleRecord(const std::wstring& name, int value, const std::string& typeName,
                                        const std::wstring& relatedStandard)
    {
        return AddPropertySingleRecord(name, static_cast<int64_t>(value), typeName, relatedStandard);
    }
    StepRecord& AddPropertySingleBoolRecord(const std::wstring& name, bool value, const std::wstring& relatedStandard);
    // A single value already made a typed value (IFCLOGICAL(.U.)).
    StepRecord& AddPropertySingleTypedRecord(const std::wstring& name, StepArgument typedValue,
                                             const std::wstring& relatedStandard);
    // The first value stands where IFC has the upper bound, the second the lower.
    StepRecord& AddPropertyBoundedRecord(const std::wstring& name, double first, double second,
                                         const std::string& typeName, const std::wstring& relatedStandard);
    StepRecord& AddPropertyBoundedRecord(const std::wstring& name, int64_t first, int64_t second,
                                         const std::string& typeName, const std::wstring& relatedStandard);
    // The caller fills the empty lists through the returned record.
    StepRecord& AddPropertyListRecord(const std::wstring& name, const wchar_t* description,
                                      const std::wstring& relatedStandard);
    StepRecord& AddPropertyEnumerationRecord();
    StepRecord& AddPropertyEnumeratedValuesRecord(const StepRecord& enumeration, const std::wstring& name,
                                                  const std::wstring& description);
    StepRecord& AddPropertyTableRecord(const std::wstring& name, const std::wstring& relatedStandard);

    // Quantities: the value in SI units, written in the file's units.
    StepRecord& AddQuantityRefRecord(const std::string& entityName, const std::wstring& name, double value);
    StepRecord& AddQuantityLength(const std::wstring& name, double value);
    StepRecord& AddQuantityArea(const std::wstring& name, double value);
    StepRecord& AddQuantityVolume(const std::wstring& name, double value);
    StepRecord& AddQuantityWeight(const std::wstring& name, double value);
    StepRecord& AddQuantityTime(const std::wstring& name, double value);
    StepRecord& AddQuantityCount(const std::wstring& name, double value);
    StepRecord& AddRefRecord(const std::string& entityName, const std::wstring& text);

    // Opens a complex child, written when this set's next operation or storing comes.
    IfcComplexRecord AddComplexPropertyRefRecord(const std::wstring& name);
    IfcComplexRecord AddComplexQuantityRefRecord(const std::wstring& name);

private:
    void CheckEditable();
    void StorePendingChild();
    StepRecord& AddMember(const std::string& entityName, const std::wstring& name);
    StepRecord& AddPropertyWithConstraint(StepRecord& property, const std::wstring& relatedStandard);
    // A property whose typed values stand between two unset arguments.
    StepRecord& AddPropertyValuesRecord(const std::string& entityName, const std::wstring& name,
                                        std::initializer_list<StepArgument> values,
                                        const std::wstring& relatedStandard);
    IfcComplexRecord OpenComplexChild(const std::string& entityName, const std::wstring& name);
    bool IsComplex() const;

    IfcStepFile* m_file;
    std::string m_entityName;
    std::wstring m_name;
    std::wstring m_description;
    bool m_hasDescription;
    std::vector<int64_t> m_members;
    int64_t m_storedId = 0;
    std::shared_ptr<IfcRecordSet> m_pendingChild;
};

// The handle of a complex child: the child lives as long as its parent or the handle
// holds it.
class KX_EXPORT IfcStepFile::IfcComplexRecord
{
public:
    explicit IfcComplexRecord(std::shared_ptr<IfcRecordSet> child) : m_child(std::move(child)) {}
    IfcRecordSet& operator()() const { return *m_child; }

private:
    std::shared_ptr<IfcRecordSet> m_child;
};
