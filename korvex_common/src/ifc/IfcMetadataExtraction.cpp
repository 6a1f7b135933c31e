// IfcStepFile::ExtractMetadataFromFile: the model's property sets, element quantities and
// material links added to an XML document that describes its spatial decomposition.

#include "ifc/IfcStepFile.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "platform/CodePages.h"
#include "platform/FileSystem.h"
#include "xml/KXXMLUtils.h"
#include "xml/XMLPrinter.h"

#include <tinyxml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

namespace
{
constexpr char kXlinkNamespace[] = "http://www.w3.org/1999/xlink";
constexpr char kHref[] = "xlink:href";
// Complex quantities nest at most this deep in the document, so that it stays within the
// nesting that the XML reader accepts again.
constexpr int kMaxQuantityNesting = 128;

struct SimpleQuantity
{
    const char* entity;
    const char* valueAttribute;
};

constexpr SimpleQuantity kSimpleQuantities[] = {
    {"IFCQUANTITYLENGTH", "LengthValue"}, {"IFCQUANTITYAREA", "AreaValue"},   {"IFCQUANTITYVOLUME", "VolumeValue"},
    {"IFCQUANTITYWEIGHT", "WeightValue"}, {"IFCQUANTITYTIME", "TimeValue"}, {"IFCQUANTITYCOUNT", "CountValue"},
};

// A model text decoded, in UTF-8 that XML carries: what has no place there (a control
// character, U+FFFE, an escape that gives a lone surrogate) becomes U+FFFD, as the XML
// writer makes it, and the rest of the text and of the model's metadata stays.
std::string Decoded(const StepArgument& argument)
{
    return KXXMLUtils::RepairXmlChars(CUtils::WstringToStringUTF8(argument.GetUnescapedStringValue()));
}

// The shortest text that reads back as the same double (a whole number without a decimal
// part), in the C locale whatever locale the host set: six digits would change the model's
// values.
std::string NumberText(double value)
{
    return CUtils::FromDoubleShortest(value);
}

bool IsString(const StepArgument& argument)
{
    return argument.GetType() == StepArgument::String;
}

const StepArgument* ArgumentAt(const StepRecord& record, size_t index)
{
    return index < record.GetArgumentCount() ? &record.GetArguments()[index] : nullptr;
}

// The GlobalId of a rooted record as stored, or null when its first argument is no text.
const std::string* GlobalIdOf(const StepRecord& record)
{
    const StepArgument* id = ArgumentAt(record, 0);
    return id != nullptr && IsString(*id) ? &id->GetText() : nullptr;
}

TiXmlElement* ChildOrNew(TiXmlNode& parent, const char* name)
{
    TiXmlElement* child = parent.FirstChildElement(name);
    return child != nullptr ? child : KXXMLUtils::NewChildElementByName(parent, name);
}

TiXmlElement Link(const char* name, const std::string& href)
{
    TiXmlElement link(name);
    link.SetAttribute(kHref, href);
    return link;
}
} // namespace

class IfcStepFile::MetadataExtraction
{
public:
    MetadataExtraction(IfcStepFile& model, TiXmlDocument& document) : m_model(model)
    {
        TiXmlElement* root = document.FirstChildElement("ifc");
        if (root == nullptr)
        {
            if (document.RootElement() != nullptr)
                throw KXException(0, "Invalid metadata XML: the root element is not ifc");
            root = KXXMLUtils::NewChildElementByName(document, "ifc");
        }
        if (root->Attribute("xmlns:xlink") == nullptr)
            root->SetAttribute("xmlns:xlink", kXlinkNamespace);
        m_properties = ChildOrNew(*root, "properties");
        m_quantities = ChildOrNew(*root, "quantities");
        m_materials = ChildOrNew(*root, "materials");
        m_project = ChildOrNew(*ChildOrNew(*root, "decomposition"), "IfcProject");
        IndexTargets();
        IndexDefinitions(*m_properties);
        IndexDefinitions(*m_quantities);
        for (TiXmlElement* material = m_materials->FirstChildElement("IfcMaterial"); material != nullptr;
             material = material->NextSiblingElement("IfcMaterial"))
            if (const char* name = material->Attribute("Name"))
                m_materialByName.emplace(name, material);
    }

