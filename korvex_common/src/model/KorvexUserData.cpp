#include "model/KorvexUserData.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "model/IFCUserData.h"
#include "model/IFCUserDataJsonReader.h"
#include "model/IFCUserDataNodes.h"
#include "model/UserDataXml.h"
#include "xml/KXXMLUtils.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace
{
constexpr const char* CurrentVersion = "1.0";
constexpr const char* PsetsData = "Psets";
constexpr const char* IfcPropertiesData = KorvexUserData::IfcPropertiesDataName;
constexpr const char* ElementSynchronisationData = "ElementSynchronisation";

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A child element of node that holds a child element (or, with attributes, an attribute).
bool AnyChildHolds(const TiXmlElement& node, bool attributes)
{
    for (const TiXmlElement* child = node.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
    {
        if (child->FirstChildElement() != nullptr || (attributes && child->FirstAttribute() != nullptr))
            return true;
    }
    return false;
}

// Markup the user-data reader refuses in a tree: markup other than elements, text,
// comments and processing instructions (kept as unknown nodes "?...?"), such as a document
// type, and a declaration anywhere but before the root; empty when there is none.
std::string MarkupNodesProblem(const TiXmlNode& root)
{
    std::vector<const TiXmlNode*> pending{&root};
    while (!pending.empty())
    {
        const TiXmlNode* node = pending.back();
        pending.pop_back();
        if (node->ToUnknown() != nullptr && node->ValueStr().rfind('?', 0) != 0)
            return "the markup <" + node->ValueStr() + ">";
        if (node->ToDeclaration() != nullptr && node->Parent() != nullptr && node->Parent()->ToDocument() == nullptr)
            return "a declaration inside " + node->Parent()->ValueStr();
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
            pending.push_back(child);
    }
    return {};
}

// What the reader refuses in a tree TinyXML has read: the markup of MarkupNodesProblem, or
// characters XML cannot carry.
std::string ContentProblem(const TiXmlNode& root)
{
    std::string problem = MarkupNodesProblem(root);
    return problem.empty() ? KXXMLUtils::XmlTreeProblem(root) : problem;
}

// The JSON members of a document's form that are not data children of their own.
bool IsFormMember(const std::string& key)
{
    return key == "properties" || key == "psets" || key == "ifc_properties" || key == "element_synchronisation";
}

// A scalar of a form as the generic conversion writes it: a text.
bool SameText(const Json::Value& written, const Json::Value& given)
{
    if (given.isNumeric() || given.isBool())
        return written.isString() && written.asString() == given.asString();
    return written == given;
}

bool SameTextOfGiven(const Json::Value& given, const Json::Value& written)
{
    return SameText(written, given);
}

// Whether the generic conversion's JSON (written) is the one given, scalars by their text.
bool SameGeneric(const Json::Value& written, const Json::Value& given)
{
    return IFCUserDataNodes::SameTree(given, written, SameTextOfGiven);
}

// The element name whose JSON key is key ("element_synchronisation": "ElementSynchronisation").
std::string NameOfKey(const std::string& key)
{
    // ToJsonName writes "_" only before a capital it lowers (never first): any other "_"
    // is the name's own.
    std::string name;
    for (size_t i = 0; i < key.size(); ++i)
    {
        const char c = key[i];
        const bool lower = c >= 'a' && c <= 'z';
        if (c == '_' && i > 0 && i + 1 < key.size() && key[i + 1] >= 'a' && key[i + 1] <= 'z')
            continue;
        const bool capital = lower && (i == 0 || key[i - 1] == '_');
        name += capital ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return name;
}

// The singular of a plural key, as ToJsonName pluralises it; empty when none gives it.
std::string SingularOfKey(const std::string& key)
{
    for (const std::string& singular :
         {key.size() > 3 && key.compare(key.size() - 3, 3, "ies") == 0 ? key.substr(0, key.size() - 3) + "y" : "",
          key.size() > 2 && key.compare(key.size() - 2, 2, "es") == 0 ? key.substr(0, key.size() - 2) : "",
          key.size() > 1 && key.back() == 's' ? key.substr(0, key.size() - 1) : ""})
    {
        if (!singular.empty() && KorvexUserData::ToJsonName(singular.c_str(), true) == key)
            return singular;
    }
    return {};
}

// Builds into element what gives value through the generic conversion (ElementToJson): a
// text, members as children (an array member as a child holding one child per item, the
// list form), items of an array as children of the singular name. Names are checked by
// the caller's rule; false where a key gives no name.
bool BuildGeneric(TiXmlElement& element, const std::string& key, const Json::Value& value,
                  const std::function<bool(const std::string&)>& nameTaken)
{
    if (value.isNull())
        return true;
    if (!value.isObject() && !value.isArray())
    {
        const std::string text = value.asString();
        if (!text.empty())
            element.LinkEndChild(new TiXmlText(text));
        return true;
    }
    if (value.isArray())
    {
        const std::string singular = SingularOfKey(key);
        const std::string name = NameOfKey(singular.empty() ? key : singular);
        if (!nameTaken(name))
            return false;
        for (const Json::Value& item : value)
        {
            TiXmlElement* child = KXXMLUtils::NewChildElementByName(element, name.c_str());
            if (!BuildGeneric(*child, singular.empty() ? key : singular, item, nameTaken))
                return false;
        }
        return true;
    }
    std::vector<std::pair<ptrdiff_t, std::string>> members;
    for (auto member = value.begin(); member != value.end(); ++member)
        members.emplace_back((*member).getOffsetStart(), member.name());
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [offset, name] : members)
    {
        const std::string childName = NameOfKey(name);
        if (!nameTaken(childName) || KorvexUserData::ToJsonName(childName.c_str(), false) != name)
            return false;
        TiXmlElement* child = KXXMLUtils::NewChildElementByName(element, childName.c_str());
        if (!BuildGeneric(*child, name, value[name], nameTaken))
            return false;
    }
    return true;
}

// A stored document declaring another encoding than UTF-8 would print that declaration
// again over UTF-8 text, which other readers would then misread.
std::string EncodingProblem(const TiXmlDocument& document)
{
    for (const TiXmlNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling())
    {
        const TiXmlDeclaration* declaration = node->ToDeclaration();
        const std::string encoding = declaration != nullptr ? declaration->Encoding() : "";
        if (!KXXMLUtils::IsUtf8EncodingName(encoding))
            return "the encoding " + encoding + " (user data is UTF-8)";
    }
    return {};
}

// Why a text TinyXML has read into document is no user-data document: no well-formed XML
// (as xmllint judges it, the names as the library writes them), another root, another
// encoding than UTF-8, or what ContentProblem finds; empty when it is one.
std::string NotUserDataProblem(const std::string& text, const TiXmlDocument& document)
{
    std::string problem = KXXMLUtils::WrittenXmlProblem(text);
    if (!problem.empty())
        return problem;
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr || root->ValueStr() != UserDataXml::KorvexUserData)
        return "the root element is " + (root != nullptr ? root->ValueStr() : std::string("missing"));
    problem = EncodingProblem(document);
    return problem.empty() ? ContentProblem(document) : problem;
}

// A section text is taken as UTF-8 whatever its XML declaration names (a managed host's
// string writer declares "utf-16"), and with blanks before the declaration; only its element
// is stored, never the declaration. It is judged so: the blanks before the declaration
// dropped and the encoding it names read as UTF-8.
std::string AsSectionText(const std::string& xml)
{
    const KXXMLUtils::DeclarationPlace declaration = KXXMLUtils::FindDeclaration(xml);
    if (declaration.begin == std::string::npos)
        return xml;
    std::string head = xml.substr(declaration.begin, declaration.end - declaration.begin);
    const std::string encoding = KXXMLUtils::DeclaredEncoding(head);
    const size_t keyword = head.find("encoding");
    const size_t at = encoding.empty() || keyword == std::string::npos ? std::string::npos
                                                                         : head.find(encoding, keyword);
    if (at != std::string::npos)
        head.replace(at, encoding.size(), "UTF-8");
    // A byte-order mark stays where it was, before the declaration.
    const size_t bom = xml.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    return xml.substr(0, bom) + head + xml.substr(declaration.end);
}

bool IsVowel(char c)
{
    return std::strchr("aeiou", c) != nullptr;
}
} // namespace

