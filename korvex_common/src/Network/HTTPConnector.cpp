#include "Network/HTTPConnector.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "CopyLimits.h"
#include "Exceptions.h"
#include "Network/ChunkedOutputStream.h"
#include "Network/CookiesManager.h"
#include "Network/HTTPInputStream.h"
#include "Network/MultipartBody.h"
#include "Network/NetAddress.h"
#include "Network/NetworkExceptions.h"
#include "Network/Proxy.h"
#include "Network/Socket.h"
#include "Network/SocketFactory.h"
#include "platform/CodePages.h"
#include "streams/FileStreams.h"
#include "streams/Streams.h"
#include "text/LocalizationManager.h"
#include "ui/MKXProgressListener.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

namespace
{
const char* const AcceptedMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                       "CONNECT", "OPTIONS", "TRACE", "PATCH"};
// Fields that carry the caller's identity; they never follow a redirect to another host.
const char* const CredentialFields[] = {"Cookie", "Authorization", "X-Korvex-Access-Token"};
constexpr int NoResponseCode = 25;
constexpr int UnknownFileFormatCode = 11;
constexpr int OutOfNamesCode = 18;
constexpr int AbortedStatus = 500;
// An exchange that fell behind its pace, as its response stream reports it.
constexpr int RequestTimeoutStatus = 408;
constexpr int RandomNameLength = 16;
// Name characters drawn from all of "0-9a-zA-Z".
constexpr int RandomNameAlphabet = 62;
// A name from the URL is refused when its extension is longer than this.
constexpr size_t MaxUrlExtensionLength = 4;
// ... or, without an extension, when it is at least this long.
constexpr size_t MinUrlNameWithoutExtension = 5;

std::atomic<int>& MinimumRequestTimeout()
{
    static std::atomic<int> floor{HTTPConnector::MinRequestTimeoutMs};
    return floor;
}

std::mutex& GlobalJarMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The process-wide jar; destroyed with the library, under the same mutex.
struct GlobalJar
{
    ~GlobalJar()
    {
        std::lock_guard<std::mutex> lock(GlobalJarMutex());
        jar.reset();
    }
    std::unique_ptr<CookiesManager> jar;
};

GlobalJar& TheGlobalJar()
{
    static GlobalJar holder;
    return holder;
}

// The last component of a name from outside; empty when it is not a usable file name.
std::string SafeFileName(const std::string& name)
{
    const size_t slash = name.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        return std::string();
    for (const char c : base)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return std::string();
    return base;
}