    void AddDefinitions();
    void AddTypeMaterials();

    // The spatial element of that GlobalId gets a copy of the link (unless it holds an
    // equal one); false when no element carries the id.
    bool ResolveXlinkTargets(const TiXmlElement& link, const std::string& globalId)
    {
        const auto target = m_targets.find(globalId);
        if (target == m_targets.end())
            return false;
        const char* href = link.Attribute(kHref);
        for (const TiXmlElement* child = target->second->FirstChildElement(link.Value()); child != nullptr;
             child = child->NextSiblingElement(link.Value()))
            if (const char* existing = child->Attribute(kHref); existing != nullptr && href != nullptr &&
                                                                  std::strcmp(existing, href) == 0)
                return true;
        target->second->InsertEndChild(link);
        return true;
    }

    void AddXmlProperty(TiXmlElement& parent, const StepRecord& property);
    void AddXmlQuantities(TiXmlElement& parent, const StepRecord& quantity, std::set<int64_t>& path);

private:
    void AddTarget(TiXmlElement* element)
    {
        if (const char* id = element->Attribute("id"))
            m_targets.emplace(id, element); // the first in document order wins
    }

    // Every link target of the spatial tree by its id, in the order a walk meets them:
    // each element of a storey, then the fillings of its openings. Links added later
    // never become targets, so the index holds for the whole extraction.
    void IndexTargets()
    {
        for (TiXmlElement* site = m_project->FirstChildElement("IfcSite"); site; site = site->NextSiblingElement("IfcSite"))
            for (TiXmlElement* building = site->FirstChildElement("IfcBuilding"); building;
                 building = building->NextSiblingElement("IfcBuilding"))
                for (TiXmlElement* storey = building->FirstChildElement("IfcBuildingStorey"); storey;
                     storey = storey->NextSiblingElement("IfcBuildingStorey"))
                    for (TiXmlElement* element = storey->FirstChildElement(); element;
                         element = element->NextSiblingElement())
                    {
                        AddTarget(element);
                        for (TiXmlElement* opening = element->FirstChildElement("IfcOpeningElement"); opening;
                             opening = opening->NextSiblingElement("IfcOpeningElement"))
                            if (TiXmlElement* filling = opening->FirstChildElement())
                                AddTarget(filling);
                    }
    }

    void IndexDefinitions(TiXmlElement& container)
    {
        for (TiXmlElement* definition = container.FirstChildElement(); definition;
             definition = definition->NextSiblingElement())
            if (const char* id = definition->Attribute("id"))
                m_definitions.emplace(std::string(definition->Value()) + '\n' + id);
    }

    TiXmlElement* MaterialNamed(const std::string& name)
    {
        const auto found = m_materialByName.find(name);
        if (found != m_materialByName.end())
            return found->second;
        TiXmlElement* material = KXXMLUtils::NewChildElementByName(*m_materials, "IfcMaterial");
        material->SetAttribute("Name", name);
        m_materialByName.emplace(name, material);
        return material;
    }

    void WriteDefinition(const StepRecord& definition, const std::string& globalId, bool isQuantity);

    IfcStepFile& m_model;
    TiXmlElement* m_properties = nullptr;
    TiXmlElement* m_quantities = nullptr;
    TiXmlElement* m_materials = nullptr;
    TiXmlElement* m_project = nullptr;
    std::unordered_map<std::string, TiXmlElement*> m_targets;
    std::set<std::string> m_definitions; // element name, line feed, id
    std::unordered_map<std::string, TiXmlElement*> m_materialByName;
};

