#include "DLLExport/HTTPServerCS.h"

#include "Addon/CompletableBase.h"
#include "Network/HTTPDispatcher.h"

HTTPServerCS::HTTPServerCS(const std::string& name)
    : HTTPServer(name), m_completionOwner(CompletableBase::NewOwner())
{
}

HTTPServerCS::~HTTPServerCS()
{
    HTTPDispatcher::EndStarts(*this);
    StopServer();
    // Workers the stop left to end after their handlers still call this server's virtual
    // members on their way out: they end while this class is still the server's.
    WaitForLeftHandlers();
}

void HTTPServerCS::ReceivedRequest(HTTPRequest& request)
{
    const CompletableBase::OwnerScope owner(m_completionOwner);
    HTTPServer::ReceivedRequest(request);
}

void HTTPServerCS::OnStopping()
{
    CompletableBase::WithdrawOwner(m_completionOwner);
}

void HTTPServerCS::OnStopped()
{
    CompletableBase::AdmitOwner(m_completionOwner);
}
