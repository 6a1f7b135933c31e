#pragma once
// The add-on of a managed host. A managed runtime cannot derive from AddonBase, so the
// host hands a table of function pointers at creation and this add-on calls them from
// the hooks the base leaves to its hosts. A missing pointer never fails an operation:
// each hook then falls back to the base's own behaviour.

#include "Addon/AddonBase.h"
#include "CProgressWindowCS.h"
#include "KXExport.h"

#include <cstdint>
#include <mutex>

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

    AddonCS(bool runHostCallsOnMainThread, bool runFileOperationsOnMainThread, int itemCheckPeriodSeconds,
            const KXVersion& version, const Callbacks& callbacks);
    // Ends every wait for the host with the cancelled result, stops the queue and the
    // server, then the base's destruction.
    ~AddonCS() override;

    // Read at each call; the routes "selection" and "pens" follow those present when
    // InitAddon makes the status handler.
    void SetStatusCallbacks(const StatusCallbacks& callbacks);
    StatusCallbacks GetStatusCallbacks() const;

    using AddonBase::InitAddon;
    using AddonBase::InitServer;

    bool ShowApproval(const std::wstring& message, const std::wstring& caption) override;
    void ShowAlert(const std::wstring& message, const std::wstring& caption) override;
    void ShowWarning(const std::wstring& message) override;
    void AddonFinished() override;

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

private:
    bool GetCredentialsForRealm(const std::wstring& resource, bool isProxy, const std::wstring& realm,
                                TLastError lastError, std::wstring& user, std::wstring& password) override;

    const Callbacks m_callbacks;
    mutable std::mutex m_statusLock;
    StatusCallbacks m_statusCallbacks;
};
