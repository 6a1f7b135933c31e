#include "Network/HTTPRequest.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "CopyLimits.h"
#include "ExceptionReport.h"
#include "HandleTable.h"
#include "Network/ChunkedOutputStream.h"
#include "Network/MultipartBody.h"
#include "json/JsonUtils.h"
#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"
#include "platform/SystemInfo.h"
#include "streams/CountingOutputStream.h"
#include "streams/FileStreams.h"
#include "streams/StreamBuffers.h"
#include "text/StringUtils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <json/json.h>
#include <limits>
#include <ostream>
#include <thread>
#include <unordered_map>

namespace
{
// Blocks of the JSON writer: large values go out in chunks without building the text.
constexpr unsigned JsonBufferSize = 0xFFF9;
// Requests with a smaller Content-Length count as short.
constexpr long long ShortRequestLimit = 0x10000;
constexpr int RequestTimeoutCode = 408;
// Bodies up to this size are copied behind the head and sent with it.
constexpr size_t SingleSendBodyLimit = 16384;
// Room for a usual answer's head, so that building it allocates once.
constexpr size_t ResponseHeadReserve = 512;
// A JSON answer goes out in sends of about this size.
constexpr size_t JsonSendSize = size_t(256) << 10;
constexpr size_t LastChunkSize = std::char_traits<char>::length(ChunkedOutputStream::LastChunk);
// One read of a request body off the connection.
constexpr size_t BodyBlockSize = 65536;
constexpr int BadRequestStatus = 400;
// The status codes a response can carry (RFC 9110 15: three digits, classes 1xx to 5xx).
constexpr int LowestStatus = 100;
constexpr int HighestStatus = 599;
constexpr int BodyTooLargeStatus = 413;
// A body the disk has no room for (the spool would cross its free-space reserve).
constexpr int InsufficientStorageStatus = 507;
// A JSON body smaller than this may take the parse multiple of this size: a page's post
// of many tiny elements (100,000 new ones with only a header, say) is parsed.
constexpr int64_t JsonParseBase = 4 * 1024 * 1024;
// After a request whose body was this large, the memory it took is given back to the
// system (the allocator keeps freed memory otherwise).
constexpr int64_t GiveBackBodySize = 4 * 1024 * 1024;
// A stop that answers a request whose handler still runs looks this often whether the
// handler has let go of the request, and gives a client that reads nothing this long.
constexpr int StopLockLookMs = 2;
constexpr int StopSendTimeoutMs = 1000;
// What a use of a request gets once its exchange has ended (Ending) while the use ran on.
constexpr const char* EndedText = "The request has ended";

std::string NativePath(const std::wstring& path)
{
    return CUtils::ToNativePath(path);
}

int64_t Now()
{
    int64_t now = CUtils::GetCurrentTimeMicro();
    if (now == -1)
        now = CUtils::GetCurrentTimeMicro();
    return now;
}

// The text of a reason phrase as a page's statusText shows it: printable ASCII as it
// stands, a control character (a line break above all) as a blank, each character beyond
// ASCII as "?". The whole text, in UTF-8, goes in the body where a route keeps it.
std::string ReasonPhraseText(const std::string& message)
{
    std::string phrase;
    phrase.reserve(message.size());
    for (size_t at = 0; at < message.size(); ++at)
    {
        const auto byte = static_cast<unsigned char>(message[at]);
        if (byte >= 0x20 && byte < 0x7F)
            phrase.push_back(static_cast<char>(byte));
        else if (byte < 0x80)
            phrase.push_back(' '); // a control character, DEL included
        else if ((byte & 0xC0) != 0x80)
            phrase.push_back('?'); // the first byte of a character beyond ASCII
    }
    const size_t last = phrase.find_last_not_of(' ');
    phrase.erase(last == std::string::npos ? 0 : last + 1);
    return phrase;
}

// Reason phrases of the refusals the common status table does not name.
std::string RefusalPhrase(int status)
{
    switch (status)
    {
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case InsufficientStorageStatus:
        return "Insufficient Storage";
    default:
        return std::string(); // the status table's phrase
    }
}

// "HTTP/" followed by a digit, a point and a digit.
bool IsHttpVersion(const std::string& text)
{
    return text.size() == 8 && text.compare(0, 5, "HTTP/") == 0 &&
           isdigit(static_cast<unsigned char>(text[5])) && text[6] == '.' &&
           isdigit(static_cast<unsigned char>(text[7]));
}

// A header's name or value that would end its line, or the head, where it stands (CR, LF,
// NUL: whoever gave it would write headers of its own), or that holds another control
// character no field value may hold (RFC 9110, 5.5; a tab is a blank there), is refused
// before anything is recorded.
void CheckHeaderText(const std::string& text)
{
    const auto control = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    };
    if (std::any_of(text.begin(), text.end(), control))
        throw KXException(0, "A header of the answer holds a control character");
}

// A name that is no token would be left out of the head when it is written: the handler
// that set it learns it here rather than never.
void CheckHeaderName(const std::string& name)
{
    CheckHeaderText(name);
    if (!HTTPHeaders::IsFieldName(name))
    {
        const std::string message =
            "A header of the answer has no valid name: \"" + CUtils::ReplaceInvalidUTF8(name) + "\"";
        throw KXException(0, message.c_str());
    }
}

// The body of an answer to a HEAD request, written by its route as for a GET and sent to
// nobody.
class DiscardingOutputStream : public OutputStream
{
public:
    void Write(const char* /*data*/, size_t /*count*/) override {}
};
} // namespace