KorvexUserData::KorvexUserData() = default;

KorvexUserData::KorvexUserData(KorvexUserData& other) : xmlDocument(new TiXmlDocument(other.Document()))
{
    InitRoot();
}

KorvexUserData::~KorvexUserData() = default;

// The document is made on first use: most records of a list never touch their user data.
TiXmlDocument& KorvexUserData::Document() const
{
    if (!xmlDocument)
        xmlDocument.reset(new TiXmlDocument());
    return *xmlDocument;
}

void KorvexUserData::ResetPointers()
{
    rootElement = nullptr;
    propertiesElement = nullptr;
    customPropertiesElement = nullptr;
}

void KorvexUserData::InitRoot()
{
    if (rootElement == nullptr)
    {
        rootElement = KXXMLUtils::FindChildElementByName(&Document(), UserDataXml::KorvexUserData, 0, true);
        rootElement->SetAttribute(UserDataXml::version, CurrentVersion);
    }
    if (propertiesElement == nullptr)
        propertiesElement = KXXMLUtils::FindChildElementByName(rootElement, UserDataXml::Properties, 0, true);
    if (customPropertiesElement == nullptr)
        customPropertiesElement =
            KXXMLUtils::FindChildElementByName(rootElement, UserDataXml::CustomProperties, 0, true);
}

