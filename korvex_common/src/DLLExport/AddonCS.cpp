#include "DLLExport/AddonCS.h"

#include "HandleTable.h"

#include "Addon/CompletableBase.h"
#include "Addon/UndoableOperation.h"
#include "CKXLogger.h"
#include "DLLExport/ExportGuard.h"
#include "DLLExport/HandlerAdaptersCS.h"
#include "HandleTable.h"
#include "ui/NativeProgressWindow.h"

#include <memory>
#include <mutex>
#include <string>

namespace
{
// A call into the host made for the add-on: a use of it, so that a deletion the host asks for
// meanwhile (from this callback or from another thread) waits until the call has returned.
template <typename Function, typename... Args>
auto CallHost(AddonBase& addon, Function function, Args&&... args)
{
    const AddonBase::UseScope use(addon, AddonBase::UseKind::Library);
    return FlatInterface::CallHost(function, std::forward<Args>(args)...);
}

// Library wide strings already hold UTF-16 units.
std::u16string Units(const std::wstring& text)
{
    return std::u16string(text.begin(), text.end());
}

// An operation the host's undo callback took, and the thread waiting for its run.
struct HandedOperation
{
    std::mutex lock;
    // Null once a run took it, or once the waiter gave up; under lock.
    std::unique_ptr<UndoableOperation> operation;
    // While a run is under way the waiter does not go (and with it the request the operation
    // answers); under lock. Nobody else waits for a run: a second run, or a waiter told the
    // host did not take it, finds the operation taken and goes on.
    bool running = false;
    // The record the waiter waits on.
    int completionId = 0;
    // The record a waiter whose wait was withdrawn (the add-on stops) waits on for the run
    // under way (0: none); under lock. The run's end completes it.
    int runEndId = 0;

    std::unique_ptr<UndoableOperation> Take()
    {
        std::lock_guard<std::mutex> held(lock);
        return std::move(operation);
    }
};

// What the host gets in place of the operation: running it runs the operation once, while
// its waiter still waits, and then ends the wait; after the waiter gave up it does nothing.
class HostUndoableOperation : public UndoableOperation
{
public:
    HostUndoableOperation(std::shared_ptr<HandedOperation> handed, std::wstring name)
        : m_handed(std::move(handed)), m_name(std::move(name))
    {
    }

    void Perform() override
    {
        std::unique_ptr<UndoableOperation> operation;
        {
            std::lock_guard<std::mutex> lock(m_handed->lock);
            operation = std::move(m_handed->operation);
            if (!operation)
                return;
            m_handed->running = true;
        }
        try
        {
            operation->Perform();
        }
        catch (...)
        {
            operation.reset();
            RunEnded();
            EndWait();
            throw;
        }
        operation.reset();
        RunEnded();
        EndWait();
    }

    std::wstring GetName() override { return m_name; }

private:
    void RunEnded()
    {
        int waiting = 0;
        {
            std::lock_guard<std::mutex> lock(m_handed->lock);
            m_handed->running = false;
            waiting = m_handed->runEndId;
        }
        if (waiting != 0)
            CompletableBase::CompleteById(waiting, 0, nullptr, nullptr);
    }
    void EndWait() { CompletableBase::CompleteById(m_handed->completionId, 0, nullptr, nullptr); }

    const std::shared_ptr<HandedOperation> m_handed;
    const std::wstring m_name;
};
} // namespace

AddonCS::AddonCS(bool runHostCallsOnMainThread, bool runFileOperationsOnMainThread,
                 int itemCheckPeriodSeconds, const KXVersion& version, const Callbacks& callbacks)
    : AddonBase(runHostCallsOnMainThread, runFileOperationsOnMainThread, itemCheckPeriodSeconds, version),
      m_callbacks(callbacks)
{
}

AddonCS::~AddonCS()
{
    // Waits for the host must end before the queue and the server they may block stop. Only
    // this add-on's: another add-on's or a standalone server's requests keep waiting. A
    // request waiting for the host is answered 503, which a page can act on.
    CompletableBase::WithdrawOwner(GetCompletionOwner(), GetStoppingText());
    // Everything that runs beside the host ends, the server last, while this add-on's
    // overrides still answer (the stop admits the withdrawn owner again).
    StopServices();
    // The browser's end tells AddonFinished: the host's callback decides it while this
    // is still the host's add-on, not the base's destructor after it.
    EndBrowserLogic();
}

bool AddonCS::ShowApproval(const std::wstring& message, const std::wstring& caption)
{
    if (m_callbacks.showApproval != nullptr)
    {
        const int32_t answer =
            CallHost(*this, m_callbacks.showApproval, Units(message).c_str(), Units(caption).c_str());
        if (answer != 0)
            return answer == 1;
    }
    return AddonBase::ShowApproval(message, caption);
}

