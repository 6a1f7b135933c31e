#pragma once
// The free-form data kept beside each building element, material composite and the
// project: an XML document with a fixed skeleton (KorvexUserData > Properties and
// CustomProperties), single and multiple named values under Properties, and named data
// children under CustomProperties (property sets, IFC properties, element
// synchronisation, anything a caller names). It reads and writes itself as compact XML
// text and as JSON.

#include "KXExport.h"
#include "ViewAnchor.h"
#include "model/ElementSynchronisationInfo.h"
#include "model/KorvexXMLProperties.h"
#include "model/KorvexXMLPropertySets.h"

#include <json/value.h>
#include <tinyxml.h>

#include <memory>
#include <string>
#include <vector>

class KX_EXPORT KorvexUserData
{
public:
    static constexpr const char* IfcPropertiesDataName = "IfcProperties";
    // 123000 plus TinyXML's error id: how ReadFromMemory reports a text that does not parse.
    static constexpr int ParseErrorBase = 123000;

    // An empty document; the skeleton is made on first use.
    KorvexUserData();
    // A deep copy of other, with the skeleton ensured.
    KorvexUserData(KorvexUserData& other);
    KorvexUserData& operator=(const KorvexUserData&) = delete;
    virtual ~KorvexUserData();

    // Replaces the whole content with the XML text (read as UTF-8). 0 on success (an
    // empty or blank text gives the skeleton only); otherwise ParseErrorBase plus
    // TinyXML's error id, the document keeping what was read before the error. A text
    // TinyXML takes that is no user-data document (no well-formed XML, another root,
    // another encoding than UTF-8, a document type) is refused with ParseErrorBase plus
    // TIXML_ERROR and an empty document.
    virtual int ReadFromMemory(const char* xml);
    // ReadFromMemory, except that a text that does not read leaves the content as it was:
    // the result and GetLastParseErrorMsg are the failed read's. For callers that keep
    // the document they had (a managed host's).
    int ReplaceFromMemory(const char* xml);
    // The reason of the last failed parse; empty when none.
    virtual const char* GetLastParseErrorMsg() const;
    // Compact XML: one line, no indentation.
    virtual void Serialize(std::string& out) const;
    // Stores the text's byte length into size; copies the text (no NUL) and returns 0
    // when size was at least that, otherwise copies nothing and returns -1.
    virtual int Serialize(char* buffer, int& size) const;
    // What keeps the document from being written as XML that reads back as it is (a name or
    // text XML cannot carry, an element of more attributes than the reader takes, markup the
    // reader refuses, set through TinyXML directly); empty when nothing does.
    std::string WritingProblem() const;
    // Why markup a setter takes into a document (a section text: an element with its
    // subtree, parsed into parsed by KXXMLUtils::ParseDocument as UTF-8) would not read back
    // as given once written: what ReadFromMemory refuses in a document (no well-formed XML
    // as the library writes it, a second element, a reference to an undeclared entity,
    // markup other than elements, text, comments and processing instructions, characters
    // XML cannot carry); empty when it reads back. The text's XML declaration is not stored:
    // whatever encoding it names, and blanks before it, are no matter.
    static std::string MarkupProblem(const std::string& xml, const TiXmlDocument& parsed);
    // No value anywhere: no root, or only empty Properties and CustomProperties children.
    virtual bool IsDefault() const;
    virtual void MakeDefault();

    // The data child of that name, appended when missing. A null or empty name throws
    // std::runtime_error "Illegal empty user data name", a name XML cannot carry
    // KXException "Invalid XML name: NAME".
    TiXmlElement& GetData(const char* name);
    void ClearData(const char* name);
    // A data child of that name with at least one attribute or child element.
    bool HasData(const char* name) const;
    TiXmlElement* GetFirstData() const;

