/*
 * A host outside C++ drives the add-on through these flat functions: each turns its handles and
 * texts into C++ values, forwards the call and turns the result back. A guard wraps every entry,
 * so an exception ends in the entry's failure value, or in nothing for a void entry, instead of
 * crossing into the host. Entries that work on an add-on pass through InAddon, which keeps it in
 * use for the length of the call. The host first creates the add-on, then registers its status
 * functions before AddonBase_InitAddon and its attribute, element and custom-data functions before
 * AddonBase_InitServer, because routes are made from what is registered by then.
 */
#include "DLLExport/AddonExports.h"

#include "Addon/ElementHandlerBase.h"
#include "DLLExport/ExportGuard.h"
#include "DLLExport/FlatHandles.h"
#include "DLLExport/HandedRequest.h"
#include "DLLExport/HostText.h"
#include "Exceptions.h"
#include "Network/HTTPRequest.h"
#include "Network/SocketFactory.h"
#include "Network/URI.h"
#include "platform/CrashHandler.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>

using namespace FlatInterface;

// The host hands its version record as it lays it out: three 32-bit numbers and 16
// bytes of date, NUL-terminated or not.
static_assert(sizeof(KXVersion) == 28, "the host's version record is 28 bytes");
// AddonBase_Create copies the record straight from the host's memory. That holds only while
// KXVersion has no constructor logic or owned members in its copy, and while its size stays 3 * 4
// + 16 = 28 bytes.
static_assert(std::is_trivially_copyable_v<KXVersion>, "the host's version record is copied as bytes");

namespace
{
// The body of an entry of the add-on: a use of it (AddonBase::UseScope), so that a deletion
// asked meanwhile, from a callback the body makes into the host or from another thread,
// waits until the entry returns; the entry's return then deletes it. Nothing of the add-on
// is used after the body.
template <typename Body> auto InAddon(AddonCS* addon, Body&& body)
{
    // Empty until NamedAddon fills it. As a local of this function it outlives the body, so the
    // use ends only after the body has finished.
    std::optional<AddonBase::UseScope> use;
    AddonCS& target = NamedAddon(addon, use);
    // The result is built before the use is released, so a body may compute it from the add-on's
    // state. The plain auto return type also turns a reference into a value, so none into the
    // add-on leaves here. A void body works as well.
    return body(target);
}

// Keeps null away from std::string, for which construction from a null pointer is undefined. The
// result points at the caller's text or at a literal, so nothing has to be freed.
const char* TextOrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// The entries that initialise the add-on and the server and run its commands start long
// work: they run under the crash guard as well, around the export guard (which throws
// nothing). The outer export guard takes what setting up the crash guard may throw.
template <typename Result, typename Body> Result CrashGuarded(Result failure, Body&& body) noexcept
{
    // The inner guard catches what the body throws, so no exception travels through RunGuarded;
    // both guards give the same failure value. Result is named by the caller, as in
    // CrashGuarded<int32_t>(-1, ...), and is not left to deduction.
    return Guard(failure, [&] { return CrashHandler::RunGuarded([&] { return Guard(failure, body); }); });
}

// The form for entries without a result. A call with a single argument can only mean this
// overload, since the other also needs a failure value.
template <typename Body> void CrashGuarded(Body&& body) noexcept
{
    Guard([&] { CrashHandler::RunGuarded([&] { Guard(body); }); });
}

// How long a connection made to test the network stays in the pool for the browser.
constexpr int ConnectivityKeepAliveSeconds = 10;
} // namespace

