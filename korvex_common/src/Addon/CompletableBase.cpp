#include "Addon/CompletableBase.h"

#include "Addon/CallbackOutputStream.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "Network/HTTPRequest.h"
#include "platform/MessageWindow.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace
{
std::atomic<int> g_lastId{0};

// Waiters with a time limit look at the clock at least this often (the clock may be one
// that moves apart from real time).
constexpr int WaitSliceMs = 100;
// How often a wait on the main thread looks at its record and keeps the host going.
constexpr int MainThreadSliceMs = 10;

// The owner of the calling thread's innermost OwnerScope.
thread_local CompletableBase::Owner t_owner = 0;
std::atomic<CompletableBase::Owner> g_lastOwner{0};

std::atomic<CompletableBase::Clock> g_defaultClock{nullptr};
std::atomic<CompletableBase::MessagePump> g_messagePump{nullptr};

int64_t DefaultClock()
{
    const CompletableBase::Clock clock = g_defaultClock.load();
    return clock != nullptr ? clock() : CUtils::GetCurrentTimeMicro();
}

const char* const DefaultContentType = "text/html; charset=utf-8";

// The request record of the id, or null. Under the registry lock.
HTTPRequestCallback* FindRequestRecord(int id)
{
    auto& records = CompletableBase::GetPendingRequests();
    const auto found = records.find(id);
    return found == records.end() ? nullptr : dynamic_cast<HTTPRequestCallback*>(found->second);
}

// Runs work on the request record of the id, under the registry lock so that the record
// stays while it runs (work ends with what may destroy it). A failure of the library
// completes the record with its code and goes on to the caller. Unknown ids are ignored.
template <typename Work> void OnRequestRecord(int id, Work work)
{
    MTUtils::LockedSection lock(CompletableBase::GetPendingRequestsMutex());
    HTTPRequestCallback* record = FindRequestRecord(id);
    if (record == nullptr)
        return;
    try
    {
        work(*record);
    }
    catch (const KXException& e)
    {
        record->Complete(e.GetErrorCode(), nullptr, nullptr);
        throw;
    }
}
} // namespace

// ---- Registry --------------------------------------------------------------------------------

namespace
{
// The owners whose records are withdrawn from birth, with their stop's status text. Under
// the registry lock.
std::map<CompletableBase::Owner, const char*>& WithdrawnOwners()
{
    static auto* owners = new std::map<CompletableBase::Owner, const char*>();
    return *owners;
}
} // namespace

std::map<int, CompletableBase*>& CompletableBase::GetPendingRequests()
{
    // Lives to the end of the process: records may go during its static destruction.
    static auto* records = new std::map<int, CompletableBase*>();
    return *records;
}

MTUtils::Mutex& CompletableBase::GetPendingRequestsMutex()
{
    static auto* mutex = new MTUtils::Mutex();
    return *mutex;
}

void CompletableBase::CompleteById(int id, int result, const wchar_t* firstText, const wchar_t* secondText)
{
    MTUtils::LockedSection lock(GetPendingRequestsMutex());
    auto& records = GetPendingRequests();
    const auto found = records.find(id);
    if (found != records.end())
        found->second->Complete(result, firstText, secondText);
}

// ---- Records ---------------------------------------------------------------------------------

void CompletableBase::SetDefaultClock(Clock clock)
{
    g_defaultClock.store(clock);
}

void CompletableBase::SetMessagePump(MessagePump pump)
{
    g_messagePump.store(pump);
}

CompletableBase::Owner CompletableBase::NewOwner()
{
    return ++g_lastOwner;
}

CompletableBase::OwnerScope::OwnerScope(Owner owner) noexcept : m_previous(t_owner)
{
    t_owner = owner;
}

CompletableBase::OwnerScope::~OwnerScope()
{
    t_owner = m_previous;
}

CompletableBase::CompletableBase(Clock clock)
    : m_clock(clock != nullptr ? clock : &DefaultClock), m_id(++g_lastId), m_owner(t_owner),
      m_timeStamp(m_clock())
{
    MTUtils::LockedSection lock(GetPendingRequestsMutex());
    GetPendingRequests()[m_id] = this;
    // Made while its owner stops: nothing will wait for the host's answer.
    if (m_owner != 0)
    {
        const auto withdrawn = WithdrawnOwners().find(m_owner);
        if (withdrawn != WithdrawnOwners().end())
            Withdraw(withdrawn->second);
    }
}

CompletableBase::~CompletableBase()
{
    MTUtils::LockedSection lock(GetPendingRequestsMutex());
    GetPendingRequests().erase(m_id);
}

bool CompletableBase::Finish(int result, const wchar_t* firstText, const wchar_t* secondText)
{
    MTUtils::LockedSection lock(m_lock);
    return FinishLocked(result, firstText, secondText);
}

bool CompletableBase::Withdraw(const char* statusText)
{
    MTUtils::LockedSection lock(m_lock);
    // The host answered first: its answer stands (its completion's hold is gone already).
    if (m_state == Done && !m_withdrawn)
        return false;
    const bool last = FinishLocked(ResultCancelled, nullptr, nullptr);
    if (!m_withdrawn)
        m_withdrawnText = statusText;
    m_withdrawn = true;
    return last;
}