int KorvexUserData::ReadFromMemory(const char* xml)
{
    MakeDefault();
    const std::string text = xml != nullptr ? xml : "";
    bool parsed = false;
    try
    {
        parsed = KXXMLUtils::ParseDocument(Document(), text, TIXML_ENCODING_UTF8);
    }
    catch (const KXException& refusal)
    {
        // Too deep to parse: nothing was read.
        return Refuse(refusal.what());
    }
    if (!parsed && xmlDocument->ErrorId() != TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY)
        return ParseErrorBase + xmlDocument->ErrorId();
    // TinyXML takes much that is no XML (text beside the root, markup it does not know) and
    // finds nothing in a text that does not begin with markup; written back, that would be
    // no XML, or nothing. Only a blank text is an empty document.
    xmlDocument->ClearError();
    if (text.find_first_not_of(" \t\r\n") != std::string::npos)
    {
        const std::string problem = NotUserDataProblem(text, *xmlDocument);
        if (!problem.empty())
            return Refuse("Not a user-data document: " + problem);
    }
    InitRoot();
    return 0;
}

int KorvexUserData::Refuse(const std::string& reason)
{
    anchor.NoteRemoval();
    xmlDocument->Clear();
    xmlDocument->SetError(TiXmlBase::TIXML_ERROR, nullptr, nullptr, TIXML_ENCODING_UTF8);
    parseErrorText = reason;
    return ParseErrorBase + TiXmlBase::TIXML_ERROR;
}

const char* KorvexUserData::GetLastParseErrorMsg() const
{
    if (!parseErrorText.empty())
        return parseErrorText.c_str();
    return xmlDocument && xmlDocument->Error() ? xmlDocument->ErrorDesc() : "";
}

void KorvexUserData::Serialize(std::string& out) const
{
    out = KXXMLUtils::CompactText(Document());
}

int KorvexUserData::Serialize(char* buffer, int& size) const
{
    std::string text;
    Serialize(text);
    const int available = size;
    size = static_cast<int>(text.size());
    if (buffer == nullptr || available < size)
        return -1;
    std::memcpy(buffer, text.data(), text.size());
    return 0;
}

