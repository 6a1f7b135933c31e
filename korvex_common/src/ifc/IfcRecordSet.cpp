/*
 * Builds IFC property sets, element quantities and complex properties or quantities as records of
 * a STEP file. Member records go into the file as they are added, while the set collects their
 * ids; the record of the set itself, which lists those ids, follows on the first Store, or from
 * the destructor if nobody stored it. From then on the set refuses further members. A complex
 * child opened on a set waits as its pending child and is stored just before the next member or
 * the set itself. AssignToRef stores the set and relates it to objects.
 */
#include "ifc/IfcStepFile.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"

namespace
{
constexpr char kComplexProperty[] = "IFCCOMPLEXPROPERTY";
constexpr char kComplexQuantity[] = "IFCPHYSICALCOMPLEXQUANTITY";

// TYPE(value): an IFC value of that type name.
template <typename Value>
StepArgument Typed(const std::string& typeName, const Value& value)
{
    // The type name becomes the argument's text and the value its single item, the same shape in
    // which IfcStepFile::ReadUnit finds a conversion value.
    StepArgument typed(StepArgument::TypedValue);
    typed.SetText(typeName);
    typed.GetItems().emplace_back(value);
    return typed;
}

// A list without items, as opposed to an unset argument: values can still be added to it through
// the record that the Add method returns.
StepArgument EmptyList()
{
    return StepArgument(StepArgument::List);
}

// The file unit factor for a quantity entity; false for an entity that is no quantity.
bool QuantityFactor(const IfcStepFile& file, const std::string& entityName, double& factor)
{
    struct Measure
    {
        const char* entity;
        double (IfcStepFile::*factor)() const;
    };
    // Each entity is paired with the getter of its factor, called through a member pointer because
    // the factors belong to the given file and not to the entity.
    static constexpr Measure kMeasures[] = {
        {"IFCQUANTITYLENGTH", &IfcStepFile::GetLengthFactor}, {"IFCQUANTITYAREA", &IfcStepFile::GetAreaFactor},
        {"IFCQUANTITYVOLUME", &IfcStepFile::GetVolumeFactor}, {"IFCQUANTITYWEIGHT", &IfcStepFile::GetMassFactor},
        {"IFCQUANTITYTIME", &IfcStepFile::GetTimeFactor},
    };
    // A count has no unit, so its value goes into the file unscaled.
    if (entityName == "IFCQUANTITYCOUNT")
    {
        factor = 1.0;
        return true;
    }
    for (const Measure& measure : kMeasures)
        if (entityName == measure.entity)
        {
            factor = (file.*measure.factor)();
            return true;
        }
    return false;
}
} // namespace

using IfcRecordSet = IfcStepFile::IfcRecordSet;

// Keeps a pointer to the file, which must outlive the set because even the destructor may write to
// it. A null description is remembered apart from an empty one: null is later written as an unset
// argument, an empty text as a text.
IfcRecordSet::IfcRecordSet(IfcStepFile& file, const std::string& entityName, const std::wstring& name,
                           const wchar_t* description)
    : m_file(&file), m_entityName(entityName), m_name(name),
      m_description(description != nullptr ? description : L""), m_hasDescription(description != nullptr)
{
}

// Without clearing m_file both objects would store the set, as an unstored source has m_storedId 0
// and so has the new object. A moved-from set must not be used again, since its methods go through
// m_file.
IfcRecordSet::IfcRecordSet(IfcRecordSet&& other) noexcept
    : m_file(other.m_file), m_entityName(std::move(other.m_entityName)), m_name(std::move(other.m_name)),
      m_description(std::move(other.m_description)), m_hasDescription(other.m_hasDescription),
      m_members(std::move(other.m_members)), m_storedId(other.m_storedId),
      m_pendingChild(std::move(other.m_pendingChild))
{
    // The moved-from object stands for nothing and stores nothing.
    other.m_file = nullptr;
}

IfcRecordSet::~IfcRecordSet()
{
    // Nothing is left to do for a moved-from set or one that Store has already written.
    if (m_file == nullptr || m_storedId != 0)
        return;
    try
    {
        Store();
    }
    catch (const std::exception& error)
    {
        // A destructor cannot report the failure; the members written stay in the file.
        KX_LOG_ERROR("IfcRecordSet {0} could not be stored: {1}", m_entityName, std::string(error.what()));
    }
}

// Tells apart the entities that carry no GlobalId and owner history: Store writes them with
// AddRecord instead of AddGuidRecord, and with other arguments.
bool IfcRecordSet::IsComplex() const
{
    return m_entityName == kComplexProperty || m_entityName == kComplexQuantity;
}

