#include "DLLExport/HandlerAdaptersCS.h"

#include "DLLExport/AddonCS.h"
#include "DLLExport/ExportGuard.h"
#include "DLLExport/HostText.h"
#include "platform/SystemStrings.h"

#include <memory>

using namespace FlatInterface;

namespace
{
// A system string the host may replace while it holds its address; whatever it holds
// at the end is freed.
class HostJson
{
public:
    explicit HostJson(const Json::Value& value) : m_text(JsonToHostString(value)) {}
    ~HostJson() { SysFreeString(m_text); }
    HostJson(const HostJson&) = delete;
    HostJson& operator=(const HostJson&) = delete;

    char16_t** Address() { return &m_text; }
    bool ParseInto(Json::Value& target) const { return ParseHostJson(m_text, target); }

private:
    char16_t* m_text;
};

// Hands the value to the host function and takes back what it left; the function's
// answer and-ed with whether that parsed.
template <typename Function, typename... Args>
bool ExchangeJson(Function function, Json::Value& value, Args... args)
{
    HostJson json(value);
    const bool answer = CallHost(function, json.Address(), args...);
    const bool parsed = json.ParseInto(value);
    return answer && parsed;
}
} // namespace

StatusHandlerCS::StatusHandlerCS(AddonCS& addon) : StatusHandlerBase(addon), m_addonCS(addon)
{
    const AddonCS::StatusCallbacks callbacks = addon.GetStatusCallbacks();
    if (callbacks.getSelection != nullptr)
        RegisterSelection();
    if (callbacks.getPens != nullptr)
        RegisterPens();
}

bool StatusHandlerCS::DoGetSelection(Json::Value& selection, bool reserved)
{
    const auto function = m_addonCS.GetStatusCallbacks().getSelection;
    return function != nullptr && ExchangeJson(function, selection, reserved);
}

void StatusHandlerCS::DoSetSelection(const Json::Value& selection)
{
    const auto function = m_addonCS.GetStatusCallbacks().setSelection;
    if (function == nullptr)
    {
        StatusHandlerBase::DoSetSelection(selection);
        return;
    }
    // What the host leaves is not read back.
    HostJson json(selection);
    CallHost(function, json.Address());
}

bool StatusHandlerCS::DoGetPens(Json::Value& pens)
{
    const auto function = m_addonCS.GetStatusCallbacks().getPens;
    return function != nullptr && ExchangeJson(function, pens);
}

bool StatusHandlerCS::DoGetAddonInfo(Json::Value& info)
{
    const bool filled = StatusHandlerBase::DoGetAddonInfo(info);
    const auto function = m_addonCS.GetStatusCallbacks().getAddonInfo;
    return function != nullptr ? ExchangeJson(function, info) : filled;
}

bool StatusHandlerCS::DoGetLocalizationInfo(Json::Value& info)
{
    const bool filled = StatusHandlerBase::DoGetLocalizationInfo(info);
    const auto function = m_addonCS.GetStatusCallbacks().getLocalizationInfo;
    return function != nullptr ? ExchangeJson(function, info) : filled;
}

void StatusHandlerCS::ReloadLocalizations()
{
    StatusHandlerBase::ReloadLocalizations();
    if (const auto function = m_addonCS.GetStatusCallbacks().reloadLocalizations)
        CallHost(function);
}