// Returns a handle that the host keeps and gives to the other entries, or null when anything here
// throws. The host ends it with AddonBase_Delete.
AddonCS* AddonBase_Create(bool runHostCallsOnMainThread, bool runFileOperationsOnMainThread,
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
                          decltype(AddonCS::Callbacks::executeUndoable) executeUndoable)
{
    // The type is spelled out because nullptr alone would be deduced as std::nullptr_t, not as a
    // pointer to the add-on.
    return Guard<AddonCS*>(nullptr,
                           [&]
                           {
                               // Set before the add-on exists, so that it is in place for any wait
                               // that follows. The pump belongs to CompletableBase and not to this
                               // add-on; null leaves the present one alone.
                               if (pump != nullptr)
                                   CompletableBase::SetMessagePump(pump);
                               // Filled by name, since the parameter list is not quite the struct:
                               // pump stands between showWarning and executeUndoable but is no
                               // member of it.
                               AddonCS::Callbacks callbacks;
                               callbacks.processCompleted = processCompleted;
                               callbacks.credentials = credentials;
                               callbacks.processDirectory = processDirectory;
                               callbacks.customMessage = customMessage;
                               callbacks.addonFinished = addonFinished;
                               callbacks.newProgressWindow = newProgressWindow;
                               callbacks.showApproval = showApproval;
                               callbacks.showAlert = showAlert;
                               callbacks.showWarning = showWarning;
                               callbacks.executeUndoable = executeUndoable;
                               // The unique_ptr owns the add-on until the handle does: if HandOut
                               // throws, the add-on is destroyed and the host gets null. A null
                               // version becomes a zeroed record.
                               auto addon = std::make_unique<AddonCS>(
                                   runHostCallsOnMainThread, runFileOperationsOnMainThread, itemCheckPeriodSeconds,
                                   version != nullptr ? *version : KXVersion(), callbacks);
                               AddonCS* handle = HandOut(addon.get());
                               // Must happen before the host can call in. Until then GetHandle
                               // answers the object's address, and a callback that names the
                               // add-on would hand the host something other than its handle.
                               addon->SetHandle(handle);
                               addon.release(); // the handle's now
                               return handle;
                           });
}

// Does not go through InAddon: a use taken here would be one that the deletion itself has to wait
// for.
void AddonBase_Delete(AddonCS* addon)
{
    Guard(
        [&]
        {
            DeleteAddon(addon);
        });
}

// The three texts may be null and then arrive as empty strings.
void AddonBase_InitAddon(AddonCS* addon, void* mainWindow, const char* software, const char* brand,
                         const char* serverAddress, bool hideOnClose)
{
    CrashGuarded(
        [&]
        {
            InAddon(addon,
                    [&](AddonCS& target)
                    {
                        target.InitAddon(mainWindow, TextOrEmpty(software), TextOrEmpty(brand),
                                         TextOrEmpty(serverAddress), hideOnClose);
                    });
        });
}

void AddonBase_InitServer(AddonCS* addon, int32_t firstPort, int32_t portRange)
{
    CrashGuarded(
        [&]
        {
            InAddon(addon, [&](AddonCS& target)
                    { target.InitServer(firstPort, portRange, nullptr, 0, nullptr, 0); });
        });
}

// Waits up to ms milliseconds for a message to arrive, then dispatches what is there, also when
// the wait ran out. The add-on counts as in use during the wait, so a deletion asked from another
// thread is held up as well. -1 reports a failure.
int32_t AddonBase_DispatchMessages(AddonCS* addon, int32_t ms)
{
    return Guard<int32_t>(-1,
                          [&]
                          {
                              return InAddon(addon,
                                             [&](AddonCS& target)
                                             {
                                                 const int descriptor = target.GetMessageWindowDescriptor();
                                                 // Without a descriptor there is nothing to wait on,
                                                 // so dispatching follows at once.
                                                 if (descriptor >= 0)
                                                 {
                                                     pollfd wait{descriptor, POLLIN, 0};
                                                     // poll takes a negative timeout as waiting without
                                                     // end, so -1 from the host becomes 0, a mere look. A
                                                     // signal interrupts poll with EINTR, which only
                                                     // restarts the wait; any other error leaves the loop
                                                     // and dispatching still runs.
                                                     while (poll(&wait, 1, ms < 0 ? 0 : ms) < 0 &&
                                                            errno == EINTR)
                                                     {
                                                     }
                                                 }
                                                 return static_cast<int32_t>(target.DispatchWindowMessages());
                                             });
                          });
}

