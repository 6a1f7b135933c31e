#include "Network/HTTPProcessor.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Network/HTTPRequest.h"
#include "platform/DebugOutput.h"

HTTPServer::HTTPProcessor::~HTTPProcessor()
{
    Join();
}

void HTTPServer::HTTPProcessor::Stop()
{
    if (!m_running)
        return;
    m_running = false;
    if (m_connection)
    {
        m_connection->closed = true;
        m_connection->socket->Close(); // wakes a read waiting on the connection
    }
    if (IsRunning())
        m_server->m_workCondition.Broadcast();
}

void HTTPServer::HTTPProcessor::Run()
{
    for (;;)
    {
        {
            MTUtils::LockedSection lock(m_server->m_lock);
            if (!m_running)
                return;
            m_connection = m_server->NextConnection();
            if (!m_connection)
            {
                // No server thread runs: wait to be stopped instead of spinning.
                if (m_running)
                    m_server->m_workCondition.Wait(m_server->m_lock, -1);
                continue;
            }
        }
        try
        {
            ProcessRequest();
        }
        catch (...)
        {
            // The connection failed (time-out, peer gone, socket error): it simply ends.
        }
        MTUtils::LockedSection lock(m_server->m_lock);
        m_connection.reset();
    }
}

void HTTPServer::HTTPProcessor::ProcessRequest()
{
    HTTPConnection& connection = *m_connection;
    int served = 0;
    bool closeAfter = false;
    while (!closeAfter)
    {
        int keepAliveSeconds;
        {
            MTUtils::LockedSection lock(m_server->m_lock);
            if (connection.closed)
                return;
            keepAliveSeconds = connection.keepAliveSeconds;
        }
        HTTPRequest request(*connection.socket, keepAliveSeconds * 1000);
        // Waiting for the next head is the idle time of a keep-alive connection; its
        // time-out, the peer's close or a read error end the connection here.
        const HTTPHeaders& head = request.GetHeaders(); // the request keeps it until it goes

        // Formatting costs more than serving a small request: only when someone reads it.
        if (CKXLogger::IsLogEnabled(false))
            KX_LOG_INFO("Received request {0}: {1}\n", served, head.GetRequestTarget());
        ++served;
        if (CKXLogger::IsLogToOutputDebugViewEnabled())
            DebugOutput::Write(CUtils::StringUTF8ToWstring("Received request(" + std::to_string(served) +
                                                           "): " + head.GetRequestTarget() + "\n"));

        const std::string& connectionHeader = head.GetHeader("Connection");
        const std::string protocol = head.GetProtocol();
        if (connectionHeader == "close" || (protocol == "HTTP/1.0" && connectionHeader.empty()))
        {
            request.AddResponseHeader("Connection", "close");
            closeAfter = true;
        }
        else
        {
            if (protocol == "HTTP/1.0")
                request.AddResponseHeader("Connection", "keep-alive");
            request.AddResponseHeader("Keep-Alive", "timeout=" + std::to_string(keepAliveSeconds));
        }
        request.AddResponseHeader("Server", ServerHeaderValue);
        request.MarkHandlingStarted();

        try
        {
            // A body nobody reads would be taken for the next request on this connection.
            if (!head.GetHeader("Content-Length").empty() || !head.GetHeader("Transfer-Encoding").empty())
                request.GetBody();
            m_server->ReceivedRequest(request);
        }
        catch (const KXException& e)
        {
            KX_LOG_ERROR("Error - KXException while processing request {0}", e.ToString(0, true));
            closeAfter = true;
        }
        catch (const std::exception& e)
        {
            KX_LOG_ERROR("Error - std::exception while processing request {0}", e.what());
            closeAfter = true;
        }
        catch (...)
        {
            KX_LOG_ERROR("Error - Exception (...) while processing request");
            closeAfter = true;
        }

        if (request.IsDelayedResponse())
        {
            // Only this worker waits; the server lock is not held.
            request.WaitForResponse();
            continue;
        }
        if (closeAfter)
        {
            request.AddResponseHeader("Keep-Alive", ""); // removes it
            request.AddResponseHeader("Connection", "close");
        }
        if (!request.IsResponded())
            request.Respond(500, "");
        // The request's destructor writes the answer.
    }
}
