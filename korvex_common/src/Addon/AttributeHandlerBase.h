#pragma once
// The attribute routes of the web user interface: lists, reads, creates and modifies the
// host's attribute definitions (pens, layers, stories, ...) as JSON. Everything about an
// attribute comes from the host, which derives from this class: the handler checks the
// path, turns the query into flags, calls one of the host's operations and answers its
// result.

#include "KXExport.h"
#include "Network/MHTTPRequestHandler.h"

#include <json/value.h>
#include <set>
#include <string>

class AddonBase;
class HTTPRequest;
class KorvexUserData;
class URI;

enum TAttributeType : int
{
    AttributeType_Unknown = 0,
    AttributeType_Pen = 1,
    AttributeType_Layer = 2,
    AttributeType_Line = 3,
    AttributeType_Fill = 4,
    AttributeType_Sandwich = 5,
    AttributeType_SurfaceMaterial = 6,
    AttributeType_City = 7,
    AttributeType_LayerCombination = 8,
    AttributeType_ZoneCategory = 9,
    AttributeType_Font = 10,
    AttributeType_Profile = 11,
    AttributeType_PenTable = 12,
    AttributeType_DimensionPreference = 13,
    AttributeType_BuildingMaterial = 14,
    AttributeType_Texture = 15,
    AttributeType_Story = 16,
    AttributeType_Object = 17,
    AttributeType_DesignOption = 18,
    AttributeType_DesignOptionCombination = 19,
    AttributeType_DesignOptionSet = 20,
};

// The type of a text ("pen", "Story"; case-insensitive, whole text), 0 for any other.
KX_EXPORT TAttributeType AttributeTypeFromString(const std::string& text);
// "pen" and the like; "error" for a value outside the table.
KX_EXPORT const char* AttributeTypeToString(TAttributeType type);

class KX_EXPORT AttributeHandlerBase : public MHTTPRequestHandler
{
public:
    // Request flags handed to GetAttribute and ListAttributes.
    enum RequestFlags : int
    {
        FlagDetails = 0x1,
        FlagUserData = 0x2,
        FlagChildren = 0x4, // pens of a pen table, layers of a combination, definitions
        FlagArray = 0x1000,
        FlagMissingPicture = 0x2000,
        FlagWithPicture = 0x4000,
        FlagFilterUserData = 0x8000,
        FlagUnfilteredUserData = 0x10000,
    };
    // The handler's own error codes.
    static constexpr int ErrorUnsupportedMethod = -1;
    static constexpr int ErrorInvalidJson = -2;

    AttributeHandlerBase() = default;
    ~AttributeHandlerBase() override;

    void HandleRequest(HTTPRequest& request) override;
    // Asks the host for its types once and registers "attribute/TYPE/(id)" for each
    // ("attribute/story" without an id). The add-on keeps the handler.
    void RegisterRoutes(AddonBase& addon);

    // The host's operations: 0 on success, the host's error code otherwise.
    virtual int GetAttribute(TAttributeType type, const std::string& id, int flags, Json::Value& out) = 0;
    // Creates the attribute when id is empty (and stores the new id in it), else modifies it.
    // The data, parsed from the page's post, is the host's to take (swap it, move it): the
    // post's JSON bound holds the parse, and a copy would cost as much again.
    virtual int SetAttribute(TAttributeType type, std::string& id, Json::Value& data) = 0;
    virtual int ListAttributes(TAttributeType type, int flags, Json::Value& out) = 0;
    virtual void GetSupportedTypes(std::set<TAttributeType>& types) = 0;
    virtual int GetAttributeUserData(TAttributeType type, const std::string& id, KorvexUserData& userData) = 0;
    virtual int SetAttributeUserData(TAttributeType type, const std::string& id,
                                     const KorvexUserData& userData) = 0;

    // The flags a query asks for, for an attribute of the type.
    static int RequestFlagsFor(TAttributeType type, const URI& uri);

private:
    void Answer(HTTPRequest& request, int result, Json::Value& value);

    AddonBase* m_addon = nullptr;
    std::set<TAttributeType> m_supported;
};
