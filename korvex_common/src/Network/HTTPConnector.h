#pragma once
// One HTTP/1.1 request to one URL and its response: the request is composed, sent over
// a connection of the socket factory, redirects are followed, received cookies go to
// the process-wide jar, and the connection goes back to the factory after the body.
// A connector is used once.

#include "KXExport.h"
#include "Network/ConnectLimits.h"
#include "Network/ConnectionStop.h"
#include "Network/HTTPHeaders.h"
#include "Network/HTTPInputStream.h"
#include "Network/URI.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CookiesManager;
class CopyBudget;
class InputStream;
class MKXProgressListener;
class MultipartBody;
class OutputStream;
class Proxy;
class SocketFactory;
class WebAuthenticator;
namespace Network
{
class NetAddress;
class Socket;
} // namespace Network

class KX_EXPORT HTTPConnector
{
public:
    enum State : int32_t
    {
        StateComposing = 1,
        StateConnecting = 2,
        StateSending = 3,
        StateReceiving = 4,
        StateBodyReceived = 5
    };

    static constexpr const char* UserAgent = "KorvexConnector1.2";
    static constexpr int DefaultRequestTimeoutMs = 60000;
    // Time-outs below this (but above 0) are raised to it.
    static constexpr int MinRequestTimeoutMs = 5000;
    // Redirects allowed (the last one raises "Too many redirects") with following on / off.
    static constexpr int RedirectBudget = 30;
    static constexpr int RedirectBudgetNoFollow = 3;
    // Interim (1xx) answers read past before the final one; more end the exchange.
    static constexpr int MaxInterimAnswers = 64;
    // A body nobody reads (a redirect's, or one given up) is read and dropped when it is at
    // most this much and comes within this time, to keep the connection for reuse; otherwise
    // the connection closes.
    static constexpr int64_t MaxDrainBytes = 64 * 1024;
    static constexpr int DrainTimeoutMs = 1000;
    // Downloads are read and written in blocks of this size.
    static constexpr size_t DownloadBlockSize = 65536;
    // Random names tried when the chosen download name is taken.
    static constexpr int DownloadNameAttempts = 10;

    HTTPConnector(const URI& target, WebAuthenticator* authenticator);
    ~HTTPConnector();
    HTTPConnector(const HTTPConnector&) = delete;
    HTTPConnector& operator=(const HTTPConnector&) = delete;

    // ---- Composing (replaces the field; an empty value removes it) ----
    void AddHeader(const std::string& name, const std::string& value);
    void AddData(const char* data, size_t size);
    void AddStringData(const std::string& data);
    // The encoding must be "utf8".
    void AddStringData(const std::wstring& text, const std::string& encoding);
    // The body becomes the form (POST with its content type).
    void AddMultipartData(const MultipartBody& body);
    // False (method unchanged) for a method other than GET, HEAD, POST, PUT, DELETE,
    // CONNECT, OPTIONS, TRACE and PATCH (exact case).
    bool SetRequestMethod(const std::string& method);
    bool SetRequestMethod(const std::wstring& method);
    void SetFollowRedirects(bool follow);
    bool IsFollowRedirects() const { return m_followRedirects; }
    // 0 or less: no time-out; 1..4999 becomes 5000.
    void SetRequestTimeoutMs(int timeoutMs);
    // Interim answers read past before the final one (MaxInterimAnswers unless set). A server
    // of our own that reports a long job's progress as "102 Processing" sends as many as the
    // job takes: each must still come within the read time-out.
    void SetMaxInterimAnswers(int count) { m_maxInterimAnswers = count; }
    int GetRequestTimeoutMs() const { return m_requestTimeoutMs; }
    // The floor of SetRequestTimeoutMs, MinRequestTimeoutMs unless changed (tests lower
    // it so that a time-out does not take seconds); applies to later SetRequestTimeoutMs calls.
    static void SetMinimumRequestTimeoutMs(int timeoutMs);
    static int GetMinimumRequestTimeoutMs();
    // Bounds the exchange's waits by its progress from its first connect on (HTTPInputStream::
    // SetProgressBound): the making of each connection (connect, proxy, TLS handshake) and
    // the response's heads (interim answers among them) and body, over every redirect, may
    // wait waitMs in all, each byte received giving back 1/bytesPerSecond s, and a request
    // the server does not take for waitMs fails; so a server that drips its answer, head or
    // body, or holds the handshakes of its redirects, ends the exchange (a read that falls
    // behind throws KXHTTPRefusedException, 408; a connection, its connect's or handshake's
    // error). 0 (the default): the read time-out and the connect limits alone.
    void SetExchangeProgress(int waitMs, int bytesPerSecond)
    {
        m_progressWaitMs = waitMs;
        m_progressMinRate = bytesPerSecond;
    }
    // Bounds on making each connection: the connect, a proxy's answers, the TLS handshake.
    void SetConnectLimits(const ConnectLimits& limits) { m_connectLimits = limits; }
    const ConnectLimits& GetConnectLimits() const { return m_connectLimits; }
    void SetSocketFactory(SocketFactory& factory) { m_socketFactory = &factory; }
    void SetProxy(Proxy& proxy) { m_proxy = &proxy; }
    // Routes the request directly, whatever the default proxy configuration says.
    void SetNoProxy();