void HTTPRequest::StreamLink::Cut()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A body ended whole stays whole; the stream reaches nothing any more either way.
        if (m_closed)
            return;
        m_cut = true;
        m_target = nullptr;
    }
    m_changed.notify_all();
}

bool HTTPRequest::StreamLink::IsWhole()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_closed && !m_cut;
}

HTTPRequest::HTTPRequestOutputStream::HTTPRequestOutputStream(std::shared_ptr<StreamLink> link)
    : m_link(std::move(link)), m_unwindingAtStart(std::uncaught_exceptions())
{
}

HTTPRequest::HTTPRequestOutputStream::~HTTPRequestOutputStream()
{
    // Its writer broke off (its source threw): what went out is not the whole body.
    if (std::uncaught_exceptions() > m_unwindingAtStart)
        Cut();
    Close();
}

void HTTPRequest::HTTPRequestOutputStream::Write(const char* data, size_t count)
{
    if (count == 0)
        return;
    StreamLink& link = *m_link;
    std::unique_lock<std::mutex> lock(link.m_lock);
    if (link.m_closed)
        throw KXIOException(0, "The answer's stream is already closed");
    if (link.m_cut)
        throw KXIOException(0, "The answer's connection is closed");
    try
    {
        if (!link.m_chunked)
        {
            link.m_target->Write(data, count);
            return;
        }
        std::string chunk;
        ChunkedOutputStream::AppendChunk(chunk, data, count);
        link.m_target->WriteString(chunk);
    }
    catch (...)
    {
        // Part of the bytes may have gone: no later write or close may make it look whole.
        link.m_cut = true;
        link.m_target = nullptr;
        lock.unlock();
        link.m_changed.notify_all();
        throw;
    }
}

void HTTPRequest::HTTPRequestOutputStream::Close()
{
    StreamLink& link = *m_link;
    {
        std::lock_guard<std::mutex> lock(link.m_lock);
        if (link.m_closed)
            return;
        link.m_closed = true;
        try
        {
            // The last chunk goes out first: once the worker hears of the end, it may go on
            // with the connection (and the request may go).
            if (!link.m_cut && link.m_chunked)
                link.m_target->WriteString(ChunkedOutputStream::LastChunk);
        }
        catch (const std::exception&)
        {
            // The peer is gone; there is nobody left to tell.
            link.m_cut = true;
        }
    }
    link.m_changed.notify_all();
}

void HTTPRequest::HTTPRequestOutputStream::Flush()
{
    StreamLink& link = *m_link;
    std::lock_guard<std::mutex> lock(link.m_lock);
    if (!link.m_closed && !link.m_cut)
        link.m_target->Flush();
}

void HTTPRequest::HTTPRequestOutputStream::Cut()
{
    m_link->Cut();
}

bool HTTPRequest::HTTPRequestOutputStream::IsClosed() const
{
    std::lock_guard<std::mutex> lock(m_link->m_lock);
    return m_link->m_closed;
}

HTTPRequest::HTTPRequest(Network::Socket& socket, int timeoutMs)
    : m_socket(socket), m_timeoutMs(timeoutMs), m_responseDeadline(std::numeric_limits<int64_t>::max())
{
    m_created = Now();
}

void* HTTPRequest::GetHandle()
{
    void* handle = m_handle.load();
    if (handle != nullptr)
        return handle;
    void* made = HandleTable::Add(this);
    if (m_handle.compare_exchange_strong(handle, made))
        return made;
    HandleTable::Remove(made, typeid(HTTPRequest), false); // another thread's came first
    return handle;
}

bool HTTPRequest::IsAnsweredByStop()
{
    MTUtils::LockedSection lock(m_lock);
    return m_stopped;
}

HTTPRequest::~HTTPRequest()
{
    // Before the request's own lock, which a use may need. The server's requests end through
    // Ending, which unlisted the handle already: nothing to wait for here.
    if (void* handle = m_handle.load())
        HandleTable::Remove(handle, typeid(HTTPRequest), true);
    EndExchange();
    MTUtils::LockedSection lock(m_lock);
    DropBodyFile();
    // What a large body took (its text, what its handler made of it, gone by now) goes back
    // to the system; so does what the parse of a smaller JSON body took.
    if (m_bodySize >= GiveBackBodySize || m_jsonCost >= static_cast<size_t>(GiveBackBodySize))
    {
        std::string().swap(m_body);
        std::string().swap(m_responseBody);
        m_deferredJson.reset();
        SystemInfo::ReleaseFreeHeap();
    }
}

void HTTPRequest::Ending::operator()(HTTPRequest* request) const
{
    void* handle = request->m_handle.load();
    if (handle == nullptr)
    {
        delete request;
        return;
    }
    request->EndExchange();
    // Now when no other thread uses it, else on the thread whose use ends last.
    HandleTable::End(handle, typeid(HTTPRequest), [](void* ended) { delete static_cast<HTTPRequest*>(ended); });
}