bool CompletableBase::FinishLocked(int result, const wchar_t* firstText, const wchar_t* secondText)
{
    if (!m_withdrawn)
    {
        m_state = Done;
        m_result = result;
        m_firstText = firstText != nullptr ? firstText : L"";
        m_secondText = secondText != nullptr ? secondText : L"";
        m_condition.Broadcast();
    }
    // Only the call that removes the last hold destroys the record.
    const int before = m_holds;
    m_holds &= ~HoldCompletion;
    return (before & HoldCompletion) != 0 && m_holds == 0;
}

void CompletableBase::Complete(int result, const wchar_t* firstText, const wchar_t* secondText)
{
    if (Finish(result, firstText, secondText))
        delete this;
}

bool CompletableBase::LetGo(Hold hold)
{
    MTUtils::LockedSection lock(m_lock);
    const int before = m_holds;
    m_holds &= ~hold;
    return (before & hold) != 0 && m_holds == 0;
}

void CompletableBase::AddHold(Hold hold)
{
    MTUtils::LockedSection lock(m_lock);
    m_holds |= hold;
}

int CompletableBase::GetState() const
{
    MTUtils::LockedSection lock(m_lock);
    return m_state;
}

int CompletableBase::GetResult() const
{
    MTUtils::LockedSection lock(m_lock);
    return m_result;
}

bool CompletableBase::IsWithdrawn() const
{
    MTUtils::LockedSection lock(m_lock);
    return m_withdrawn;
}

const char* CompletableBase::GetWithdrawnText() const
{
    MTUtils::LockedSection lock(m_lock);
    return m_withdrawnText;
}

void CompletableBase::WithdrawOwner(Owner owner, const char* statusText)
{
    if (owner == 0)
        return;
    MTUtils::LockedSection lock(GetPendingRequestsMutex());
    WithdrawnOwners()[owner] = statusText;
    std::vector<CompletableBase*> records;
    for (const auto& entry : GetPendingRequests())
    {
        if (entry.second->GetOwner() == owner)
            records.push_back(entry.second);
    }
    for (CompletableBase* record : records)
    {
        if (record->Withdraw(statusText))
            delete record;
    }
}

void CompletableBase::AdmitOwner(Owner owner)
{
    MTUtils::LockedSection lock(GetPendingRequestsMutex());
    WithdrawnOwners().erase(owner);
}

std::wstring CompletableBase::GetFirstText() const
{
    MTUtils::LockedSection lock(m_lock);
    return m_firstText;
}

std::wstring CompletableBase::GetSecondText() const
{
    MTUtils::LockedSection lock(m_lock);
    return m_secondText;
}

int64_t CompletableBase::GetTimeStamp() const
{
    MTUtils::LockedSection lock(m_lock);
    return m_timeStamp;
}

bool CompletableBase::HasTimedOut(int64_t limitMicro) const
{
    MTUtils::LockedSection lock(m_lock);
    return m_clock() - m_timeStamp > limitMicro;
}

void CompletableBase::Renew()
{
    MTUtils::LockedSection lock(m_lock);
    m_timeStamp = m_clock();
}

bool CompletableBase::WaitForCompletion(int64_t limitMicro)
{
    if (CUtils::GetCurrentThreadId() == CUtils::GetMainThreadId())
        return WaitOnMainThread(limitMicro);
    MTUtils::LockedSection lock(m_lock);
    while (m_state != Done)
    {
        if (limitMicro >= 0 && m_clock() - m_timeStamp > limitMicro)
            return false;
        m_condition.Wait(m_lock, limitMicro >= 0 ? WaitSliceMs : -1);
    }
    return true;
}

bool CompletableBase::WaitOnMainThread(int64_t limitMicro)
{
    const MessagePump pump = g_messagePump.load();
    const bool pumping = pump != nullptr && pump();
    for (;;)
    {
        {
            MTUtils::LockedSection lock(m_lock);
            if (m_state == Done)
                return true;
            if (limitMicro >= 0 && m_clock() - m_timeStamp > limitMicro)
                return false;
        }
        // Waits up to the slice for a message of the thread's windows (the add-on's queue).
        MessageWindow::DispatchThreadWindows(MainThreadSliceMs);
        if (pumping)
            pump();
    }
}

void CompletableBase::MarkTimedOut()
{
    MTUtils::LockedSection lock(m_lock);
    if (m_state == Pending)
        m_state = TimedOut;
}

void CompletableBase::ReleaseWaiter()
{
    if (LetGo(HoldWaiter))
        delete this;
}

void CancelPendingRequest(CompletableBase* record)
{
    MTUtils::LockedSection lock(CompletableBase::GetPendingRequestsMutex());
    const int id = record->GetId();
    if (record->LetGo(CompletableBase::HoldWaiter))
    {
        delete record;
        return;
    }
    CompletableBase::CompleteById(id, CompletableBase::ResultCancelled, nullptr, nullptr);
}

