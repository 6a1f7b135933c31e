#pragma once
// What the add-on tells about itself: its name, the plug-in server, the brand, the host
// software and the build type.

#include "KXExport.h"
#include <string>

class KX_EXPORT AddonIdentification
{
public:
    virtual std::wstring GetAddonName() = 0;
    virtual std::string GetPluginServerUrl() = 0;
    virtual std::string GetBrandGuid() = 0;
    virtual std::wstring GetSoftware() = 0;
    virtual std::wstring GetBuildType() = 0;

protected:
    ~AddonIdentification() = default;
};