std::string KorvexUserData::WritingProblem() const
{
    if (!xmlDocument)
        return {};
    std::string problem = MarkupNodesProblem(*xmlDocument);
    return problem.empty() ? KXXMLUtils::XmlTreeProblem(*xmlDocument) : problem;
}

std::string KorvexUserData::MarkupProblem(const std::string& xml, const TiXmlDocument& parsed)
{
    std::string problem = KXXMLUtils::WrittenXmlProblem(AsSectionText(xml));
    return problem.empty() ? ContentProblem(parsed) : problem;
}

const TiXmlElement* KorvexUserData::FindRoot() const
{
    if (rootElement != nullptr)
        return rootElement;
    return xmlDocument ? KXXMLUtils::FirstChildElement(xmlDocument.get(), UserDataXml::KorvexUserData)
                       : nullptr;
}

bool KorvexUserData::IsDefault() const
{
    const TiXmlElement* root = FindRoot();
    if (root == nullptr)
        return true;
    for (const TiXmlElement* child = root->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
    {
        const std::string& name = child->ValueStr();
        if (StartsWith(name, UserDataXml::Properties))
        {
            if (AnyChildHolds(*child, false))
                return false;
        }
        else if (StartsWith(name, UserDataXml::CustomProperties))
        {
            if (AnyChildHolds(*child, true))
                return false;
        }
        else
        {
            return false;
        }
    }
    return true;
}

void KorvexUserData::MakeDefault()
{
    anchor.NoteRemoval();
    if (xmlDocument)
    {
        xmlDocument->Clear();
        xmlDocument->ClearError();
    }
    parseErrorText.clear();
    ResetPointers();
}

void KorvexUserData::RequireDataName(const char* name, bool written)
{
    if (name == nullptr || *name == '\0')
        throw std::runtime_error("Illegal empty user data name");
    // A child a stored document holds may be removed by the name it was read with, even one
    // no writer takes any more.
    if (written || !KXXMLUtils::IsValidXmlName(name))
        KXXMLUtils::RequireXmlName(name);
}

TiXmlElement& KorvexUserData::GetData(const char* name)
{
    // A child the document holds is found by the name it was read with, even one no writer
    // takes any more; only a new child's name must be one the writers take.
    RequireDataName(name, false);
    InitRoot();
    if (TiXmlElement* held = KXXMLUtils::FindChildElementByName(customPropertiesElement, name, 0, false))
        return *held;
    RequireDataName(name);
    return *KXXMLUtils::FindChildElementByName(customPropertiesElement, name, 0, true);
}

void KorvexUserData::ClearData(const char* name)
{
    RequireDataName(name, false);
    InitRoot();
    TiXmlElement* data = KXXMLUtils::FindChildElementByName(customPropertiesElement, name, 0, false);
    if (data != nullptr)
    {
        anchor.NoteRemoval();
        customPropertiesElement->RemoveChild(data);
    }
}

bool KorvexUserData::HasData(const char* name) const
{
    if (name == nullptr || *name == '\0')
        return false;
    const TiXmlElement* data =
        KXXMLUtils::FirstChildElement(static_cast<const TiXmlNode*>(customPropertiesElement), name);
    return data != nullptr && (data->FirstAttribute() != nullptr || data->FirstChildElement() != nullptr);
}

TiXmlElement* KorvexUserData::GetFirstData() const
{
    return customPropertiesElement != nullptr ? customPropertiesElement->FirstChildElement() : nullptr;
}

KorvexXMLProperties KorvexUserData::GetProperties()
{
    InitRoot();
    return KorvexXMLProperties(*propertiesElement);
}

KorvexXMLPropertySets KorvexUserData::GetPropertySets()
{
    return KorvexXMLPropertySets(GetData(PsetsData));
}

ElementSynchronisationInfo KorvexUserData::GetElementSynchronisation(const std::string& elementId)
{
    return ElementSynchronisationInfo(GetData(ElementSynchronisationData), elementId);
}

bool KorvexUserData::HasElementSynchronisation() const
{
    return HasData(ElementSynchronisationData);
}

void KorvexUserData::CloneTo(KorvexUserData& target) const
{
    std::string text;
    Serialize(text);
    target.ReadFromMemory(text.c_str());
}

int KorvexUserData::ToJson(Json::Value& out)
{
    KorvexXMLProperties properties = GetProperties();
    if (!properties.IsEmpty())
        properties.ToJson(out["properties"]);
    int converted = 0;
    for (TiXmlElement* child = customPropertiesElement->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
    {
        const std::string& name = child->ValueStr();
        if (CUtils::StringsEqualsCaseInsensitive(name, std::string(IfcPropertiesData)))
        {
            IFCUserData ifcProperties(GetData(IfcPropertiesData));
            ifcProperties.ToJSON(out["ifc_properties"]);
        }
        else if (CUtils::StringsEqualsCaseInsensitive(name, std::string(PsetsData)))
        {
            GetPropertySets().ToJson(out["psets"]);
        }
        else
        {
            ElementToJson(*child, out[ToJsonName(name.c_str(), false)]);
            ++converted;
        }
    }
    return converted;
}

void KorvexUserData::SetFromJson(const Json::Value& json)
{
    TakeJson(json, false);
}

void KorvexUserData::RestoreFromJson(const Json::Value& json)
{
    TakeJson(json, true);
}

void KorvexUserData::TakeJson(const Json::Value& json, bool storedNames)
{
    InitRoot();
    // Null asks for no change; a text or a number holds no user data to take.
    if (json.isNull())
        return;
    if (!json.isObject())
        throw KXException("User data is not taken from JSON other than an object");
    // Every part is checked before any is written, so that a refused member changes nothing.
    const Json::Value& properties = json["properties"];
    const bool unique = properties.isObject() && properties.isMember("unique");
    bool uniqueAsHeld = false;
    if (unique)
    {
        GetProperties().CheckMerge(properties["unique"], storedNames);
        // Their own form read back changes nothing (not even how an empty text is written).
        Json::Value shown;
        GetProperties().ToJson(shown);
        uniqueAsHeld = shown.isMember("unique") && SameGeneric(shown["unique"], properties["unique"]);
    }
    if (json.isMember("psets"))
    {
        // Checked against the stored sets without adding the data child.
        TiXmlElement none(PsetsData);
        TiXmlElement* stored = KXXMLUtils::FindChildElementByName(customPropertiesElement, PsetsData, 0, false);
        KorvexXMLPropertySets(stored != nullptr ? *stored : none).CheckMerge(json["psets"], storedNames);
    }
    // IFC properties take what the JSON form changed; the rest keeps what the stored ones
    // hold beside the form (descriptions and more).
    const TiXmlElement* storedIfc =
        KXXMLUtils::FirstChildElement(static_cast<const TiXmlNode*>(customPropertiesElement), IfcPropertiesData);
    const std::unique_ptr<TiXmlElement> ifcProperties =
        IFCUserDataJsonReader::Take(json["ifc_properties"], IfcPropertiesData,
                                    "user data member \"ifc_properties\"", storedIfc, storedNames);
    std::optional<ElementSynchronisationInfo> synchronisation;
    std::unique_ptr<TiXmlElement> restoredSynchronisation;
    if (json.isMember("element_synchronisation"))
    {
        // Read without adding the data child, which a refused update must not leave behind.
        const TiXmlElement none(ElementSynchronisationData);
        const TiXmlElement* stored =
            KXXMLUtils::FindChildElementByName(customPropertiesElement, ElementSynchronisationData, 0, false);
        const Json::Value& given = json["element_synchronisation"];
        Json::Value shown;
        if (stored != nullptr)
            ElementToJson(*stored, shown);
        // Its own form read back changes nothing (not even a number's spelling).
        if (stored == nullptr || !SameGeneric(shown, given))
        {
            // The element the settings are for, as the form names it ("target", which the
            // document's own form carries); an update that names none is the document's own,
            // for no other element.
            std::string target;
            if (given.isObject() && given.isMember("target"))
            {
                if (!given["target"].isNull() && !given["target"].isString())
                    throw KXException("The user data member \"element_synchronisation\" is not taken: target is no text");
                target = given["target"].isString() ? given["target"].asString() : std::string();
            }
            synchronisation.emplace(stored != nullptr ? *stored : none, target);
            synchronisation->SetFromJson(given);
            if (stored == nullptr && storedNames)
                restoredSynchronisation = RestoredSynchronisation(given, *synchronisation);
        }
    }
    // A restore reads back the parts only a restore is given: the multiple values and the
    // data children the generic conversion wrote.
    std::unique_ptr<TiXmlElement> multiple;
    std::vector<std::unique_ptr<TiXmlElement>> dataChildren;
    if (storedNames)
    {
        multiple = RestoredMultiple(properties);
        dataChildren = RestoredDataChildren(json);
    }

    // Members replace values, sets and sections whole.
    anchor.NoteRemoval();
    // The single values of "unique" ("multiple" is not read back).
    if (unique && !uniqueAsHeld)
        GetProperties().KorvexXMLUniqueProperties::SetFromJson(properties["unique"], storedNames);
    if (json.isMember("psets"))
        GetPropertySets().SetFromJson(json["psets"], storedNames);
    if (ifcProperties)
        IFCUserDataJsonReader::Replace(GetIfcPropertiesData(), *ifcProperties);
    if (restoredSynchronisation)
        GetData(ElementSynchronisationData) = *restoredSynchronisation;
    else if (synchronisation)
        synchronisation->ToXml(GetData(ElementSynchronisationData));
    if (multiple)
        IFCUserDataJsonReader::Replace(*KXXMLUtils::FindChildElementByName(propertiesElement, "Multiple", 0, true),
                                       *multiple);
    for (const std::unique_ptr<TiXmlElement>& child : dataChildren)
    {
        TiXmlElement* held = KXXMLUtils::FindChildElementByName(customPropertiesElement, child->Value(), 0, false);
        if (held != nullptr)
            customPropertiesElement->ReplaceChild(held, *child);
        else
            customPropertiesElement->InsertEndChild(*child);
    }
}

// The settings a document without them restores, as the form gives them (only the members it
// shows, numbers as spelt): taken where they read as the settings the form gives, else null.
std::unique_ptr<TiXmlElement> KorvexUserData::RestoredSynchronisation(const Json::Value& given,
                                                                      const ElementSynchronisationInfo& settings)
{
    if (!given.isObject())
        return nullptr;
    auto built = std::make_unique<TiXmlElement>(ElementSynchronisationData);
    Json::Value members = given;
    // The offsets are the attributes of their element.
    const Json::Value offset = members["position_offset"];
    members.removeMember("position_offset");
    const auto nameTaken = [](const std::string& n) { return KXXMLUtils::IsWritableXmlName(n.c_str()); };
    if (!BuildGeneric(*built, "element_synchronisation", members, nameTaken))
        return nullptr;
    if (offset.isObject())
    {
        TiXmlElement* element = KXXMLUtils::NewChildElementByName(*built, "PositionOffset");
        for (auto axis = offset.begin(); axis != offset.end(); ++axis)
        {
            if (axis->isObject() || axis->isArray() || !KXXMLUtils::IsWritableXmlName(axis.name().c_str()))
                return nullptr;
            element->SetAttribute(axis.name(), axis->asString());
        }
    }
    Json::Value shown;
    ElementToJson(*built, shown);
    if (!SameGeneric(shown, given))
        return nullptr;
    // Read back, they are the settings the form gives.
    const auto written = [](const ElementSynchronisationInfo& info)
    {
        TiXmlElement element(ElementSynchronisationData);
        info.ToXml(element);
        TiXmlPrinter printer;
        element.Accept(&printer);
        return printer.Str();
    };
    const ElementSynchronisationInfo read(*built, std::string(settings.targetId));
    return written(read) == written(settings) ? std::move(built) : nullptr;
}

std::unique_ptr<TiXmlElement> KorvexUserData::RestoredMultiple(const Json::Value& properties) const
{
    const Json::Value& given = properties.isObject() ? properties["multiple"] : Json::Value::nullSingleton();
    if (given.isNull())
        return nullptr;
    const auto refuse = [](const std::string& where, const char* why)
    { throw KXException("The user data member \"properties/multiple" + where + "\" is not taken: " + why); };
    if (!given.isObject())
        refuse("", "it is no JSON object");
    const TiXmlElement* held = KXXMLUtils::FirstChildElement(static_cast<const TiXmlNode*>(propertiesElement), "Multiple");
    auto built = std::make_unique<TiXmlElement>("Multiple");
    Json::Value shown;
    if (held != nullptr)
    {
        // Its own form read back changes nothing (the values' order across names stays).
        for (const TiXmlElement* value = held->FirstChildElement(); value != nullptr; value = value->NextSiblingElement())
            shown[value->ValueStr()].append(KXXMLUtils::GetElementTextValue(value, ""));
        if (SameGeneric(shown, given))
            return nullptr;
    }
    std::vector<std::pair<ptrdiff_t, std::string>> names;
    for (auto member = given.begin(); member != given.end(); ++member)
        names.emplace_back((*member).getOffsetStart(), member.name());
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [offset, name] : names)
    {
        const Json::Value& values = given[name];
        if (name.find('\0') != std::string::npos || !KXXMLUtils::IsValidXmlName(name.c_str()))
            refuse("/" + name, "it is no XML name");
        if (!values.isArray())
            refuse("/" + name, "it is no JSON array");
        for (const Json::Value& value : values)
        {
            if (value.isObject() || value.isArray() || value.isNull())
                refuse("/" + name, "it holds a value that is no text");
            const std::string text = value.asString();
            if (!KXXMLUtils::IsXmlText(text))
                refuse("/" + name, "it holds what XML cannot carry");
            TiXmlElement* element = KXXMLUtils::NewChildElementByName(*built, name.c_str());
            if (!text.empty())
                element->LinkEndChild(new TiXmlText(text));
        }
    }
    return built;
}

std::vector<std::unique_ptr<TiXmlElement>> KorvexUserData::RestoredDataChildren(const Json::Value& json) const
{
    std::vector<std::unique_ptr<TiXmlElement>> built;
    for (auto member = json.begin(); member != json.end(); ++member)
    {
        const std::string key = member.name();
        if (IsFormMember(key))
            continue;
        // The data child the document holds under that key keeps its name; its own form read
        // back changes nothing.
        const TiXmlElement* held = customPropertiesElement->FirstChildElement();
        while (held != nullptr && ToJsonName(held->Value(), false) != key)
            held = held->NextSiblingElement();
        if (held != nullptr)
        {
            Json::Value shown;
            ElementToJson(*held, shown);
            if (SameGeneric(shown, *member))
                continue;
        }
        const std::string name = held != nullptr ? held->ValueStr() : NameOfKey(key);
        const std::string refusal = "The user data member \"" + key + "\" is not taken: ";
        if (!KXXMLUtils::IsValidXmlName(name.c_str()) || ToJsonName(name.c_str(), false) != key)
            throw KXException(refusal + "it names no data child");
        auto child = std::make_unique<TiXmlElement>(name);
        const auto nameTaken = [](const std::string& n)
        { return n.find('\0') == std::string::npos && KXXMLUtils::IsValidXmlName(n.c_str()); };
        Json::Value again;
        if (BuildGeneric(*child, key, *member, nameTaken))
            ElementToJson(*child, again);
        // Read back, the child must give the form it came from.
        if (!SameGeneric(again, *member) || !KXXMLUtils::XmlTreeProblem(*child).empty())
            throw KXException(refusal + "it is no form the data child's conversion writes");
        built.push_back(std::move(child));
    }
    return built;
}

void KorvexUserData::CheckUnchangedIfcPropertiesJson(const Json::Value& posted) const
{
    // Read from a copy, as ToJson shows them: the view brings merged data into place, which
    // is a change of its own.
    const TiXmlElement* stored =
        KXXMLUtils::FirstChildElement(static_cast<const TiXmlNode*>(customPropertiesElement), IfcPropertiesData);
    TiXmlElement copy = stored != nullptr ? TiXmlElement(*stored) : TiXmlElement(IfcPropertiesData);
    IFCUserData(copy).CheckUnchangedJson(posted, "user data member \"ifc_properties\"");
}

std::string KorvexUserData::ToJsonName(const char* name, bool plural)
{
    std::string key;
    bool afterCapital = false;
    for (const char* p = name != nullptr ? name : "_"; *p != '\0'; ++p)
    {
        const char c = *p;
        const bool capital = c >= 'A' && c <= 'Z';
        if (capital && !key.empty() && !afterCapital)
            key += '_';
        key += capital ? static_cast<char>(c - 'A' + 'a') : c;
        afterCapital = capital;
    }
    if (!plural || key.size() < 2)
        return key;
    const char last = key.back();
    const char beforeLast = key[key.size() - 2];
    if (last == 's' || last == 'x' || (last == 'h' && (beforeLast == 's' || beforeLast == 'c')))
        key += "es";
    else if (last == 'y' && !IsVowel(beforeLast))
        key.replace(key.size() - 1, 1, "ies");
    else
        key += 's';
    return key;
}

bool KorvexUserData::IsPluralName(const char* singular, const char* plural)
{
    return ToJsonName(plural, false) == ToJsonName(singular, true);
}

void KorvexUserData::ElementToJson(const TiXmlElement& element, Json::Value& out)
{
    const bool hasAttributes = element.FirstAttribute() != nullptr;
    for (const TiXmlAttribute* attribute = element.FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next())
        out[ToJsonName(attribute->Name(), false)] = attribute->Value();
    const TiXmlElement* first = element.FirstChildElement();
    if (first == nullptr)
    {
        // An empty text is no text: written, it reads back as none.
        const TiXmlNode* text = element.FirstChild();
        if (text != nullptr && text->ToText() != nullptr && !text->ValueStr().empty())
        {
            if (hasAttributes)
                out["value"] = text->Value();
            else
                out = text->Value();
        }
        return;
    }
    std::map<std::string, int> counts;
    for (const TiXmlElement* child = first; child != nullptr; child = child->NextSiblingElement())
        ++counts[child->ValueStr()];
    const bool listForm = counts.size() == 1 && IsPluralName(first->Value(), element.Value());
    for (const TiXmlElement* child = first; child != nullptr; child = child->NextSiblingElement())
    {
        const std::string key = ToJsonName(child->Value(), false);
        if (!listForm && counts[child->ValueStr()] == 1 && !out.isArray() && !out.isMember(key))
        {
            ElementToJson(*child, out[key]);
            continue;
        }
        Json::Value value;
        ElementToJson(*child, value);
        if (counts.size() > 1 || hasAttributes || out.isObject())
            out[ToJsonName(child->Value(), true)].append(value);
        else
            out.append(value);
    }
}

int KorvexUserData::ReplaceFromMemory(const char* xml)
{
    KorvexUserData read;
    const int result = read.ReadFromMemory(xml);
    if (result != 0)
    {
        parseErrorText = read.GetLastParseErrorMsg();
        return result;
    }
    // The parsed document is taken whole, its skeleton pointers with it.
    anchor.NoteRemoval();
    xmlDocument = std::move(read.xmlDocument);
    rootElement = read.rootElement;
    propertiesElement = read.propertiesElement;
    customPropertiesElement = read.customPropertiesElement;
    parseErrorText.clear();
    return 0;
}
