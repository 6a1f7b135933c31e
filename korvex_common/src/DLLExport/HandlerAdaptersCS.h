#pragma once
// The route handlers of a managed host's add-on: each implements a handler's operations
// by calling the host's registered functions.

#include "Addon/StatusHandlerBase.h"
#include "KXExport.h"

class AddonCS;

class KX_EXPORT StatusHandlerCS : public StatusHandlerBase
{
public:
    // Serves "selection" and "pens" when the host has registered their functions.
    explicit StatusHandlerCS(AddonCS& addon);

protected:
    bool DoGetSelection(Json::Value& selection, bool reserved) override;
    void DoSetSelection(const Json::Value& selection) override;
    bool DoGetPens(Json::Value& pens) override;
    bool DoGetAddonInfo(Json::Value& info) override;
    bool DoGetLocalizationInfo(Json::Value& info) override;
    void ReloadLocalizations() override;

private:
    AddonCS& m_addonCS;
};
