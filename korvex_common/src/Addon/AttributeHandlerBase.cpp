/*
 * Serves attribute requests by translating path, query and body into one call of the host's
 * virtual operations and turning the outcome into an HTTP answer. RegisterRoutes has to run first:
 * it stores the add-on and fills the set of supported types, against which HandleRequest checks
 * each request. A GET reads or lists with flags from RequestFlagsFor, a POST creates or modifies,
 * and both finish in Answer. Requests refused before a host operation runs get status 400, while
 * an error code from the host gets 500.
 */
#include "Addon/AttributeHandlerBase.h"

#include "Addon/AddonBase.h"
#include "CUtils.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPRoute.h"
#include "Network/URI.h"
#include "json/JsonUtils.h"

#include <strings.h>
#include <utility>

namespace
{
// The index is the numeric value of TAttributeType, so the order here has to match the enum; a
// text inserted in the middle would shift the types after it.
const char* const AttributeTypeTexts[] = {"unknown",
                                          "pen",
                                          "layer",
                                          "line",
                                          "fill",
                                          "sandwich",
                                          "surface_material",
                                          "city",
                                          "layer_combination",
                                          "zone_category",
                                          "font",
                                          "profile",
                                          "pen_table",
                                          "dimension_preference",
                                          "building_material",
                                          "texture",
                                          "story",
                                          "object",
                                          "design_option",
                                          "design_option_combination",
                                          "design_option_set"};
constexpr int AttributeTypeCount = sizeof AttributeTypeTexts / sizeof AttributeTypeTexts[0];

const std::string RoutePrefix = "attribute/";
const char* const HtmlContentType = "text/html; charset=utf-8";

// A decimal query parameter: present (and its value, 0 when it does not parse).
bool Parameter(const URI& uri, const wchar_t* name, int& value)
{
    // The text lookup alone decides whether the parameter is present. When it is absent, value
    // keeps what the caller had.
    std::wstring text;
    if (!uri.GetParameter(name, text))
        return false;
    value = 0;
    uri.GetParameter(name, value);
    return true;
}
} // namespace

TAttributeType AttributeTypeFromString(const std::string& text)
{
    for (int type = 0; type < AttributeTypeCount; ++type)
    {
        // strcasecmp stops at the first NUL, so the length comparison is what rejects "pen"
        // followed by a NUL and more text. "Story" matches at index 16.
        if (strcasecmp(text.c_str(), AttributeTypeTexts[type]) == 0 &&
            text.size() == std::char_traits<char>::length(AttributeTypeTexts[type]))
            return static_cast<TAttributeType>(type);
    }
    return AttributeType_Unknown;
}

const char* AttributeTypeToString(TAttributeType type)
{
    // Guards the table against numbers cast to the enum: -1 and 21 give "error", while 0 is inside
    // the table and gives "unknown".
    if (type < 0 || type >= AttributeTypeCount)
        return "error";
    return AttributeTypeTexts[type];
}

AttributeHandlerBase::~AttributeHandlerBase()
{
    // The pointer stays null when RegisterRoutes never ran. Otherwise it is used here without
    // being owned, so the add-on has to outlive the handler.
    if (m_addon != nullptr)
        m_addon->UnregisterRequestHandler(this, L"");
}

void AttributeHandlerBase::RegisterRoutes(AddonBase& addon)
{
    m_addon = &addon;
    // The host's override is not reachable from this base's constructor, which is why the types
    // are asked for here. Until then the set is empty and HandleRequest refuses all types.
    GetSupportedTypes(m_supported);
    for (TAttributeType type : m_supported)
    {
        // Values outside 1 to 20 have no usable name and would register "attribute/unknown" or
        // "attribute/error".
        if (type < AttributeType_Pen || type > AttributeType_DesignOptionSet)
            continue;
        std::wstring pattern = CUtils::StringUTF8ToWstring(RoutePrefix + AttributeTypeToString(type));
        if (type != AttributeType_Story)
            pattern += L"/(id)";
        addon.RegisterRequestHandler(*this, pattern, HTTPRoute::FlagJsonBody);
    }
}