// A line break (or NUL) inside a request line or a field would let the text add fields or a
// whole request of its own to what goes out.
bool BreaksTheHead(const std::string& text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

void RefuseLineBreak(const std::string& text, const char* what)
{
    if (BreaksTheHead(text))
        throw KXIOException(0, (std::string(what) + " holds a line break").c_str());
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The "timeout" parameter of a Keep-Alive field ("timeout=5, max=100"), 0 when absent.
int KeepAliveSeconds(const std::string& value)
{
    for (const std::string& item : CUtils::Split(value, ',', true, true))
    {
        for (const std::string& parameter : CUtils::Split(item, ';', true, true))
        {
            const size_t equals = parameter.find('=');
            if (equals == std::string::npos ||
                !CUtils::StringsEqualsCaseInsensitive(CUtils::Trim(parameter.substr(0, equals), " \t"),
                                                      std::string("timeout")))
                continue;
            const std::string number = CUtils::Trim(parameter.substr(equals + 1), " \t\"");
            // Clamped, so that an absurd value cannot wrap into a negative time.
            return static_cast<int>(std::clamp<int64_t>(CUtils::ToLongLong(number.c_str(), 10, 0), 0,
                                                        std::numeric_limits<int>::max()));
        }
    }
    return 0;
}
} // namespace

// The response body stream; remembers whether the caller closed it. A read that fails
// leaves the connection out of step with the server, so it closes the connection: nothing
// after it (a retry, the pool) takes the rest for a message.
class HTTPConnector::ResponseStream : public HTTPInputStream
{
public:
    ResponseStream(Network::Socket& socket, const std::string& method)
        : HTTPInputStream(&socket.GetInputStream(), method), m_socket(socket)
    {
    }
    int64_t Read(void* buffer, size_t count) override
    {
        const int64_t read = Guarded([&] { return HTTPInputStream::Read(buffer, count); });
        // One request, one answer: bytes after the end of a body mean that its length
        // or chunks told less than the server sent.
        if (read == -1 && m_bodyFramed && !TakeBytesAfterMessage().empty())
        {
            m_socket.Close();
            throw KXIOException(0, "Response longer than its framing");
        }
        return read;
    }
    HTTPHeaders* ReadHeaders() override
    {
        return Guarded([&] { return HTTPInputStream::ReadHeaders(); });
    }
    void Close() override
    {
        m_closedByCaller = true;
        HTTPInputStream::Close();
    }
    bool IsClosed() const { return m_closedByCaller; }
    // Whether the answer has a body of its own, whose end its framing tells (not for
    // HEAD, 204 and 304).
    void SetBodyFramed(bool framed) { m_bodyFramed = framed; }

private:
    template <typename Call> auto Guarded(Call call) -> decltype(call())
    {
        try
        {
            return call();
        }
        catch (...)
        {
            m_socket.Close();
            throw;
        }
    }

    Network::Socket& m_socket;
    bool m_closedByCaller = false;
    bool m_bodyFramed = false;
};

// ---- Construction and composition --------------------------------------------------------

HTTPConnector::HTTPConnector(const URI& target, WebAuthenticator* authenticator)
    : m_authenticator(authenticator), m_target(target)
{
    GetGlobalCookiesManager();
    m_requestFields.SetHeader("User-Agent", UserAgent);
    m_requestFields.SetHeader("Connection", "keep-alive");
    m_requestFields.SetHeader("Accept", "text/html;q=0.9,*/*;q=0.8");
    m_requestFields.SetHeader("Upgrade-Insecure-Requests", "1");
}

HTTPConnector::~HTTPConnector()
{
    auto* upload = static_cast<ChunkedOutputStream*>(m_requestBodyStream.get());
    if (upload != nullptr && !upload->IsClosed())
    {
        // A body given up part-way is never ended as if it were whole: the connection
        // closes without the last chunk, and the server sees the body cut short.
        if (Network::Socket* socket = m_socket.load())
            socket->Close();
        upload->Abandon();
    }
    if (m_state == StateReceiving && m_socket.load() != nullptr && !m_responseStream->IsClosed())
    {
        try
        {
            DiscardBody();
        }
        catch (...)
        {
        }
    }
    m_responseStream.reset();
    m_requestBodyStream.reset();
    try
    {
        ReleaseSocket(0);
    }
    catch (...)
    {
    }
}

CookiesManager& HTTPConnector::GetGlobalCookiesManager()
{
    std::lock_guard<std::mutex> lock(GlobalJarMutex());
    GlobalJar& holder = TheGlobalJar();
    if (!holder.jar)
        holder.jar.reset(new CookiesManager(std::string(), true));
    return *holder.jar;
}

void HTTPConnector::RequireComposing() const
{
    if (m_state != StateComposing)
        throw KXIOException(0, "Connector is not in composing request state");
}

void HTTPConnector::AddHeader(const std::string& name, const std::string& value)
{
    RequireComposing();
    RefuseLineBreak(name, "Header field name");
    RefuseLineBreak(value, "Header field value");
    // Taken, a name that is no token would be left out of the request without a word.
    if (!HTTPHeaders::IsFieldName(name))
        throw KXIOException(
            0, ("Header field name \"" + CUtils::ReplaceInvalidUTF8(name) + "\" is no valid field name")
                   .c_str());
    m_requestFields.SetHeader(name, value);
}

void HTTPConnector::AddData(const char* data, size_t size)
{
    m_requestData.append(data, size);
}

void HTTPConnector::AddStringData(const std::string& data)
{
    m_requestData += data;
}

void HTTPConnector::AddStringData(const std::wstring& text, const std::string& encoding)
{
    if (encoding != "utf8")
        throw KXException(0, "Unsupported encoding");
    m_requestData += CUtils::WstringToStringUTF8(text);
}

void HTTPConnector::AddMultipartData(const MultipartBody& body)
{
    if (!m_requestData.empty())
        throw KXIOException(0, "Cant send multipart body while there are another data already set");
    RequireComposing();
    std::string contentType;
    m_requestData = body.Serialize(contentType);
    m_requestFields.SetHeader("Content-Type", contentType);
    m_requestMethod = "POST";
}

bool HTTPConnector::SetRequestMethod(const std::string& method)
{
    RequireComposing();
    for (const char* accepted : AcceptedMethods)
    {
        if (method == accepted)
        {
            m_requestMethod = method;
            return true;
        }
    }
    return false;
}

bool HTTPConnector::SetRequestMethod(const std::wstring& method)
{
    std::string narrow;
    for (const wchar_t c : method)
        narrow.push_back(static_cast<char>(c));
    return SetRequestMethod(narrow);
}

void HTTPConnector::SetFollowRedirects(bool follow)
{
    if (m_state != StateComposing)
        throw KXIOException(0, "Connector is already connected");
    m_followRedirects = follow;
}

void HTTPConnector::SetRequestTimeoutMs(int timeoutMs)
{
    m_requestTimeoutMs = timeoutMs <= 0 ? 0 : std::max(timeoutMs, GetMinimumRequestTimeoutMs());
}

void HTTPConnector::SetMinimumRequestTimeoutMs(int timeoutMs)
{
    MinimumRequestTimeout().store(std::max(timeoutMs, 1));
}

int HTTPConnector::GetMinimumRequestTimeoutMs()
{
    return MinimumRequestTimeout().load();
}

// ---- The exchange ----------------------------------------------------------------------------

SocketFactory& HTTPConnector::Factory() const
{
    return m_socketFactory != nullptr ? *m_socketFactory : SocketFactory::GetDefault();
}

void HTTPConnector::ReleaseSocket(int keepAliveSeconds)
{
    Network::Socket* socket = m_socket.exchange(nullptr);
    // A Terminate on another thread closes the socket before it is handed back, or never
    // sees it.
    m_stop.Forget(socket);
    if (socket != nullptr)
        Factory().ReleaseSocket(socket, keepAliveSeconds);
}

void HTTPConnector::ConnectSocket(const std::string& url)
{
    ReleaseSocket(0);
    // Under the exchange's pace a connection takes its time from what the exchange has left,
    // as a head or a body does: a redirect's connect and TLS handshake too.
    ConnectLimits limits = m_connectLimits;
    const bool paced = m_progressWaitMs > 0;
    if (paced)
    {
        if (m_progressLeftMs < 0)
            m_progressLeftMs = m_progressWaitMs;
        limits.totalTimeoutMs = std::max(
            limits.totalTimeoutMs > 0 ? std::min(limits.totalTimeoutMs, m_progressLeftMs) : m_progressLeftMs,
            1);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto charge = [&]
    {
        if (!paced)
            return;
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        m_progressLeftMs = static_cast<int>(std::max<int64_t>(m_progressLeftMs - spent, 0));
    };
    try
    {
        m_socket = Factory().GetSocket(url, m_proxy, nullptr, m_stop, limits);
        charge();
    }
    catch (const KXException&)
    {
        charge();
        if (m_stop.IsStopped())
            throw KXIOException(0, "Connector terminated");
        throw;
    }
    // Terminated just as the connect ended: the socket is closed already.
    if (m_stop.IsStopped())
        throw KXIOException(0, "Connector terminated");
}

void HTTPConnector::ReadResponseHead()
{
    m_state = StateReceiving;
    Network::Socket* socket = m_socket.load();
    if (socket == nullptr)
        throw KXIOException(0, "Connector failed to connect");
    m_responseStream.reset(new ResponseStream(*socket, m_requestMethod));
    m_responseStream->SetReadTimeout(m_requestTimeoutMs);
    // The pace holds from the request on: a head dripped a byte at a time, or interim
    // answers without end, fall behind it as a dripped body does.
    if (m_progressWaitMs > 0)
        m_responseStream->SetProgressBound(m_progressWaitMs, m_progressMinRate, m_progressLeftMs);
    // Interim answers (100 Continue, 102 Processing, 103 Early Hints) come before the final
    // one and say nothing about it; 101 would end HTTP on the connection and is final.
    // A connection whose answer is refused is out of step with the server: it closes.
    const auto refuse = [socket](const char* message)
    {
        socket->Close();
        throw KXIOException(0, message);
    };
    for (int interim = 0;; ++interim)
    {
        HTTPHeaders* head = m_responseStream->ReadHeaders();
        if (head == nullptr || !head->IsResponse())
            refuse("Unexpected headers type");
        const int status = head->GetStatusCode();
        if (status < 100 || status > 199 || status == 101)
        {
            m_responseHead = *head;
            m_responseStream->SetBodyFramed(m_requestMethod != "HEAD" && status != 101 && status != 204 &&
                                            status != 304);
            return;
        }
        if (interim >= m_maxInterimAnswers)
            refuse("Too many interim answers");
    }
}

void HTTPConnector::Connect()
{
    if (m_state == StateSending)
    {
        if (!m_requestBodyStream)
            throw KXIOException(0, "Output stream not constructed");
        if (!static_cast<ChunkedOutputStream&>(*m_requestBodyStream).IsClosed())
            throw KXIOException(0, "Output stream is not yet fully written");
        ReadResponseHead();
        return;
    }
    if (m_state != StateComposing)
        throw KXIOException(0, "Connector is already connected");

    int budget = m_followRedirects ? RedirectBudget : RedirectBudgetNoFollow;
    URI current = m_target;
    for (;;)
    {
        // Everything that goes by the server (the Host field, the cookies, the pool, the proxy
        // choice, the TLS name) takes the host connected to: the parsed server, never the text
        // of an address, whose user information names no server at all. Schemes and hosts
        // compare without case.
        const std::string protocol = CUtils::ToLowerCase(CUtils::WstringToStringUTF8(current.GetProtocol()));
        const std::string serverPart = current.SerializeServerPart();
        const std::string addressPart = current.SerializeRequestTarget();
        // Checked before anything is sent: a redirect target may come from anywhere.
        RefuseLineBreak(serverPart, "Request host");
        // A port that is no port (URI::PortOf) would be written as none, and the scheme's
        // default connected to.
        if (current.GetPort() == 0)
            throw KXIOException(0, "Request address names no valid port");
        // A redirect goes on with what the exchange's pace has left.
        if (m_responseStream && m_progressWaitMs > 0)
            m_progressLeftMs = m_responseStream->GetProgressLeftMs();
        if (m_progressWaitMs > 0 && m_progressLeftMs == 0)
            throw Network::KXHTTPRefusedException(RequestTimeoutStatus, ETIMEDOUT,
                                                  "HTTP message arrives too slowly");
        m_responseStream.reset();
        m_state = StateConnecting;
        m_secureChannel = protocol == "https";
        ConnectSocket(protocol + "://" + serverPart + addressPart);

        m_state = StateSending;
        std::string request;
        AssembleDataRequest(serverPart, addressPart, m_requestMethod, m_requestFields, request);
        // (Set on each use: the connection may come from the pool, with another user's.)
        m_socket.load()->SetSendTimeout(m_progressWaitMs);
        m_socket.load()->Send(request.data(), request.size());
        if (m_requestFields.GetHeader("Transfer-Encoding") == "chunked")
            return;

        ReadResponseHead();
        if (m_responseHead.GetStatusCode() > 0)
        {
            CookiesManager& jar = GetGlobalCookiesManager();
            for (const std::string& value : m_responseHead.GetHeaders("Set-Cookie"))
                jar.SetCookie(serverPart, value);
        }
        const int status = m_responseHead.GetStatusCode();
        URI next;
        // A redirect not followed is the answer, its body the caller's to read.
        if ((status != 301 && status != 302) || !ResolveRedirect(protocol, serverPart, next))
            return;
        DiscardBody();
        if (--budget == 0)
            throw KXIOException(0, "Too many redirects");
        if (!CUtils::StringsEqualsCaseInsensitive(next.SerializeServerPart(), serverPart))
        {
            for (const char* field : CredentialFields)
                m_requestFields.SetHeader(field, std::string());
        }
        current = next;
    }
}

bool HTTPConnector::ResolveRedirect(const std::string& protocol, const std::string& serverPart, URI& next) const
{
    const std::string& location = m_responseHead.GetHeader("Location");
    std::string address;
    if (URI::SchemeEnd(location) != std::string::npos)
        address = location;
    else if (location.compare(0, 2, "//") == 0)
        address = protocol + ":" + location; // scheme-relative: the server changes, the scheme stays
    else
    {
        // A path on this server; text before a first "/" names a server, as in an address
        // without a scheme. Without any "/" the Location is no address to follow.
        const size_t slash = location.find('/');
        if (slash == std::string::npos)
            return false;
        address = protocol + "://" + (slash == 0 ? serverPart : std::string()) + location;
    }
    // The server part never holds user information (RFC 3986 3.2.1): parsing drops it, as
    // for an address given; the fragment stays with the client.
    next = URI(address);
    if (!next.NamesHost())
        return false;
    // A secured exchange never continues in clear text.
    const std::string nextProtocol = CUtils::ToLowerCase(CUtils::WstringToStringUTF8(next.GetProtocol()));
    if (protocol == "https" && nextProtocol != "https")
    {
        KX_LOG_INFO("HTTPConnector - redirect from https to {0} not followed", nextProtocol);
        return false;
    }
    return true;
}

void HTTPConnector::AssembleDataRequest(const std::string& host, const std::string& target,
                                        const std::string& method, const HTTPHeaders& fields,
                                        std::string& out)
{
    out = method + " " + (target.empty() ? std::string("/") : target) + " HTTP/1.1\r\n";
    out += "Host: " + host + "\r\n";
    fields.Serialize(out);
    const bool chunked = !fields.GetHeader("Transfer-Encoding").empty();
    if (!chunked)
    {
        std::string boundary;
        if (fields.GetHeaderPart("Content-Type", "boundary", boundary) && !boundary.empty())
        {
            // The closing delimiter goes on once, also when the body already has it.
            const std::string closing = "--" + boundary + "--";
            if (!EndsWith(m_requestData, closing) && !EndsWith(m_requestData, closing + "\r\n"))
                m_requestData += closing + "\r\n";
        }
        out += "Content-Length: " + std::to_string(m_requestData.size()) + "\r\n";
    }
    if (fields.GetHeader("Cookie").empty())
    {
        const std::string cookies =
            GetGlobalCookiesManager().GenerateCookiesHeaderForHost(host, m_secureChannel);
        if (!cookies.empty())
            out += cookies + "\r\n";
    }
    if (fields.GetHeader("Connection").empty())
        out += "Connection: close\r\n";
    out += "\r\n";
    if (!chunked)
        out += m_requestData;
}

void HTTPConnector::ReceiveBody(int64_t limit)
{
    if (m_state != StateReceiving || !m_responseStream)
        throw KXIOException(0, "Connector is not in receiving data state");
    m_responseBody = HTTPInputStream::ReadBodyInMemory(*m_responseStream, limit);
    m_state = StateBodyReceived;
    const std::string& connection = m_responseHead.GetHeader("Connection");
    // A body that ended with the connection leaves nothing to reuse; nor does a connection
    // that has bytes nobody asked for (those arriving later the pool finds at its next look).
    const bool closing = CUtils::StringsEqualsCaseInsensitive(connection, std::string("close")) ||
                         (m_responseHead.GetProtocol() == "HTTP/1.0" && connection.empty()) ||
                         m_responseStream->IsBodyEndedByClose();
    Network::Socket* socket = m_socket.load();
    if (socket != nullptr && (closing || !m_responseStream->TakeBytesAfterMessage().empty()))
        socket->Close();
    ReleaseSocket(KeepAliveSeconds(m_responseHead.GetHeader("Keep-Alive")));
}

void HTTPConnector::DiscardBody()
{
    // A body nobody reads (a redirect's, an answer given up): a little that comes at once is
    // read and dropped, so that the connection serves again; more, a body that ends only with
    // the connection, or a server that takes its time, and the connection closes instead.
    // Either way it goes back to the factory.
    try
    {
        m_responseStream->CheckFraming();
        if (!m_responseStream->IsBodyEndedByClose() && m_responseStream->GetRemainingBody() <= MaxDrainBytes)
        {
            m_responseStream->SetReadDeadline(DrainTimeoutMs);
            ReceiveBody(MaxDrainBytes);
            m_responseBody.clear();
            return;
        }
    }
    catch (const std::exception&)
    {
        // Cut, too long or too slow: the connection is out of step and closes below.
    }
    if (Network::Socket* socket = m_socket.load())
        socket->Close();
    m_state = StateBodyReceived;
    ReleaseSocket(0);
}

// ---- Reading the response -----------------------------------------------------------------

int HTTPConnector::GetResponseCode()
{
    if (m_state == StateComposing || m_state == StateSending)
        Connect();
    if (m_state != StateReceiving && m_state != StateBodyReceived)
        throw KXIOException(0, "Connector failed to connect");
    return m_responseHead.GetStatusCode();
}

std::string HTTPConnector::GetResponseMessage()
{
    GetResponseCode();
    return m_responseHead.GetReasonPhrase();
}

std::string HTTPConnector::GetReceivedHeaderValue(const std::string& name) const
{
    return m_responseHead.GetHeader(name);
}

const std::string& HTTPConnector::GetReceivedBody()
{
    if (m_state != StateBodyReceived)
    {
        if (m_state != StateReceiving)
            Connect();
        ReceiveBody();
    }
    return m_responseBody;
}

std::wstring HTTPConnector::GetResponse()
{
    return CUtils::StringUTF8ToWstring(GetReceivedBody());
}

InputStream& HTTPConnector::GetInputStream()
{
    if (m_responseStream && m_responseStream->IsClosed())
        throw KXIOException(0, "Body already read");
    if (m_state != StateReceiving)
        Connect();
    return *m_responseStream;
}

bool HTTPConnector::GetMultipartBody(MultipartBody& body)
{
    const std::string& data = GetReceivedBody();
    std::string mediaType;
    m_responseHead.GetHeaderPart("Content-Type", "", mediaType);
    if (mediaType == "application/x-www-form-urlencoded")
    {
        body.ParseURLEncoded(data);
        return true;
    }
    std::string boundary;
    if (mediaType == "multipart/form-data" &&
        m_responseHead.GetHeaderPart("Content-Type", "boundary", boundary))
    {
        body.ParseMultipart(data, boundary);
        return true;
    }
    return false;
}

OutputStream& HTTPConnector::GetOutputStream()
{
    if (m_requestBodyStream)
        throw KXIOException(0, "Output stream already initialized");
    if (m_state != StateComposing)
        throw KXIOException(0, "Connector is alredy used");
    m_requestFields.SetHeader("Transfer-Encoding", "chunked");
    Connect();
    m_requestBodyStream.reset(new ChunkedOutputStream(&m_socket.load()->GetOutputStream()));
    if (!m_requestData.empty())
        m_requestBodyStream->Write(m_requestData.data(), m_requestData.size());
    return *m_requestBodyStream;
}

const Network::NetAddress& HTTPConnector::GetRemoteAddress() const
{
    static const Network::NetAddress none;
    Network::Socket* socket = m_socket.load();
    return socket != nullptr ? socket->GetRemoteAddress() : none;
}

void HTTPConnector::Terminate()
{
    m_stop.Stop();
}

bool HTTPConnector::IsTerminated() const
{
    Network::Socket* socket = m_socket.load();
    return socket == nullptr || !socket->IsConnected();
}

void HTTPConnector::SetNoProxy()
{
    // One direct configuration for the process, made on first use.
    static Proxy direct;
    m_proxy = &direct;
}

// ---- Downloads ---------------------------------------------------------------------------------

std::wstring HTTPConnector::GetDesiredDownloadFile(const HTTPHeaders& head, const std::string& firstBytes)
{
    const std::string trimmed = " \"";
    std::string name;
    std::string value;
    bool haveName = false;
    if (head.GetHeaderPart("Content-Disposition", "filename*", value))
    {
        value = CUtils::Trim(value, trimmed);
        // The charset, the language and the percent-encoded name, apart by apostrophes.
        const size_t first = value.find('\'');
        const size_t second = first == std::string::npos ? std::string::npos : value.find('\'', first + 1);
        if (second == std::string::npos)
        {
            name = value;
            haveName = true;
        }
        else
        {
            // Read in the charset it names; one not known, or bytes that are no text in it,
            // name nothing here and "filename" is read instead.
            const std::string charset = first == 0 ? std::string("UTF-8") : value.substr(0, first);
            std::string utf8;
            if (CodePages::EncodingToUtf8(charset, URI::UrlDecode8(value.substr(second + 1)), utf8))
            {
                name = utf8;
                haveName = true;
            }
        }
    }
    if (!haveName && head.GetHeaderPart("Content-Disposition", "filename", value))
    {
        name = CUtils::Trim(value, trimmed);
        // A plain "filename" is ISO-8859-1 by its definition; a server that sends UTF-8 there
        // is read as it meant, since text in ISO-8859-1 beyond ASCII is hardly ever valid UTF-8.
        std::wstring wide;
        if (!CUtils::TryStringUTF8ToWstring(name, wide))
        {
            std::string utf8;
            name = CodePages::EncodingToUtf8("ISO-8859-1", name, utf8) ? utf8 : std::string();
        }
    }
    // Only a bare name from the server is used; a path or ".." is not a name.
    name = SafeFileName(name);
    if (name.empty())
    {
        const std::string& type = head.GetHeader("Content-Type");
        std::string extension;
        if (type.find("xml") != std::string::npos)
            extension = ".xml";
        else if (type.find("text/") != std::string::npos)
            extension = ".txt";
        else if (type.find("zip") != std::string::npos)
            extension = ".zip";
        else if (firstBytes.size() >= 4 && firstBytes.compare(0, 4, std::string("PK\x03\x04", 4)) == 0)
            extension = ".zip";
        else
            return std::wstring();
        name = CUtils::GetRandomASCIIString(RandomNameLength, RandomNameAlphabet) + extension;
    }
    return CUtils::StringUTF8ToWstring(name);
}

namespace
{
// The last segment of the URL's path when it looks like a file name.
std::wstring NameFromUrl(const URI& target)
{
    const std::wstring& path = target.GetLocalPart();
    const size_t slash = path.find_last_of(L"/");
    const std::wstring segment = slash == std::wstring::npos ? path : path.substr(slash + 1);
    std::string utf8;
    const std::wstring name =
        CUtils::TryWstringToStringUTF8(segment, utf8) ? CUtils::StringUTF8ToWstring(SafeFileName(utf8)) : L"";
    const size_t dot = name.rfind(L'.');
    if (name.empty() || (dot != std::wstring::npos && name.size() - dot - 1 > MaxUrlExtensionLength) ||
        (dot == std::wstring::npos && name.size() >= MinUrlNameWithoutExtension))
        throw KXException(UnknownFileFormatCode, "Unable to recognize file format for download");
    return name;
}

// Removes the file unless the download completed.
class PartialFileGuard
{
public:
    explicit PartialFileGuard(const std::wstring& path) : m_path(path) {}
    ~PartialFileGuard()
    {
        if (!m_done)
            CUtils::DeleteFileKX(m_path);
    }
    void Done() { m_done = true; }

private:
    std::wstring m_path;
    bool m_done = false;
};

// A download given up before the end of its body (refused, stopped, failed) closes its
// connection instead of reading the rest, which may be endless, to keep it for reuse.
class UnfinishedBody
{
public:
    explicit UnfinishedBody(HTTPConnector& connector) : m_connector(connector) {}
    ~UnfinishedBody()
    {
        if (!m_done)
            m_connector.Terminate();
    }
    UnfinishedBody(const UnfinishedBody&) = delete;
    UnfinishedBody& operator=(const UnfinishedBody&) = delete;
    void Done() { m_done = true; }

private:
    HTTPConnector& m_connector;
    bool m_done = false;
};
} // namespace

std::wstring HTTPConnector::DownloadUrl(HTTPConnector& connector, const std::wstring& folder,
                                        MKXProgressListener* listener)
{
    CopyBudget budget(CopyLimits(), folder, nullptr);
    return DownloadUrl(connector, folder, listener, budget);
}

std::wstring HTTPConnector::DownloadUrl(HTTPConnector& connector, const std::wstring& folder,
                                        MKXProgressListener* listener, CopyBudget& budget)
{
    const int status = connector.GetResponseCode();
    if (status != 200)
        throw Network::KXHTTPException(status, "Failed to download requested file", std::string());
    UnfinishedBody unfinished(connector);
    InputStream& body = connector.GetInputStream();
    std::string block(DownloadBlockSize, '\0');
    int64_t count = body.Read(&block[0], block.size());
    if (count < 0)
        throw KXException(NoResponseCode, "No response from server");
    block.resize(static_cast<size_t>(count));
    int64_t received = count;
    const int64_t total = connector.m_responseStream->GetBodyLength();
    auto report = [&]()
    {
        if (listener != nullptr && total > 0 &&
            !listener->SetProgressValue(static_cast<double>(received), static_cast<double>(total), 0))
            throw Network::KXHTTPException(
                AbortedStatus, LocalizationManager::Get(LocalizedStringCode::STR_ABORTED_BY_USER), " ");
    };
    if (listener != nullptr && total > 0)
        listener->SetProgressValue(static_cast<double>(received), static_cast<double>(total), 0);
    // A length the server announces is refused before a byte is kept.
    budget.Announce(total > 0 ? total : -1);

    std::wstring name =
        GetDesiredDownloadFile(connector.GetReceivedHeaders(), block.substr(0, std::strlen(block.c_str())));
    if (name.empty())
        name = NameFromUrl(connector.GetTargetAddress());
    const std::wstring separator = CUtils::GetPathSeparatorW();
    // A name too long for the file system loses the end of its stem, never its extension.
    std::wstring path = folder + separator + CUtils::FitFileName(name, CUtils::MaxFileNameBytes);
    for (int attempt = 0; CUtils::FileExists(path); ++attempt)
    {
        if (attempt == DownloadNameAttempts)
            throw KXException(OutOfNamesCode, "Out of attempts to create download file");
        path = folder + separator + CUtils::GetRandomASCIIWString(RandomNameLength, RandomNameAlphabet) +
               CUtils::FitFileName(name, CUtils::MaxFileNameBytes - RandomNameLength);
    }
    std::unique_ptr<FileOutputStream> file;
    try
    {
        // Created only when missing, so a file that appeared meanwhile is never overwritten.
        file.reset(new FileOutputStream(path, FileOpenMode_CreateNew));
    }
    catch (const KXException&)
    {
        // The machine's folders stay in the log; the message may travel to a page.
        KX_LOG_ERROR("Failed to craete download file {0}", path);
        throw KXException(L"Failed to craete download file " + name);
    }
    PartialFileGuard guard(path);
    // Each block is claimed before it is written (a body without a length is known only as
    // it comes), so that downloads and request bodies side by side never cross the reserve.
    budget.Claim(static_cast<int64_t>(block.size()));
    file->Write(block.data(), block.size());
    budget.Written(static_cast<int64_t>(block.size()));
    block.resize(DownloadBlockSize);
    while ((count = body.Read(&block[0], block.size())) >= 0)
    {
        budget.Claim(count);
        file->Write(block.data(), static_cast<size_t>(count));
        received += count;
        budget.Written(count);
        report();
    }
    file->Close();
    guard.Done();
    unfinished.Done();
    return path;
}

std::wstring HTTPConnector::DownloadUrl(const std::wstring& url, const std::wstring& folder,
                                        MKXProgressListener* listener)
{
    HTTPConnector connector{URI(url), nullptr};
    return DownloadUrl(connector, folder, listener);
}