void HTTPRequest::EndExchange()
{
    MTUtils::LockedSection lock(m_lock);
    if (m_ended)
        return;
    // A stream still held (by a host) reaches nothing from here on: the connection goes.
    if (m_streamLink)
        m_streamLink->Cut();
    // A head without any field ("GET / HTTP/1.0" alone) is a request all the same; so is
    // one refused as it stands.
    if (m_headRead || m_responseFinished != 0)
    {
        if (!m_streamed && m_responseFinished == 0)
        {
            try
            {
                WriteResponse();
            }
            catch (const std::exception&)
            {
                // The socket closed itself; the connection is gone.
            }
        }
        if (CKXLogger::IsLogToOutputDebugViewEnabled())
        {
            char line[512];
            std::snprintf(line, sizeof line,
                          " request served(%d): idle: %" PRId64 "us, rcv: %" PRId64 "us, handle: %" PRId64
                          "us, send: %" PRId64 "us, total(active): %" PRId64 "us\n",
                          m_responseCode, m_headReceived - m_created, m_bodyReceived - m_headReceived,
                          m_responseStarted - m_handlingStarted, m_responseFinished - m_responseStarted,
                          m_responseFinished - m_headReceived);
            DebugOutput::Write(CUtils::StringUTF8ToWstring(line));
        }
        // Bytes the client sent past this request (pipelined requests) belong to the next
        // request on the connection.
        if (m_bodyStream)
            m_socket.Unread(m_bodyStream->TakeBytesAfterMessage());
    }
    else
    {
        CKXLogger::Log(true, __FILE__, __LINE__, "HTTPRequest::~HTTPRequest",
                       TFormatPackage(" request aborted on TCP level\n"));
    }
    // Whatever a use still under way does with the request reaches the connection no more:
    // its answers are dropped as after a stop's, its reads refused.
    m_bodyStream.reset();
    m_stopped = true;
    m_ended = true;
}

void HTTPRequest::EnsureHead()
{
    CheckValid(true);
    if (m_headRead)
        return;
    if (!m_bodyStream)
    {
        m_bodyStream.reset(new HTTPInputStream(&m_socket.GetInputStream(), std::string()));
        m_bodyStream->SetReadTimeout(m_timeoutMs);
        m_bodyStream->SetLimits(m_limits);
        m_bodyStream->SetProgressBound(m_bodyWaitMs, m_bodyMinRate);
    }
    const HTTPHeaders* head = m_bodyStream->ReadHeaders();
    if (head->IsResponse())
        throw KXIOException(0, "Unexpected headers type");
    m_head = *head;
    m_headRead = true;
    m_headOnly = m_head.GetRequestMethod() == "HEAD";
    m_headReceived = Now();
    // Before anyone acts on the request: a body whose end is ambiguous is refused (and
    // refused again by each later read of the body), and so is one announced longer than
    // the limit, before the client has the time to send it.
    m_bodyStream->CheckFraming();
    if (m_bodyStream->GetBodyLength() > m_limits.maxBody)
        ThrowBodyTooLarge();
}

void HTTPRequest::ThrowBodyTooLarge()
{
    throw Network::KXHTTPLimitException(BodyTooLargeStatus, "HTTP body exceeds the size limit");
}

void HTTPRequest::ExpectJsonBody()
{
    MTUtils::LockedSection lock(m_lock);
    m_jsonBody = true;
    m_limits.maxBody = std::min(m_limits.maxBody, m_limits.maxJsonBody);
    m_limits.maxBodyInMemory = std::min(m_limits.maxBodyInMemory, m_limits.maxJsonBody);
    // It is parsed in memory anyway: no trip through a file.
    m_limits.bodySpoolSize = std::max(m_limits.bodySpoolSize, m_limits.maxJsonBody);
    EnsureHead();
    if (!m_bodyRead && m_bodyStream->GetBodyLength() > m_limits.maxBody)
        ThrowBodyTooLarge();
}

int64_t HTTPRequest::JsonBound() const
{
    return std::max<int64_t>(static_cast<int64_t>(m_body.size()), JsonParseBase) *
           m_limits.maxJsonParseMultiple;
}

void HTTPRequest::CheckJsonCost()
{
    m_jsonCost = JsonUtils::EstimateParsedSize(m_body.data(), m_body.data() + m_body.size());
    if (static_cast<int64_t>(m_jsonCost) > JsonBound())
        throw Network::KXHTTPLimitException(BodyTooLargeStatus, "JSON body takes too much memory to parse");
}

bool HTTPRequest::HoldsJsonHandOver(size_t bytes)
{
    MTUtils::LockedSection lock(m_lock);
    return static_cast<int64_t>(m_jsonCost + bytes) <= JsonBound();
}

size_t HTTPRequest::GetJsonCost()
{
    MTUtils::LockedSection lock(m_lock);
    return m_jsonCost;
}

void HTTPRequest::DropBodyFile()
{
    if (m_ownsBodyFile)
        CUtils::DeleteFileKX(m_bodyFile);
    m_ownsBodyFile = false;
    m_bodyFile.clear();
}

