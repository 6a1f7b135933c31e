#include "DLLExport/CallbackRequestHandler.h"

#include "Addon/CompletableBase.h"
#include "DLLExport/ExportGuard.h"
#include "DLLExport/HandedRequest.h"

CallbackRequestHandler::CallbackRequestHandler(HostFunction function) : m_function(function) {}

void CallbackRequestHandler::HandleRequest(HTTPRequest& request)
{
    auto* record = new HTTPRequestCallback(request);
    try
    {
        FlatInterface::CallHost(m_function, FlatInterface::HandOut(request), record->GetId());
    }
    catch (...)
    {
        // The host raised an exception: nobody waits for its answer; the server answers
        // the request (500) unless the host already did.
        CancelPendingRequest(record);
        throw;
    }
    record->WaitForHost();
}