    KorvexXMLProperties GetProperties();
    KorvexXMLPropertySets GetPropertySets();
    // The "IfcProperties" data child (appended when missing), which IFCUserData views.
    TiXmlElement& GetIfcPropertiesData() { return GetData(IfcPropertiesDataName); }
    ElementSynchronisationInfo GetElementSynchronisation(const std::string& elementId);
    bool HasElementSynchronisation() const;
    void CloneTo(KorvexUserData& target) const;

    // Writes the JSON form; returns how many data children the generic conversion wrote.
    int ToJson(Json::Value& out);
    // Merges "properties" (single values), "psets" and "element_synchronisation", and takes
    // "ifc_properties" as ToJson writes them, what they changed laid over the stored ones
    // (IFCUserDataJsonReader::Take; null and {} ask for nothing): a restore, a copy or a fresh
    // document reads back the form it was given, an edit keeps all it did not change.
    // Absent members leave their part alone. JSON that is neither null nor an object, and a
    // member not of its form, throw KXException naming it. The whole JSON is checked first: a
    // refused member changes nothing.
    void SetFromJson(const Json::Value& json);
    // SetFromJson for what a host stored of the data itself (the JSON ToJson gave, kept in
    // the host's own store; never a page's post): a name it holds is taken as a document
    // read from XML holds it, also one today's writers no longer take (an earlier release
    // stored it); whatever else SetFromJson refuses, this refuses too.
    void RestoreFromJson(const Json::Value& json);
    // For a caller that takes the IFC properties only as it has them: throws KXException "The
    // user data member "ifc_properties" is not taken: …" unless the posted form asks for no
    // change (null, {}, or what ToJson shows for the stored ones). Changes nothing. (The
    // element routes lay a post over the data with SetFromJson instead.)
    void CheckUnchangedIfcPropertiesJson(const Json::Value& posted) const;

    // A name as a JSON key: "PositionOriginZ" gives "position_origin_z"; with plural the
    // key is pluralised ("box" "boxes", "city" "cities", "day" "days").
    static std::string ToJsonName(const char* name, bool plural);
    static bool IsPluralName(const char* singular, const char* plural);
    // The generic conversion of a data subtree: attributes and child elements become
    // members (repeated children arrays), texts strings.
    static void ElementToJson(const TiXmlElement& element, Json::Value& out);

    // What the handles that view into the document hold of it. Every change that may
    // remove elements (a new content, a section cleared) is noted on it.
    ViewAnchor& GetViewAnchor() { return anchor; }
    // The XML document, null before first use.
    const TiXmlDocument* GetXmlDocument() const { return xmlDocument.get(); }

private:
    // SetFromJson; storedNames as RestoreFromJson takes them.
    void TakeJson(const Json::Value& json, bool storedNames);
    // What a restore takes beside the rest: the multiple values of "properties" (null when
    // absent or as held) and the data children of the generic conversion (none for those as
    // held). Each throws KXException naming a member it cannot take back as given.
    std::unique_ptr<TiXmlElement> RestoredMultiple(const Json::Value& properties) const;
    std::vector<std::unique_ptr<TiXmlElement>> RestoredDataChildren(const Json::Value& json) const;
    static std::unique_ptr<TiXmlElement> RestoredSynchronisation(const Json::Value& given,
                                                                 const ElementSynchronisationInfo& settings);
    void InitRoot();
    void ResetPointers();
    // Empties the document and records reason as its parse error; the refusal's result.
    int Refuse(const std::string& reason);
    const TiXmlElement* FindRoot() const;
    // written: the name is one to write (IsWritableXmlName); else one a document may hold.
    static void RequireDataName(const char* name, bool written = true);

    TiXmlDocument& Document() const;

    mutable std::unique_ptr<TiXmlDocument> xmlDocument;
    TiXmlElement* rootElement = nullptr;
    TiXmlElement* propertiesElement = nullptr;
    TiXmlElement* customPropertiesElement = nullptr;
    // A parse refusal TinyXML has no text for (too deep nesting).
    std::string parseErrorText;
    ViewAnchor anchor;
};