void HTTPRequest::ReceiveBody(CopyBudget* budget)
{
    MTUtils::LockedSection lock(m_lock);
    EnsureHead();
    if (m_bodyRead)
        return;
    const int64_t announced = m_bodyStream->GetBodyLength();
    if (announced > m_limits.maxBody)
        ThrowBodyTooLarge(); // every later read is refused as the first one was
    const std::unique_ptr<char[]> block(new char[BodyBlockSize]); // no need to zero it
    std::unique_ptr<FileOutputStream> file;
    std::unique_ptr<CopyBudget> ownBudget;
    // The request's own budget refuses as the server refuses a body: with a status.
    const auto counted = [&](const std::function<void()>& step)
    {
        if (!ownBudget)
            return step();
        try
        {
            step();
        }
        catch (const Network::KXHTTPRefusedException&)
        {
            throw;
        }
        catch (const KXIOException& e)
        {
            if (e.GetErrorCode() == ENOSPC)
                throw Network::KXHTTPRefusedException(InsufficientStorageStatus, ENOSPC, e.what());
            throw Network::KXHTTPLimitException(BodyTooLargeStatus, e.what());
        }
    };
    const auto write = [&](const char* bytes, size_t count)
    {
        counted([&] { budget->Claim(static_cast<int64_t>(count)); });
        file->Write(bytes, count);
        budget->Written(static_cast<int64_t>(count));
    };
    const auto spool = [&]()
    {
        if (budget == nullptr)
        {
            CopyLimits limits;
            limits.maxTotalBytes = m_limits.maxBody;
            limits.minFreeBytes = m_limits.spoolMinFreeBytes;
            ownBudget.reset(new CopyBudget(limits, CUtils::GetTempPathKX(), nullptr));
            budget = ownBudget.get();
        }
        // A length the disk cannot take is refused before any of the body is read.
        counted([&] { budget->Announce(announced >= 0 ? announced : -1); });
        m_bodyFile = CUtils::CreateTempFileKX(L".body");
        if (m_bodyFile.empty())
            throw KXIOException(0, "No temporary file for a large request body");
        m_ownsBodyFile = true;
        file.reset(new FileOutputStream(m_bodyFile, FileOpenMode_CreateOrTruncate));
        write(m_body.data(), m_body.size());
        std::string().swap(m_body);
    };
    int64_t size = 0;
    try
    {
        // A body announced longer than what stays in memory goes to its file from the start,
        // as does every body counted against a caller's budget.
        if (budget != nullptr || announced > m_limits.bodySpoolSize)
            spool();
        for (;;)
        {
            const int64_t count = m_bodyStream->Read(block.get(), BodyBlockSize);
            if (count < 0)
                break;
            size += count;
            if (size > m_limits.maxBody)
                ThrowBodyTooLarge();
            if (!file && size > m_limits.bodySpoolSize)
                spool();
            if (file)
                write(block.get(), static_cast<size_t>(count));
            else
                m_body.append(block.get(), static_cast<size_t>(count));
        }
        if (file)
        {
            try
            {
                file->Close(); // the last bytes reach the disk here
            }
            catch (const KXIOException& e)
            {
                // A full disk refuses the body as the request's own free-space check does.
                if (ownBudget && e.GetErrorCode() == ENOSPC)
                    throw Network::KXHTTPRefusedException(InsufficientStorageStatus, ENOSPC, e.what());
                throw;
            }
        }
    }
    catch (...)
    {
        // A refused or broken body leaves nothing on the disk.
        file.reset();
        DropBodyFile();
        throw;
    }
    m_bodyStream->Close();
    m_bodySize = size;
    if (m_jsonBody && !file)
    {
        try
        {
            CheckJsonCost();
        }
        catch (...)
        {
            std::string().swap(m_body); // nobody parses it: its stream is closed for good
            throw;
        }
    }
    m_bodyInMemory = !file;
    m_bodyRead = true;
    m_bodyReceived = Now();
}

void HTTPRequest::EnsureBody()
{
    EnsureHead();
    if (!m_bodyRead)
        ReceiveBody();
    if (m_bodySize > m_limits.maxBodyInMemory)
        ThrowBodyTooLarge();
    if (m_bodyInMemory)
        return;
    if (FileSystem::ReadWholeFile(NativePath(m_bodyFile), m_body) != 0)
        throw KXIOException(0, "The request body's file cannot be read");
    m_bodyInMemory = true;
}

const HTTPHeaders& HTTPRequest::GetHeaders()
{
    MTUtils::LockedSection lock(m_lock);
    EnsureHead();
    return m_head;
}

const URI& HTTPRequest::GetURI()
{
    MTUtils::LockedSection lock(m_lock);
    EnsureURI();
    return m_uri;
}

void HTTPRequest::EnsureURI()
{
    EnsureHead();
    // Decoded on first use only: a request refused by its head alone (its access token)
    // costs no decoding of its target.
    if (!m_uriMade)
    {
        m_uri = URI(m_head.GetHeader("Host") + m_head.GetRequestTarget());
        m_uriMade = true;
    }
    // A target whose escapes are no text would reach the routes as another target (an
    // empty path is the index page's, a NUL ends an id where the host reads it): refused,
    // at every look, and the connection closed after the answer.
    if (!m_uri.IsDecodedExactly())
        throw Network::KXHTTPRefusedException(BadRequestStatus, 0,
                                              "The request target does not decode to text");
}

std::string HTTPRequest::GetMethod()
{
    MTUtils::LockedSection lock(m_lock);
    // A HEAD request reads as a GET wherever it goes: its route answers it as one, and the
    // request sends the head of that answer alone.
    return m_headOnly ? "GET" : m_head.GetRequestMethod();
}

const std::string& HTTPRequest::GetBody()
{
    MTUtils::LockedSection lock(m_lock);
    EnsureBody();
    return m_body;
}

int64_t HTTPRequest::GetBodySize()
{
    ReceiveBody();
    MTUtils::LockedSection lock(m_lock);
    return m_bodySize;
}

std::string HTTPRequest::GetBodyStart(size_t count)
{
    ReceiveBody();
    MTUtils::LockedSection lock(m_lock);
    if (m_bodyInMemory)
        return m_body.substr(0, count);
    FileInputStream file(m_bodyFile);
    std::string start(count, '\0');
    size_t got = 0;
    while (got < count)
    {
        const int64_t read = file.Read(&start[got], count - got);
        if (read < 0)
            break;
        got += static_cast<size_t>(read);
    }
    start.resize(got);
    return start;
}

std::wstring HTTPRequest::GetBodyFile()
{
    MTUtils::LockedSection lock(m_lock);
    return m_bodyInMemory ? std::wstring() : m_bodyFile;
}

bool HTTPRequest::SaveBody(const std::wstring& path)
{
    ReceiveBody();
    MTUtils::LockedSection lock(m_lock);
    if (m_bodyInMemory)
        return CUtils::WriteBytesToFile(path, m_body, false);
    if (FileSystem::MoveReplacing(NativePath(m_bodyFile), NativePath(path)) != 0)
        return false;
    // The body now lives where it was put, and is the caller's.
    m_bodyFile = path;
    m_ownsBodyFile = false;
    return true;
}

