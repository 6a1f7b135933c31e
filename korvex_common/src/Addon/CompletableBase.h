#pragma once
// Calls a host answers later. The library calls the host with an integer id and waits;
// the host reports the outcome through a completion with that id. Every outstanding call
// is a record in a process-wide registry keyed by id. A record is held by whoever still
// needs it (its waiter, its completion, an open streamed answer) and destroyed by the
// party that lets go of the last hold.

#include "KXExport.h"
#include "MTUtils.h"

#include <cstdint>
#include <map>
#include <string>

class HTTPRequest;
class CallbackOutputStream;

class KX_EXPORT CompletableBase
{
public:
    enum State : int
    {
        Pending = 1,
        TimedOut = 2,
        Done = 3,
    };

    // Bits of the holds.
    enum Hold : int
    {
        HoldWaiter = 1,
        HoldCompletion = 2, // until the record is completed
        HoldStream = 4,     // an open streamed answer
    };

    // The result of records completed without the host: cancelled or shut down.
    static constexpr int ResultCancelled = -3;

    // Microseconds of the clock that time stamps records (CUtils::GetCurrentTimeMicro
    // unless a test gives another).
    using Clock = int64_t (*)();

    // The clock of records made without one (null: CUtils::GetCurrentTimeMicro); for
    // hosts' tests that move time.
    static void SetDefaultClock(Clock clock);

    // The host's message pump, called by waits on the main thread so that the host's
    // user interface keeps running (null: none). A wait that finds its first call
    // answering false does without it.
    using MessagePump = bool (*)();
    static void SetMessagePump(MessagePump pump);

    // Whom records are made for (an add-on, a standalone server): a number never given
    // twice (NewOwner), not the owner's address, which a later owner may have. 0 is none.
    using Owner = uint64_t;
    static Owner NewOwner();

    // Whom the records made on this thread while it lives are made for, so that the owner's
    // end withdraws its own records and no other's. Scopes nest: the innermost names the
    // owner; outside every scope records have none.
    class KX_EXPORT OwnerScope
    {
    public:
        explicit OwnerScope(Owner owner) noexcept;
        ~OwnerScope();
        OwnerScope(const OwnerScope&) = delete;
        OwnerScope& operator=(const OwnerScope&) = delete;

    private:
        Owner m_previous;
    };

    // Pending, held by its waiter and its completion, with the next id of the process
    // (the first is 1) and the owner of the thread's innermost OwnerScope; registered.
    explicit CompletableBase(Clock clock = nullptr);
    // Leaves the registry.
    virtual ~CompletableBase();
    CompletableBase(const CompletableBase&) = delete;
    CompletableBase& operator=(const CompletableBase&) = delete;

    // Done with the result and texts (null texts count as empty); destroys the record
    // when nothing holds it any more. Later completions only overwrite the values, except
    // on a withdrawn record, which keeps ResultCancelled.
    void Complete(int result, const wchar_t* firstText, const wchar_t* secondText);

    int GetId() const { return m_id; }
    Owner GetOwner() const { return m_owner; }
    int GetState() const;
    int GetResult() const;
    // Withdrawn because its owner stopped (WithdrawOwner).
    bool IsWithdrawn() const;
    // The status text its owner's stop gave (null: none given).
    const char* GetWithdrawnText() const;
    std::wstring GetFirstText() const;
    std::wstring GetSecondText() const;
    int64_t GetTimeStamp() const;
    // The waiter's view of a time-out: longer than the limit since the last sign of life.
    bool HasTimedOut(int64_t limitMicro) const;
    // A sign of life from the host: the time-out counts from now.
    void Renew();

    // For the waiter: waits until the record is done, or no longer than the limit since
    // its time stamp (a negative limit waits without one); true when done. On the main
    // thread (the one that loaded the library) it keeps the host going meanwhile: every
    // 10 ms it dispatches the thread's message windows and calls the message pump. The
    // record's lock is taken only to look at its state, so a completion may come from
    // any thread, from the pump or from a message dispatched.
    bool WaitForCompletion(int64_t limitMicro);
    // The waiter gave up: the record is marked timed out unless it is done already.
    void MarkTimedOut();
    // The waiter lets go. The caller must not use the record afterwards.
    void ReleaseWaiter();

    // The process-wide registry and its lock (taken before any record's lock).
    static std::map<int, CompletableBase*>& GetPendingRequests();
    static MTUtils::Mutex& GetPendingRequestsMutex();
    // Completes the record of the id; an id that is not registered is ignored.
    static void CompleteById(int id, int result, const wchar_t* firstText, const wchar_t* secondText);
    // The owner stops (its server, with the workers that wait for the host): its records
    // are done at once with ResultCancelled, and so is every record made for it until
    // AdmitOwner, from birth. Completions that come later change nothing; a request
    // waiting for the host is answered 503 by its waiter, with the status text given
    // (null: HTTPRequestCallback::WithdrawnStatusText), which must live as long as the
    // process.
    static void WithdrawOwner(Owner owner, const char* statusText = nullptr);
    static void AdmitOwner(Owner owner);

