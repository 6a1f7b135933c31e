#pragma once
// The menu commands a host add-on forwards to AddonBase::ExecuteAddonCommand. Most open a
// tool page of the web user interface; two act on the add-on itself.

#include "KXExport.h"

#include <cstdint>
#include <string>

namespace Korvec
{
enum AddonCommand : int32_t
{
    CommandNone = 0,
    CommandDetail = 475612,
    CommandDataVerification = 841539,
    CommandReports = 841540,
    CommandRavelcourtSettings = 841541,
    CommandRavelcourtInstanceAssignment = 841543,
    CommandRavelcourtTypeAssignment = 841544,
    CommandRavelcourtEstimations = 841545,
    CommandPalette = 984373,
    CommandMaterial = 2932489,
    CommandSandwich = 7163747,
    CommandSetting = 7456784,
    CommandOfflineSetting = 7456785,
    CommandSigning = 7845648,
    CommandCadastre = 8129215,
    // The web user interface reads its settings again.
    CommandReloadConfig = 9246787,
    // The plug-in manager scans, updates and checks its plug-ins again.
    CommandRestartPlugins = 9246788,
    CommandIfcTranslator = 9246789,
    CommandObject = 23290093,
    CommandWindLoad = 45849363,
};

// The tool path a command opens: a path under the server address and language, or a
// whole address when it holds "://"; empty for a command outside the table.
KX_EXPORT std::string GetAddonCommandToolPath(AddonCommand command);
} // namespace Korvec