bool HTTPRequest::GetMultipartBody(MultipartBody& body)
{
    MTUtils::LockedSection lock(m_lock);
    EnsureBody();
    std::string mediaType;
    m_head.GetHeaderPart("Content-Type", "", mediaType);
    if (mediaType == "application/x-www-form-urlencoded")
    {
        body.ParseURLEncoded(m_body);
        return true;
    }
    std::string boundary;
    if (mediaType == "multipart/form-data" && m_head.GetHeaderPart("Content-Type", "boundary", boundary))
    {
        body.ParseMultipart(m_body, boundary);
        return true;
    }
    return false;
}

bool HTTPRequest::HasFormBody()
{
    MTUtils::LockedSection lock(m_lock);
    EnsureHead();
    std::string mediaType;
    m_head.GetHeaderPart("Content-Type", "", mediaType);
    std::string boundary;
    return mediaType == "application/x-www-form-urlencoded" ||
           (mediaType == "multipart/form-data" && m_head.GetHeaderPart("Content-Type", "boundary", boundary));
}

const Network::NetAddress& HTTPRequest::GetRemoteAddress()
{
    MTUtils::LockedSection lock(m_lock);
    if (m_ended)
        throw KXIOException(ECANCELED, EndedText);
    return m_socket.GetRemoteAddress();
}

bool HTTPRequest::IsShortRequest()
{
    MTUtils::LockedSection lock(m_lock);
    EnsureHead();
    long long length = 0;
    return m_head.GetHeader("Transfer-Encoding") != "chunked" && m_head.GetHeader("Content-Length", length) &&
           length < ShortRequestLimit;
}

void HTTPRequest::UpdateURI(const std::wstring& path, const std::map<std::wstring, std::wstring>& parameters,
                            bool replaceAll)
{
    MTUtils::LockedSection lock(m_lock);
    EnsureURI();
    m_uri.SetLocalPart(path);
    m_uri.SetParameters(parameters, replaceAll);
}

bool HTTPRequest::CheckValid(bool throwOnError)
{
    MTUtils::LockedSection lock(m_lock);
    if (m_ended)
    {
        if (throwOnError)
            throw KXIOException(ECANCELED, EndedText);
        return false;
    }
    if (!m_socket.IsConnected())
    {
        if (throwOnError)
            throw KXIOException(0, "Socket is terminated");
        return false;
    }
    if (m_responseCode == 0)
        return true;
    if (!throwOnError)
        return false;
    if (m_responseCode == RequestTimeoutCode)
        throw KXIOException(0, "Request timed out");
    throw KXIOException(0, "Request is already served");
}

bool HTTPRequest::IsClientWaiting()
{
    MTUtils::LockedSection lock(m_lock);
    return !m_ended && !m_socket.IsPeerClosed();
}

bool HTTPRequest::IsResponded()
{
    MTUtils::LockedSection lock(m_lock);
    return m_responseCode != 0;
}

bool HTTPRequest::IsDelayedResponse()
{
    MTUtils::LockedSection lock(m_lock);
    return m_streamed;
}

bool HTTPRequest::IsReceived()
{
    MTUtils::LockedSection lock(m_lock);
    return m_handlingStarted != 0;
}

void HTTPRequest::MarkHandlingStarted()
{
    MTUtils::LockedSection lock(m_lock);
    m_handlingStarted = Now();
}

void HTTPRequest::SetTimeout(long long timeoutMs)
{
    MTUtils::LockedSection lock(m_lock);
    m_responseDeadline = Now() + timeoutMs * 1000;
}

void HTTPRequest::AddResponseHeader(const std::string& name, const std::string& value)
{
    CheckHeaderName(name);
    CheckHeaderText(value);
    MTUtils::LockedSection lock(m_lock);
    m_responseHead.SetHeader(name, value);
}

bool HTTPRequest::IsBodyPending()
{
    MTUtils::LockedSection lock(m_lock);
    EnsureHead();
    return !m_bodyRead && m_bodyStream->GetRemainingBody() != 0;
}

bool HTTPRequest::IsClosingConnection()
{
    MTUtils::LockedSection lock(m_lock);
    return m_responseHead.GetHeader("Connection") == "close";
}

void HTTPRequest::RecordResponse(int code, const std::string& message)
{
    // "HTTP/1.1 -7" or "HTTP/1.1 0" no client parses: refused before anything goes out.
    if (code < LowestStatus || code > HighestStatus)
        throw KXException(0, "Invalid response code");
    CheckValid(true);
    m_responseCode = code;
    m_responseMessage = message;
    const int64_t now = Now();
    if (m_handlingStarted == 0)
        m_handlingStarted = now;
    m_responseStarted = now;
}

void HTTPRequest::Respond(int code, const std::string& message)
{
    MTUtils::LockedSection lock(m_lock);
    if (m_stopped)
        return;
    RecordResponse(code, message);
}

void HTTPRequest::RespondHttp(const std::string& body, int code, const std::string& contentType,
                              const std::string& message)
{
    CheckHeaderText(contentType);
    MTUtils::LockedSection lock(m_lock);
    if (m_stopped)
        return;
    RecordResponse(code, message);
    m_responseHead.AddHeader("Content-Type", contentType);
    m_responseBody += body;
}