void IfcStepFile::MetadataExtraction::AddDefinitions()
{
    for (const StepRecord* relation = m_model.NextRecord("IFCRELDEFINESBYPROPERTIES", nullptr); relation != nullptr;
         relation = m_model.NextRecord("IFCRELDEFINESBYPROPERTIES", relation))
    {
        if (relation->GetArgumentCount() < 6)
            continue;
        const std::vector<StepArgument>& arguments = relation->GetArguments();
        const StepRecord* definition = m_model.FindReferenced(arguments[5]);
        const std::string* globalId = definition != nullptr ? GlobalIdOf(*definition) : nullptr;
        if (globalId == nullptr)
            continue;
        const bool isQuantity = definition->GetEntityName() == "IFCELEMENTQUANTITY";
        const TiXmlElement link = Link(isQuantity ? "IfcElementQuantity" : "IfcPropertySet",
                                       "#" + KXXMLUtils::RepairXmlChars(*globalId));

        bool used = false;
        for (const StepArgument& item : arguments[4].GetItems())
        {
            const StepRecord* object = m_model.FindReferenced(item);
            if (object == nullptr)
                continue;
            if (object->GetEntityName() == "IFCMATERIAL")
            {
                if (const StepArgument* name = ArgumentAt(*object, 0))
                {
                    MaterialNamed(Decoded(*name))->InsertEndChild(link);
                    used = true;
                }
            }
            else if (const std::string* objectId = GlobalIdOf(*object))
                used = ResolveXlinkTargets(link, KXXMLUtils::RepairXmlChars(*objectId)) || used;
        }
        if (used)
            WriteDefinition(*definition, KXXMLUtils::RepairXmlChars(*globalId), isQuantity);
    }
}

void IfcStepFile::MetadataExtraction::WriteDefinition(const StepRecord& definition, const std::string& globalId,
                                                     bool isQuantity)
{
    const char* name = isQuantity ? "IfcElementQuantity" : "IfcPropertySet";
    if (!m_definitions.insert(std::string(name) + '\n' + globalId).second)
        return;
    TiXmlElement element(name);
    element.SetAttribute("id", globalId);
    if (const StepArgument* label = ArgumentAt(definition, 2))
        element.SetAttribute("Name", Decoded(*label));
    const StepArgument* method = ArgumentAt(definition, 4);
    if (isQuantity)
    {
        if (method != nullptr)
            element.SetAttribute("MethodOfMeasurement", Decoded(*method));
        if (const StepArgument* quantities = ArgumentAt(definition, 5))
            for (const StepArgument& item : quantities->GetItems())
                if (const StepRecord* quantity = m_model.FindReferenced(item))
                {
                    std::set<int64_t> path;
                    AddXmlQuantities(element, *quantity, path);
                }
    }
    else if (method != nullptr)
    {
        for (const StepArgument& item : method->GetItems())
            if (const StepRecord* property = m_model.FindReferenced(item))
                AddXmlProperty(element, *property);
    }
    (isQuantity ? m_quantities : m_properties)->InsertEndChild(element);
}

void IfcStepFile::MetadataExtraction::AddXmlProperty(TiXmlElement& parent, const StepRecord& property)
{
    if (property.GetEntityName() != "IFCPROPERTYSINGLEVALUE" || property.GetArgumentCount() < 3)
        return;
    const std::vector<StepArgument>& arguments = property.GetArguments();
    TiXmlElement* element = KXXMLUtils::NewChildElementByName(parent, "IfcPropertySingleValue");
    element->SetAttribute("Name", Decoded(arguments[0]));
    if (IsString(arguments[1]))
        element->SetAttribute("Description", Decoded(arguments[1]));
    const StepArgument& nominal = arguments[2];
    // A value without inner value (unset, or no typed value) has nothing to write.
    if (nominal.GetType() != StepArgument::TypedValue || nominal.GetItems().empty())
        return;
    const StepArgument& inner = nominal.GetItems()[0];
    if (nominal.GetText() == "IFCBOOLEAN")
        element->SetAttribute("NominalValue", inner.GetText() == "T" ? "true" : "false");
    else if (inner.GetType() == StepArgument::Real)
        element->SetAttribute("NominalValue", NumberText(inner.GetRealValue()));
    else if (inner.GetType() == StepArgument::Integer)
        element->SetAttribute("NominalValue", std::to_string(inner.GetIntegerValue()));
    else
        element->SetAttribute("NominalValue", Decoded(inner));
}