// Closes the open complex child and takes its id as a member of this set. The child's Store does
// the same with its own pending child first, so nested children are written from the innermost
// outwards.
void IfcRecordSet::StorePendingChild()
{
    if (!m_pendingChild)
        return;
    const int64_t childId = m_pendingChild->Store();
    m_members.push_back(childId);
    m_pendingChild.reset();
}

// Must run before a member is added. A stored set throws before anything is written; otherwise the
// pending child is stored first, which keeps the members in the order in which they were added.
void IfcRecordSet::CheckEditable()
{
    if (m_storedId != 0)
        throw KXException(0, "IfcRecordSet is already stored and thus no longer editable");
    StorePendingChild();
}

// Can be called repeatedly: the first call writes the record, later ones return the same id. An id
// of 0 stands for not stored yet.
int64_t IfcRecordSet::Store()
{
    if (m_storedId != 0)
        return m_storedId;
    // Has to come before the member list is written, or the child's id would be missing from it.
    StorePendingChild();
    const StepArgument description = m_hasDescription ? StepArgument(m_description) : StepArgument();
    StepRecord* record;
    if (!IsComplex())
    {
        // AddGuidRecord has already filled GlobalId and owner history, so the name is the third
        // argument. A property set then takes description and members; an element quantity has an
        // unset description in between and ends up with six arguments.
        record = &m_file->AddGuidRecord(m_entityName);
        record->GetArguments().emplace_back(m_name);
        // An element quantity's description is its method of measurement.
        if (m_entityName != "IFCPROPERTYSET")
            record->AddUndefinedArgument(1);
        record->GetArguments().push_back(description);
        record->AddRefArgumentList(m_members);
    }
    else
    {
        record = &m_file->AddRecord(m_entityName);
        record->GetArguments().emplace_back(m_name);
        record->GetArguments().push_back(description);
        if (m_entityName == kComplexProperty)
        {
            record->GetArguments().emplace_back(std::wstring()); // UsageName
            record->AddRefArgumentList(m_members);
        }
        else
        {
            // Here the members come directly after the description, whereas a complex property has
            // its usage name before them. STEP arguments are known by position alone, so the order
            // must stay.
            record->AddRefArgumentList(m_members);
            record->GetArguments().emplace_back("layer"); // Discrimination
            record->AddUndefinedArgument(2);
        }
    }
    // Set last, so that a Store that threw earlier leaves the set unstored.
    m_storedId = record->GetId();
    return m_storedId;
}

void IfcRecordSet::AssignToRef(const std::vector<int64_t>& objectIds)
{
    // A relation without a related object is no valid IFC: nothing is written.
    if (objectIds.empty())
        throw KXException(NoObjectToAssignMessage);
    // Stores the set if that has not happened yet, which ends its editing. Further calls reuse the
    // id, so one set can be given to more objects, with one relation record per call.
    const int64_t setId = Store();
    StepRecord& relation = m_file->AddGuidRecord("IFCRELDEFINESBYPROPERTIES");
    // Name and description of the relation stay unset; the related objects must precede the set.
    relation.AddUndefinedArgument(2);
    relation.AddRefArgumentList(objectIds);
    relation.AddRefArgument(setId);
}

void IfcRecordSet::AssignToRef(int64_t objectId)
{
    AssignToRef(std::vector<int64_t>{objectId});
}

// Opens the next member record with its name as the first argument.
StepRecord& IfcRecordSet::AddMember(const std::string& entityName, const std::wstring& name)
{
    // May itself add records for a pending child, so it has to run before the new record is
    // created and its reference taken.
    CheckEditable();
    StepRecord& record = m_file->AddRecord(entityName);
    record.GetArguments().emplace_back(name);
    // Listed at once, before the caller has completed the arguments; the set needs only the id.
    m_members.push_back(record.GetId());
    return record;
}

// The objective naming the related standard and its relation to the property follow the
// property record; the property is returned again, as adding them moved it.
StepRecord& IfcRecordSet::AddPropertyWithConstraint(StepRecord& property, const std::wstring& relatedStandard)
{
    if (relatedStandard.empty())
        return property;
    // Both ids are taken while their references are still good: each AddRecord may move the
    // records added before it.
    const int64_t propertyId = property.GetId();
    StepRecord& objective = m_file->AddRecord("IFCOBJECTIVE");
    objective.GetArguments().emplace_back("Definice souvisejici normy");
    objective.AddUndefinedArgument(1);
    objective.AddConstantArgument("HARD");
    // The standard is written as the source of the constraint, the fourth of the objective's
    // eleven arguments.
    objective.GetArguments().emplace_back(relatedStandard);
    objective.AddUndefinedArgument(5);
    objective.AddConstantArgument("SPECIFICATION");
    objective.AddUndefinedArgument(1);
    const int64_t objectiveId = objective.GetId();

    StepRecord& relationship = m_file->AddRecord("IFCRESOURCECONSTRAINTRELATIONSHIP");
    relationship.AddUndefinedArgument(2);
    relationship.AddRefArgument(objectiveId);
    relationship.AddRefArgumentList(propertyId);
    // Looked up anew by id, since the reference passed in may no longer point to the property.
    return *m_file->FindRecordByRef(propertyId);
}

