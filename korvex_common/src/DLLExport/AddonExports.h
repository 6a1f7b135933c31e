#pragma once
// Flat exports of the add-on of a managed host. The handle AddonBase_Create returns is
// the first argument of every other one; none throws (failures go to the host's
// exception callback).

#include "Addon/CompletableBase.h"
#include "Addon/ProjectSettingsCS.h"
#include "DLLExport/AddonCS.h"
#include "KXExport.h"

#include <cstdint>

extern "C"
{
    // version: the host's 28-byte record (null: 0.0.0); pump: the host's message pump,
    // installed for the rest of the process (null keeps the one installed before).
    // Null when the add-on cannot be made.
    KX_EXPORT AddonCS* AddonBase_Create(bool runHostCallsOnMainThread, bool runFileOperationsOnMainThread,
                                        int32_t itemCheckPeriodSeconds, const KXVersion* version,
                                        decltype(AddonCS::Callbacks::processCompleted) processCompleted,
                                        decltype(AddonCS::Callbacks::credentials) credentials,
                                        decltype(AddonCS::Callbacks::processDirectory) processDirectory,
                                        decltype(AddonCS::Callbacks::customMessage) customMessage,
                                        decltype(AddonCS::Callbacks::addonFinished) addonFinished,
                                        decltype(AddonCS::Callbacks::newProgressWindow) newProgressWindow,
                                        decltype(AddonCS::Callbacks::showApproval) showApproval,
                                        decltype(AddonCS::Callbacks::showAlert) showAlert,
                                        decltype(AddonCS::Callbacks::showWarning) showWarning,
                                        CompletableBase::MessagePump pump,
                                        decltype(AddonCS::Callbacks::executeUndoable) executeUndoable);
    KX_EXPORT void AddonBase_Delete(AddonCS* addon);
    // On the host's main thread; null texts count as empty.
    KX_EXPORT void AddonBase_InitAddon(AddonCS* addon, void* mainWindow, const char* software,
                                       const char* brand, const char* serverAddress, bool hideOnClose);
    // The server on the loopback interface, plain HTTP.
    KX_EXPORT void AddonBase_InitServer(AddonCS* addon, int32_t firstPort, int32_t portRange);
    // The host's main loop: waits up to ms for the add-on's main-thread work, runs it on
    // the calling thread and answers how many messages ran (-1 for a null handle).
    KX_EXPORT int32_t AddonBase_DispatchMessages(AddonCS* addon, int32_t ms);

    // Before AddonBase_InitAddon, which makes the status routes from the functions present.
    KX_EXPORT void AddonBase_RegisterStatusHandler(
        AddonCS* addon, decltype(AddonCS::StatusCallbacks::getSelection) getSelection,
        decltype(AddonCS::StatusCallbacks::setSelection) setSelection,
        decltype(AddonCS::StatusCallbacks::getPens) getPens,
        decltype(AddonCS::StatusCallbacks::getAddonInfo) getAddonInfo,
        decltype(AddonCS::StatusCallbacks::getLocalizationInfo) getLocalizationInfo,
        decltype(AddonCS::StatusCallbacks::reloadLocalizations) reloadLocalizations);

    // Before AddonBase_InitServer, which makes the attribute, element and custom-data
    // routes from the functions present. Attribute routes need supportedTypes.
    KX_EXPORT void AddonBase_RegisterAttributeHandler(
        AddonCS* addon, decltype(AddonCS::AttributeCallbacks::getAttribute) getAttribute,
        decltype(AddonCS::AttributeCallbacks::setAttribute) setAttribute,
        decltype(AddonCS::AttributeCallbacks::listAttributes) listAttributes,
        decltype(AddonCS::AttributeCallbacks::supportedTypes) supportedTypes,
        decltype(AddonCS::AttributeCallbacks::getUserData) getUserData,
        decltype(AddonCS::AttributeCallbacks::setUserData) setUserData);
    // The list and delete functions, the thirteen getters (wall, slab, roof, shell, door,
    // window, skylight, lamp, beam, column, object, opening, zone) and the request function.
    KX_EXPORT void AddonBase_RegisterElementHandler(
        AddonCS* addon, decltype(AddonCS::ElementCallbacks::list) list,
        decltype(AddonCS::ElementCallbacks::remove) remove, AddonCS::ElementCallbacks::Getter wall,
        AddonCS::ElementCallbacks::Getter slab, AddonCS::ElementCallbacks::Getter roof,
        AddonCS::ElementCallbacks::Getter shell, AddonCS::ElementCallbacks::Getter door,
        AddonCS::ElementCallbacks::Getter window, AddonCS::ElementCallbacks::Getter skylight,
        AddonCS::ElementCallbacks::Getter lamp, AddonCS::ElementCallbacks::Getter beam,
        AddonCS::ElementCallbacks::Getter column, AddonCS::ElementCallbacks::Getter object,
        AddonCS::ElementCallbacks::Getter opening, AddonCS::ElementCallbacks::Getter zone,
        decltype(AddonCS::ElementCallbacks::handleRequest) handleRequest);
    // The project-data function is asked only when the add-on-data one is given too.
    KX_EXPORT void AddonBase_RegisterCustomDataHandler(AddonCS* addon, AddonCS::CustomDataCallback projectData,
                                                       AddonCS::CustomDataCallback addonData);
    // The library's own element request handling, for a host request function that took
    // the request (it then completes its id).
    KX_EXPORT void ElementHandler_DefaultRequestHandle(ElementHandlerBase* handler, HTTPRequest* request);

    KX_EXPORT void AddonBase_ProjectOpened(AddonCS* addon);
    KX_EXPORT void AddonBase_ProjectClosed(AddonCS* addon);
    KX_EXPORT void AddonBase_ProjectSettingsChanged(AddonCS* addon);
    KX_EXPORT void AddonBase_SelectionChanged(AddonCS* addon);
    KX_EXPORT void AddonBase_ShowCefWindow(AddonCS* addon);
    KX_EXPORT void AddonBase_CloseCefWindow(AddonCS* addon);
    // A null handle tests without credentials.
    KX_EXPORT void AddonBase_TestNetworkConnectivity(AddonCS* addon, const char* url);

    // On the host's main thread after InitAddon; -1 when the command could not run (reported).
    KX_EXPORT int32_t AddonBase_ExecuteAddonCommand(AddonCS* addon, int32_t command);
    // A null path counts as empty.
    KX_EXPORT int32_t AddonBase_ExecuteAddonCustomCommand(AddonCS* addon, const char16_t* toolPath);
    // The plug-in's answer (JSON text) as a system string; null when the run failed (reported).
    KX_EXPORT char16_t* AddonBase_ExecutePlugin(AddonCS* addon, const char16_t* name,
                                                const char16_t* request);

    // Converts the folder's cadastral files into drawings; false for a null path.
    KX_EXPORT bool AddonBase_PreprocessDirectory(AddonCS* addon, const char16_t* folder);
    // Decorates the IFC file the host exported and packs it with the material report into
    // an archive beside it; the archive's file name, null when the run failed (reported).
    KX_EXPORT char16_t* AddonBase_DecorateIfcExport(AddonCS* addon, const char16_t* source, const char16_t* title,
                                                    int32_t deleteSource);

    // Note the order: caption first.
    KX_EXPORT void AddonBase_ShowAlert(AddonCS* addon, const char16_t* caption, const char16_t* message);
    KX_EXPORT bool AddonBase_ShowApproval(AddonCS* addon, const char16_t* caption, const char16_t* message);
    KX_EXPORT void AddonBase_ShowWarning(AddonCS* addon, const char16_t* message);

    // Project settings kept by the host: every ProjectSettings made from now on loads
    // from and saves to these functions (each may be null).
    KX_EXPORT void InitProjectSettings(decltype(ProjectSettingsCS::HostFunctions::load) load,
                                       decltype(ProjectSettingsCS::HostFunctions::save) save,
                                       decltype(ProjectSettingsCS::HostFunctions::basePoint) basePoint);
}