void AddonCS::ShowAlert(const std::wstring& message, const std::wstring& caption)
{
    if (m_callbacks.showAlert != nullptr &&
        CallHost(*this, m_callbacks.showAlert, Units(message).c_str(), Units(caption).c_str()))
        return;
    AddonBase::ShowAlert(message, caption);
}

void AddonCS::ShowWarning(const std::wstring& message)
{
    if (m_callbacks.showWarning != nullptr &&
        CallHost(*this, m_callbacks.showWarning, Units(message).c_str()))
        return;
    AddonBase::ShowWarning(message);
}

void AddonCS::AddonFinished()
{
    if (m_callbacks.addonFinished != nullptr && !CallHost(*this, m_callbacks.addonFinished, GetHandle()))
        return;
    AddonBase::AddonFinished();
}

void AddonCS::ExecuteUndoableOperation(UndoableOperation* operation)
{
    if (operation == nullptr)
        return;
    if (m_callbacks.executeUndoable == nullptr)
    {
        AddonBase::ExecuteUndoableOperation(operation);
        return;
    }
    std::unique_ptr<UndoableOperation> owned(operation);
    auto handed = std::make_shared<HandedOperation>();
    std::unique_ptr<HostUndoableOperation> proxy(new HostUndoableOperation(handed, owned->GetName()));
    const CompletableBase::OwnerScope owner(GetCompletionOwner());
    auto* record = new IntCallback();
    handed->completionId = record->GetId();
    handed->operation = std::move(owned);
    // A handle, so that a host that runs it twice, or reads it after its run, is refused.
    void* handle = HandleTable::Add(typeid(UndoableOperation), static_cast<UndoableOperation*>(proxy.get()));
    // The host's from here: UndoableOperation_PeformAndDelete runs and frees it.
    proxy.release();
    // A host that did not take it may still use it on another thread (a run among them, which
    // may wait for this thread): the handle ends at once, the proxy with its last use. A host
    // that ran it already ended it.
    const auto takeBack = [handle]
    {
        HandleTable::End(handle, typeid(UndoableOperation),
                         [](void* proxy) { delete static_cast<UndoableOperation*>(proxy); });
    };
    bool taken = false;
    try
    {
        taken = CallHost(*this, m_callbacks.executeUndoable, static_cast<UndoableOperation*>(handle));
    }
    catch (...)
    {
        // A host that raised an exception did not take it.
        takeBack();
        CancelPendingRequest(record);
        throw;
    }
    if (!taken)
    {
        takeBack();
        CancelPendingRequest(record);
        // Unless a run of the host took it meanwhile.
        if (std::unique_ptr<UndoableOperation> operation = handed->Take())
            AddonBase::ExecuteUndoableOperation(operation.release());
        return;
    }
    record->WaitForCompletion(-1);
    record->ReleaseWaiter();
    // Ended by the add-on's stop: the host's late run finds nothing to do; one under way ends
    // first (what it answers lives in this call). That run may wait for this thread, the
    // add-on's main thread (the host's own work there, a record of the add-on's queue): the
    // wait keeps the main thread going as the withdrawn one did, on a record of nobody's that
    // no stop withdraws, which only the run's end completes.
    std::unique_ptr<UndoableOperation> unperformed;
    CompletableBase* runEnd = nullptr;
    {
        std::lock_guard<std::mutex> lock(handed->lock);
        unperformed = std::move(handed->operation);
        if (handed->running)
        {
            const CompletableBase::OwnerScope nobodys(0);
            runEnd = new IntCallback();
            handed->runEndId = runEnd->GetId();
        }
    }
    if (runEnd != nullptr)
    {
        runEnd->WaitForCompletion(-1);
        runEnd->ReleaseWaiter();
    }
}

void AddonCS::OnProcessCompleted()
{
    if (m_callbacks.processCompleted != nullptr)
        CallHost(*this, m_callbacks.processCompleted, GetHandle());
}

bool AddonCS::DoProcessFilesOfDirectory(const std::wstring& folder, std::wstring& resultText,
                                        MKXProgressListener* listener)
{
    KX_LOG_INFO("AddonCS::DoProcessFilesOfDirectory");
    if (m_callbacks.processDirectory == nullptr)
    {
        KX_LOG_INFO("AddonCS::DoProcessFilesOfDirectory false");
        return false;
    }
    const CompletableBase::OwnerScope owner(GetCompletionOwner());
    KX_LOG_INFO("AddonCS::DoProcessFilesOfDirectory 1");
    auto* record = new StringCallback();
    int result = -9;
    try
    {
        CallHost(*this, m_callbacks.processDirectory, Units(folder).c_str(),
                 static_cast<int32_t>(record->GetId()), static_cast<void*>(listener));
        KX_LOG_INFO("AddonCS::DoProcessFilesOfDirectory 2");
        if (record->WaitForCompletion(-1))
        {
            result = record->GetResult();
            resultText = record->GetFirstText();
        }
    }
    catch (...)
    {
        CancelPendingRequest(record);
        throw;
    }
    CancelPendingRequest(record);
    KX_LOG_INFO("AddonCS::DoProcessFilesOfDirectory res {0}", result);
    return result == 0;
}