// getPens, getAddonInfo and getLocalizationInfo have the same type, so the compiler does not
// notice if two of them trade places. Keep the parameter order in step with the host's
// declaration.
void AddonBase_RegisterStatusHandler(
    AddonCS* addon, decltype(AddonCS::StatusCallbacks::getSelection) getSelection,
    decltype(AddonCS::StatusCallbacks::setSelection) setSelection,
    decltype(AddonCS::StatusCallbacks::getPens) getPens,
    decltype(AddonCS::StatusCallbacks::getAddonInfo) getAddonInfo,
    decltype(AddonCS::StatusCallbacks::getLocalizationInfo) getLocalizationInfo,
    decltype(AddonCS::StatusCallbacks::reloadLocalizations) reloadLocalizations)
{
    Guard(
        [&]
        {
            // Starts with every pointer null and is handed over whole: a null argument is passed
            // on as null and not merged here with an earlier registration.
            AddonCS::StatusCallbacks callbacks;
            callbacks.getSelection = getSelection;
            callbacks.setSelection = setSelection;
            callbacks.getPens = getPens;
            callbacks.getAddonInfo = getAddonInfo;
            callbacks.getLocalizationInfo = getLocalizationInfo;
            callbacks.reloadLocalizations = reloadLocalizations;
            InAddon(addon, [&](AddonCS& target) { return target.SetStatusCallbacks(callbacks); });
        });
}

// getUserData and setUserData share one signature, so swapping them compiles and would make reads
// call the host's writer. Assigning by member name keeps the pairing visible.
void AddonBase_RegisterAttributeHandler(AddonCS* addon,
                                        decltype(AddonCS::AttributeCallbacks::getAttribute) getAttribute,
                                        decltype(AddonCS::AttributeCallbacks::setAttribute) setAttribute,
                                        decltype(AddonCS::AttributeCallbacks::listAttributes) listAttributes,
                                        decltype(AddonCS::AttributeCallbacks::supportedTypes) supportedTypes,
                                        decltype(AddonCS::AttributeCallbacks::getUserData) getUserData,
                                        decltype(AddonCS::AttributeCallbacks::setUserData) setUserData)
{
    Guard(
        [&]
        {
            AddonCS::AttributeCallbacks callbacks;
            callbacks.getAttribute = getAttribute;
            callbacks.setAttribute = setAttribute;
            callbacks.listAttributes = listAttributes;
            callbacks.supportedTypes = supportedTypes;
            callbacks.getUserData = getUserData;
            callbacks.setUserData = setUserData;
            InAddon(addon, [&](AddonCS& target) { return target.SetAttributeCallbacks(callbacks); });
        });
}

// The thirteen getters share one type, so only their position tells them apart, both in this
// parameter list and in the array below.
void AddonBase_RegisterElementHandler(
    AddonCS* addon, decltype(AddonCS::ElementCallbacks::list) list, decltype(AddonCS::ElementCallbacks::remove) remove,
    AddonCS::ElementCallbacks::Getter wall, AddonCS::ElementCallbacks::Getter slab,
    AddonCS::ElementCallbacks::Getter roof, AddonCS::ElementCallbacks::Getter shell,
    AddonCS::ElementCallbacks::Getter door, AddonCS::ElementCallbacks::Getter window,
    AddonCS::ElementCallbacks::Getter skylight, AddonCS::ElementCallbacks::Getter lamp,
    AddonCS::ElementCallbacks::Getter beam, AddonCS::ElementCallbacks::Getter column,
    AddonCS::ElementCallbacks::Getter object, AddonCS::ElementCallbacks::Getter opening,
    AddonCS::ElementCallbacks::Getter zone, decltype(AddonCS::ElementCallbacks::handleRequest) handleRequest)
{
    Guard(
        [&]
        {
            AddonCS::ElementCallbacks callbacks;
            callbacks.list = list;
            callbacks.remove = remove;
            // The index is the element's place in the order given at ElementCallbacks::getters:
            // wall is 0, door is 4, zone is 12. An entry too many fails to compile, but one too
            // few would silently leave the last getter null.
            const AddonCS::ElementCallbacks::Getter getters[AddonCS::ElementCallbacks::GetterCount] = {
                wall, slab, roof, shell, door, window, skylight, lamp, beam, column, object, opening, zone};
            // A built-in array cannot be assigned, hence the copy.
            std::copy(std::begin(getters), std::end(getters), callbacks.getters);
            callbacks.handleRequest = handleRequest;
            InAddon(addon, [&](AddonCS& target) { return target.SetElementCallbacks(callbacks); });
        });
}

