#pragma once
// The stand-in host's attributes: its pens, building materials and stories, read from and
// written to its model. Attribute user data is kept in memory for the run. A post takes one
// attribute (a JSON object; without an id, one naming the "index" of an attribute changes it,
// one without is new) or, without an id, the list as the list route gives it (an array:
// items with the "index" of an attribute change it, items without one are new); a post that
// only changes is answered "<type> was updated". What it cannot take is refused with 400 and
// the reason: among others a pen other than an index, a colour "R,G,B" (0 to 255 each) and a
// width in millimetres greater than 0 (a change keeps the members it leaves out; a new pen
// gives both).

#include "Addon/AttributeHandlerBase.h"

#include <json/value.h>
#include <map>
#include <string>

class StandinAttributeHandler : public AttributeHandlerBase
{
public:
    // The host's code for an attribute it does not have.
    static constexpr int ErrorNoSuchAttribute = 7;
    // ... and for attribute data that is not an object.
    static constexpr int ErrorInvalidData = 8;

    // The model and the add-on (whose routes tell refusals; none: its operations alone are
    // used) outlive the handler; the handler runs on the host's main thread.
    explicit StandinAttributeHandler(Json::Value& model, AddonBase* addon = nullptr);

    void HandleRequest(HTTPRequest& request) override;

    int GetAttribute(TAttributeType type, const std::string& id, int flags, Json::Value& out) override;
    int SetAttribute(TAttributeType type, std::string& id, Json::Value& data) override;
    int ListAttributes(TAttributeType type, int flags, Json::Value& out) override;
    void GetSupportedTypes(std::set<TAttributeType>& types) override;
    int GetAttributeUserData(TAttributeType type, const std::string& id, KorvexUserData& userData) override;
    int SetAttributeUserData(TAttributeType type, const std::string& id, const KorvexUserData& userData) override;

private:
    Json::Value& Collection(TAttributeType type);
    Json::Value* Find(TAttributeType type, const std::string& id);
    // The attributes of the type by their index as text.
    std::map<std::string, Json::Value*> ByIndex(TAttributeType type);
    // Why the data posted for the type (and id) cannot be taken; empty when it can.
    std::string Refusal(TAttributeType type, const std::string& id, const Json::Value& data);
    // Whether data posted without an id only changes attributes the host has (none new).
    bool ChangesOnly(TAttributeType type, const Json::Value& data);
    // A new attribute of the type with the next index; its id.
    std::string Create(TAttributeType type, Json::Value& data);

    AddonBase* const m_addon;
    Json::Value& m_model;
    // Serialised user data by type and id.
    std::map<std::pair<int, std::string>, std::string> m_userData;
};
