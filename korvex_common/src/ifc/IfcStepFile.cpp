/*
 * Adds IFC knowledge to a STEP file: unit factors, GlobalIds, owner history and the creation of
 * record sets. The constructor reads the unit assignment once and keeps one factor per measure, by
 * which a value in unprefixed SI units is multiplied to get the file's unit. Records that need a
 * GlobalId are opened by AddGuidRecord, which requires an owner history in the file and remembers
 * its id. Record sets returned by AddRecordSet write back into this file and use both.
 */
#include "ifc/IfcStepFile.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "platform/SecureRandom.h"

#include <cmath>

namespace
{
struct PrefixValue
{
    const char* name;
    double value;
};

// The prefixes DecodeUnitPrefix accepts; a file unit with another one, such as MICRO, makes it
// throw.
constexpr PrefixValue kPrefixes[] = {
    {"MILLI", 0.001}, {"KILO", 1000.0}, {"CENTI", 0.01}, {"DECI", 0.1},
    {"MEGA", 1e6},    {"GIGA", 1e9},    {"HECTO", 100.0}, {"DECA", 10.0},
};

struct QuantityName
{
    const char* entity;
    const char* xmlName;
};

constexpr QuantityName kQuantityNames[] = {
    {"IFCQUANTITYLENGTH", "IfcQuantityLength"},
    {"IFCQUANTITYAREA", "IfcQuantityArea"},
    {"IFCQUANTITYVOLUME", "IfcQuantityVolume"},
    {"IFCQUANTITYWEIGHT", "IfcQuantityWeight"},
    {"IFCQUANTITYTIME", "IfcQuantityTime"},
    {"IFCQUANTITYCOUNT", "IfcQuantityCount"},
    {"IFCPHYSICALCOMPLEXQUANTITY", "IfcPhysicalComplexQuantity"},
};

constexpr char kGuidAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$";

// Appends the value as `count` base-64 digits, most significant first.
void AppendBase64(std::string& text, uint32_t value, int count)
{
    for (int shift = 6 * (count - 1); shift >= 0; shift -= 6)
        text += kGuidAlphabet[(value >> shift) & 0x3F];
}
} // namespace

IfcStepFile::IfcStepFile(const std::wstring& path, MKXProgressListener* listener) : StepFile(path, listener)
{
    // Needs the constructed StepFile base to look up records. An unsupported prefix or unit
    // structure throws from here, so the file object is not created.
    ReadUnits();
}

IfcStepFile::IfcStepFile(const std::string& path, MKXProgressListener* listener)
    : IfcStepFile(CUtils::StringUTF8ToWstring(path), listener)
{
}

IfcStepFile::~IfcStepFile() = default;

// Null for an argument that is no reference, so that callers cover this case and a missing record
// with one check.
const StepRecord* IfcStepFile::FindReferenced(const StepArgument& argument)
{
    return argument.GetType() == StepArgument::Reference ? FindRecordByRef(argument.GetIntegerValue()) : nullptr;
}

// Compares the whole schema name, so a longer one such as IFC4X3 does not count as IFC4.
bool IfcStepFile::IsIFC4() const
{
    return GetFileSchema() == "IFC4";
}

void IfcStepFile::ReadUnits()
{
    // A measure whose unit is absent or skipped keeps 1.0, that is, its values are written
    // unscaled.
    m_lengthFactor = m_areaFactor = m_volumeFactor = m_massFactor = m_planeAngleFactor = m_timeFactor = 1.0;
    const StepRecord* assignment = NextRecord("IFCUNITASSIGNMENT", nullptr);
    if (assignment == nullptr || assignment->GetArgumentCount() == 0)
        return;
    // Copied: the lookups below may expand other records, never this list's owner, but
    // a copy keeps the loop independent of the record store.
    const std::vector<StepArgument> units = assignment->GetArguments()[0].GetItems();
    for (const StepArgument& item : units)
    {
        const StepRecord* unit = FindReferenced(item);
        // SI units and conversion based units both have four arguments; derived and monetary units
        // have fewer and are passed over. The result of ReadUnit is ignored, as a skipped unit
        // simply leaves its factor alone.
        if (unit != nullptr && unit->GetArgumentCount() == 4)
            ReadUnit(*unit);
    }
}

