#pragma once
// The page's messages without a page: a frame that records what the browser process sends
// it (from any thread), and small builders of message items.

#include "AdmittedOrigins.h"
#include "platform/CefBrowser.h"
#include "platform/CefProcessMessage.h"
#include "platform/CefResourceHandler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace MessageTest
{
// One message sent to the page: its name, the callback id, the value (null: none) and the
// browser's functions for it (null: none).
struct Sent
{
    std::string name;
    int id = 0;
    CefRefPtr<CefValue> value;
    CefRefPtr<CefDictionaryValue> functions;
};

class TestFrame : public CefFrame
{
public:
    // The document's origin is the address's unless one is given ("null": a sandboxed frame).
    explicit TestFrame(CefString url) : m_url(std::move(url)), m_origin(AdmittedOrigins::OriginOf(m_url)) {}
    TestFrame(CefString url, CefString origin) : m_url(std::move(url)), m_origin(std::move(origin)) {}

    bool IsMain() override { return true; }
    int64_t GetIdentifier() override { return 7; }
    CefString GetURL() override { return m_url; }
    CefString GetSecurityOrigin() override { return m_origin; }
    CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
    void LoadURL(const CefString&) override {}
    void LoadRequest(CefRefPtr<CefRequest>) override {}
    void SendProcessMessage(cef_process_id_t target, CefRefPtr<CefProcessMessage> message) override
    {
        if (target != PID_RENDERER)
            return;
        CefRefPtr<CefListValue> arguments = message->GetArgumentList();
        Sent sent{message->GetName(), arguments->GetInt(0), arguments->GetSize() > 1 ? arguments->GetValue(1) : nullptr,
                  arguments->GetDictionary(2)};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.push_back(sent);
        }
        m_changed.notify_all();
    }

    std::vector<Sent> Messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    // Waits (bounded) until a "js_callback" has come; every message so far.
    std::vector<Sent> WaitForLast()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] {
            return !m_sent.empty() && m_sent.back().name == "js_callback";
        });
        return m_sent;
    }

private:
    CefString m_url;
    CefString m_origin;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Sent> m_sent;
};

inline CefRefPtr<CefValue> Text(const std::string& text)
{
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetString(text);
    return value;
}

// The body of a handler that answers at once, or its error code as text.
inline std::string ReadAnswer(CefRefPtr<CefResourceHandler> handler, CefRefPtr<CefRequest> request)
{
    bool now = false;
    handler->Open(request, now, nullptr);
    CefRefPtr<CefResponse> response = CefResponse::Create();
    int64_t length = 0;
    CefString redirect;
    handler->GetResponseHeaders(response, length, redirect);
    if (response->GetError() != 0)
        return std::to_string(response->GetError());
    std::string body;
    char buffer[4096];
    int read = 0;
    while (handler->Read(buffer, sizeof buffer, read) && read > 0)
        body.append(buffer, static_cast<size_t>(read));
    return body;
}
} // namespace MessageTest
