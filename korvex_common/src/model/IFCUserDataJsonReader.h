#pragma once
// IFC user data read back from the JSON form IFCUserData::ToJSON writes, as a restore, a
// copy or a fresh document takes it: the sets, properties, value types, values and
// attributes the form shows, built so that the data written again gives that form. The
// form shows no descriptions or definitions, and a boolean's or logical's display text is a
// word of the language shown in: none of these is made up.

#include <json/value.h>
#include <tinyxml.h>

#include <memory>
#include <string>

class IFCUserDataJsonReader
{
public:
    // The longest chain of base types taken: what a user-data document's nesting leaves
    // below a property's value type (KorvexUserData, CustomProperties, IfcProperties,
    // IFCPropertySet, IFCProperty and the value type above it, its "Name" below).
    static constexpr int MaxBaseTypes = 248;

    // The data the JSON shows, as the children of a new element named rootName. null and {}
    // ask for nothing: null is returned. JSON of another form is refused with KXException
    // "The MEMBER is not taken: " and where and why (member names the JSON: "member \"ifc\"").
    // held: the data the result is to replace, whose element and attribute names are taken
    // as they stand even where no writer takes them any more; every other name must be one
    // the writers take (KXXMLUtils::IsWritableXmlName), unless storedNames: the JSON is what
    // the data gave when it was stored, and each name a document may hold
    // (KXXMLUtils::IsValidXmlName) is taken as it stands.
    static std::unique_ptr<TiXmlElement> Read(const Json::Value& json, const char* rootName,
                                              const std::string& member, const TiXmlNode* held = nullptr,
                                              bool storedNames = false);
    // The one rule of every reader that takes this JSON into IFC data (a restore, a copy, a
    // new element, a page's edit, a host's): the content held is to have (a root named
    // rootName, or held's own, whose children replace held's), or null when the JSON asks for
    // no change (null, {}, or the form held gives, marks of repeated names aside). What the
    // JSON changed is changed and the rest keeps all held holds beside the form
    // (IFCUserDataJsonMerge); a top member the JSON leaves out ("psets", "updated",
    // "attributes") keeps its part. Refusals as Read's, and a change that would lose what the
    // form leaves out, naming its part; nothing is changed.
    static std::unique_ptr<TiXmlElement> Take(const Json::Value& json, const char* rootName,
                                              const std::string& member, const TiXmlNode* held,
                                              bool storedNames = false);
    // Whether the JSON is the form held (an IFC data root) gives, marks of repeated names
    // aside: read back, it would only lose what the form leaves out. False without held.
    static bool ShowsHeld(const Json::Value& json, const TiXmlNode* held);
    // Replaces target's children by copies of data's; target's attributes stay.
    static void Replace(TiXmlNode& target, const TiXmlElement& data);
};
