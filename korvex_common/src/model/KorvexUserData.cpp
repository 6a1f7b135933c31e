#include "model/KorvexUserData.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "model/IFCUserData.h"
#include "model/IFCUserDataJsonReader.h"
#include "model/UserDataXml.h"
#include "xml/KXXMLUtils.h"

#include <cstring>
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
    if (unique)
        GetProperties().CheckMerge(properties["unique"], storedNames);
    if (json.isMember("psets"))
    {
        // Checked against the stored sets without adding the data child.
        TiXmlElement none(PsetsData);
        TiXmlElement* stored = KXXMLUtils::FindChildElementByName(customPropertiesElement, PsetsData, 0, false);
        KorvexXMLPropertySets(stored != nullptr ? *stored : none).CheckMerge(json["psets"], storedNames);
    }
    // IFC properties are taken as the JSON form shows them, replacing those stored.
    const std::unique_ptr<TiXmlElement> ifcProperties = IFCUserDataJsonReader::Read(
        json["ifc_properties"], IfcPropertiesData, "user data member \"ifc_properties\"",
        KXXMLUtils::FirstChildElement(static_cast<const TiXmlNode*>(customPropertiesElement), IfcPropertiesData),
        storedNames);
    std::optional<ElementSynchronisationInfo> synchronisation;
    if (json.isMember("element_synchronisation"))
    {
        // Read without adding the data child, which a refused update must not leave behind.
        const TiXmlElement none(ElementSynchronisationData);
        const TiXmlElement* stored =
            KXXMLUtils::FindChildElementByName(customPropertiesElement, ElementSynchronisationData, 0, false);
        synchronisation.emplace(stored != nullptr ? *stored : none, std::string());
        synchronisation->SetFromJson(json["element_synchronisation"]);
    }

    // Members replace values, sets and sections whole.
    anchor.NoteRemoval();
    // The single values of "unique" ("multiple" is not read back).
    if (unique)
        GetProperties().KorvexXMLUniqueProperties::SetFromJson(properties["unique"], storedNames);
    if (json.isMember("psets"))
        GetPropertySets().SetFromJson(json["psets"], storedNames);
    if (ifcProperties)
        IFCUserDataJsonReader::Replace(GetIfcPropertiesData(), *ifcProperties);
    if (synchronisation)
        synchronisation->ToXml(GetData(ElementSynchronisationData));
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
