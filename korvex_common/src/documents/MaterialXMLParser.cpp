/*
 * Reads an XML material library into lists of fills, surface materials, building materials,
 * composites and profiles, and moves composite data into and out of user data. Parse loads the
 * document and passes it to ReadLibrary, which finds entries by tag and runs ReadChildren over a
 * table of small readers for each kind. GetUserData instead copies one element, named by a path,
 * from xmlDocument, so it returns false while that is null. FillCompositeStructUserData writes a
 * composite's parts as user data, and ReadCompositeStructUserData takes them back in the same
 * shape.
 */
#include "documents/MaterialXMLParser.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "documents/CACDocument.h"
#include "model/KorvexUserData.h"
#include "model/KorvexXMLProperties.h"
#include "model/KorvexXMLPropertySets.h"
#include "text/CNumbers.h"
#include "ui/MKXProgressListener.h"
#include "xml/KXXMLUtils.h"

#include <tinyxml.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>

namespace
{
// Tags that libraries carry under names of their own; they are known by the hash of their
// name only (the values as signed 32-bit numbers).
constexpr uint32_t kManufacturerTagHash = static_cast<uint32_t>(-1740383215);
constexpr uint32_t kIgnoredMaterialTagHash = static_cast<uint32_t>(-1937913686);
constexpr uint32_t kFlagATagHash = static_cast<uint32_t>(-1533393345);
constexpr uint32_t kFlagBTagHash = static_cast<uint32_t>(1506775771);
constexpr uint32_t kValueATagHash = static_cast<uint32_t>(-1541143626);
constexpr uint32_t kTextATagHash = static_cast<uint32_t>(-858993460);

// Colour components of ImageAttributes are 16-bit, those of ColorRGB 8-bit.
constexpr double kImageColorScale = 65535.0;
constexpr double kPenColorScale = 255.0;

// Skins start from these, so that a missing child is told apart from a read 0.
constexpr int kNoSkinValue = -1;
constexpr int kDefaultAllpLayer = 3879;

// ---- Values of elements ----------------------------------------------------------------

const char* Text(const TiXmlElement& element)
{
    return CXMLParser::GetNodeTextValue(&element, "");
}

// Library and record texts as user-data XML: what XML cannot carry becomes U+FFFD, as the
// readers repair it, so that the document reads back.
std::string XmlText(const std::string& text)
{
    return KXXMLUtils::RepairXmlChars(text);
}

std::string XmlText(const std::wstring& text)
{
    return KXXMLUtils::RepairXmlChars(CUtils::WstringToStringUTF8(text));
}

// Keys of records become XML names: one XML cannot carry (the empty one too) is refused
// before anything is written, with KXException "Invalid XML name: NAME" and the reason
// where there is one to give.
void RequireKey(const std::string& name)
{
    // A check through c_str() sees a name only up to its first NUL, so an embedded one is looked
    // for separately.
    if (KXXMLUtils::IsWritableXmlName(name.c_str()) && name.find('\0') == std::string::npos)
        return;
    // RequireXmlName gets the first chance to throw, since it can give a reason. Empty names and
    // names with a NUL go straight to the general message below.
    if (!name.empty() && name.find('\0') == std::string::npos)
        KXXMLUtils::RequireXmlName(name.c_str());
    throw KXException(0, ("Invalid XML name: " + name).c_str());
}

// Looks at the first child node only: an element that starts with a child element or a comment
// counts as having no text, even when text follows. ReadChildren uses this to decide what may
// become a free attribute.
bool HasText(const TiXmlElement& element)
{
    const TiXmlNode* first = element.FirstChild();
    return first != nullptr && first->ToText() != nullptr;
}

// Numbers and words from a fixed set are read without the white space XML allows around
// them (an attribute keeps what a text's condensing takes away).
std::string Trimmed(const char* text)
{
    // A null pointer, as TinyXML gives for an absent attribute, reads as empty text. The result is
    // a string of its own, so c_str() ends where the trimmed text ends.
    return std::string(KXXMLUtils::TrimXmlSpace(text != nullptr ? text : ""));
}

int64_t Integer(const char* text)
{
    return CUtils::ToLongLong(Trimmed(text).c_str(), 10, 0);
}

int64_t Integer(const TiXmlElement& element)
{
    return Integer(Text(element));
}

// The low 16 bits as a signed value (40000 reads -25536).
int16_t Short(const TiXmlElement& element)
{
    return static_cast<int16_t>(static_cast<uint16_t>(Integer(element)));
}

// Keeps the low 32 bits as a signed value, so 4294967295 reads -1 instead of being refused.
int Int(const TiXmlElement& element)
{
    return static_cast<int>(static_cast<uint32_t>(Integer(element)));
}

// Compares the number and not the text, so a 1 with white space around it counts, while 2 does
// not.
bool IsOne(const TiXmlElement& element)
{
    return Integer(element) == 1;
}

// A library carries no infinities or NaN: such a text is unreadable and reads 0.
double Finite(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

// An ETICS anchor's number: its leading number, with a decimal comma where the text was so
// written. One that cannot be told ("1,5.3") is refused, never read as either guess.
double AnchorNumber(const std::string& name, const char* text)
{
    const CNumbers::DecimalReading reading = CNumbers::LeadingDecimal(text);
    if (!reading.told)
        throw KXException("The ETICS anchor's " + name + " \"" + std::string(text) +
                          "\" holds no number that can be told: it reads as another with a decimal point "
                          "than with a decimal comma");
    return reading.value;
}

// The whole text as a number; the decimal comma only where the data allows it.
double Double(const char* text, bool commaAsDecimalPoint)
{
    return Finite(CUtils::ToDouble(Trimmed(text).c_str(), commaAsDecimalPoint, 0.0));
}

double Double(const TiXmlElement& element, bool commaAsDecimalPoint = false)
{
    return Double(Text(element), commaAsDecimalPoint);
}

// A double for a float field; out of the float's range reads 0.
float Float(const TiXmlElement& element)
{
    // The value is read as a double so that its size can be tested before narrowing. The bound is
    // the largest float; a text of 1e39 gives 0 here, where the bare cast would be undefined.
    const double value = Double(element);
    return std::fabs(value) <= 3.4028234663852886e38 ? static_cast<float>(value) : 0.0f;
}

std::wstring Wide(const char* text)
{
    return CUtils::StringUTF8ToWstring(text == nullptr ? "" : text);
}

// An absent attribute and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string AttributeText(TiXmlElement& element, const char* name)
{
    const TiXmlAttribute* attribute = CXMLParser::GetNamedAttribute(&element, name, true);
    return attribute != nullptr ? attribute->ValueStr() : std::string();
}

// One word to look for and the bits it sets. Words are matched anywhere in a text, so within one
// list no word should be part of another.
struct WordBit
{
    const char* word;
    int bit;
};

// The or of the bits whose word occurs in the element's text.
int BitsFromText(const TiXmlElement& element, std::initializer_list<WordBit> words)
{
    // Separators between the words do not matter. With the skin words, a text holding SkinIsCore
    // and SkinIsFinish gives 2 | 32 = 34, and a text with no known word gives 0.
    const std::string text = Text(element);
    int bits = 0;
    for (const WordBit& word : words)
    {
        if (text.find(word.word) != std::string::npos)
            bits |= word.bit;
    }
    return bits;
}

// "(r,g,b)" or "r,g,b", 0..255 each; a missing component reads 0.
MaterialColor ColorFromText(const std::string& text)
{
    // In "(255,128,0)" the bracket is at 0 and the commas at 4 and 8, so the components start at
    // 1, 5 and 9. Without a bracket the red one starts at 0. Each start is read from there to the
    // end of the text, so this needs Integer to take the leading number and stop at the comma or
    // bracket.
    const size_t open = text.find('(');
    const size_t first = text.find(',');
    const size_t second = first == std::string::npos ? std::string::npos : text.find(',', first + 1);
    auto component = [&text](size_t start) {
        return start == std::string::npos ? 0.0 : Integer(text.c_str() + start) / kPenColorScale;
    };
    MaterialColor color;
    color.r = component(open == std::string::npos ? 0 : open + 1);
    color.g = component(first == std::string::npos ? first : first + 1);
    color.b = component(second == std::string::npos ? second : second + 1);
    return color;
}

// ---- Child tables --------------------------------------------------------------------

template <typename Record>
using ChildReader = void (*)(Record&, TiXmlElement&);

// The children an entry kind knows, by exact tag; a few only by the hash of their tag.
template <typename Record>
struct ChildTable
{
    // Readers are plain function pointers, so the lambdas in the tables can capture nothing. What
    // a reader needs has to come through the record or the element.
    std::unordered_map<std::string, ChildReader<Record>> byName;
    std::unordered_map<uint32_t, ChildReader<Record>> byHash;

    // Exact names are asked before hashes, so a tag listed by name keeps its reader even if its
    // hash equals a listed one. Null tells ReadChildren that the tag is unknown.
    ChildReader<Record> Find(const std::string& tag) const
    {
        const auto named = byName.find(tag);
        if (named != byName.end())
            return named->second;
        const auto hashed = byHash.find(CUtils::JavaHash(tag.c_str()));
        return hashed != byHash.end() ? hashed->second : nullptr;
    }
};

// Marks a tag as known without reading it. Without such an entry, a child with text would become a
// free attribute where the entry kind keeps those.
template <typename Record>
void Ignore(Record&, TiXmlElement&)
{
}

FreeAttributeValue FreeAttribute(const TiXmlElement& child)
{
    FreeAttributeValue attribute;
    attribute.name = Wide(child.Value());
    attribute.value = Wide(Text(child));
    // SetFreeAttribute removes a property for type 3 and sets it for other types, so an attribute
    // read here is one to set.
    attribute.type = 2;
    const char* guid = child.Attribute("Guid");
    attribute.guid = guid != nullptr ? guid : "";
    attribute.archicadId = "-1";
    attribute.allplanId = "-1";
    return attribute;
}

// Reads the children the table knows; others with text become free attributes when the
// entry kind keeps them (freeAttributes not null).
template <typename Record>
void ReadChildren(Record& record, TiXmlElement& entry, const ChildTable<Record>& table,
                  std::vector<FreeAttributeValue>* freeAttributes)
{
    // A tag that occurs twice runs its reader twice. Plain fields then keep the last value, while
    // readers that append, such as those for Skin and Properties, collect each one.
    for (TiXmlElement* child = entry.FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
    {
        // Known tags never reach the free attributes. An unknown child that does not start with
        // text is dropped even when the entry kind keeps free attributes.
        if (const ChildReader<Record> reader = table.Find(child->ValueStr()))
            reader(record, *child);
        else if (freeAttributes != nullptr && HasText(*child))
            freeAttributes->push_back(FreeAttribute(*child));
    }
}

// The text of the first child node named so without regard to case ("" when that node is
// no element or has no text); false when there is none.
bool ReadKey(TiXmlElement& entry, const char* name, std::string& key)
{
    // When no node is found, key stays as it was, which lets ReadLibrary try a second name with
    // the same string.
    const TiXmlNode* node = CXMLParser::FindChildByTagName(entry, name, true);
    if (node == nullptr)
        return false;
    key = CXMLParser::GetNodeTextValue(node, "");
    return true;
}

// ---- Thermal properties --------------------------------------------------------------

void ReadBoundaryCondition(const TiXmlElement& element, BoundaryCondition& side)
{
    // An absent attribute arrives as null, which Trimmed turns into an empty text. The numbers of
    // a boundary condition may carry a decimal comma, unlike most numbers of the library.
    side.safetyRhMargin = Double(element.Attribute("safetyRhMargin"), true);
    side.rhsicr = Double(element.Attribute("Rhsicr"), true);
    for (const TiXmlElement* period = element.FirstChildElement(); period != nullptr;
         period = period->NextSiblingElement())
    {
        // Each child element is a period, keyed by its tag. The entry is made even when the period
        // has no attributes. A second element of the same tag adds to the first, and a quantity
        // named again replaces the earlier value.
        std::map<std::string, double>& quantities = side.periods[period->ValueStr()];
        for (const TiXmlAttribute* attribute = period->FirstAttribute(); attribute != nullptr;
             attribute = attribute->Next())
            quantities[attribute->NameTStr()] = Double(attribute->Value(), true);
    }
}

void ReadThermalProperties(const TiXmlElement& element, ThermalPropertiesStruct& thermal)
{
    // The attributes start afresh, while the periods already held by the two sides stay and are
    // added to.
    thermal.attributes.clear();
    for (const TiXmlAttribute* attribute = element.FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next())
        thermal.attributes[attribute->NameTStr()] = Wide(attribute->Value());
    for (const TiXmlElement* child = element.FirstChildElement("BoundaryCondition"); child != nullptr;
         child = child->NextSiblingElement("BoundaryCondition"))
    {
        // The exact word False makes a condition exterior. A missing attribute, or another
        // spelling such as false or 0, leaves it interior. Several conditions of one side are
        // merged into the same record.
        const char* internal = child->Attribute("IsInternal");
        const bool exterior = internal != nullptr && Trimmed(internal) == "False";
        ReadBoundaryCondition(*child, exterior ? thermal.exterior : thermal.interior);
    }
}

void WriteThermalProperties(const ThermalPropertiesStruct& thermal, KorvexUserData& userData)
{
    // The names are checked before the element is fetched and cleared, so a refused attribute name
    // leaves the stored thermal data as it was.
    for (const auto& attribute : thermal.attributes)
        RequireKey(attribute.first);
    TiXmlElement& data = userData.GetData("ThermalProperties");
    data.Clear();
    for (const auto& attribute : thermal.attributes)
        data.SetAttribute(attribute.first, XmlText(attribute.second));
    // The library tells the sides apart by an IsInternal attribute, user data by the element name,
    // which ReadCompositeStructUserData looks for. The children were just cleared, so the last
    // argument has to make the missing one before the result is dereferenced.
    CMaterialXMLParser::DumpBoundaryConditions(
        thermal.interior, *KXXMLUtils::FindChildElementByName(&data, "InteriorCondition", 0, true));
    CMaterialXMLParser::DumpBoundaryConditions(
        thermal.exterior, *KXXMLUtils::FindChildElementByName(&data, "ExteriorCondition", 0, true));
}

// ---- Building materials and composites ----------------------------------------------

const ChildTable<BuildingMaterialStruct>& BuildingMaterialChildren()
{
    using M = BuildingMaterialStruct;
    // Built on the first call and shared by later ones. Tags match with their case, so "flags" is
    // the spelling here while composites use "Flags". The two boolean children are true for the
    // word true alone, so a 1 reads false. korvexID is listed as ignored because ReadLibrary reads
    // it by itself, and it would otherwise become a free attribute as well.
    static const ChildTable<M> table{
        {
            {"ID", [](M& m, TiXmlElement& e) { m.id = Short(e); }},
            {"Index", [](M& m, TiXmlElement& e) { m.index = Int(e); }},
            {"flags", [](M& m, TiXmlElement& e) { m.flags = Short(e); }},
            {"ReplaceID", [](M& m, TiXmlElement& e) { m.replaceId = Int(e); }},
            {"Name", [](M& m, TiXmlElement& e) { m.name = Text(e); }},
            {"Description", [](M& m, TiXmlElement& e) { m.description = Text(e); }},
            {"Manufacturer", [](M& m, TiXmlElement& e) { m.manufacturer = Text(e); }},
            {"Version", [](M& m, TiXmlElement& e) { m.version = Text(e); }},
            {"Properties", [](M& m, TiXmlElement& e) { m.freeAttributes.psetsXml += KXXMLUtils::CompactText(e); }},
            {"ConnPriority", [](M& m, TiXmlElement& e) { m.connPriority = Short(e); }},
            {"CutFill", [](M& m, TiXmlElement& e) { m.cutFill = Short(e); }},
            {"CutFillPen",
             [](M& m, TiXmlElement& e) {
                 // The pen number is the element's text, and the line's look comes from
                 // attributes. An attribute that is not there leaves its field at the record's
                 // default.
                 m.cutFillPen = Short(e);
                 if (const TiXmlAttribute* type = CXMLParser::GetNamedAttribute(&e, "LineType", true))
                     m.cutFillPenLineType = static_cast<int>(Integer(type->Value()));
                 if (const TiXmlAttribute* thickness = CXMLParser::GetNamedAttribute(&e, "LineThickness", true))
                     m.cutFillPenLineThickness = Double(thickness->Value(), false);
                 if (const TiXmlAttribute* color = CXMLParser::GetNamedAttribute(&e, "ColorRGB", true))
                     m.cutFillPenColor = ColorFromText(color->ValueStr());
             }},
            {"CutFillBackgroundPen", [](M& m, TiXmlElement& e) { m.cutFillBackgroundPen = Short(e); }},
            {"CutMaterial", [](M& m, TiXmlElement& e) { m.cutMaterial = Short(e); }},
            {"CutFillOrientation", [](M& m, TiXmlElement& e) { m.cutFillOrientation = Text(e); }},
            {"ThermalConductivity", [](M& m, TiXmlElement& e) { m.thermalConductivity = Double(e); }},
            {"Density", [](M& m, TiXmlElement& e) { m.density = Double(e); }},
            {"HeatCapacity", [](M& m, TiXmlElement& e) { m.heatCapacity = Double(e); }},
            {"EmbodiedEnergy", [](M& m, TiXmlElement& e) { m.embodiedEnergy = Double(e); }},
            {"EmbodiedCarbon", [](M& m, TiXmlElement& e) { m.embodiedCarbon = Double(e); }},
            {"ShowUncutLines", [](M& m, TiXmlElement& e) { m.showUncutLines = Trimmed(Text(e)) == "true"; }},
            {"CollisionDetection",
             [](M& m, TiXmlElement& e) { m.collisionDetection = Trimmed(Text(e)) == "true"; }},
            {"korvexID", Ignore<M>},
            {"ModiTime", Ignore<M>},
        },
        {
            {kManufacturerTagHash, [](M& m, TiXmlElement& e) { m.manufacturer = Text(e); }},
            {kIgnoredMaterialTagHash, Ignore<M>},
        }};
    return table;
}

const ChildTable<SkinStruct>& SkinChildren()
{
    using S = SkinStruct;
    // ReadSkin passes no list for free attributes, so child tags missing from this table are
    // skipped without a trace.
    static const ChildTable<S> table{
        {
            {"BuildingMaterialIndex", [](S& s, TiXmlElement& e) { s.buildingMaterialIndex = Short(e); }},
            {"EndFacePen", [](S& s, TiXmlElement& e) { s.endFacePen = Short(e); }},
            {"FillThickness", [](S& s, TiXmlElement& e) { s.fillThickness = Float(e); }},
            {"FlagBits",
             [](S& s, TiXmlElement& e) {
                 // A FlagBits child without a known word gives 0, while a skin without that child
                 // keeps the -1 set by ReadSkin.
                 s.flagBits = static_cast<int16_t>(BitsFromText(e, {{"SkinIsCore", 2}, {"SkinIsFinish", 32}}));
             }},
            {"AllpTrade", [](S& s, TiXmlElement& e) { s.allpTrade = Int(e); }},
            {"AllpUnit", [](S& s, TiXmlElement& e) { s.allpUnit = Int(e); }},
            {"AllpLayer", [](S& s, TiXmlElement& e) { s.allpLayer = Int(e); }},
        },
        {}};
    return table;
}

SkinStruct ReadSkin(TiXmlElement& element)
{
    SkinStruct skin;
    // These values must be set before ReadChildren runs, since it changes only the fields whose
    // child is present. The trade and the unit get no start value here and keep the record's own.
    skin.buildingMaterialIndex = kNoSkinValue;
    skin.endFacePen = kNoSkinValue;
    skin.fillThickness = kNoSkinValue;
    skin.flagBits = kNoSkinValue;
    skin.allpLayer = kDefaultAllpLayer;
    ReadChildren(skin, element, SkinChildren(), nullptr);
    return skin;
}

const ChildTable<SkinLineStruct>& SkinLineChildren()
{
    using L = SkinLineStruct;
    static const ChildTable<L> table{
        {
            {"LineType", [](L& l, TiXmlElement& e) { l.lineType = Short(e); }},
            {"Pen", [](L& l, TiXmlElement& e) { l.pen = Short(e); }},
        },
        {}};
    return table;
}

const ChildTable<CompositeStruct>& CompositeChildren()
{
    using C = CompositeStruct;
    // The Properties and IFCProperties readers append, so psetsXml and ifcXml can hold several
    // elements side by side with no common root. ReadLibrary wraps the IFC text and
    // JoinedPropertySets joins the property sets. A Name child is ignored because a composite's
    // name comes from its Name attribute.
    static const ChildTable<C> table{
        {
            {"Index", [](C& c, TiXmlElement& e) { c.index = Int(e); }},
            {"ReplaceID", [](C& c, TiXmlElement& e) { c.replaceId = Int(e); }},
            {"Flags",
             [](C& c, TiXmlElement& e) {
                 // A composite may serve several uses at once: a text with CompositeWall and
                 // CompositeRoof gives 1 | 4 = 5.
                 c.type = static_cast<int16_t>(BitsFromText(
                     e, {{"CompositeWall", 1}, {"CompositeSlab", 2}, {"CompositeRoof", 4}, {"CompositeShell", 8}}));
             }},
            {"TotalThickness", [](C& c, TiXmlElement& e) { c.totalThickness = Double(e); }},
            {"Version", [](C& c, TiXmlElement& e) { c.version = Text(e); }},
            {"WindLoad", [](C& c, TiXmlElement& e) { c.windLoad = IsOne(e); }},
            {"Skin", [](C& c, TiXmlElement& e) { c.skins.push_back(ReadSkin(e)); }},
            {"SkinFaceLine",
             [](C& c, TiXmlElement& e) {
                 // Face lines are kept in document order, each from a fresh record, so a missing
                 // LineType or Pen does not take over the value of the line before.
                 SkinLineStruct line;
                 ReadChildren(line, e, SkinLineChildren(), nullptr);
                 c.skinLines.push_back(line);
             }},
            {"ThermalProperties", [](C& c, TiXmlElement& e) { ReadThermalProperties(e, c.thermalProperties); }},
            {"Etics", [](C& c, TiXmlElement& e) { CMaterialXMLParser::ProcessEtics(&e, c.etics); }},
            {"Properties", [](C& c, TiXmlElement& e) { c.freeAttributes.psetsXml += KXXMLUtils::CompactText(e); }},
            {"IFCProperties", [](C& c, TiXmlElement& e) { c.ifcXml += KXXMLUtils::CompactText(e); }},
            {"Name", Ignore<C>},
            {"korvexID", Ignore<C>},
            {"ModiTime", Ignore<C>},
        },
        {
            {kFlagATagHash, [](C& c, TiXmlElement& e) { c.flagA = IsOne(e); }},
            {kFlagBTagHash,
             [](C& c, TiXmlElement& e) {
                 c.flagB = IsOne(e);
                 // The attributes are kept as texts by name whatever the flag itself reads, and
                 // nothing here interprets them.
                 for (const TiXmlAttribute* a = e.FirstAttribute(); a != nullptr; a = a->Next())
                     c.flagBAttributes[a->NameTStr()] = Wide(a->Value());
             }},
        }};
    return table;
}

// ---- Surface materials -----------------------------------------------------------------

MaterialColor ReadImageColor(const TiXmlElement& element)
{
    MaterialColor color;
    for (const TiXmlElement* child = element.FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
    {
        // A component that is missing stays 0 and other children are passed over. 65535 gives 1.0
        // and 13107 gives 0.2; larger values are not held back here, and ColorByte limits them
        // when the JSON is written.
        const std::string& tag = child->ValueStr();
        double* component = tag == "Red" ? &color.r : tag == "Green" ? &color.g : tag == "Blue" ? &color.b : nullptr;
        if (component != nullptr)
            *component = Double(*child) / kImageColorScale;
    }
    return color;
}

const ChildTable<ImageAttributesStruct>& ImageAttributeChildren()
{
    using I = ImageAttributesStruct;
    // The integers stay in the library's own ranges; MaterialStruct::ToJson divides them by their
    // scales later.
    static const ChildTable<I> table{
        {
            {"Type", [](I& i, TiXmlElement& e) { i.type = Int(e); }},
            {"AmbientReflection", [](I& i, TiXmlElement& e) { i.ambientReflection = Int(e); }},
            {"DiffuseReflection", [](I& i, TiXmlElement& e) { i.diffuseReflection = Int(e); }},
            {"SpecularReflection", [](I& i, TiXmlElement& e) { i.specularReflection = Int(e); }},
            {"Transparency", [](I& i, TiXmlElement& e) { i.transparency = Int(e); }},
            {"Shine", [](I& i, TiXmlElement& e) { i.shine = Int(e); }},
            {"TransparencyAttenuation", [](I& i, TiXmlElement& e) { i.transparencyAttenuation = Int(e); }},
            {"EmissionAttenuation", [](I& i, TiXmlElement& e) { i.emissionAttenuation = Int(e); }},
            {"SurfaceColor", [](I& i, TiXmlElement& e) { i.surfaceColor = ReadImageColor(e); }},
            {"SpecularColor", [](I& i, TiXmlElement& e) { i.specularColor = ReadImageColor(e); }},
            {"EmissionColor", [](I& i, TiXmlElement& e) { i.emissionColor = ReadImageColor(e); }},
        },
        {}};
    return table;
}

const ChildTable<MaterialStruct>& MaterialChildren()
{
    using M = MaterialStruct;
    // The Name child goes to textureName. The material's own name comes from the Name attribute,
    // which ReadLibrary takes before these readers run.
    static const ChildTable<M> table{
        {
            {"Index", [](M& m, TiXmlElement& e) { m.index = Short(e); }},
            {"Name", [](M& m, TiXmlElement& e) { m.textureName = Text(e); }},
            {"FillIndex", [](M& m, TiXmlElement& e) { m.fillIndex = Short(e); }},
            {"TextStatus", [](M& m, TiXmlElement& e) { m.textStatus = Short(e); }},
            {"FillColor", [](M& m, TiXmlElement& e) { m.fillColor = Short(e); }},
            {"XSize", [](M& m, TiXmlElement& e) { m.xSize = Double(e); }},
            {"YSize", [](M& m, TiXmlElement& e) { m.ySize = Double(e); }},
            {"RotationAngle", [](M& m, TiXmlElement& e) { m.rotationAngle = Double(e); }},
            {"ImageAttributes",
             [](M& m, TiXmlElement& e) { ReadChildren(m.imageAttributes, e, ImageAttributeChildren(), nullptr); }},
        },
        {}};
    return table;
}

// ---- Fills ----------------------------------------------------------------------------

FillVector ReadVector(const TiXmlElement& element)
{
    // A coordinate whose child is missing stays 0, and the tags X and Y have to be upper case.
    FillVector vector;
    for (const TiXmlElement* child = element.FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
    {
        if (child->ValueStr() == "X")
            vector.x = Double(*child);
        else if (child->ValueStr() == "Y")
            vector.y = Double(*child);
    }
    return vector;
}

const ChildTable<FillLineStruct>& FillLineChildren()
{
    using L = FillLineStruct;
    static const ChildTable<L> table{
        {
            {"Frequency", [](L& l, TiXmlElement& e) { l.frequency = Double(e); }},
            {"Angle", [](L& l, TiXmlElement& e) { l.angle = Double(e); }},
            {"OffsetLine", [](L& l, TiXmlElement& e) { l.offsetLine = Double(e); }},
            {"Offset", [](L& l, TiXmlElement& e) { l.offset = ReadVector(e); }},
            {"LinePartLen", [](L& l, TiXmlElement& e) { l.linePartLengths.push_back(Double(e)); }},
        },
        {}};
    return table;
}

const ChildTable<SymbolFillLine>& SymbolLineChildren()
{
    using L = SymbolFillLine;
    static const ChildTable<L> table{
        {
            {"BeginCoord", [](L& l, TiXmlElement& e) { l.begin = ReadVector(e); }},
            {"EndCoord", [](L& l, TiXmlElement& e) { l.end = ReadVector(e); }},
        },
        {}};
    return table;
}

const ChildTable<SymbolFillArc>& SymbolArcChildren()
{
    using A = SymbolFillArc;
    static const ChildTable<A> table{
        {
            {"BeginCoord", [](A& a, TiXmlElement& e) { a.begin = ReadVector(e); }},
            {"OrigoCoord", [](A& a, TiXmlElement& e) { a.origin = ReadVector(e); }},
            {"Angle", [](A& a, TiXmlElement& e) { a.angle = Double(e); }},
        },
        {}};
    return table;
}

template <typename Item>
void AppendSymbolItem(FillStruct& fill, TiXmlElement& element, const ChildTable<Item>& table)
{
    // The unique_ptr keeps the item from leaking when reading it or growing the list throws, so
    // release must come after push_back. The type that DeleteItem and CopyItem rely on is set by
    // Item's constructor, not by its children.
    auto item = std::make_unique<Item>();
    ReadChildren(*item, element, table, nullptr);
    fill.symbolItems.push_back(item.get());
    item.release(); // the list owns it now
}

void ReadVectorFillData(FillStruct& fill, TiXmlElement& element)
{
    // If a fill carries both data elements, the later one in the document decides isSymbolFill,
    // while the lines and the symbol items that were read both stay in the fill.
    fill.isSymbolFill = 0;
    for (TiXmlElement* line = element.FirstChildElement("OffsetedFillLine"); line != nullptr;
         line = line->NextSiblingElement("OffsetedFillLine"))
    {
        FillLineStruct fillLine;
        ReadChildren(fillLine, *line, FillLineChildren(), nullptr);
        fill.fillLines.push_back(std::move(fillLine));
    }
}

void ReadSymbolFillData(FillStruct& fill, TiXmlElement& element)
{
    fill.isSymbolFill = 1;
    // Lines and arcs go into one list, which keeps the order they have in the document. Other tags
    // are skipped.
    for (TiXmlElement* child = element.FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
    {
        if (child->ValueStr() == "SFLine")
            AppendSymbolItem(fill, *child, SymbolLineChildren());
        else if (child->ValueStr() == "SFArc")
            AppendSymbolItem(fill, *child, SymbolArcChildren());
    }
}

const ChildTable<FillStruct>& FillChildren()
{
    using F = FillStruct;
    // The two data elements have named functions as readers, since each of them walks its own
    // children. As in the other tables, a tag that is missing here leaves its field at the
    // default.
    static const ChildTable<F> table{
        {
            {"Index", [](F& f, TiXmlElement& e) { f.index = Short(e); }},
            {"Flags",
             [](F& f, TiXmlElement& e) {
                 // The bits combine: a text with ScaledFill and SurfaceFill gives 1 | 8 = 9.
                 f.kind = static_cast<int16_t>(BitsFromText(
                     e, {{"ScaledFill", 1}, {"SectionFill", 2}, {"DrawingFill", 4}, {"SurfaceFill", 8}}));
             }},
            {"C1", [](F& f, TiXmlElement& e) { f.c1 = ReadVector(e); }},
            {"C2", [](F& f, TiXmlElement& e) { f.c2 = ReadVector(e); }},
            {"XSpace", [](F& f, TiXmlElement& e) { f.xSpace = Double(e); }},
            {"YSpace", [](F& f, TiXmlElement& e) { f.ySpace = Double(e); }},
            {"Angle", [](F& f, TiXmlElement& e) { f.angle = Double(e); }},
            {"Percent", [](F& f, TiXmlElement& e) { f.percent = Double(e); }},
            {"TextureRotAng", [](F& f, TiXmlElement& e) { f.textureRotAng = Double(e); }},
            {"TextureYSize", [](F& f, TiXmlElement& e) { f.textureYSize = Double(e); }},
            {"TextureXSize", [](F& f, TiXmlElement& e) { f.textureXSize = Double(e); }},
            {"TextureStatus", [](F& f, TiXmlElement& e) { f.textureStatus = Short(e); }},
            {"Pattern", [](F& f, TiXmlElement& e) { f.pattern = Text(e); }},
            {"VectorFillData", ReadVectorFillData},
            {"SymbolFillData", ReadSymbolFillData},
        },
        {
            {kValueATagHash, [](F& f, TiXmlElement& e) { f.valueA = Short(e); }},
            {kTextATagHash,
             [](F& f, TiXmlElement& e) {
                 // An element without text leaves textA as it was, so an empty repeat does not
                 // wipe a text read earlier.
                 if (HasText(e))
                     f.textA = Text(e);
             }},
        }};
    return table;
}

// ---- Profiles -----------------------------------------------------------------------------

const ChildTable<ProfileStruct>& ProfileChildren()
{
    using P = ProfileStruct;
    static const ChildTable<P> table{
        {
            {"Index", [](P& p, TiXmlElement& e) { p.index = Short(e); }},
            {"Flags",
             [](P& p, TiXmlElement& e) {
                 // The first word found decides; these flags are not combined.
                 const std::string text = Text(e);
                 p.flags = 0;
                 // The order of this list is the priority, not the order in the text: "Skin_Finish
                 // Skin_Core" gives 2, because Skin_Core is asked before Skin_Finish. A text with
                 // none of the words leaves the 0 set above.
                 for (const WordBit& word : {WordBit{"Skin_HatchAngle", 1}, WordBit{"Skin_Core", 2},
                                             WordBit{"Skin_Finish", 32}, WordBit{"Skin_HatchFit", 64}})
                 {
                     if (text.find(word.word) != std::string::npos)
                     {
                         p.flags = word.bit;
                         break;
                     }
                 }
             }},
            {"ProfileType",
             [](P& p, TiXmlElement& e) {
                 // The number is split into three separate flags and higher bits are dropped: 5
                 // sets typeBit0 and typeBit2 and clears typeBit1.
                 const int64_t type = Integer(e);
                 p.typeBit0 = (type & 1) != 0;
                 p.typeBit1 = (type & 2) != 0;
                 p.typeBit2 = (type & 4) != 0;
             }},
        },
        {}};
    return table;
}

std::string NameAttribute(TiXmlElement& entry, const char* defaultName)
{
    // The default stands in for a missing attribute only; a Name that is present but empty stays
    // empty.
    const TiXmlAttribute* name = CXMLParser::GetNamedAttribute(&entry, "Name", true);
    return name != nullptr ? name->ValueStr() : defaultName;
}

// ---- User data --------------------------------------------------------------------------

// The data element cleared, then copies of the library element's child elements under it.
void CopyChildElements(const TiXmlElement& source, TiXmlElement& target)
{
    // InsertEndChild stores a copy of the node it is given, so the library's tree keeps its own.
    // Attributes and direct text of the source element are not taken over.
    target.Clear();
    for (const TiXmlElement* child = source.FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
        target.InsertEndChild(*child);
}

// The value and the guid are repaired for XML, but the name goes on as it stands. GetUserData
// therefore checks names before it calls this. With type 3 the value is not looked at.
void SetFreeAttribute(KorvexXMLProperties& properties, const FreeAttributeValue& attribute, bool withGuid)
{
    const std::string name = CUtils::WstringToStringUTF8(attribute.name);
    if (attribute.type == 3)
    {
        properties.ClearUniqueProperty(name.c_str());
        return;
    }
    properties.SetUniquePropertyValue(name.c_str(), XmlText(attribute.value), false);
    // GetUserData asks for the guid and SetPropertiesUserData does not. An empty guid writes no
    // attribute, so nothing blank is stored.
    if (withGuid && !attribute.guid.empty())
        properties.SetUniquePropertyAttribute(name.c_str(), "Guid",
                                              KXXMLUtils::RepairXmlChars(attribute.guid));
}

// Bundles what the user-data readers write to, because a ChildReader takes just one record. It
// holds references, so it must not outlive the two objects it was made from.
struct UserDataTarget
{
    KorvexUserData& userData;
    KorvexXMLProperties& properties;
};

const ChildTable<UserDataTarget>& UserDataChildren()
{
    using U = UserDataTarget;
    // The readers in this table write into the user data while they read. Since GetUserData keeps
    // unknown tags with text as free attributes, a record field that user data does not carry has
    // to be listed as ignored, or it would turn up as a property.
    static const ChildTable<U> table = []
    {
        // Etics and Properties replace the children their data element held, while IFCProperties
        // is added to what is there. The emplace calls further down leave a tag that already has a
        // reader alone, so the list of ignored tags cannot switch off one of these.
        ChildTable<U> t{
            {
                {"Etics", [](U& u, TiXmlElement& e) { CopyChildElements(e, u.userData.GetData("Etics")); }},
                {"Properties",
                 [](U& u, TiXmlElement& e) { CopyChildElements(e, u.userData.GetData("Psets")); }},
                {"IFCProperties", [](U& u, TiXmlElement& e) { u.userData.GetData("IFC").InsertEndChild(e); }},
                {"ThermalProperties",
                 [](U& u, TiXmlElement& e)
                 {
                     // The element is not copied as it is, because the two forms differ:
                     // BoundaryCondition elements become InteriorCondition and ExteriorCondition
                     // on the way through the record.
                     ThermalPropertiesStruct thermal;
                     ReadThermalProperties(e, thermal);
                     // An element without attributes writes nothing, and the thermal data already
                     // in the user data stays.
                     if (!thermal.attributes.empty())
                         WriteThermalProperties(thermal, u.userData);
                 }},
                {"Comments", [](U& u, TiXmlElement& e)
                 { u.properties.SetUniquePropertyValue("full_description", XmlText(Text(e))); }},
                {"korvexID", [](U& u, TiXmlElement& e)
                 { u.properties.SetUniquePropertyValue("guid", XmlText(Text(e))); }},
                {"Version", [](U& u, TiXmlElement& e)
                 { u.properties.SetUniquePropertyValue("version", XmlText(Text(e))); }},
                {"WindLoad", [](U& u, TiXmlElement& e)
                 { u.properties.SetUniquePropertyValue("wind_load", IsOne(e) ? 1 : 0); }},
            },
            {
                {kFlagBTagHash, Ignore<U>},
                {kFlagATagHash, Ignore<U>},
                {kManufacturerTagHash, Ignore<U>},
                {kIgnoredMaterialTagHash, Ignore<U>},
            }};
        // Record fields the user data does not carry.
        for (const char* tag :
             {"SandwichType", "Model", "Files", "Xml", "Class", "Guid", "Name", "ID", "Index", "Flags", "flags", "Skin",
              "SkinFaceLine", "Layers", "Parameters", "KorvexUserData", "ReplaceID", "ModiTime", "TotalThickness",
              "Description", "Manufacturer", "Transparency", "ConnPriority", "CutFill", "CutFillPen",
              "CutFillBackgroundPen", "CutFillOrientation", "CutMaterial", "ThermalConductivity", "Density",
              "HeatCapacity", "EmbodiedEnergy", "EmbodiedCarbon", "ShowUncutLines", "CollisionDetection"})
            t.byName.emplace(tag, Ignore<U>);
        return t;
    }();
    return table;
}

// Library text is copied byte for byte; bytes that are no UTF-8 become U+FFFD, because
// TinyXML reads a stray lead byte together with the markup after it and could not read
// the user data back.
void RepairUtf8(KorvexUserData& userData)
{
    // TinyXML gives null for a node that hangs under no document, and then there is nothing to
    // repair.
    TiXmlDocument* document = userData.GetProperties().GetRootNode().GetDocument();
    if (document != nullptr)
        KXXMLUtils::RepairUtf8(*document);
}

// The element a path step names: "Layer[2]" is the third child element named Layer.
TiXmlElement* Step(TiXmlElement& element, const std::string& piece)
{
    // A piece without a bracket means the first child of that name, the same one as with the index
    // 0.
    const size_t bracket = piece.find('[');
    if (bracket == std::string::npos)
        return KXXMLUtils::FindChildElementByName(&element, piece.c_str(), 0, false);
    const std::string name = piece.substr(0, bracket);
    // The last character is taken as the closing bracket. For "Layer[2]" the bracket is at 5 and
    // indexEnd is 7, so the index is the one character at 6. A piece that ends right after the
    // opening bracket has an empty index text instead of a length below zero.
    const size_t indexEnd = piece.size() - 1;
    const std::string indexText = indexEnd > bracket ? piece.substr(bracket + 1, indexEnd - bracket - 1) : "";
    const int64_t index = Integer(indexText.c_str());
    // "Layer[-1]" names no element (the lookup would take a negative index for the first).
    if (index < 0 || index > INT_MAX)
        return nullptr;
    // The range test above keeps this cast exact: an index of 4294967298 would otherwise wrap to 2
    // and name a wrong element.
    return KXXMLUtils::FindChildElementByName(&element, name.c_str(), static_cast<int>(index), false);
}
} // namespace

// ---- CMaterialXMLParser: the library ------------------------------------------------------

CMaterialXMLParser::~CMaterialXMLParser()
{
    // The parser owns the fills and the drawings of the profiles. Pointers taken from its lists
    // are dead once it is gone, so a caller that wants to keep a fill longer has to copy it.
    for (FillStruct* fill : fills)
        delete fill;
    for (ProfileStruct& profile : profiles)
        delete profile.drawing;
}

TiXmlDocument* CMaterialXMLParser::Parse(const std::wstring& path, MKXProgressListener& listener)
{
    // Reset before loading, so a document that does not load leaves it false. The lists are not
    // emptied: entries read by an earlier call on the same parser stay, and new ones are added
    // behind them.
    hasData = false;
    TiXmlDocument* document = CXMLParser::Parse(path);
    if (document == nullptr)
        return nullptr;
    ReadLibrary(*document, listener);
    return document;
}

void CMaterialXMLParser::ReadLibrary(TiXmlDocument& document, MKXProgressListener& listener)
{
    std::vector<TiXmlNode*> entries;
    // Each call refills the one shared list and returns a reference to it, so a result is good
    // only until the next call; the loops below each finish before that. They also dereference
    // ToElement() directly, so the nodes found have to be elements.
    auto find = [&document, &entries](const char* tag) -> std::vector<TiXmlNode*>& {
        entries.clear();
        FindNodesByTagName(&document, tag, entries);
        return entries;
    };

    for (TiXmlNode* node : find("Fill"))
    {
        TiXmlElement& entry = *node->ToElement();
        auto fill = std::make_unique<FillStruct>();
        // Library fill names carry a prefix: Hatch_12 is the fill 12.
        const std::string name = NameAttribute(entry, "Fill");
        // The last underscore counts, so a name like A_B_7 gives 7. A name without an underscore,
        // such as the default, is kept whole.
        const size_t underscore = name.rfind('_');
        fill->name = underscore == std::string::npos ? name : name.substr(underscore + 1);
        fill->category = AttributeText(entry, "Category");
        ReadChildren(*fill, entry, FillChildren(), nullptr);
        // Adding comes before release, so that the fill is still freed when the list cannot grow.
        fills.push_back(fill.get());
        fill.release(); // owned by the list
    }

    for (TiXmlNode* node : find("Material"))
    {
        TiXmlElement& entry = *node->ToElement();
        MaterialStruct material;
        material.name = NameAttribute(entry, "Fill");
        material.category = AttributeText(entry, "Category");
        ReadChildren(material, entry, MaterialChildren(), nullptr);
        materials.push_back(std::move(material));
    }

    for (TiXmlNode* node : find("BuildingMaterial"))
    {
        TiXmlElement& entry = *node->ToElement();
        BuildingMaterialStruct material;
        // A building material takes its name from a Name child, not from an attribute, so this
        // default stands when there is no such child.
        material.name = "BuildMaterial";
        material.category = AttributeText(entry, "Category");
        // RefID is tried only when no korvexID node exists. A korvexID that is there but empty
        // counts as found and leaves the id empty.
        if (!ReadKey(entry, "korvexID", material.korvexId))
            ReadKey(entry, "RefID", material.korvexId);
        ReadChildren(material, entry, BuildingMaterialChildren(), &material.freeAttributes.attributes);
        buildingMaterials.push_back(std::move(material));
    }

    for (TiXmlNode* node : find("CompositeWall"))
    {
        TiXmlElement& entry = *node->ToElement();
        CompositeStruct composite;
        composite.name = NameAttribute(entry, "Sandwich");
        composite.category = AttributeText(entry, "Category");
        ReadKey(entry, "korvexID", composite.korvexId);
        ReadChildren(composite, entry, CompositeChildren(), &composite.freeAttributes.attributes);
        // A composite without skins or thickness cannot be built by the host.
        if (composite.skins.empty() || !(composite.totalThickness > 0.0))
            continue;
        // The IFC elements may stand side by side, and this gives them the single root that
        // FillCompositeStructUserData merges into the IFC data. An empty text is left empty, which
        // that method reads as no IFC properties.
        if (!composite.ifcXml.empty())
            composite.ifcXml = "<IFC>" + composite.ifcXml + "</IFC>";
        composites.push_back(std::move(composite));
    }

    for (TiXmlNode* node : find("Profile"))
        ReadProfile(*node->ToElement(), listener);

    // Entries that were dropped do not count: a library whose composites all lack skins and whose
    // profiles all lack a drawing has no data unless another list has something.
    hasData = !fills.empty() || !materials.empty() || !buildingMaterials.empty() || !composites.empty() ||
              !profiles.empty();
}

void CMaterialXMLParser::ReadProfile(TiXmlElement& entry, MKXProgressListener& listener)
{
    ProfileStruct profile;
    profile.name = NameAttribute(entry, "Profile");
    ReadChildren(profile, entry, ProfileChildren(), nullptr);
    // Owned here until the profile is complete, so an exception while an image is being parsed
    // still frees the drawing.
    std::unique_ptr<CACDocument> drawing;
    // The images are read by a loop of their own, because they need the listener and the shared
    // drawing, which a table reader has no way to receive. ReadChildren has passed over them as
    // unknown tags.
    for (TiXmlElement* image = entry.FirstChildElement(); image != nullptr; image = image->NextSiblingElement())
    {
        if (image->ValueStr() != "VectorImage")
            continue;
        // Every vector image of a profile adds to the one drawing.
        if (drawing == nullptr)
            drawing = std::make_unique<CACDocument>(L"VectorImage");
        {
            // A new reader for each image keeps what one reader object gathers away from the next
            // image. The results go into the shared drawing's lists.
            CDocumentXMLParser reader;
            reader.ParseNode(*image, drawing->blocks, drawing->elements, drawing->patterns, listener, *drawing);
        }
        // The profile also takes the attributes of the first element inside an image. With several
        // images, a later one replaces an attribute of the same name.
        if (const TiXmlElement* first = image->FirstChildElement())
        {
            for (const TiXmlAttribute* a = first->FirstAttribute(); a != nullptr; a = a->Next())
                profile.attributes[a->NameTStr()] = a->ValueStr();
        }
    }
    // A profile without a drawing has nothing to show.
    if (drawing == nullptr)
        return;
    profile.drawing = drawing.release(); // owned by the parser, deleted with it
    profiles.push_back(std::move(profile));
}

// ---- CMaterialXMLParser: user data ---------------------------------------------------

bool CMaterialXMLParser::GetUserData(const std::wstring& path, KorvexUserData& userData)
{
    // A document that failed to load may hold part of a tree: it is no library.
    TiXmlElement* element = xmlDocument != nullptr && !xmlDocument->Error() ? xmlDocument->RootElement() : nullptr;
    // Each piece goes one level down, starting below the root element, which the path does not
    // name: "A/B[1]" is the second B under the root's first A. A piece that finds no child ends
    // the walk.
    for (const std::string& piece : CUtils::Split(CUtils::WstringToStringUTF8(path), '/', true, true))
    {
        if (element == nullptr)
            break;
        element = Step(*element, piece);
    }
    // A path that leads nowhere returns before the user data is touched.
    if (element == nullptr)
        return false;

    KorvexXMLProperties properties = userData.GetProperties();
    UserDataTarget target{userData, properties};
    // Free attributes are gathered while the table's readers write and are set only afterwards, so
    // each name can be checked first. A name that fails the check is left out and the others are
    // still stored.
    std::vector<FreeAttributeValue> freeAttributes;
    ReadChildren(target, *element, UserDataChildren(), &freeAttributes);
    for (const FreeAttributeValue& attribute : freeAttributes)
    {
        // TinyXML takes a few tag names that no XML name allows (a DEL byte); such a tag
        // cannot become a property.
        if (KXXMLUtils::IsWritableXmlName(CUtils::WstringToStringUTF8(attribute.name).c_str()))
            SetFreeAttribute(properties, attribute, true);
    }
    RepairUtf8(userData);
    return true;
}

void CMaterialXMLParser::FillCompositeStructUserData(const CompositeStruct& composite, KorvexUserData& userData)
{
    // Parsed before anything changes: IFC properties that do not read are refused, never
    // stored as none.
    TiXmlDocument parsed;
    // An empty text counts as read. Nothing is parsed then, the root stays null, and the stored
    // IFC data is simply emptied further down.
    bool read = composite.ifcXml.empty();
    try
    {
        read = read || KXXMLUtils::ParseDocument(parsed, composite.ifcXml, TIXML_ENCODING_UTF8);
    }
    catch (const KXException& refusal)
    {
        // A refusal can come as an exception or as a false result; both reach the caller as a
        // KXException with the same opening words.
        throw KXException(std::string("Invalid IFC properties XML: ") + refusal.what());
    }
    // TinyXML calls a text without content, such as mere white space, an empty document. It is
    // accepted and treated like having no IFC properties.
    if (!read && parsed.ErrorId() != TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY)
        throw KXException(std::string("Invalid IFC properties XML: ") + parsed.ErrorDesc());
    // What the user data's reader would refuse is refused before anything changes.
    if (parsed.RootElement() != nullptr)
    {
        const std::string problem = KorvexUserData::MarkupProblem(composite.ifcXml, parsed);
        if (!problem.empty())
            throw KXException("Invalid IFC properties XML: " + problem);
    }
    TiXmlElement& ifc = userData.GetData("IFC");
    ifc.Clear();
    // The parsed root stands for the IFC element itself. That is the form ReadLibrary builds with
    // its wrapper and DataText prints, so a text read from user data can be written back without
    // gaining a level.
    if (parsed.RootElement() != nullptr)
        KXXMLUtils::MergeNodeTrees(ifc, *parsed.RootElement());

    WriteThermalProperties(composite.thermalProperties, userData);
    SetPropertiesUserData(composite.freeAttributes, userData);

    // These come after the free attributes, so the composite's own guid, version and wind load
    // have the last word over a free attribute of the same name.
    KorvexXMLProperties properties = userData.GetProperties();
    properties.SetUniquePropertyValue("guid", XmlText(composite.korvexId));
    properties.SetUniquePropertyValue("version", XmlText(composite.version));
    properties.SetUniquePropertyValue("wind_load", composite.windLoad ? 1 : 0);
    // A composite has no field for this property, so one left from earlier contents is removed
    // instead of staying beside the new data.
    properties.ClearUniqueProperty("checked_version");

    // The anchors decide whether there is ETICS data at all. Without them the panel sizes and the
    // other ETICS fields are not written, even when they hold values.
    if (composite.etics.anchors.empty())
    {
        userData.ClearData("Etics");
    }
    else
    {
        TiXmlElement& etics = userData.GetData("Etics");
        etics.Clear();
        DumpEtics(composite.etics, etics);
    }
    RepairUtf8(userData);
}

namespace
{
// The reader appends the text of each Properties element of an entry, so a holder's property
// sets may be several elements: their attributes and children are taken together, in
// order, as one element's. One element (or none) stays as it is.
std::string JoinedPropertySets(const std::string& xml)
{
    // The first parse serves to find out whether there is more than one element. A text that does
    // not parse, or that holds one element or none, is returned untouched and judged by the code
    // that stores it.
    TiXmlDocument parsed;
    try
    {
        if (!KXXMLUtils::ParseDocument(parsed, xml, TIXML_ENCODING_UTF8))
            return xml;
    }
    catch (const KXException&)
    {
        return xml; // the property sets' reader refuses it with its reason
    }
    const TiXmlElement* first = parsed.RootElement();
    if (first == nullptr || first->NextSiblingElement() == nullptr)
        return xml;
    // Judged as the one element holding them all that it becomes.
    const KXXMLUtils::DeclarationPlace declaration = KXXMLUtils::FindDeclaration(xml);
    // A declaration may stand only at the start of a document, so it is cut off before the text
    // goes inside the wrapper. When there is none, the text is taken from position 0.
    const std::string all = "<Psets>" + xml.substr(declaration.end == std::string::npos ? 0 : declaration.end) +
                            "</Psets>";
    TiXmlDocument together;
    std::string problem;
    try
    {
        // The first problem found is kept, whether it comes as a false result or as an exception,
        // and the checks below run only while there is none. The exception for it is thrown in one
        // place.
        if (!KXXMLUtils::ParseDocument(together, all, TIXML_ENCODING_UTF8))
            problem = together.ErrorDesc();
    }
    catch (const KXException& refusal)
    {
        problem = refusal.what();
    }
    if (problem.empty())
        problem = KorvexUserData::MarkupProblem(all, together);
    if (problem.empty())
    {
        // Joining takes over child elements alone, so text between the property sets would be
        // lost; it is refused instead. Comments between them pass this check and are dropped.
        for (const TiXmlNode* node = together.RootElement()->FirstChild(); node != nullptr && problem.empty();
             node = node->NextSibling())
            problem = node->ToText() != nullptr ? "text beside the property sets" : "";
    }
    if (!problem.empty())
        throw KXException("Invalid property sets XML: " + problem);
    // The result has the tag of the first element. If two elements carry the same attribute, the
    // later value replaces the earlier one, while children are never merged: a and b from the
    // first and c from the second give a, b, c.
    TiXmlElement joined(first->ValueStr());
    for (const TiXmlElement* sets = together.RootElement()->FirstChildElement(); sets != nullptr;
         sets = sets->NextSiblingElement())
    {
        for (const TiXmlAttribute* a = sets->FirstAttribute(); a != nullptr; a = a->Next())
            joined.SetAttribute(a->Name(), a->Value());
        // The nodes belong to the document they were parsed into, which deletes them at the end.
        // LinkEndChild takes ownership of what it gets, so it has to be given a clone.
        for (const TiXmlNode* child = sets->FirstChild(); child != nullptr; child = child->NextSibling())
            joined.LinkEndChild(child->Clone());
    }
    return KXXMLUtils::CompactText(joined);
}
} // namespace

void CMaterialXMLParser::SetPropertiesUserData(const KXFreeAttributeHolder& holder, KorvexUserData& userData)
{
    // Joining can throw, so it is done before the first property is set; a refused text then
    // leaves the properties as they were.
    const std::string psets = JoinedPropertySets(holder.psetsXml);
    KorvexXMLProperties properties = userData.GetProperties();
    // Guids are left out here, unlike in GetUserData. An attribute of type 3 removes its property,
    // so the order of the list matters when a name occurs twice.
    for (const FreeAttributeValue& attribute : holder.attributes)
        SetFreeAttribute(properties, attribute, false);
    userData.GetPropertySets().SetFromSerializedData(psets);
}

void CMaterialXMLParser::DumpBoundaryConditions(const BoundaryCondition& condition, TiXmlElement& element)
{
    // Period and quantity names become element and attribute names, so they are all checked before
    // the element is cleared. A bad one then leaves the old contents in place.
    for (const auto& period : condition.periods)
    {
        RequireKey(period.first);
        for (const auto& quantity : period.second)
            RequireKey(quantity.first);
    }
    element.Clear();
    element.SetAttribute("safetyRhMargin", CUtils::FromDouble(condition.safetyRhMargin));
    element.SetAttribute("Rhsicr", CUtils::FromDouble(condition.rhsicr));
    // A period jan with a quantity T of 20 becomes a child element jan with the attribute T.
    // ReadBoundaryCondition reads the same shape, so the values can be read back.
    for (const auto& period : condition.periods)
    {
        TiXmlElement* periodElement = KXXMLUtils::FindChildElementByName(&element, period.first.c_str(), 0, true);
        for (const auto& quantity : period.second)
            periodElement->SetAttribute(quantity.first.c_str(), CUtils::FromDouble(quantity.second));
    }
}

void CMaterialXMLParser::DumpEtics(const EticsStruct& etics, TiXmlElement& element)
{
    auto child = [&element](const char* name) { return KXXMLUtils::FindChildElementByName(&element, name, 0, true); };
    // AddAnchor checks its own anchor again, but a refusal at the second anchor would come after
    // the first had been written. Checking the whole list here keeps the element from being left
    // half filled.
    for (const SandwichAnchor& anchor : etics.anchors)
    {
        for (const auto& extra : anchor.extraAttributes)
            RequireKey(extra.first);
    }
    KXXMLUtils::SetElementTextValue(child("UsageCategory"), XmlText(etics.usageCategory), false);
    KXXMLUtils::SetElementTextValue(child("InsulationType"), XmlText(etics.insulationType), false);
    KXXMLUtils::SetElementTextValue(child("MontageType"), XmlText(etics.montageType), false);
    KXXMLUtils::SetElementIntValue(child("SelectedAnchor"), etics.selectedAnchor);
    // A zero size is not written: the host then keeps its own.
    if (etics.panelWidth != 0.0)
        KXXMLUtils::SetElementTextValue(child("PanelWidth"), CUtils::FromDouble(etics.panelWidth), false);
    if (etics.panelHeight != 0.0)
        KXXMLUtils::SetElementTextValue(child("PanelHeight"), CUtils::FromDouble(etics.panelHeight), false);
    TiXmlElement& anchors = *child("Anchors");
    for (const SandwichAnchor& anchor : etics.anchors)
        AddAnchor(anchors, anchor);
}

void CMaterialXMLParser::AddAnchor(TiXmlElement& element, const SandwichAnchor& anchor)
{
    // Checked before the element is made, so a refused name leaves no unfinished Anchor behind.
    for (const auto& extra : anchor.extraAttributes)
        RequireKey(extra.first);
    TiXmlElement& added = *KXXMLUtils::NewChildElementByName(element, "Anchor");
    added.SetAttribute("Name", XmlText(anchor.name));
    added.SetAttribute("guid", XmlText(anchor.guid));
    added.SetAttribute("Montage", XmlText(anchor.montage));
    added.SetAttribute("Rpanel", CUtils::FromDouble(anchor.rPanel));
    added.SetAttribute("Rjoint", CUtils::FromDouble(anchor.rJoint));
    added.SetAttribute("InSituForce", CUtils::FromDouble(anchor.inSituForce));
    // Written last, so an extra attribute with one of the fixed names would replace that value.
    // ProcessEtics puts only names it does not know into the extras.
    for (const auto& extra : anchor.extraAttributes)
        added.SetAttribute(extra.first, XmlText(extra.second));
}

void CMaterialXMLParser::ProcessEtics(const TiXmlElement* element, EticsStruct& etics)
{
    // The anchors are emptied even when there is no element, while the other fields keep what they
    // held in that case.
    etics.anchors.clear();
    if (element == nullptr)
        return;
    auto child = [element](const char* name) { return KXXMLUtils::FindChildElementByName(element, name, 0); };
    // A missing size reads 0, and DumpEtics leaves a zero size out, so an unset size stays unset
    // through writing and reading. A decimal comma is accepted here.
    auto number = [&child](const char* name) {
        const TiXmlElement* found = child(name);
        return found != nullptr ? Double(*found, true) : 0.0;
    };
    etics.usageCategory = KXXMLUtils::GetElementValue(child("UsageCategory"), L"A");
    etics.insulationType = KXXMLUtils::GetElementValue(child("InsulationType"), L"");
    etics.montageType = KXXMLUtils::GetElementValue(child("MontageType"), L"A");
    const TiXmlElement* selected = child("SelectedAnchor");
    etics.selectedAnchor = selected != nullptr ? Int(*selected) : 0;
    etics.panelWidth = number("PanelWidth");
    etics.panelHeight = number("PanelHeight");

    const TiXmlElement* anchors = child("Anchors");
    if (anchors == nullptr)
        return;
    for (const TiXmlElement* item = anchors->FirstChildElement("Anchor"); item != nullptr;
         item = item->NextSiblingElement("Anchor"))
    {
        SandwichAnchor anchor;
        for (const TiXmlAttribute* a = item->FirstAttribute(); a != nullptr; a = a->Next())
        {
            const std::string& name = a->NameTStr();
            // A leading number is enough here, as the hosts write these values; earlier
            // releases wrote them through the process's locale, with a decimal comma in a
            // German or Czech one ("0,3"): read as they were meant.
            const auto value = [&]() { return Finite(AnchorNumber(name, a->Value())); };
            // AddAnchor writes the lower-case spelling, and both are taken. The value lambda runs
            // only in the numeric branches, so a text without a number in Name or in an unknown
            // attribute throws nothing. Unknown attributes are kept as extras so that AddAnchor
            // can write them back.
            if (name == "Guid" || name == "guid")
                anchor.guid = a->ValueStr();
            else if (name == "Name")
                anchor.name = Wide(a->Value());
            else if (name == "Montage")
                anchor.montage = a->ValueStr();
            else if (name == "Rpanel")
                anchor.rPanel = value();
            else if (name == "Rjoint")
                anchor.rJoint = value();
            else if (name == "InSituForce")
                anchor.inSituForce = value();
            else
                anchor.extraAttributes[name] = Wide(a->Value());
        }
        etics.anchors.push_back(std::move(anchor));
    }
}

namespace
{
// A data child of the document, never made by looking.
const TiXmlElement* FindData(const KorvexUserData& userData, const char* name)
{
    const TiXmlElement* data = userData.GetFirstData();
    while (data != nullptr && data->ValueStr() != name)
        data = data->NextSiblingElement();
    return data;
}

// A data child printed as FillCompositeStructUserData takes it back; "" when it holds
// nothing, as a composite without that part has it.
std::string DataText(const KorvexUserData& userData, const char* name)
{
    const TiXmlElement* data = FindData(userData, name);
    if (data == nullptr || (data->FirstAttribute() == nullptr && data->FirstChild() == nullptr))
        return std::string();
    return KXXMLUtils::CompactText(*data);
}
} // namespace

void CMaterialXMLParser::ReadCompositeStructUserData(KorvexUserData& userData, CompositeStruct& composite)
{
    // The two XML texts are replaced, but thermal attributes, periods and free attributes are
    // added to what the composite already holds. Pass a fresh composite to get just what the user
    // data has.
    composite.ifcXml = DataText(userData, "IFC");
    composite.freeAttributes.psetsXml = DataText(userData, "Psets");
    if (const TiXmlElement* thermal = FindData(userData, "ThermalProperties"))
    {
        ThermalPropertiesStruct& properties = composite.thermalProperties;
        for (const TiXmlAttribute* attribute = thermal->FirstAttribute(); attribute != nullptr;
             attribute = attribute->Next())
            properties.attributes[attribute->NameTStr()] = Wide(attribute->Value());
        if (const TiXmlElement* interior = thermal->FirstChildElement("InteriorCondition"))
            ReadBoundaryCondition(*interior, properties.interior);
        if (const TiXmlElement* exterior = thermal->FirstChildElement("ExteriorCondition"))
            ReadBoundaryCondition(*exterior, properties.exterior);
    }
    if (const TiXmlElement* etics = FindData(userData, "Etics"))
        ProcessEtics(etics, composite.etics);
    if (userData.IsDefault())
        return; // no values: none to read, and no skeleton is made
    for (const TiXmlElement* property = userData.GetProperties().GetFirstUniqueProperty(); property != nullptr;
         property = property->NextSiblingElement())
    {
        // The guid is passed over and korvexId is not set anywhere in this method, so the caller's
        // value stays. checked_version has no field in a composite.
        const std::string& name = property->ValueStr();
        if (name == "guid" || name == "checked_version")
            continue;
        if (name == "version")
            composite.version = Text(*property);
        else if (name == "wind_load")
            composite.windLoad = IsOne(*property);
        else
        {
            // Properties without a field of their own come back as free attributes to be set.
            // Their two host ids stay empty here, where FreeAttribute gives "-1" for those read
            // from a library.
            FreeAttributeValue attribute;
            attribute.name = Wide(name.c_str());
            attribute.value = Wide(Text(*property));
            attribute.type = 2;
            const char* guid = property->Attribute("Guid");
            attribute.guid = guid != nullptr ? guid : "";
            composite.freeAttributes.attributes.push_back(std::move(attribute));
        }
    }
}
