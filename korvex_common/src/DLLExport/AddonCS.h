#pragma once
// The add-on of a managed host. A managed runtime cannot derive from AddonBase, so the
// host hands a table of function pointers at creation and this add-on calls them from
// the hooks the base leaves to its hosts. A missing pointer never fails an operation:
// each hook then falls back to the base's own behaviour.

#include "Addon/AddonBase.h"
#include "DLLExport/CommonExports.h"
#include "KXExport.h"
#include "ui/CProgressWindowCS.h"

#include <cstdint>
#include <mutex>

class ElementHandlerBase;
class HTTPRequest;
class KorvexUserData;
class TElementInfo;
class UndoableOperation;

class KX_EXPORT AddonCS : public AddonBase
{
public:
    // The host's callbacks, in the order the host passes them. Texts are valid only
    // during the call.
    struct Callbacks
    {
        // The end of a file-processing run, on the main thread.
        void (*processCompleted)(AddonCS* addon) = nullptr;
        // Credentials for a server or proxy; the host completes the id later with
        // CompleteCallback_Strings (code, user, password).
        void (*credentials)(const char16_t* resource, bool isProxy, const char16_t* realm, int32_t lastError,
                            int32_t completionId) = nullptr;
        // Processes a folder; completed later with CompleteCallback_String (code, text).
        void (*processDirectory)(const char16_t* directory, int32_t completionId, void* listener) = nullptr;
        // Main-thread messages the base does not handle.
        int32_t (*customMessage)(int32_t message, int32_t value, void* data) = nullptr;
        // The browser process ended; false skips the base's handling.
        bool (*addonFinished)(AddonCS* addon) = nullptr;
        // The host's progress function for the progress window (null: the native window).
        CProgressWindowCS::ProgressCallback (*newProgressWindow)(void* parentWindow) = nullptr;
        // 0: not handled (the library's box asks), 1: yes, anything else: no.
        int32_t (*showApproval)(const char16_t* message, const char16_t* caption) = nullptr;
        // True: handled.
        bool (*showAlert)(const char16_t* message, const char16_t* caption) = nullptr;
        bool (*showWarning)(const char16_t* message) = nullptr;
        // True: the host took the operation and performs it with UndoableOperation_PeformAndDelete.
        bool (*executeUndoable)(UndoableOperation* operation) = nullptr;
    };

    // The host's side of the status routes. JSON goes in and out as the address of a
    // system string: the host may replace what it holds.
    struct StatusCallbacks
    {
        // Null: no route "selection".
        bool (*getSelection)(char16_t** json, bool reserved) = nullptr;
        // Null: selecting is not supported.
        void (*setSelection)(char16_t** json) = nullptr;
        // Null: no route "pens".
        bool (*getPens)(char16_t** json) = nullptr;
        // Handed what the library filled in.
        bool (*getAddonInfo)(char16_t** json) = nullptr;
        bool (*getLocalizationInfo)(char16_t** json) = nullptr;
        // After the library reloaded its texts.
        void (*reloadLocalizations)() = nullptr;
    };

    // The host's side of the attribute routes: 0 success, else the host's error code.
    // JSON goes out through the address of a system string holding an empty string,
    // which the host replaces.
    struct AttributeCallbacks
    {
        int32_t (*getAttribute)(int32_t type, const char* id, int32_t flags, char16_t** json) = nullptr;
        // id is empty when the attribute is to be made.
        int32_t (*setAttribute)(int32_t type, const char* id, const char16_t* json) = nullptr;
        int32_t (*listAttributes)(int32_t type, int32_t flags, char16_t** json) = nullptr;
        // Bit n-1 set: attribute type n is served (1 to 20). Null: no attribute routes.
        int32_t (*supportedTypes)() = nullptr;
        int32_t (*getUserData)(int32_t type, const char* id, KorvexUserData* userData) = nullptr;
        int32_t (*setUserData)(int32_t type, const char* id, KorvexUserData* userData) = nullptr;
    };

    // What the host's getter of a type hands back: its functions for that type.
    struct TypedRecord
    {
        // Appends the ids of all elements of the type.
        void (*list)(StringVector* ids) = nullptr;
        void (*remove)(StringVector* ids) = nullptr;
        // Fills the record (its id set) with the parts the flags ask for; 0, or the error
        // code that the route answers.
        int32_t (*get)(int32_t flags, TElementInfo* record) = nullptr;
        // Makes (empty id) or changes the element; its id, never null.
        const char16_t* (*set)(int32_t flags, TElementInfo* record) = nullptr;
        // The Feature bits of the type.
        int32_t (*features)(int32_t type) = nullptr;
    };