CProgressWindowBase* AddonCS::CreateProgressWindow(void* mainWindow)
{
    CProgressWindowCS::ProgressCallback function = nullptr;
    if (m_callbacks.newProgressWindow != nullptr)
        function = CallHost(*this, m_callbacks.newProgressWindow, mainWindow);
    if (function != nullptr)
        return new CProgressWindowCS(mainWindow, function, this);
    return new NativeProgressWindow(*this, mainWindow, GetAddonName());
}

int AddonCS::HandleCustomUserMessage(UserMessage code, int value, void* data)
{
    if (m_callbacks.customMessage == nullptr)
        return ResultUnhandled;
    return CallHost(*this, m_callbacks.customMessage, static_cast<int32_t>(code), static_cast<int32_t>(value),
                    data);
}

bool AddonCS::GetCredentialsForRealm(const std::wstring& resource, bool isProxy, const std::wstring& realm,
                                     TLastError lastError, std::wstring& user, std::wstring& password)
{
    if (m_callbacks.credentials == nullptr)
        return false;
    // The host may complete the id before it returns, from another thread, or later; a
    // record that the host's call threw for is still let go of.
    const CompletableBase::OwnerScope owner(GetCompletionOwner());
    auto* record = new StringsCallback();
    int result = CompletableBase::ResultCancelled;
    try
    {
        CallHost(*this, m_callbacks.credentials, Units(resource).c_str(), isProxy, Units(realm).c_str(),
                 static_cast<int32_t>(lastError), static_cast<int32_t>(record->GetId()));
        // The host never completing it blocks the caller until the add-on is deleted.
        if (record->WaitForCompletion(-1))
        {
            result = record->GetResult();
            user = record->GetFirstText();
            password = record->GetSecondText();
        }
        else
        {
            result = -9;
        }
    }
    catch (...)
    {
        CancelPendingRequest(record);
        throw;
    }
    CancelPendingRequest(record);
    return result == 0;
}

void AddonCS::SetStatusCallbacks(const StatusCallbacks& callbacks)
{
    std::lock_guard<std::mutex> lock(m_callbacksLock);
    m_statusCallbacks = callbacks;
}

AddonCS::StatusCallbacks AddonCS::GetStatusCallbacks() const
{
    std::lock_guard<std::mutex> lock(m_callbacksLock);
    return m_statusCallbacks;
}

StatusHandlerBase* AddonCS::InitStatusHandler()
{
    return new StatusHandlerCS(*this);
}

void AddonCS::SetAttributeCallbacks(const AttributeCallbacks& callbacks)
{
    std::lock_guard<std::mutex> lock(m_callbacksLock);
    m_attributeCallbacks = callbacks;
}

void AddonCS::SetElementCallbacks(const ElementCallbacks& callbacks)
{
    std::lock_guard<std::mutex> lock(m_callbacksLock);
    m_elementCallbacks = callbacks;
}

void AddonCS::SetCustomDataCallbacks(const CustomDataCallbacks& callbacks)
{
    std::lock_guard<std::mutex> lock(m_callbacksLock);
    m_customDataCallbacks = callbacks;
}

AttributeHandlerBase* AddonCS::InitAttributeHandler()
{
    std::lock_guard<std::mutex> lock(m_callbacksLock);
    if (m_attributeCallbacks.supportedTypes == nullptr)
        return nullptr;
    return new AttributeHandlerCS(m_attributeCallbacks);
}

ElementHandlerBase* AddonCS::InitElementHandler()
{
    std::lock_guard<std::mutex> lock(m_callbacksLock);
    if (!ElementHandlerCS::IsWanted(m_elementCallbacks))
        return nullptr;
    return new ElementHandlerCS(m_elementCallbacks);
}

CustomDataHandler* AddonCS::InitCustomDataHandler(const std::string& addonId)
{
    CustomDataCallbacks callbacks;
    {
        std::lock_guard<std::mutex> lock(m_callbacksLock);
        callbacks = m_customDataCallbacks;
    }
    if (callbacks.addonData == nullptr)
        return AddonBase::InitCustomDataHandler(addonId);
    return new CustomDataHandlerCS(*this, addonId, callbacks);
}
