#pragma once
// A small host add-on for tests: its hooks record or forward to what a test sets, and
// the protected initialisation and queue calls are open to the test.

#include "Addon/AddonBase.h"
#include "Addon/AttributeHandlerBase.h"
#include "Addon/ElementHandlerBase.h"
#include "Addon/StatusHandlerBase.h"
#include "Addon/UndoableOperation.h"
#include "Patience.h"
#include "TestSupport.h"
#include "ui/NativeProgressWindow.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>

namespace KorvexTest
{
class TestAddon : public AddonBase
{
public:
    explicit TestAddon(bool runHostCallsOnMainThread = true, int itemCheckPeriodSeconds = 0,
                       bool runFileOperationsOnMainThread = false)
        : AddonBase(runHostCallsOnMainThread, runFileOperationsOnMainThread, itemCheckPeriodSeconds,
                    KXVersion(1, 2, 3, "01.02.2026"))
    {
    }

    // The library's threads call the hooks below: they end before the hooks go.
    ~TestAddon() override { StopServices(); }

    using AddonBase::HideProgressWindow;
    using AddonBase::InitAddon;
    using AddonBase::InitServerInfo;
    using AddonBase::InitServer;
    using AddonBase::PostUserMessage;
    using AddonBase::SendMainThreadMessage;

    // Queue codes the base leaves to the host (null: the base's answer).
    std::function<int(UserMessage, int, void*)> customMessage;
    // Handlers the host adds when the server starts.
    std::function<void(std::vector<MHTTPRequestHandler*>&)> additionalHandlers;
    std::atomic<int> processCompletedCalls{0};
    // The host's status, attribute and element handlers (null: the base's).
    std::function<StatusHandlerBase*(AddonBase&)> statusHandler;
    std::function<AttributeHandlerBase*()> attributeHandler;
    std::function<ElementHandlerBase*()> elementHandler;
    // The host's processing of a folder of files: its verdict and text (null: accepted,
    // no text). It may block, for a test to see what happens meanwhile.
    std::function<bool(const std::wstring& folder, std::wstring& text, MKXProgressListener*)> processFiles;
    std::atomic<int> processFilesCalls{0};
    // The host's export (null: done, true).
    std::function<bool()> exportRRFFile;
    std::atomic<int> exportRRFFileCalls{0};
    // The plug-in server's address: a closed loopback port unless a test names one, so no
    // start-up work reaches outside.
    std::string pluginServer = ClosedLoopbackUrl() + "plugin/";
    // Sees each undoable operation before the base runs it (null: none).
    std::function<void(UndoableOperation&)> beforeUndoable;
    // Answers for the user when credentials are asked for (null: the base's dialog).
    std::function<bool(const std::wstring& message, TLastError, std::wstring& user, std::wstring& password)>
        credentials;

    void ExecuteUndoableOperation(UndoableOperation* operation) override
    {
        if (beforeUndoable && operation != nullptr)
            beforeUndoable(*operation);
        AddonBase::ExecuteUndoableOperation(operation);
    }

    std::string GetPluginServerUrl() override { return pluginServer; }

    // The host's main loop: dispatches window messages until done() holds; false after
    // the limit (widened to a slow checker's patience).
    template <typename Done> bool PumpUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + KorvexTest::Patient(limit);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd entry = {GetMessageWindowDescriptor(), POLLIN, 0};
            ::poll(&entry, 1, 20);
            DispatchWindowMessages();
        }
        return true;
    }

protected:
    void OnBeforeBrowserStart() override {}
    void OnProcessCompleted() override { ++processCompletedCalls; }
    bool DoProcessFilesOfDirectory(const std::wstring& folder, std::wstring& text,
                                   MKXProgressListener* listener) override
    {
        ++processFilesCalls;
        return processFiles ? processFiles(folder, text, listener) : true;
    }
    bool DoRavelcourtExportRRFFile() override
    {
        ++exportRRFFileCalls;
        return exportRRFFile ? exportRRFFile() : true;
    }
    void InitAdditionalHandlers(std::vector<MHTTPRequestHandler*>& handlers) override
    {
        if (additionalHandlers)
            additionalHandlers(handlers);
    }
    StatusHandlerBase* InitStatusHandler() override
    {
        return statusHandler ? statusHandler(*this) : AddonBase::InitStatusHandler();
    }
    AttributeHandlerBase* InitAttributeHandler() override
    {
        return attributeHandler ? attributeHandler() : AddonBase::InitAttributeHandler();
    }
    ElementHandlerBase* InitElementHandler() override
    {
        return elementHandler ? elementHandler() : AddonBase::InitElementHandler();
    }
    CProgressWindowBase* CreateProgressWindow(void* mainWindow) override
    {
        return new NativeProgressWindow(*this, mainWindow, L"Korvex");
    }
    bool DoGetCredentialsForRealm(const std::wstring& message, TLastError lastError, std::wstring& user,
                                  std::wstring& password) override
    {
        return credentials ? credentials(message, lastError, user, password)
                           : AddonBase::DoGetCredentialsForRealm(message, lastError, user, password);
    }
    int HandleCustomUserMessage(UserMessage code, int value, void* data) override
    {
        return customMessage ? customMessage(code, value, data) : AddonBase::HandleCustomUserMessage(code, value, data);
    }
};
} // namespace KorvexTest
