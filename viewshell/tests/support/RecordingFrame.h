#pragma once
// A frame that records the messages sent through it, for tests of both sides of the
// page's messages without a browser.

#include "AdmittedOrigins.h"
#include "platform/CefBrowser.h"
#include "platform/CefProcessMessage.h"

#include <vector>

namespace BrowserTest
{
class RecordingFrame : public CefFrame
{
public:
    struct Sent
    {
        cef_process_id_t target;
        CefRefPtr<CefProcessMessage> message;
    };

    // The document's origin is the address's (AdmittedOrigins::OriginOf) unless set.
    explicit RecordingFrame(CefString url, int64_t id = 7, bool main = true)
        : m_url(std::move(url)), origin(AdmittedOrigins::OriginOf(m_url)), m_id(id), m_main(main)
    {
    }

    bool IsMain() override { return m_main; }
    int64_t GetIdentifier() override { return m_id; }
    CefString GetURL() override { return m_url; }
    CefString GetSecurityOrigin() override { return origin; }
    CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
    void LoadURL(const CefString& url) override { m_url = url; }
    void LoadRequest(CefRefPtr<CefRequest>) override {}
    void SendProcessMessage(cef_process_id_t target, CefRefPtr<CefProcessMessage> message) override
    {
        sent.push_back({target, message});
    }

    std::vector<Sent> sent;

private:
    CefString m_url;

public:
    // The document's security origin the frame reports.
    CefString origin;

private:
    int64_t m_id;
    bool m_main;
};
} // namespace BrowserTest
