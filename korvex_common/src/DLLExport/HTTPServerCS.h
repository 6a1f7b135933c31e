#pragma once
// The standalone local server of a managed host (HTTPServer_Create): requests waiting for
// the host's answer are this server's, and its stop withdraws them at once (the pages get
// 503, a late completion changes nothing) instead of waiting for the host.

#include "KXExport.h"
#include "Network/HTTPServer.h"

#include <cstdint>

#include <string>

class KX_EXPORT HTTPServerCS : public HTTPServer
{
public:
    explicit HTTPServerCS(const std::string& name);
    // Stops the server while the withdrawal is still this class's.
    ~HTTPServerCS() override;

    // Records made for the host while a request is served are this server's.
    void ReceivedRequest(HTTPRequest& request) override;

protected:
    void OnStopping() override;
    void OnStopped() override;

private:
    // Whom its records for the host are made for (CompletableBase::OwnerScope).
    const uint64_t m_completionOwner;
};