// Stores one unit's factor; false when the unit was skipped because its conversion is
// broken (a reference to nothing, or a value that is no number).
bool IfcStepFile::ReadUnit(const StepRecord& unit)
{
    const std::vector<StepArgument>& arguments = unit.GetArguments();
    const std::string& unitType = arguments[1].GetText();
    double conversion = 1.0;
    // An SI unit is used directly with a conversion of 1; a conversion based unit replaces this
    // with the SI unit its measure refers to.
    const StepRecord* siUnit = &unit;
    if (unit.GetEntityName() == "IFCCONVERSIONBASEDUNIT")
    {
        const StepRecord* measure = FindReferenced(arguments[3]);
        if (measure == nullptr || measure->GetArgumentCount() < 2)
            return false;
        const std::vector<StepArgument>& measureArguments = measure->GetArguments();
        const std::vector<StepArgument>& value = measureArguments[0].GetItems();
        // Zero is refused too, because the factor divides by the conversion.
        if (value.empty() || value[0].GetType() != StepArgument::Real || !std::isfinite(value[0].GetRealValue()) ||
            value[0].GetRealValue() == 0.0)
            return false;
        conversion = value[0].GetRealValue();
        siUnit = FindReferenced(measureArguments[1]);
        if (siUnit == nullptr)
            return false;
    }
    if (siUnit->GetEntityName() != "IFCSIUNIT" || siUnit->GetArgumentCount() < 3)
        throw KXException(0, "Unknown unit structure");

    // An area or volume prefix scales the unit squared or cubed (mm² = 1e-6 m²).
    const double prefix = DecodeUnitPrefix(siUnit->GetArguments()[2]);
    const int power = unitType == "AREAUNIT" ? 2 : unitType == "VOLUMEUNIT" ? 3 : 1;
    // The inverse, as the factor leads from SI to the file. An inch defined as 25.4 mm gives 1 /
    // (0.001 * 25.4), about 39.37 per metre; square millimetres give 1 / 0.001², or 1e6. The
    // conversion is not raised to the power, since it is already stated for the area or volume.
    // For a mass unit with KILO the factor is 0.001.
    const double factor = 1.0 / (std::pow(prefix, power) * conversion);
    if (unitType == "LENGTHUNIT")
        m_lengthFactor = factor;
    else if (unitType == "AREAUNIT")
        m_areaFactor = factor;
    else if (unitType == "VOLUMEUNIT")
        m_volumeFactor = factor;
    else if (unitType == "MASSUNIT")
        m_massFactor = factor;
    else if (unitType == "PLANEANGLEUNIT")
        m_planeAngleFactor = factor;
    else if (unitType == "TIMEUNIT")
        m_timeFactor = factor;
    return true;
}

double IfcStepFile::DecodeUnitPrefix(const StepArgument& prefix)
{
    // An unset prefix means the plain SI unit.
    if (prefix.GetType() == StepArgument::Unset)
        return 1.0;
    if (prefix.GetType() != StepArgument::Enumeration)
        throw KXException(0, "Invalid unit prefix");
    for (const PrefixValue& known : kPrefixes)
        if (prefix.GetText() == known.name)
            return known.value;
    throw KXException(0, ("Unsupported unit prefix multiplicator: " + prefix.GetText()).c_str());
}

std::string IfcStepFile::GenerateGuid()
{
    // One draw of the system's random source per GlobalId: decorating a model makes
    // hundreds of thousands of them.
    unsigned char bytes[16];
    Platform::FillRandom(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // the UUID version

    std::string guid;
    guid.reserve(22);
    // The 128 bits are split as 8 + 5 * 24: two digits for the first byte and four for each three
    // bytes after it, 22 in all. The first digit therefore lies between 0 and 3.
    AppendBase64(guid, bytes[0], 2);
    for (int i = 1; i < 16; i += 3)
        AppendBase64(guid, uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2], 4);
    return guid;
}

// Takes the first owner history found and keeps its id, so the search runs only until it has
// succeeded once; 0 means not found yet.
int64_t IfcStepFile::GetOwnerHistoryRef()
{
    if (m_ownerHistoryId == 0)
    {
        const StepRecord* ownerHistory = NextRecord("IFCOWNERHISTORY", nullptr);
        if (ownerHistory == nullptr)
            throw KXException(0, "IFCOWNERHISTORY record MUST be added to the file prior to guid element");
        m_ownerHistoryId = ownerHistory->GetId();
    }
    return m_ownerHistoryId;
}

// Fills the two arguments every rooted IFC entity starts with. The caller appends the rest, before
// adding another record, as that may move this one.
StepRecord& IfcStepFile::AddGuidRecord(const std::string& entityName)
{
    // Looked up first, so that a file without owner history gets no half record.
    const int64_t ownerHistory = GetOwnerHistoryRef();
    StepRecord& record = AddRecord(entityName);
    record.GetArguments().emplace_back(GenerateGuid());
    record.AddRefArgument(ownerHistory);
    return record;
}

// Writes nothing yet. The result has to be kept while members are added: a discarded one is
// destroyed at once and stores a set without members.
IfcStepFile::IfcRecordSet IfcStepFile::AddRecordSet(const std::string& entityName, const std::wstring& name,
                                                    const wchar_t* description)
{
    return IfcRecordSet(*this, entityName, name, description);
}

// Matches the upper-case entity name exactly; a name not in the table is returned unchanged.
std::string IfcStepFile::QuantityXmlName(const std::string& entityName)
{
    for (const QuantityName& known : kQuantityNames)
        if (entityName == known.entity)
            return known.xmlName;
    return entityName;
}