void HTTPRequest::RespondMultipart(const MultipartBody& parts, int code, const std::string& message)
{
    MTUtils::LockedSection lock(m_lock);
    if (m_stopped)
        return;
    RecordResponse(code, message);
    std::string contentType;
    m_responseBody = parts.Serialize(contentType);
    m_responseHead.AddHeader("Content-Type", contentType);
}

struct HTTPRequest::DeferredJson
{
    std::unique_ptr<JsonAnswer> answer;
    int code;
    std::string message;
};

namespace
{
// An answer built as a JSON value, held or only referred to.
class ValueAnswer : public HTTPRequest::JsonAnswer
{
public:
    explicit ValueAnswer(Json::Value&& value) : m_value(std::move(value)), m_written(m_value) {}
    explicit ValueAnswer(const Json::Value& value) : m_written(value) {}
    void Write(std::string& body, int& /*code*/) override { JsonUtils::WriteCompact(m_written, body); }

private:
    Json::Value m_value;
    const Json::Value& m_written;
};
} // namespace

void HTTPRequest::RespondJson(const Json::Value& value, int code, const std::string& message)
{
    MTUtils::LockedSection lock(m_lock);
    if (m_stopped)
        return;
    if (m_deferJson)
    {
        AnswerJson(std::make_unique<ValueAnswer>(Json::Value(value)), code, message);
        return;
    }
    ValueAnswer answer(value);
    StreamJson(answer, code, message);
}

void HTTPRequest::RespondJson(Json::Value&& value, int code, const std::string& message)
{
    AnswerJson(std::make_unique<ValueAnswer>(std::move(value)), code, message);
}

void HTTPRequest::RespondJson(std::unique_ptr<JsonAnswer> answer, int code, const std::string& message)
{
    AnswerJson(std::move(answer), code, message);
}

void HTTPRequest::DeferJsonAnswer()
{
    MTUtils::LockedSection lock(m_lock);
    m_deferJson = true;
}

bool HTTPRequest::IsAnswerDeferred()
{
    MTUtils::LockedSection lock(m_lock);
    return m_deferJson;
}

void HTTPRequest::SetMainThreadStep(std::function<void()> step)
{
    MTUtils::LockedSection lock(m_lock);
    if (!m_deferJson)
        throw KXException(0, "A step for later needs a deferred answer");
    m_mainThreadStep = std::move(step);
}

std::function<void()> HTTPRequest::TakeMainThreadStep()
{
    MTUtils::LockedSection lock(m_lock);
    std::function<void()> step;
    step.swap(m_mainThreadStep);
    return step;
}

void HTTPRequest::DropDeferredAnswer()
{
    std::unique_ptr<DeferredJson> dropped;
    MTUtils::LockedSection lock(m_lock);
    dropped = std::move(m_deferredJson);
    m_mainThreadStep = nullptr;
    if (dropped && !m_stopped)
        m_responseCode = 0;
}

void HTTPRequest::AnswerJson(std::unique_ptr<JsonAnswer> answer, int code, const std::string& message)
{
    MTUtils::LockedSection lock(m_lock);
    if (m_stopped)
        return;
    if (!m_deferJson)
    {
        StreamJson(*answer, code, message);
        return;
    }
    RecordResponse(code, message);
    m_deferredJson.reset(new DeferredJson{std::move(answer), code, message});
}

void HTTPRequest::SendDeferredAnswer()
{
    std::unique_ptr<DeferredJson> kept;
    {
        MTUtils::LockedSection lock(m_lock);
        m_deferJson = false;
        kept = std::move(m_deferredJson);
    }
    if (!kept)
        return;
    MTUtils::LockedSection lock(m_lock);
    if (m_stopped)
        return;
    // The kept answer only marked the request as answered; now it is given for real.
    m_responseCode = 0;
    StreamJson(*kept->answer, kept->code, kept->message);
}

void HTTPRequest::StreamJson(JsonAnswer& answer, int code, const std::string& message)
{
    std::string text;
    answer.Write(text, code);
    m_responseHead.AddHeader("Content-Type", "application/json");
    if (!SpeaksHttp11())
    {
        // No chunks for an HTTP/1.0 client: the whole text is known, its length goes in the
        // head, and the answer is written when the request ends.
        RecordResponse(code, message);
        m_responseBody = std::move(text);
        return;
    }
    // The whole text is known: the head, its chunks and the last chunk are framed as a
    // streamed answer frames them, and go out together (a few sends for a large text
    // instead of one per chunk and one for the head).
    RecordResponse(code, message);
    m_streamed = true;
    m_responseHead.AddHeader("Transfer-Encoding", "chunked");
    std::string wire;
    wire.reserve(ResponseHeadReserve + std::min(text.size(), JsonSendSize) + 64);
    AppendResponseHead(wire);
    if (m_headOnly)
    {
        m_socket.Send(wire.data(), wire.size());
        m_responseFinished = Now();
        return;
    }
    try
    {
        for (size_t offset = 0; offset < text.size(); offset += JsonBufferSize)
        {
            ChunkedOutputStream::AppendChunk(wire, text.data() + offset,
                                             std::min<size_t>(JsonBufferSize, text.size() - offset));
            if (wire.size() >= JsonSendSize)
            {
                m_socket.Send(wire.data(), wire.size());
                wire.clear();
            }
        }
        wire += ChunkedOutputStream::LastChunk;
        m_socket.Send(wire.data(), wire.size());
    }
    catch (const KXIOException&)
    {
        m_responseFinished = Now();
        // Only the last chunk was left: the peer is gone, there is nobody left to tell.
        if (wire.size() > LastChunkSize)
            throw;
    }
    m_responseFinished = Now();
}

