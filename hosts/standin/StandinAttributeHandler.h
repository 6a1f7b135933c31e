#pragma once
// The stand-in host's attributes: its pens, building materials and stories, read from and
// written to its model. Attribute user data is kept in memory for the run.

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

    // The model outlives the handler; the handler runs on the host's main thread.
    explicit StandinAttributeHandler(Json::Value& model);

    int GetAttribute(TAttributeType type, const std::string& id, int flags, Json::Value& out) override;
    int SetAttribute(TAttributeType type, std::string& id, Json::Value& data) override;
    int ListAttributes(TAttributeType type, int flags, Json::Value& out) override;
    void GetSupportedTypes(std::set<TAttributeType>& types) override;
    int GetAttributeUserData(TAttributeType type, const std::string& id, KorvexUserData& userData) override;
    int SetAttributeUserData(TAttributeType type, const std::string& id, const KorvexUserData& userData) override;

private:
    Json::Value& Collection(TAttributeType type);
    Json::Value* Find(TAttributeType type, const std::string& id);

    Json::Value& m_model;
    // Serialised user data by type and id.
    std::map<std::pair<int, std::string>, std::string> m_userData;
};