int AttributeHandlerBase::RequestFlagsFor(TAttributeType type, const URI& uri)
{
    int flags = 0;
    if (uri.GetFlagParameter(L"details", false))
        flags |= FlagDetails;
    if (uri.GetFlagParameter(L"user_data", false))
        flags |= FlagUserData;
    // The parameter that asks for children is named differently per type, so "pens" counts for a
    // pen table and is ignored for a layer combination.
    const wchar_t* children = nullptr;
    switch (type)
    {
    case AttributeType_PenTable:
        children = L"pens";
        break;
    case AttributeType_LayerCombination:
        children = L"layers";
        break;
    case AttributeType_Line:
    case AttributeType_Fill:
    case AttributeType_Profile:
        children = L"definitions";
        break;
    default:
        break;
    }
    if (children != nullptr && uri.GetFlagParameter(children, false))
        flags |= FlagChildren;
    int value = 0;
    // An explicit value wins over the default, which is on for pens alone: without "array" a pen
    // request gets the flag, with "array=0" it does not.
    if (Parameter(uri, L"array", value) ? value != 0 : type == AttributeType_Pen)
        flags |= FlagArray;
    // Both parameters have three states, and an absent one sets neither flag. For a texture,
    // "missing_picture=1" gives FlagMissingPicture and 0 gives FlagWithPicture; "filter_user_data"
    // is read for the other types only.
    if (type == AttributeType_Texture)
    {
        if (Parameter(uri, L"missing_picture", value))
            flags |= value >= 1 ? FlagMissingPicture : FlagWithPicture;
    }
    else if (Parameter(uri, L"filter_user_data", value))
        flags |= value != 0 ? FlagFilterUserData : FlagUnfilteredUserData;
    return flags;
}

void AttributeHandlerBase::HandleRequest(HTTPRequest& request)
{
    // A true result means the request has been taken over and must not be answered again here. On
    // false the work goes on in the current thread.
    if (m_addon != nullptr && !m_addon->IsCurrentThreadMain() &&
        m_addon->HandleRequestInMainThread(*this, request, false))
        return;

    const URI& uri = request.GetURI();
    const std::string path = CUtils::WstringToStringUTF8(uri.GetLocalPart());
    // This check also protects the substr below, which would throw for a path shorter than the
    // prefix.
    if (path.compare(0, RoutePrefix.size(), RoutePrefix) != 0)
    {
        request.RespondHttp(path + " is not valid attribute type", 400, HtmlContentType, "");
        return;
    }
    const std::string typeText = path.substr(RoutePrefix.size());
    const TAttributeType type = AttributeTypeFromString(typeText);
    // Refuses unknown names as well as known types that the host did not list.
    if (m_supported.count(type) == 0)
    {
        request.RespondHttp(typeText + " is not supported attribute type", 400, HtmlContentType, "");
        return;
    }

    const int flags = RequestFlagsFor(type, uri);
    const std::string method = request.GetMethod();
    std::wstring wideId;
    // GET goes by the presence of the parameter, so an empty id still reaches GetAttribute; POST
    // goes by whether the text is empty.
    const bool hasId = uri.GetParameter(L"id", wideId);
    std::string id = CUtils::WstringToStringUTF8(wideId);
    Json::Value value;
    int result = 0;
    if (method == "GET")
        result = hasId ? GetAttribute(type, id, flags, value) : ListAttributes(type, flags, value);
    else if (method == "POST")
    {
        Json::Value data;
        if (!JsonUtils::Parse(request.GetBody(), data))
        {
            value["error"] = ErrorInvalidJson;
            value["message"] = "Invalid data format. Must be well formatted JSON.";
            request.RespondJson(value, 400, "");
            return;
        }
        // Has to be taken before SetAttribute, which stores the new id in the same string and
        // would make a creation look like an update.
        const bool created = id.empty();
        result = SetAttribute(type, id, data);
        if (result == 0)
        {
            value = Json::Value(Json::objectValue);
            value["message"] = created ? typeText + "Item created" : typeText + " was updated";
            if (created && !id.empty())
                value["id"] = id;
        }
    }
    else
    {
        value["error"] = ErrorUnsupportedMethod;
        value["message"] = "Unsupported method";
        request.RespondJson(value, 400, "");
        return;
    }
    Answer(request, result, value);
}

void AttributeHandlerBase::Answer(HTTPRequest& request, int result, Json::Value& value)
{
    if (result == 0)
    {
        request.RespondJson(std::move(value), 200, "");
        return;
    }
    // A list or plain value has no place for an error code, so it is wrapped: result 5 with [1,2]
    // becomes {"error":5,"res":[1,2]}. An object keeps an "error" the host has already put in it.
    if (!value.isObject())
    {
        Json::Value answer(Json::objectValue);
        answer["error"] = result;
        answer["res"] = value;
        value.swap(answer);
    }
    else if (!value.isMember("error"))
        value["error"] = result;
    request.RespondJson(std::move(value), 500, "");
}
