#include "StandinStatusHandler.h"

#include "Addon/AddonBase.h"
#include "CUtils.h"
#include "Exceptions.h"

#include <string>
#include <unordered_set>

StandinStatusHandler::StandinStatusHandler(AddonBase& addon, Json::Value& model)
    : StatusHandlerBase(addon), m_model(model)
{
    RegisterSelectionAndPens();
}

bool StandinStatusHandler::DoGetAddonInfo(Json::Value& info)
{
    StatusHandlerBase::DoGetAddonInfo(info);
    info["SERVER"] = "Korvex stand-in host";
    // The host is versioned with the project, as the add-on is.
    info["SERVER_VERSION"] = CUtils::WstringToStringUTF8(GetAddon().GetAddOnVersion());
    return true;
}

bool StandinStatusHandler::DoGetSelection(Json::Value& selection, bool /*reserved*/)
{
    selection = m_model["selection"];
    return true;
}

void StandinStatusHandler::DoSetSelection(const Json::Value& selection)
{
    // The host selects element ids it knows; anything else is the page's mistake, refused
    // whole with the selection left as it was.
    if (!selection.isArray())
        throw KXException(InvalidSelectionCode, "The selection must be an array of element ids");
    std::unordered_set<std::string> known;
    // Ids as the element routes serve them: a number the model holds is listed as its text.
    for (const Json::Value& element : m_model["elements"])
    {
        const Json::Value& id = element.isObject() ? element["id"] : Json::Value::nullSingleton();
        if (id.isString() || id.isNumeric())
            known.insert(id.asString());
    }
    for (const Json::Value& id : selection)
    {
        if (!id.isString())
            throw KXException(InvalidSelectionCode, "The selection must be an array of element ids");
        if (known.count(id.asString()) == 0)
            throw KXException(InvalidSelectionCode,
                              ("No element has the id \"" + id.asString() + "\"").c_str());
    }
    m_model["selection"] = selection;
    SelectionChanged();
}

bool StandinStatusHandler::DoGetPens(Json::Value& pens)
{
    pens = m_model["pens"];
    return true;
}