void HTTPRequest::RespondJsonException(const KXException& exception, int code, const std::string& message)
{
    Json::Value object(Json::objectValue);
    object["error"] = exception.GetErrorCode();
    object["message"] = exception.what();
    object["error_message"] = CUtils::WstringToStringUTF8(exception.GetError());
    object["exception"] = ReportWithoutAddresses(exception, 0);
    RespondJson(object, code, message);
}

HTTPRequest::HTTPRequestOutputStream* HTTPRequest::RespondDelayed(int code, const std::string& message)
{
    MTUtils::LockedSection lock(m_lock);
    if (m_ended)
        throw KXIOException(ECANCELED, EndedText);
    if (m_stopped)
        throw KXIOException(ECANCELED, "The server stopped and answered the request");
    RecordResponse(code, message);
    m_streamed = true;
    const bool chunked = SpeaksHttp11();
    if (chunked)
        m_responseHead.AddHeader("Transfer-Encoding", "chunked");
    else
    {
        // An HTTP/1.0 client reads the body to the connection's end.
        m_closeDelimited = true;
        m_responseHead.SetHeader("Keep-Alive", "");
        m_responseHead.SetHeader("Connection", "close");
    }
    if (m_responseHead.GetHeader("Content-Type").empty())
        m_responseHead.AddHeader("Content-Type", "application/octet-stream");
    WriteResponse();
    auto link = std::make_shared<StreamLink>();
    link->m_target = &StreamTarget();
    link->m_chunked = chunked;
    m_streamLink = link;
    return new HTTPRequestOutputStream(std::move(link));
}

std::shared_ptr<HTTPRequest::StreamLink> HTTPRequest::GetStreamLink()
{
    MTUtils::LockedSection lock(m_lock);
    return m_streamLink;
}

OutputStream& HTTPRequest::StreamTarget()
{
    static DiscardingOutputStream nowhere; // keeps nothing: one serves every request
    return m_headOnly ? static_cast<OutputStream&>(nowhere) : m_socket.GetOutputStream();
}

std::string HTTPRequest::ResponseProtocol() const
{
    // The request's own version, when it is one; never text that could break the line.
    const std::string protocol = m_head.GetStartLineToken(2);
    return IsHttpVersion(protocol) ? protocol : std::string("HTTP/1.1");
}

bool HTTPRequest::SpeaksHttp11() const
{
    const std::string protocol = ResponseProtocol();
    return protocol[5] > '1' || (protocol[5] == '1' && protocol[7] >= '1');
}

void HTTPRequest::WriteResponse()
{
    // A small body goes out with the head in one send: one system call and one segment
    // instead of two per answer.
    const bool singleSend = m_responseBody.size() <= SingleSendBodyLimit;
    std::string head;
    head.reserve(ResponseHeadReserve + (singleSend ? m_responseBody.size() : 0));
    AppendResponseHead(head);
    if (m_headOnly)
        m_socket.Send(head.data(), head.size());
    else if (singleSend)
    {
        head += m_responseBody;
        m_socket.Send(head.data(), head.size());
    }
    else
    {
        m_socket.Send(head.data(), head.size());
        m_socket.Send(m_responseBody.data(), m_responseBody.size());
    }
    m_responseFinished = Now();
}

void HTTPRequest::AppendResponseHead(std::string& head)
{
    std::string phrase = ReasonPhraseText(m_responseMessage);
    if (phrase.empty())
        phrase = GetHTTPStatusText(m_responseCode);
    head += ResponseProtocol();
    head += ' ';
    head += std::to_string(m_responseCode);
    head += ' ';
    head += phrase;
    head += "\r\n";
    if (m_responseHead.GetHeader("Server").empty())
        m_responseHead.SetHeader("Server", "KXSocket");
    if (m_allowCrossRequest && m_responseHead.GetHeader("Access-Control-Allow-Origin").empty())
        m_responseHead.AddHeader("Access-Control-Allow-Origin", "*");
    m_responseHead.Serialize(head);
    if (m_responseHead.GetHeader("Transfer-Encoding").empty() && !m_closeDelimited)
    {
        head += "Content-Length: ";
        head += std::to_string(m_responseBody.size());
        head += "\r\n";
    }
    if (m_responseHead.GetHeader("Cache-Control").empty())
        head += "Cache-Control: no-cache, no-store\r\n";
    head += "\r\n";
}

void HTTPRequest::Progress(int numerator, int denominator, const std::wstring& text)
{
    MTUtils::LockedSection lock(m_lock);
    if (m_stopped)
        return;
    if (numerator < m_lastNumerator)
        throw KXException(0, "Nominator MUST not decrease");
    // A denominator of 0 stands for an unknown total ("5/").
    if (denominator != 0 && denominator < numerator)
        throw KXException(0, "Denominator MUST NOT be smaller than nominator");
    if (denominator < m_lastDenominator)
        throw KXException(0, "Denominator MUST NOT decrease");
    if (m_streamed)
        throw KXException(0, "Progress can't be sent on delayed response");
    CheckValid(true);
    m_lastNumerator = numerator;
    m_lastDenominator = denominator;
    if (!SpeaksHttp11())
    {
        // An HTTP/1.0 client would take an interim answer for the answer.
        m_lastProgressTime = Now();
        return;
    }

    // Its lines end in CRLF as every HTTP message's (RFC 9112 2.1): a client that reads only
    // such lines (ours among them) would take a run of them for one unfinished head.
    std::string message = "HTTP/1.1 102 Processing\r\nProgress: " + std::to_string(numerator) + "/";
    if (denominator != 0)
        message += std::to_string(denominator);
    if (!text.empty())
    {
        message += " ";
        if (StringUtils::IsHTTPQuoted(text))
        {
            message += "\"";
            for (const wchar_t unit : text)
                message.push_back(static_cast<char>(unit));
            message += "\"";
        }
        else
        {
            message += "UTF-8'cz-CZ'";
            char escape[4];
            for (const char byte : CUtils::WstringToStringUTF8(text))
            {
                std::snprintf(escape, sizeof escape, "%%%02x", static_cast<unsigned char>(byte));
                message += escape;
            }
        }
    }
    message += "\r\n\r\n";
    m_socket.Send(message.data(), message.size());
    m_lastProgressTime = Now();
}