    // The host's side of the element routes.
    struct ElementCallbacks
    {
        static constexpr int GetterCount = 13;
        using Getter = void (*)(TypedRecord* record);

        void (*list)(int32_t type, StringVector* ids) = nullptr;
        void (*remove)(int32_t type, StringVector* ids) = nullptr;
        // Wall, slab, roof, shell, door, window, skylight, lamp, beam, column, object,
        // opening, zone; each fills the record of its type.
        Getter getters[GetterCount] = {};
        // True: the host answers the request and completes the id; false: the library does.
        bool (*handleRequest)(ElementHandlerBase* handler, HTTPRequest* request, int32_t completionId) = nullptr;
    };

    // The host's side of the custom-data routes. True: the host answers the request and
    // completes the id; false: the library does. The body is null but for a POST.
    using CustomDataCallback = bool (*)(int32_t completionId, const char16_t* type, const char16_t* module,
                                        const char* body, int32_t length);
    struct CustomDataCallbacks
    {
        CustomDataCallback addonData = nullptr;
        CustomDataCallback projectData = nullptr;
    };

    AddonCS(bool runHostCallsOnMainThread, bool runFileOperationsOnMainThread, int itemCheckPeriodSeconds,
            const KXVersion& version, const Callbacks& callbacks);
    // Ends every wait for the host as withdrawn (the cancelled result; a request waiting for
    // the host is answered 503), stops the queue and the server, then the base's
    // destruction. A host deletes it through AddonBase_Delete, which waits while it is in
    // use (AddonBase::RequestDeletion). Every call into the host it makes counts as a use.
    ~AddonCS() override;

    // Read at each call; the routes "selection" and "pens" follow those present when
    // InitAddon makes the status handler.
    void SetStatusCallbacks(const StatusCallbacks& callbacks);
    StatusCallbacks GetStatusCallbacks() const;
    // Taken by InitServer, which makes the attribute, element and custom-data routes from
    // them; later registrations change nothing.
    void SetAttributeCallbacks(const AttributeCallbacks& callbacks);
    void SetElementCallbacks(const ElementCallbacks& callbacks);
    void SetCustomDataCallbacks(const CustomDataCallbacks& callbacks);

    using AddonBase::InitAddon;
    using AddonBase::InitServer;

    // The handle AddonBase_Create gave the host, which the callbacks that name the add-on
    // hand back (an add-on made in C++ hands its address).
    void SetHandle(AddonCS* handle) { m_handle = handle; }
    AddonCS* GetHandle() { return m_handle != nullptr ? m_handle : this; }

    bool ShowApproval(const std::wstring& message, const std::wstring& caption) override;
    void ShowAlert(const std::wstring& message, const std::wstring& caption) override;
    void ShowWarning(const std::wstring& message) override;
    void AddonFinished() override;
    // The host's undo callback may take the operation: the caller then waits (on the main
    // thread keeping the host going) until the host has performed it, or until the add-on
    // goes, after which the host's late run only deletes it. Else the base runs it.
    void ExecuteUndoableOperation(UndoableOperation* operation) override;

protected:
    void OnBeforeBrowserStart() override {}
    void OnProcessCompleted() override;
    // The host's directory function; waits for its completion (the add-on's deletion ends
    // the wait). True when the host completed with 0.
    bool DoProcessFilesOfDirectory(const std::wstring& folder, std::wstring& resultText,
                                   MKXProgressListener* listener) override;
    // The export is the host's own business.
    bool DoRavelcourtExportRRFFile() override { return true; }
    void InitAdditionalHandlers(std::vector<MHTTPRequestHandler*>&) override {}
    CProgressWindowBase* CreateProgressWindow(void* mainWindow) override;
    int HandleCustomUserMessage(UserMessage code, int value, void* data) override;
    StatusHandlerBase* InitStatusHandler() override;
    AttributeHandlerBase* InitAttributeHandler() override;
    ElementHandlerBase* InitElementHandler() override;
    CustomDataHandler* InitCustomDataHandler(const std::string& addonId) override;

private:
    bool GetCredentialsForRealm(const std::wstring& resource, bool isProxy, const std::wstring& realm,
                                TLastError lastError, std::wstring& user, std::wstring& password) override;

    const Callbacks m_callbacks;
    AddonCS* m_handle = nullptr;
    // Guards the handler tables, which registrations may write from any thread.
    mutable std::mutex m_callbacksLock;
    StatusCallbacks m_statusCallbacks;
    AttributeCallbacks m_attributeCallbacks;
    ElementCallbacks m_elementCallbacks;
    CustomDataCallbacks m_customDataCallbacks;
};
