#pragma once
// The stand-in host's status routes: the add-on's description names this host, and the
// host's selection and pens come from (and go to) its model.

#include "Addon/StatusHandlerBase.h"

#include <json/value.h>

class StandinStatusHandler : public StatusHandlerBase
{
public:
    // The model outlives the handler; the handler runs on the host's main thread.
    StandinStatusHandler(AddonBase& addon, Json::Value& model);

protected:
    bool DoGetAddonInfo(Json::Value& info) override;
    bool DoGetSelection(Json::Value& selection, bool reserved) override;
    void DoSetSelection(const Json::Value& selection) override;
    bool DoGetPens(Json::Value& pens) override;

private:
    Json::Value& m_model;
};