StepRecord& IfcRecordSet::AddPropertyValuesRecord(const std::string& entityName, const std::wstring& name,
                                                  std::initializer_list<StepArgument> values,
                                                  const std::wstring& relatedStandard)
{
    StepRecord& record = AddMember(entityName, name);
    // The unset arguments around the values are description and unit. A single value thus has four
    // arguments, such as 'Width', $, IFCREAL(2.5), $, and a bounded one five.
    record.AddUndefinedArgument(1);
    record.GetArguments().insert(record.GetArguments().end(), values);
    record.AddUndefinedArgument(1);
    return AddPropertyWithConstraint(record, relatedStandard);
}

// The type name is converted to upper case, so "IfcLabel" is written as IFCLABEL. The overloads
// differ only in the type of the value put inside.
StepRecord& IfcRecordSet::AddPropertySingleRecord(const std::wstring& name, const std::wstring& value,
                                                  const std::string& typeName,
                                                  const std::wstring& relatedStandard)
{
    return AddPropertyValuesRecord("IFCPROPERTYSINGLEVALUE", name,
                                   {Typed(CUtils::ToUpperCase(typeName), value)}, relatedStandard);
}

StepRecord& IfcRecordSet::AddPropertySingleRecord(const std::wstring& name, double value, const std::string& typeName,
                                                  const std::wstring& relatedStandard)
{
    return AddPropertyValuesRecord("IFCPROPERTYSINGLEVALUE", name,
                                   {Typed(CUtils::ToUpperCase(typeName), value)}, relatedStandard);
}

StepRecord& IfcRecordSet::AddPropertySingleRecord(const std::wstring& name, int64_t value,
                                                  const std::string& typeName, const std::wstring& relatedStandard)
{
    return AddPropertyValuesRecord("IFCPROPERTYSINGLEVALUE", name,
                                   {Typed(CUtils::ToUpperCase(typeName), value)}, relatedStandard);
}

StepRecord& IfcRecordSet::AddPropertySingleBoolRecord(const std::wstring& name, bool value,
                                                      const std::wstring& relatedStandard)
{
    return AddPropertyValuesRecord("IFCPROPERTYSINGLEVALUE", name, {Typed("IFCBOOLEAN", value)},
                                   relatedStandard);
}

// For a value the caller has already wrapped in its type; it is written as given, without a change
// to the type name.
StepRecord& IfcRecordSet::AddPropertySingleTypedRecord(const std::wstring& name, StepArgument typedValue,
                                                       const std::wstring& relatedStandard)
{
    return AddPropertyValuesRecord("IFCPROPERTYSINGLEVALUE", name, {std::move(typedValue)}, relatedStandard);
}

// IFC lists the upper bound before the lower one, so first is the upper bound. The values are
// neither compared nor swapped, and the type name is written as given, without conversion to upper
// case.
StepRecord& IfcRecordSet::AddPropertyBoundedRecord(const std::wstring& name, double first, double second,
                                                   const std::string& typeName, const std::wstring& relatedStandard)
{
    return AddPropertyValuesRecord("IFCPROPERTYBOUNDEDVALUE", name,
                                   {Typed(typeName, first), Typed(typeName, second)}, relatedStandard);
}

StepRecord& IfcRecordSet::AddPropertyBoundedRecord(const std::wstring& name, int64_t first, int64_t second,
                                                   const std::string& typeName, const std::wstring& relatedStandard)
{
    return AddPropertyValuesRecord("IFCPROPERTYBOUNDEDVALUE", name,
                                   {Typed(typeName, first), Typed(typeName, second)}, relatedStandard);
}

StepRecord& IfcRecordSet::AddPropertyListRecord(const std::wstring& name, const wchar_t* description,
                                                const std::wstring& relatedStandard)
{
    StepRecord& record = AddMember("IFCPROPERTYLISTVALUE", name);
    record.GetArguments().push_back(description != nullptr ? StepArgument(description) : StepArgument());
    // The list starts empty and is filled through the returned record. Do so before adding
    // anything else to the file, as that may move the record.
    record.GetArguments().push_back(EmptyList());
    record.AddUndefinedArgument(1);
    return AddPropertyWithConstraint(record, relatedStandard);
}