// path: the complex quantities that lead to this one, so that one containing itself is cut
// at the repeated record.
void IfcStepFile::MetadataExtraction::AddXmlQuantities(TiXmlElement& parent, const StepRecord& quantity,
                                                       std::set<int64_t>& path)
{
    if (quantity.GetArgumentCount() < 4)
        return;
    const std::vector<StepArgument>& arguments = quantity.GetArguments();
    const std::string& entity = quantity.GetEntityName();
    // A record whose entity name is no STEP keyword ("IFCQUANTI\YCOUNT") is malformed: the
    // name, written as an element's, would make the document no XML.
    const auto keywordCharacter = [](char c)
    { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
    if (entity.empty() || (entity[0] >= '0' && entity[0] <= '9') || entity[0] == '_' ||
        !std::all_of(entity.begin(), entity.end(), keywordCharacter))
        return;
    TiXmlElement* element = KXXMLUtils::NewChildElementByName(parent, QuantityXmlName(entity).c_str());
    element->SetAttribute("Name", Decoded(arguments[0]));
    for (const SimpleQuantity& simple : kSimpleQuantities)
        if (entity == simple.entity)
        {
            const StepArgument& value = arguments[3];
            const double number = value.GetType() == StepArgument::Real      ? value.GetRealValue()
                                  : value.GetType() == StepArgument::Integer ? double(value.GetIntegerValue())
                                                                             : 0.0;
            element->SetAttribute(simple.valueAttribute, NumberText(number));
            return;
        }
    if (entity != "IFCPHYSICALCOMPLEXQUANTITY")
        return;
    element->SetAttribute("Discrimination", Decoded(arguments[3]));
    if (static_cast<int>(path.size()) >= kMaxQuantityNesting || !path.insert(quantity.GetId()).second)
        return;
    for (const StepArgument& item : arguments[2].GetItems())
        if (const StepRecord* member = m_model.FindReferenced(item); member != nullptr && !path.count(member->GetId()))
            AddXmlQuantities(*element, *member, path);
    path.erase(quantity.GetId());
}

void IfcStepFile::MetadataExtraction::AddTypeMaterials()
{
    // Relations by type, by the type they relate, in file order: one pass instead of a
    // scan of every relation for every type.
    std::unordered_map<int64_t, std::vector<const StepRecord*>> relationsByType;
    for (const StepRecord* relation = m_model.NextRecord("IFCRELDEFINESBYTYPE", nullptr); relation != nullptr;
         relation = m_model.NextRecord("IFCRELDEFINESBYTYPE", relation))
        if (relation->GetArgumentCount() == 6 && relation->GetArguments()[5].GetType() == StepArgument::Reference &&
            relation->GetArguments()[4].GetType() == StepArgument::List)
            relationsByType[relation->GetArguments()[5].GetIntegerValue()].push_back(relation);

    std::map<int64_t, const StepRecord*> typeMaterial;
    std::set<int64_t> ownMaterial;
    for (const StepRecord* association = m_model.NextRecord("IFCRELASSOCIATESMATERIAL", nullptr);
         association != nullptr; association = m_model.NextRecord("IFCRELASSOCIATESMATERIAL", association))
    {
        if (association->GetArgumentCount() < 6)
            continue;
        const std::vector<StepArgument>& arguments = association->GetArguments();
        const StepRecord* material = m_model.FindReferenced(arguments[5]);
        if (material == nullptr || arguments[4].GetType() != StepArgument::List)
            continue;
        for (const StepArgument& item : arguments[4].GetItems())
        {
            if (item.GetType() != StepArgument::Reference)
                continue;
            const StepRecord* related = m_model.FindRecordByRef(item.GetIntegerValue());
            const std::string* entity = related != nullptr ? &related->GetEntityName() : nullptr;
            if (entity == nullptr || entity->size() < 4 || entity->compare(entity->size() - 4, 4, "TYPE") != 0)
            {
                ownMaterial.insert(item.GetIntegerValue());
                continue;
            }
            const auto relations = relationsByType.find(related->GetId());
            if (relations == relationsByType.end())
                continue;
            for (const StepRecord* relation : relations->second)
                for (const StepArgument& occurrence : relation->GetArguments()[4].GetItems())
                    if (occurrence.GetType() == StepArgument::Reference)
                        typeMaterial[occurrence.GetIntegerValue()] = material;
        }
    }

    for (const auto& [elementId, material] : typeMaterial)
    {
        if (ownMaterial.count(elementId) != 0)
            continue;
        const StepRecord* element = m_model.FindRecordByRef(elementId);
        const std::string* globalId = element != nullptr ? GlobalIdOf(*element) : nullptr;
        if (globalId == nullptr)
            continue;
        const char* name =
            material->GetEntityName() == "IFCMATERIALLAYERSET" ? "IfcMaterialLayerSet" : "IfcMaterialLayerSetUsage";
        ResolveXlinkTargets(Link(name, "#" + std::string(name) + "_" + std::to_string(material->GetId())),
                            KXXMLUtils::RepairXmlChars(*globalId));
    }
}

namespace
{
// The document at the path; a missing (or empty) file gives an empty one. A document in
// another encoding than UTF-8 is read in the encoding it declares and saved in UTF-8, as the
// texts the extraction adds are, its declaration saying so.
void LoadMetadataDocument(const std::string& path, TiXmlDocument& document)
{
    std::string bytes;
    const int error = FileSystem::ReadWholeFile(path, bytes);
    if (error == ENOENT || (error == 0 && bytes.find_first_not_of(" \t\r\n") == std::string::npos))
        return;
    if (error != 0)
        throw KXException(error, ("Invalid metadata XML: " + std::string(std::strerror(error))).c_str());
    const std::string encoding = KXXMLUtils::DeclaredEncoding(bytes);
    std::string utf8;
    const bool converted = !KXXMLUtils::IsUtf8EncodingName(encoding) && bytes.compare(0, 3, "\xEF\xBB\xBF") != 0;
    if (converted && !CodePages::EncodingToUtf8(encoding, bytes, utf8))
        throw KXException(0, ("Invalid metadata XML: no text in the encoding " + encoding).c_str());
    bool parsed = false;
    try
    {
        parsed = KXXMLUtils::ParseDocument(document, converted ? utf8 : bytes, TIXML_ENCODING_UTF8);
    }
    catch (const KXException& tooDeep)
    {
        throw KXException(0, ("Invalid metadata XML: " + std::string(tooDeep.what())).c_str());
    }
    if (!parsed)
        throw KXException(0, ("Invalid metadata XML: " + std::string(document.ErrorDesc())).c_str());
    // TinyXML takes much that is no XML (markup it does not know, text beside the root);
    // saved again, that would be no XML either. Judged as written, in its own encoding.
    const std::string problem = KXXMLUtils::WellFormednessProblem(bytes);
    if (!problem.empty())
        throw KXException(0, ("Invalid metadata XML: " + problem).c_str());
    for (TiXmlNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling())
    {
        TiXmlDeclaration* declaration = node->ToDeclaration();
        if (declaration != nullptr && !KXXMLUtils::IsUtf8EncodingName(declaration->Encoding()))
            *declaration = TiXmlDeclaration(declaration->Version(), "UTF-8", declaration->Standalone());
    }
}

// Laid out as TinyXML lays documents out, without the layout inside texts that would then
// read as part of them.
std::string MetadataText(const TiXmlDocument& document)
{
    XMLPrinter::Style style;
    style.indent = "    ";
    style.lineBreak = "\n";
    return XMLPrinter::Print(document, style);
}
} // namespace

void IfcStepFile::ExtractMetadataFromFile(const std::wstring& path)
{
    const std::string nativePath = CUtils::WstringToStringUTF8(path);
    TiXmlDocument document;
    LoadMetadataDocument(nativePath, document);

    MetadataExtraction extraction(*this, document);
    extraction.AddDefinitions();
    extraction.AddTypeMaterials();

    if (const int error = FileSystem::ReplaceFile(nativePath, MetadataText(document), FileSystem::NewFile::Document))
        throw KXException(error, ("Failed to save metadata XML " + nativePath + ": " + std::strerror(error)).c_str());
}

void IfcStepFile::ExtractMetadataFromFile(const std::string& path)
{
    ExtractMetadataFromFile(CUtils::StringUTF8ToWstring(path));
}