// The parameters come project first, while the struct lists addonData first. Both have the same
// type, so a positional initialiser would swap the routes unnoticed; the assignments by name
// prevent that.
void AddonBase_RegisterCustomDataHandler(AddonCS* addon, AddonCS::CustomDataCallback projectData,
                                         AddonCS::CustomDataCallback addonData)
{
    Guard(
        [&]
        {
            AddonCS::CustomDataCallbacks callbacks;
            callbacks.addonData = addonData;
            callbacks.projectData = projectData;
            InAddon(addon, [&](AddonCS& target) { return target.SetCustomDataCallbacks(callbacks); });
        });
}

// Lets the host give a request back to the library's own handling. It names a handler and no
// add-on, so it takes no use of an add-on itself.
void ElementHandler_DefaultRequestHandle(ElementHandlerBase* handler, HTTPRequest* request)
{
    Guard(
        [&]
        {
            ElementHandlerBase& target = Named<ElementHandlerBase>(handler, "element handler handle", EndedHandlerText);
            // The base's handling, not the adapter's (which would offer it to the host again).
            InRequest(request,
                      [&](HTTPRequest& handed) { target.ElementHandlerBase::HandleRequest(handed); });
        });
}

// The pattern of the plain notifications from here to AddonBase_CloseCefWindow: whatever the
// add-on's method returns is dropped, and the host is told of no result.
void AddonBase_ProjectOpened(AddonCS* addon)
{
    Guard([&] { InAddon(addon, [&](AddonCS& target) { return target.ProjectOpened(); }); });
}

void AddonBase_ProjectClosed(AddonCS* addon)
{
    Guard([&] { InAddon(addon, [&](AddonCS& target) { return target.ProjectClosed(); }); });
}

void AddonBase_ProjectSettingsChanged(AddonCS* addon)
{
    Guard([&] { InAddon(addon, [&](AddonCS& target) { return target.ProjectSettingsChanged(true); }); });
}

void AddonBase_SelectionChanged(AddonCS* addon)
{
    Guard([&] { InAddon(addon, [&](AddonCS& target) { return target.SelectionChanged(nullptr); }); });
}

void AddonBase_ShowCefWindow(AddonCS* addon)
{
    Guard([&] { InAddon(addon, [&](AddonCS& target) { return target.ShowCefWindow(); }); });
}

void AddonBase_CloseCefWindow(AddonCS* addon)
{
    Guard([&] { InAddon(addon, [&](AddonCS& target) { return target.CloseCefWindow(); }); });
}

// The one entry here that accepts a null add-on: the test then runs on the default socket factory,
// so a host can test before it has created anything.
void AddonBase_TestNetworkConnectivity(AddonCS* addon, const char* url)
{
    Guard(
        [&]
        {
            const std::string address = NarrowFromHost(url, "URL");
            if (addon != nullptr)
            {
                InAddon(addon, [&](AddonCS& target) { target.TestNetworkConnectivity(address); });
                return;
            }
            // Refuses a URL that names no server before the factory is asked to connect.
            if (URI(address).GetServer().empty())
                throw KXException(0, "Invalid URL");
            SocketFactory& factory = SocketFactory::GetDefault();
            // Obtaining the socket is the whole test; no request is sent here. Releasing it with a
            // keep-alive, instead of closing it, lets a following connection reuse it.
            factory.ReleaseSocket(factory.GetSocket(address, nullptr, nullptr), ConnectivityKeepAliveSeconds);
        });
}

int32_t AddonBase_ExecuteAddonCommand(AddonCS* addon, int32_t command)
{
    // -1 stands for a failure caught by the guards; a command that itself answers -1 looks the
    // same to the host.
    return CrashGuarded<int32_t>(-1,
                                 [&]
                                 {
                                     return InAddon(addon,
                                                    [&](AddonCS& target) {
                                                        return target.ExecuteAddonCommand(
                                                            static_cast<Korvec::AddonCommand>(command));
                                                    });
                                 });
}