StepRecord& IfcRecordSet::AddPropertyEnumerationRecord()
{
    // No member is added here, yet the set must still be open, and a pending child is stored
    // first.
    CheckEditable();
    // The enumeration is referred to by enumerated values, not a member of the set.
    StepRecord& record = m_file->AddRecord("IFCPROPERTYENUMERATION");
    record.GetArguments().emplace_back(std::wstring());
    record.GetArguments().push_back(EmptyList());
    record.AddUndefinedArgument(1);
    return record;
}

StepRecord& IfcRecordSet::AddPropertyEnumeratedValuesRecord(const StepRecord& enumeration, const std::wstring& name,
                                                            const std::wstring& description)
{
    // Read before AddMember, which adds records and may thereby invalidate the enumeration
    // reference.
    const int64_t enumerationId = enumeration.GetId();
    StepRecord& record = AddMember("IFCPROPERTYENUMERATEDVALUE", name);
    record.GetArguments().emplace_back(description);
    record.GetArguments().push_back(EmptyList());
    record.AddRefArgument(enumerationId);
    return record;
}

StepRecord& IfcRecordSet::AddPropertyTableRecord(const std::wstring& name, const std::wstring& relatedStandard)
{
    StepRecord& record = AddMember("IFCPROPERTYTABLEVALUE", name);
    record.AddUndefinedArgument(1);
    // The defining and the defined values, two parallel lists in IFC: entries at the same position
    // form one row of the table.
    record.GetArguments().push_back(EmptyList());
    record.GetArguments().push_back(EmptyList());
    record.AddUndefinedArgument(3);
    return AddPropertyWithConstraint(record, relatedStandard);
}

// Takes the value in unprefixed SI units and writes it in the unit of the file: with lengths in
// millimetres the factor is 1000 and 2.5 becomes 2500. A name that QuantityFactor does not know
// throws.
StepRecord& IfcRecordSet::AddQuantityRefRecord(const std::string& entityName, const std::wstring& name, double value)
{
    double factor = 1.0;
    // Checked before anything is written, so that no half quantity stays in the file.
    if (!QuantityFactor(*m_file, entityName, factor))
        throw KXException(0, ("Unknown measure: " + entityName).c_str());
    StepRecord& record = AddMember(entityName, name);
    // Description and unit stay unset; without a unit of its own the quantity counts in the file's
    // unit for that measure, which is why the value is scaled.
    record.AddUndefinedArgument(2);
    record.GetArguments().emplace_back(value * factor);
    // IFC4 quantities end with their formula.
    if (m_file->IsIFC4())
        record.AddUndefinedArgument(1);
    return record;
}

StepRecord& IfcRecordSet::AddQuantityLength(const std::wstring& name, double value)
{
    return AddQuantityRefRecord("IFCQUANTITYLENGTH", name, value);
}

StepRecord& IfcRecordSet::AddQuantityArea(const std::wstring& name, double value)
{
    return AddQuantityRefRecord("IFCQUANTITYAREA", name, value);
}

StepRecord& IfcRecordSet::AddQuantityVolume(const std::wstring& name, double value)
{
    return AddQuantityRefRecord("IFCQUANTITYVOLUME", name, value);
}

StepRecord& IfcRecordSet::AddQuantityWeight(const std::wstring& name, double value)
{
    return AddQuantityRefRecord("IFCQUANTITYWEIGHT", name, value);
}

StepRecord& IfcRecordSet::AddQuantityTime(const std::wstring& name, double value)
{
    return AddQuantityRefRecord("IFCQUANTITYTIME", name, value);
}

StepRecord& IfcRecordSet::AddQuantityCount(const std::wstring& name, double value)
{
    return AddQuantityRefRecord("IFCQUANTITYCOUNT", name, value);
}

// Writes only the name and does not check the entity; the caller has to append the remaining
// arguments to the returned record.
StepRecord& IfcRecordSet::AddRefRecord(const std::string& entityName, const std::wstring& text)
{
    return AddMember(entityName, text);
}

IfcStepFile::IfcComplexRecord IfcRecordSet::OpenComplexChild(const std::string& entityName, const std::wstring& name)
{
    // Stores an earlier child first, so at most one is open per set. That earlier child can then
    // no longer be edited: adding to it throws.
    CheckEditable();
    // Ownership is shared with the returned handle, and the child's own record is written only
    // when this set stores it, after the child's members.
    m_pendingChild = std::make_shared<IfcRecordSet>(*m_file, entityName, name, nullptr);
    return IfcComplexRecord(m_pendingChild);
}

IfcStepFile::IfcComplexRecord IfcRecordSet::AddComplexPropertyRefRecord(const std::wstring& name)
{
    return OpenComplexChild(kComplexProperty, name);
}

IfcStepFile::IfcComplexRecord IfcRecordSet::AddComplexQuantityRefRecord(const std::wstring& name)
{
    return OpenComplexChild(kComplexQuantity, name);
}
