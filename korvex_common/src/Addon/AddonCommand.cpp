/*
 * Maps a menu command to the page it opens and yields an empty string for commands that open none.
 */
#include "Addon/AddonCommand.h"

namespace Korvec
{
std::string GetAddonCommandToolPath(AddonCommand command)
{
    switch (command)
    {
    case CommandDetail:
        return "detail";
    case CommandDataVerification:
        return "tools/data-verification";
    case CommandReports:
        return "tools/reports";
    case CommandRavelcourtSettings:
        return "ravelcourt/settings";
    case CommandRavelcourtInstanceAssignment:
        return "ravelcourt/instance-assignment";
    case CommandRavelcourtTypeAssignment:
        return "ravelcourt/type-assignment";
    case CommandRavelcourtEstimations:
        return "ravelcourt/estimations";
    case CommandPalette:
        return "palette";
    case CommandMaterial:
        return "material";
    case CommandSandwich:
        return "sandwich";
    case CommandSetting:
        return "setting";
    // The only entry with "://", so BuildToolUrl takes it as a whole address; the others get the
    // server address and language in front.
    case CommandOfflineSetting:
        return "client://setting/offline";
    case CommandSigning:
        return "tools/signing";
    case CommandCadastre:
        return "cadastre";
    case CommandIfcTranslator:
        return "help/ifc-translator";
    case CommandObject:
        return "object";
    case CommandWindLoad:
        return "tools/wind-load";
    // CommandNone, CommandReloadConfig and CommandRestartPlugins end here too, so an empty result
    // does not prove that the command is unknown.
    default:
        return std::string();
    }
}
} // namespace Korvec
