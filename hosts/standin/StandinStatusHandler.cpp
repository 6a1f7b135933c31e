#include "StandinStatusHandler.h"

#include "Addon/AddonBase.h"
#include "CUtils.h"
#include "Exceptions.h"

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
    // The host selects element ids it knows; anything else is the page's mistake.
    if (!selection.isArray())
        throw KXException("The selection must be an array of element ids");
    for (const Json::Value& id : selection)
    {
        if (!id.isString())
            throw KXException("The selection must be an array of element ids");
    }
    m_model["selection"] = selection;
    SelectionChanged();
}

bool StandinStatusHandler::DoGetPens(Json::Value& pens)
{
    pens = m_model["pens"];
    return true;
}