    // The parties' holds. LetGo and Finish return true when no hold remains: the caller
    // then destroys the record.
    bool LetGo(Hold hold);
    void AddHold(Hold hold);
    // Done with the values, waiters woken, the completion's hold gone.
    bool Finish(int result, const wchar_t* firstText, const wchar_t* secondText);

protected:
    mutable MTUtils::Mutex m_lock;

private:
    bool WaitOnMainThread(int64_t limitMicro);
    // Finish with ResultCancelled, after which completions change nothing (WithdrawOwner).
    bool Withdraw(const char* statusText);
    // Finish's work, under m_lock.
    bool FinishLocked(int result, const wchar_t* firstText, const wchar_t* secondText);

    const Clock m_clock;
    MTUtils::CondVar m_condition;
    int m_state = Pending;
    int m_holds = HoldWaiter | HoldCompletion;
    const int m_id;
    const Owner m_owner;
    int m_result = 0;
    bool m_withdrawn = false;
    const char* m_withdrawnText = nullptr;
    std::wstring m_firstText;
    std::wstring m_secondText;
    int64_t m_timeStamp;
};

// Completed with a number (CompleteCallback_Int).
class KX_EXPORT IntCallback : public CompletableBase
{
public:
    using CompletableBase::CompletableBase;
};

// Completed with texts.
class KX_EXPORT StringCallback : public CompletableBase
{
public:
    using CompletableBase::CompletableBase;
};

class KX_EXPORT StringsCallback : public CompletableBase
{
public:
    using CompletableBase::CompletableBase;
};

// An HTTP request handed to the host. The record holds the request until it answers it
// or starts a streamed answer; the waiter keeps the request alive meanwhile.
class KX_EXPORT HTTPRequestCallback : public CompletableBase
{
public:
    // How long a waiter waits from the last sign of life before it answers itself.
    static constexpr int64_t TimeoutMicro = 300LL * 1000 * 1000;
    static constexpr int TimeoutStatus = 410;
    static constexpr const char* TimeoutStatusText = "Processing of the request timed out";
    // The answer to a request whose server stops while the host has it.
    static constexpr int WithdrawnStatus = 503;
    static constexpr const char* WithdrawnStatusText = "The server is stopping";

    explicit HTTPRequestCallback(HTTPRequest& request, Clock clock = nullptr);

    // The waiter: waits for the host; a host silent for TimeoutMicro gets the request
    // answered 410 "Processing of the request timed out", one whose record was withdrawn
    // (its server stops) 503 "The server is stopping". Then lets go (the caller must not
    // use the record afterwards).
    void WaitForHost();

    // For the completions: the request while the record holds it and it is unanswered
    // (else null); let go of with ReleaseRequest. Under the registry lock.
    HTTPRequest* GetUnansweredRequest() const;
    void ReleaseRequest();

    // The streamed answer the host writes while it is open (its stream tells when it goes).
    // Under the registry lock.
    void SetStreamedAnswer(CallbackOutputStream* answer);
    void ForgetStreamedAnswer(const CallbackOutputStream* answer);
    // Cuts the open streamed answer off where it stands; none open: nothing.
    void CutStreamedAnswer();

private:
    HTTPRequest* m_request;
    CallbackOutputStream* m_answer = nullptr;
};

// The creator no longer waits for the record: its waiter's hold goes and, when it is
// still registered, it is completed with ResultCancelled. Not to be used afterwards.
KX_EXPORT void CancelPendingRequest(CompletableBase* record);
// Completes every registered record of the owner with ResultCancelled (the add-on of a
// managed host shuts down); the records of other owners, and those of none, keep waiting.
KX_EXPORT void CancelAllPendingRequests(CompletableBase::Owner owner);

// The host answers a request whole: body and status, content type
// ("text/html; charset=utf-8" unless both a type and a body are given) and status text.
// An id that is not registered, or not a request, is ignored. A failure to answer
// completes the record with the exception's code and is thrown on.
KX_EXPORT void CompleteHTTPRequestImpl(int id, int code, const void* body, int bodyLength, const char* contentType,
                                       const char* statusText);
// The host starts a streamed (chunked) answer with the status and its text and writes its
// body through the stream; deleting the stream ends it. A content type given is sent in the
// head. Null for an unknown id or a request already answered.
KX_EXPORT CallbackOutputStream* CompleteHTTPRequestDelayedImpl(int id, int code, const char* contentType,
                                                               const char* statusText = nullptr);
// The host answers with a failure a request whose streamed answer it is writing: the answer
// can take no other status now, so it is cut off where it stands, never ended as whole. An
// id that is not registered, or has no open streamed answer, is ignored.
KX_EXPORT void CutStreamedAnswer(int id);
// An interim progress answer; it renews the record, postponing the waiter's time-out.
KX_EXPORT void ProgressPendingHTTPRequest(int id, int numerator, int denominator, const std::wstring& text);