void CancelAllPendingRequests(CompletableBase::Owner owner)
{
    MTUtils::LockedSection lock(CompletableBase::GetPendingRequestsMutex());
    auto& registered = CompletableBase::GetPendingRequests();
    std::vector<CompletableBase*> records;
    for (auto it = registered.rbegin(); it != registered.rend(); ++it)
    {
        if (it->second->GetOwner() == owner)
            records.push_back(it->second);
    }
    for (CompletableBase* record : records)
    {
        if (record->Finish(CompletableBase::ResultCancelled, nullptr, nullptr))
            delete record;
    }
}

// ---- HTTP requests handed to the host ---------------------------------------------------------

HTTPRequestCallback::HTTPRequestCallback(HTTPRequest& request, Clock clock)
    : CompletableBase(clock), m_request(&request)
{
}

HTTPRequest* HTTPRequestCallback::GetUnansweredRequest() const
{
    MTUtils::LockedSection lock(m_lock);
    if (m_request == nullptr || m_request->IsResponded())
        return nullptr;
    return m_request;
}

void HTTPRequestCallback::ReleaseRequest()
{
    MTUtils::LockedSection lock(m_lock);
    m_request = nullptr;
}

void HTTPRequestCallback::SetStreamedAnswer(CallbackOutputStream* answer)
{
    m_answer = answer;
}

void HTTPRequestCallback::ForgetStreamedAnswer(const CallbackOutputStream* answer)
{
    if (m_answer == answer)
        m_answer = nullptr;
}

void HTTPRequestCallback::CutStreamedAnswer()
{
    if (m_answer != nullptr)
        m_answer->Cut();
}

void HTTPRequestCallback::WaitForHost()
{
    const bool done = WaitForCompletion(TimeoutMicro);
    if (!done)
        MarkTimedOut();
    if (!done || IsWithdrawn())
    {
        try
        {
            // Answers only a request still unanswered: the host's answer may have come first.
            const char* withdrawnText = GetWithdrawnText();
            if (done)
                CompleteHTTPRequestImpl(GetId(), WithdrawnStatus, nullptr, 0, nullptr,
                                        withdrawnText != nullptr ? withdrawnText : WithdrawnStatusText);
            else
                CompleteHTTPRequestImpl(GetId(), TimeoutStatus, nullptr, 0, nullptr, TimeoutStatusText);
        }
        catch (const KXException& e)
        {
            // The connection is gone; nobody is left to tell.
            KX_LOG_ERROR("HTTPRequestCallback::WaitForHost {0}", e.ToString(0, false));
        }
    }
    ReleaseWaiter();
}

void CompleteHTTPRequestImpl(int id, int code, const void* body, int bodyLength, const char* contentType,
                             const char* statusText)
{
    // A body no host can have given (a negative length, no bytes for a length) fails the
    // record as an answer that cannot go out does: the request is answered 500 at once by
    // its worker, and the caller hears why.
    const bool validBody = bodyLength >= 0 && (bodyLength == 0 || body != nullptr);
    OnRequestRecord(id,
                    [&](HTTPRequestCallback& record)
                    {
                        if (!validBody)
                            throw KXException("Invalid body buffer");
                        if (HTTPRequest* request = record.GetUnansweredRequest())
                        {
                            record.ReleaseRequest();
                            const std::string bytes = body != nullptr && bodyLength > 0
                                                          ? std::string(static_cast<const char*>(body), bodyLength)
                                                          : std::string();
                            const bool typed = contentType != nullptr && *contentType != '\0' && !bytes.empty();
                            request->RespondHttp(bytes, code, typed ? contentType : DefaultContentType,
                                                 statusText != nullptr ? statusText : "");
                        }
                        record.Complete(code, nullptr, nullptr);
                    });
    if (!validBody)
        throw KXException("Invalid body buffer"); // an id nobody waits for: still the caller's mistake
}

CallbackOutputStream* CompleteHTTPRequestDelayedImpl(int id, int code, const char* contentType,
                                                     const char* statusText)
{
    CallbackOutputStream* stream = nullptr;
    OnRequestRecord(id,
                    [&](HTTPRequestCallback& record)
                    {
                        if (HTTPRequest* request = record.GetUnansweredRequest())
                        {
                            record.ReleaseRequest();
                            if (contentType != nullptr && *contentType != '\0')
                                request->AddResponseHeader("Content-Type", contentType);
                            stream = new CallbackOutputStream(
                                request->RespondDelayed(code, statusText != nullptr ? statusText : ""), id);
                            record.AddHold(CompletableBase::HoldStream);
                            record.SetStreamedAnswer(stream);
                        }
                        record.Complete(code, nullptr, nullptr);
                    });
    return stream;
}

void CutStreamedAnswer(int id)
{
    OnRequestRecord(id, [](HTTPRequestCallback& record) { record.CutStreamedAnswer(); });
}

void ProgressPendingHTTPRequest(int id, int numerator, int denominator, const std::wstring& text)
{
    OnRequestRecord(id,
                    [&](HTTPRequestCallback& record)
                    {
                        if (HTTPRequest* request = record.GetUnansweredRequest())
                            request->Progress(numerator, denominator, text);
                        record.Renew();
                    });
}