    // ---- Exchange (each starts it when it has not happened yet) ----
    int GetResponseCode();
    std::string GetResponseMessage();
    const HTTPHeaders& GetReceivedHeaders() const { return m_responseHead; }
    std::string GetReceivedHeaderValue(const std::string& name) const;
    const std::string& GetReceivedBody();
    std::wstring GetResponse();
    // The body as a stream; the connector keeps it.
    InputStream& GetInputStream();
    bool GetMultipartBody(MultipartBody& body);
    // Starts a request whose body the caller writes (chunked) and then closes; the
    // connector keeps the stream.
    OutputStream& GetOutputStream();

    // Valid while the connector holds its connection.
    const Network::NetAddress& GetRemoteAddress() const;
    const URI& GetTargetAddress() const { return m_target; }
    const std::string& GetMethod() const { return m_requestMethod; }
    int GetState() const { return m_state; }

    // From any thread: ends the exchange at once wherever it waits (connecting, a proxy's
    // answers, the TLS handshake, a read) by closing its connection; a request still
    // connecting fails with "Connector terminated", a read with its error.
    void Terminate();
    bool IsTerminated() const;

    static CookiesManager& GetGlobalCookiesManager();

    // Saves the response body in the folder; returns the file's full path. The name
    // comes from the response or the URL and never leaves the folder; a cancelled or
    // failed download leaves no file.
    static std::wstring DownloadUrl(HTTPConnector& connector, const std::wstring& folder,
                                    MKXProgressListener* listener);
    // The same within the budget's limits and stop (the default CopyLimits above): a
    // length the server announces beyond them is refused before anything is written, and
    // a body that runs past them, or a stop, ends the download between blocks.
    static std::wstring DownloadUrl(HTTPConnector& connector, const std::wstring& folder,
                                    MKXProgressListener* listener, CopyBudget& budget);
    static std::wstring DownloadUrl(const std::wstring& url, const std::wstring& folder,
                                    MKXProgressListener* listener);
    // The file name the response asks for (a bare name, never a path), or a random name
    // with an extension from the content type; empty when there is none.
    static std::wstring GetDesiredDownloadFile(const HTTPHeaders& head, const std::string& firstBytes);

private:
    class ResponseStream;

    void RequireComposing() const;
    void Connect();
    void ReadResponseHead();
    void ConnectSocket(const std::string& url);
    void AssembleDataRequest(const std::string& host, const std::string& target, const std::string& method,
                             const HTTPHeaders& fields, std::string& out);
    void ReceiveBody(int64_t limit = HTTPInputStream::DefaultMaxBodyInMemory);
    void DiscardBody();
    // The address a 301 or 302 answer sends the request to; false when it is not followed.
    bool ResolveRedirect(const std::string& protocol, const std::string& serverPart, URI& next) const;
    SocketFactory& Factory() const;
    void ReleaseSocket(int keepAliveSeconds);

    // Kept for the caller, not handed to the socket factory: proxy credentials come from
    // the factory's own authenticator.
    [[maybe_unused]] WebAuthenticator* m_authenticator;
    int32_t m_requestTimeoutMs = DefaultRequestTimeoutMs;
    int32_t m_state = StateComposing;
    std::atomic<Network::Socket*> m_socket{nullptr};
    // Terminate's: it watches the socket from its making until it goes back to the factory,
    // and closes every later one at once.
    Network::ConnectionStop m_stop;
    Proxy* m_proxy = nullptr;
    SocketFactory* m_socketFactory = nullptr;
    ConnectLimits m_connectLimits;
    bool m_followRedirects = true;
    int m_maxInterimAnswers = MaxInterimAnswers;
    int m_progressWaitMs = 0;
    int m_progressMinRate = 0;
    // What the exchange may still wait for under its progress bound (below 0: all of it).
    int m_progressLeftMs = -1;
    std::unique_ptr<OutputStream> m_requestBodyStream;
    std::unique_ptr<ResponseStream> m_responseStream;
    URI m_target;
    std::string m_requestMethod = "GET";
    HTTPHeaders m_requestFields;
    std::string m_requestData;
    HTTPHeaders m_responseHead;
    std::string m_responseBody;
    // Whether the exchange runs over TLS (decides which cookies may go out).
    bool m_secureChannel = false;
};
