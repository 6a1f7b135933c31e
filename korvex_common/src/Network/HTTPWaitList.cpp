/*
 * Parking, notifying and removal go to the server's dispatcher under the id it gave this list,
 * which itself stores no requests.
 */
#include "Network/HTTPWaitList.h"

#include "Network/HTTPDispatcher.h"

HTTPWaitList::HTTPWaitList(HTTPServer& server) : m_server(server), m_id(server.m_dispatcher->AddList()) {}

HTTPWaitList::~HTTPWaitList()
{
    m_server.m_dispatcher->RemoveList(m_id);
}

bool HTTPWaitList::Park(HTTPRequest& request, std::unique_ptr<MHTTPWaiter> waiter, int64_t deadlineMs)
{
    // Without a waiter nothing could resume the request later.
    if (!waiter)
        return false;
    return m_server.m_dispatcher->Park(m_id, request, std::move(waiter), deadlineMs);
}

void HTTPWaitList::Notify()
{
    m_server.m_dispatcher->Notify(m_id);
}

int64_t HTTPWaitList::NowMs()
{
    return HTTPServer::HTTPDispatcher::NowMs();
}