int32_t AddonBase_ExecuteAddonCustomCommand(AddonCS* addon, const char16_t* toolPath)
{
    return CrashGuarded<int32_t>(
        -1,
        [&]
        {
            return InAddon(addon,
                           [&](AddonCS& target)
                           {
                               // A null path is allowed and becomes an empty string, so it never
                               // reaches the conversion.
                               return target.ExecuteAddonCustomCommand(
                                   toolPath != nullptr ? Utf8FromHost(toolPath, "tool path") : std::string());
                           });
        });
}

// The name is passed on as wide text but the request as UTF-8, and the UTF-8 answer is turned into
// a system string while the add-on is still in use. Null means that the call failed.
char16_t* AddonBase_ExecutePlugin(AddonCS* addon, const char16_t* name, const char16_t* request)
{
    return Guard<char16_t*>(
        nullptr,
        [&]
        {
            return InAddon(addon,
                           [&](AddonCS& target)
                           {
                               return Utf8ToSystemString(target.ExecutePlugin(
                                   WideFromHost(name, "plug-in name"), Utf8FromHost(request, "request")));
                           });
        });
}

bool AddonBase_PreprocessDirectory(AddonCS* addon, const char16_t* folder)
{
    return Guard(false,
                 [&]
                 {
                     return InAddon(addon,
                                    [&](AddonCS& target) {
                                        // Null is tested first, so the conversion is skipped for
                                        // it. The host sees the same false for a null folder, for
                                        // a refusal by the add-on and for an exception.
                                        return folder != nullptr &&
                                               target.PreprocessDirectory(WideFromHost(folder, "folder"));
                                    });
                 });
}

char16_t* AddonBase_DecorateIfcExport(AddonCS* addon, const char16_t* source, const char16_t* title,
                                      int32_t deleteSource)
{
    // deleteSource is an integer at this boundary and any value but 0 counts as true, so 1 and -1
    // both ask for the deletion.
    return Guard<char16_t*>(nullptr,
                            [&]
                            {
                                return InAddon(addon,
                                               [&](AddonCS& target)
                                               {
                                                   return ToSystemString(target.DecorateIfcExport(
                                                       WideFromHost(source, "IFC file"),
                                                       WideFromHost(title, "title"), deleteSource != 0));
                                               });
                            });
}

// The host passes the caption first, the add-on's method takes the message first. All are texts of
// one type, so the compiler would not catch a mix-up. ShowAlert may call back into the host's
// showAlert; a deletion asked there waits until this entry returns.
void AddonBase_ShowAlert(AddonCS* addon, const char16_t* caption, const char16_t* message)
{
    Guard(
        [&]
        {
            InAddon(addon,
                    [&](AddonCS& target) {
                        return target.ShowAlert(WideFromHost(message, "message"),
                                                WideFromHost(caption, "caption"));
                    });
        });
}

bool AddonBase_ShowApproval(AddonCS* addon, const char16_t* caption, const char16_t* message)
{
    // A failure reads as a refusal, so an error never passes for the user's consent. The arguments
    // change order here too.
    return Guard(false,
                 [&]
                 {
                     return InAddon(addon,
                                    [&](AddonCS& target) {
                                        return target.ShowApproval(WideFromHost(message, "message"),
                                                                   WideFromHost(caption, "caption"));
                                    });
                 });
}

void AddonBase_ShowWarning(AddonCS* addon, const char16_t* message)
{
    Guard(
        [&] {
            InAddon(addon,
                    [&](AddonCS& target) { return target.ShowWarning(WideFromHost(message, "message")); });
        });
}

// Takes no handle, because the functions are installed through a static call on ProjectSettingsCS
// and not on one add-on.
void InitProjectSettings(decltype(ProjectSettingsCS::HostFunctions::load) load,
                         decltype(ProjectSettingsCS::HostFunctions::save) save,
                         decltype(ProjectSettingsCS::HostFunctions::basePoint) basePoint)
{
    Guard(
        [&]
        {
            ProjectSettingsCS::HostFunctions functions;
            functions.load = load;
            functions.save = save;
            functions.basePoint = basePoint;
            ProjectSettingsCS::Install(functions);
        });
}