void HTTPRequest::RespondRefused(int status)
{
    MTUtils::LockedSection lock(m_lock);
    if (m_ended || m_responseCode != 0 || !m_socket.IsConnected())
        return;
    m_responseCode = status;
    m_responseMessage = RefusalPhrase(status);
    m_responseBody.clear();
    m_responseHead.SetHeader("Keep-Alive", "");
    m_responseHead.SetHeader("Connection", "close");
    m_responseStarted = Now();
    WriteResponse();
}

void HTTPRequest::ReleaseBody()
{
    MTUtils::LockedSection lock(m_lock);
    std::string().swap(m_body);
    DropBodyFile();
    m_bodyInMemory = m_bodyRead;
    if (m_bodyStream)
        m_bodyStream->ReleaseReadBlock();
}

size_t HTTPRequest::GetFootprint()
{
    MTUtils::LockedSection lock(m_lock);
    // The head is kept twice (here and by the body's stream) and its target once more,
    // decoded, in the URI.
    return sizeof(HTTPRequest) + (m_bodyStream ? sizeof(HTTPInputStream) : 0) + 3 * m_head.GetFootprint() +
           m_responseHead.GetFootprint() + m_responseBody.capacity();
}

void HTTPRequest::Abandon()
{
    MTUtils::LockedSection lock(m_lock);
    if (m_responseFinished == 0)
        m_responseFinished = Now();
}

HTTPRequest::StopAnswer HTTPRequest::AnswerForStop(int status, const std::string& text, int waitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;)
    {
        {
            // Never waits in the lock: a handler may hold it while it sends or reads for long.
            MTUtils::TryLockedSection lock(m_lock);
            if (lock.Owns())
                return DoAnswerForStop(status, text);
        }
        if (std::chrono::steady_clock::now() >= end)
            return StopAnswer::Busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(StopLockLookMs));
    }
}

HTTPRequest::StopAnswer HTTPRequest::DoAnswerForStop(int status, const std::string& text)
{
    if (m_stopped)
        return StopAnswer::Sent;
    m_stopped = true;
    m_mainThreadStep = nullptr;
    if (m_streamed)
    {
        // Without a link it went out whole at once (a JSON text).
        if (!m_streamLink)
            return StopAnswer::Sent;
        std::unique_lock<std::mutex> link(m_streamLink->m_lock, std::try_to_lock);
        if (link.owns_lock())
        {
            if (m_streamLink->m_closed)
                return StopAnswer::Sent;
            // Broken off where it stands, and reset: nothing is being written.
            m_streamLink->m_cut = true;
            m_streamLink->m_target = nullptr;
            link.unlock();
            m_streamLink->m_changed.notify_all();
            m_socket.Reset();
            return StopAnswer::Cut;
        }
        // A writer holds the link while it sends, for as long as its client takes: closing
        // the connection ends the send (the body ends short of its last chunk), then the cut.
        m_socket.Close();
        m_streamLink->Cut();
        return StopAnswer::Cut;
    }
    if (m_responseFinished != 0)
        return StopAnswer::Sent;
    std::unique_ptr<DeferredJson> kept = std::move(m_deferredJson);
    m_deferJson = false;
    StopAnswer outcome = StopAnswer::Sent;
    m_responseHead.SetHeader("Keep-Alive", "");
    m_responseHead.SetHeader("Connection", "close");
    // A client that reads nothing holds the stop no longer than this.
    m_socket.SetSendTimeout(StopSendTimeoutMs);
    try
    {
        if (kept)
        {
            m_responseCode = 0;
            StreamJson(*kept->answer, kept->code, kept->message);
        }
        else
        {
            if (m_responseCode == 0)
            {
                RecordResponse(status, text);
                m_responseBody.clear();
                outcome = StopAnswer::Answered;
            }
            WriteResponse();
        }
    }
    catch (const std::exception&)
    {
        outcome = StopAnswer::Cut;
    }
    if (m_responseFinished == 0)
        m_responseFinished = Now();
    return outcome;
}

bool HTTPRequest::DiscardBody(int64_t limit)
{
    MTUtils::LockedSection lock(m_lock);
    if (m_ended)
        return false;
    if (!m_headRead || m_bodyRead)
        return true;
    const int64_t remaining = m_bodyStream->GetRemainingBody();
    if (remaining < 0 || remaining > limit)
        return false;
    char block[4096];
    while (m_bodyStream->Read(block, sizeof block) >= 0)
    {
    }
    m_bodyRead = true;
    m_bodyInMemory = true; // nothing kept: an empty body to anyone who asks later
    m_bodyReceived = Now();
    return true;
}

void HTTPRequest::WaitForResponse()
{
    std::shared_ptr<StreamLink> link = GetStreamLink();
    if (!link)
        return;
    {
        // Until the streamed body is closed, possibly on another thread, or cut off: the
        // connection carries nothing else meanwhile.
        std::unique_lock<std::mutex> lock(link->m_lock);
        link->m_changed.wait(lock, [&] { return link->m_closed || link->m_cut; });
    }
    MTUtils::LockedSection lock(m_lock);
    m_responseFinished = Now();
}
