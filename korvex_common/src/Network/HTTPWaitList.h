#pragma once
// Requests that wait for a change of their handler's state without holding a worker (long
// polls). A handler parks a request on its wait list and returns; the connection then waits
// in the server's poll set until the handler notifies the list, the request's deadline
// passes, the client goes away (the connection closes unanswered) or the server stops (the
// same). Notified or due, the request is resumed on a worker through its waiter, which
// answers it or waits on, as a thread waiting on a condition variable re-checks its
// condition after each wake-up.

#include "KXExport.h"

#include <cstdint>
#include <memory>

class HTTPRequest;
class HTTPServer;

// The state of one parked request's wait; it goes when the request is resumed, answered,
// or dropped because its client left or the server stopped. It holds plain data: its
// destructor may run on any thread, also under the server's locks.
class KX_EXPORT MHTTPWaiter
{
public:
    virtual ~MHTTPWaiter() = default;
    // On a worker, once the list was notified or the deadline passed (timedOut): answers
    // the request like a handler and returns true, or returns false to wait on (parked
    // again until the next notification or the same deadline; a request resumed timed out
    // that is not answered is answered 500). Exceptions are taken as a handler's.
    virtual bool Resume(HTTPRequest& request, bool timedOut) = 0;
    // Bytes the wait keeps beyond the request (counted against the server's bound on what
    // parked requests hold).
    virtual size_t Footprint() const { return 0; }
};

class KX_EXPORT HTTPWaitList
{
public:
    // The server that serves the requests parked here; it must outlive the list.
    explicit HTTPWaitList(HTTPServer& server);
    // Drops the requests still parked here: their connections close unanswered.
    ~HTTPWaitList();
    HTTPWaitList(const HTTPWaitList&) = delete;
    HTTPWaitList& operator=(const HTTPWaitList&) = delete;

    // From a handler serving the request on a worker (or for a worker): once the handler
    // returns, the request waits here until Notify, or until the deadline (NowMs clock)
    // resumes it timed out. The handler checks its condition and parks under the lock under
    // which the state changes and Notify is called afterwards: a change between the check
    // and the park is never missed. A parked request keeps no body. False (the waiter
    // dropped, the request untouched) when the server's bounds are reached, the server
    // stops, or the request is not being served by one of its workers.
    bool Park(HTTPRequest& request, std::unique_ptr<MHTTPWaiter> waiter, int64_t deadlineMs);
    // Resumes every request parked here, and those about to park (the handler's change
    // happened after their check).
    void Notify();

    // Steady milliseconds: the clock of the deadlines.
    static int64_t NowMs();

private:
    HTTPServer& m_server;
    const uint64_t m_id;
};
