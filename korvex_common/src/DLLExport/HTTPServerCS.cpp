#include "DLLExport/HTTPServerCS.h"

#include "Addon/CompletableBase.h"

HTTPServerCS::HTTPServerCS(const std::string& name) : HTTPServer(name) {}

HTTPServerCS::~HTTPServerCS()
{
    StopServer();
}

void HTTPServerCS::ReceivedRequest(HTTPRequest& request)
{
    const CompletableBase::OwnerScope owner(this);
    HTTPServer::ReceivedRequest(request);
}

void HTTPServerCS::OnStopping()
{
    CompletableBase::WithdrawOwner(this);
}

void HTTPServerCS::OnStopped()
{
    CompletableBase::AdmitOwner(this);
}
