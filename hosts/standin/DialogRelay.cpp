/*
 * Asks a dialog of another process over an abstract Unix socket, with the request and its answer
 * as JSON. The asking side finds the host's socket with FindHostSocket; Ask then sends one
 * request, closes its writing end to mark the end of it and blocks for the reply. On the host, the
 * Server's thread takes one connection at a time, leaves the request in a single slot under m_lock
 * and wakes whoever calls AnswerWaiting, whose answer goes back the same way. Eventfds carry the
 * wake-ups and the order to stop, so a wait for the user can be ended.
 */
#include "DialogRelay.h"

#include "CUtils.h"

#include <json/json.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace DialogRelay
{
namespace
{
// Indexed by the number of UserInterface::Kind in both directions, so the order must be the
// enum's, and a new kind needs its name here before EncodeRequest meets it.
const char* const KindNames[] = {"message", "question", "save", "folder", "choice"};
constexpr int KindCount = sizeof KindNames / sizeof KindNames[0];
// DecodeRequest refuses icons above this number, so an enumerator placed after Error would not get
// through.
constexpr int MaxIcon = static_cast<int>(UserInterface::Icon::Error);
// Attempts at a free name (another process of the machine may hold one by chance).
constexpr int NameAttempts = 8;

Json::Value Text(const std::wstring& text)
{
    return Json::Value(CUtils::WstringToStringUTF8(text));
}

Json::Value Texts(const std::vector<std::wstring>& texts)
{
    Json::Value list(Json::arrayValue);
    for (const std::wstring& text : texts)
        list.append(Text(text));
    return list;
}

bool ReadText(const Json::Value& value, std::wstring& text)
{
    if (!value.isString())
        return false;
    text = CUtils::StringUTF8ToWstring(value.asString());
    return true;
}

// On false the list may be partly filled; DecodeRequest reads into a local for that reason.
bool ReadTexts(const Json::Value& value, std::vector<std::wstring>& texts)
{
    if (!value.isArray())
        return false;
    texts.clear();
    for (const Json::Value& item : value)
    {
        std::wstring text;
        if (!ReadText(item, text))
            return false;
        texts.push_back(text);
    }
    return true;
}

bool Parse(const std::string& text, Json::Value& root)
{
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string errors;
    // Valid JSON that is no object, such as a bare number or a list, is refused here, because the
    // callers look members up by name.
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isObject();
}

std::string Write(const Json::Value& root)
{
    Json::StreamWriterBuilder builder;
    // No indentation puts the whole object on one line.
    builder["indentation"] = "";
    return Json::writeString(builder, root);
}

// The abstract socket address of a name: a NUL, then the name.
bool Address(const std::string& name, sockaddr_un& address, socklen_t& length)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // The added 1 is the leading NUL: with Linux's sun_path of 108 bytes a name may have up to
    // 107.
    if (name.empty() || name.size() + 1 > sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Each byte within the length belongs to an abstract name, so the unused rest of sun_path must
    // not be counted. A name of 20 bytes gives 2 + 1 + 20 = 23.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

// An abstract name has no file permissions, so the user id the kernel recorded for the peer
// decides who is served.
bool SameUser(int connection)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

// The process that listens is the host itself (a socket of another process that took the
// host's name is nobody's), of this user.
bool IsHostsSocket(int connection, pid_t host)
{
    // On the connecting side the kernel reports the process as it was when it called listen.
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid() &&
           peer.pid == host;
}

bool SendAll(int connection, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        // One call may take only part of the bytes. MSG_NOSIGNAL turns a peer that has gone into
        // an error return, where SIGPIPE would end the process.
        const ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the other side has sent all (its end of writing). Each wait for more ends after
// quietMs without a byte (negative: never) or when the stop descriptor is readable.
bool ReceiveAll(int connection, std::string& bytes, int quietMs, int stop)
{
    bytes.clear();
    char buffer[4096];
    for (;;)
    {
        pollfd sources[2] = {{connection, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = ::poll(sources, stop >= 0 ? 2 : 1, quietMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means the quiet time ran out. The stop descriptor is looked at before the data, so
        // it wins even when bytes are ready.
        if (ready <= 0 || (stop >= 0 && sources[1].revents != 0))
            return false;
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // The end of the peer's writing is the only success. A peer that sent nothing gives true
        // with no bytes, which the decoders then refuse.
        if (n == 0)
            return true;
        // Tested before the append, so the buffer never grows past the limit; a message of exactly
        // MaxMessageBytes passes.
        if (bytes.size() + static_cast<size_t>(n) > MaxMessageBytes)
            return false;
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

void Notify(int descriptor)
{
    const uint64_t one = 1;
    while (::write(descriptor, &one, sizeof one) < 0 && errno == EINTR)
    {
    }
}

// Readable once EndAsking came; -1 when no descriptor could be made (an ask then waits for
// its host alone).
int AskingEnded()
{
    // Made once, on first use, and kept for the life of the process. Nothing drains it, so once
    // signalled it stays readable.
    static const int ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return ended;
}

bool HasAskingEnded()
{
    // A timeout of 0 looks without waiting, and the count is left in place for an Ask that is
    // polling it.
    pollfd ended = {AskingEnded(), POLLIN, 0};
    return ended.fd >= 0 && ::poll(&ended, 1, 0) == 1;
}

// One read takes the whole count, so several notifications become one. The descriptor must be
// non-blocking: an empty one then fails with EAGAIN and ends the loop, where a blocking one would
// hang.
void Drain(int descriptor)
{
    uint64_t count = 0;
    while (::read(descriptor, &count, sizeof count) < 0 && errno == EINTR)
    {
    }
}
} // namespace

// An empty string means failure, which Ask checks for; a written object has at least its braces.
std::string EncodeRequest(const UserInterface::Request& request)
{
    try
    {
        Json::Value root(Json::objectValue);
        root["kind"] = KindNames[static_cast<int>(request.kind)];
        root["title"] = Text(request.title);
        root["text"] = Text(request.text);
        root["buttons"] = Texts(request.buttons);
        root["icon"] = static_cast<int>(request.icon);
        Json::Value types(Json::arrayValue);
        for (const UserInterface::FileType& type : request.fileTypes)
        {
            Json::Value item(Json::objectValue);
            item["name"] = Text(type.name);
            item["pattern"] = Text(type.pattern);
            types.append(item);
        }
        root["fileTypes"] = types;
        root["defaultExtension"] = Text(request.defaultExtension);
        root["initialFolder"] = Text(request.initialFolder);
        root["columns"] = Texts(request.columns);
        Json::Value rows(Json::arrayValue);
        for (const std::vector<std::wstring>& row : request.rows)
            rows.append(Texts(row));
        root["rows"] = rows;
        return Write(root);
    }
    catch (const std::exception&)
    {
        return std::string();
    }
}

// Everything is read into a local and assigned at the end, so the caller's request is untouched on
// false.
bool DecodeRequest(const std::string& text, UserInterface::Request& request)
{
    try
    {
        Json::Value root;
        // A missing member reads as null and fails its type test like one of the wrong type.
        if (!Parse(text, root) || !root["kind"].isString() || !root["icon"].isInt() || !root["fileTypes"].isArray() ||
            !root["rows"].isArray())
            return false;
        UserInterface::Request read;
        int kind = 0;
        // An unknown name runs to the end: "save" stops at 2, while a name not in the table leaves
        // 5, KindCount, and is refused below.
        while (kind < KindCount && root["kind"].asString() != KindNames[kind])
            ++kind;
        const int icon = root["icon"].asInt();
        if (kind == KindCount || icon < 0 || icon > MaxIcon)
            return false;
        read.kind = static_cast<UserInterface::Kind>(kind);
        read.icon = static_cast<UserInterface::Icon>(icon);
        if (!ReadText(root["title"], read.title) || !ReadText(root["text"], read.text) ||
            !ReadTexts(root["buttons"], read.buttons) || !ReadText(root["defaultExtension"], read.defaultExtension) ||
            !ReadText(root["initialFolder"], read.initialFolder) || !ReadTexts(root["columns"], read.columns))
            return false;
        for (const Json::Value& item : root["fileTypes"])
        {
            UserInterface::FileType type;
            if (!item.isObject() || !ReadText(item["name"], type.name) || !ReadText(item["pattern"], type.pattern))
                return false;
            read.fileTypes.push_back(type);
        }
        for (const Json::Value& item : root["rows"])
        {
            std::vector<std::wstring> row;
            if (!ReadTexts(item, row))
                return false;
            read.rows.push_back(row);
        }
        request = read;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

std::string EncodeAnswer(const UserInterface::Answer& answer)
{
    try
    {
        Json::Value root(Json::objectValue);
        root["accepted"] = answer.accepted;
        root["path"] = Text(answer.path);
        root["row"] = answer.row;
        return Write(root);
    }
    catch (const std::exception&)
    {
        return std::string();
    }
}

// As in DecodeRequest, the caller's answer changes only on success.
bool DecodeAnswer(const std::string& text, UserInterface::Answer& answer)
{
    try
    {
        Json::Value root;
        if (!Parse(text, root) || !root["accepted"].isBool() || !root["row"].isInt())
            return false;
        UserInterface::Answer read;
        if (!ReadText(root["path"], read.path))
            return false;
        read.accepted = root["accepted"].asBool();
        read.row = root["row"].asInt();
        answer = read;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// Gives the first match without its "@", as Address expects it, or an empty string when there is
// none.
std::string FindHostSocket(pid_t host)
{
    if (host <= 0)
        return std::string();
    // Listed as "Num RefCount Protocol Flags Type St Inode Path"; a listening socket has the
    // flag __SO_ACCEPTCON, an abstract name an "@" before it.
    std::ifstream sockets("/proc/net/unix");
    // The closing dash ends the process id, so that host 12 does not match a socket of host 123.
    const std::string wanted = "@" + std::string(NamePrefix) + std::to_string(host) + "-";
    for (std::string line; std::getline(sockets, line);)
    {
        // A socket without a name has no eighth field, so its extraction fails and the line is
        // passed over; the heading line fails on its flags.
        std::istringstream fields(line);
        std::string number, references, protocol, flags, type, state, inode, path;
        if (fields >> number >> references >> protocol >> flags >> type >> state >> inode >> path &&
            flags == "00010000" && path.compare(0, wanted.size(), wanted) == 0 && path.size() > wanted.size())
            return path.substr(1);
    }
    return std::string();
}

// Ends an Ask that is waiting and makes later ones return at once, for the rest of the process.
void EndAsking()
{
    if (AskingEnded() >= 0)
        Notify(AskingEnded());
}

// Blocks the calling thread. Each failure gives the default answer, the same one the server sends
// for a cancelled request.
UserInterface::Answer Ask(const std::string& name, pid_t host, const UserInterface::Request& request)
{
    const std::string message = EncodeRequest(request);
    sockaddr_un address{};
    socklen_t length = 0;
    if (message.empty() || !Address(name, address, length) || HasAskingEnded())
        return UserInterface::Answer{};
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0)
        return UserInterface::Answer{};
    // The order below matters: the peer is checked before it is sent anything, and the shutdown
    // must follow the message, because the server reads until the end of writing before it
    // decodes. The wait for the reply has no time limit.
    UserInterface::Answer answer;
    std::string reply;
    // The user takes as long as they take: the answer is waited for until the host sends it
    // or ends, or the browser's windows are gone.
    if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        !IsHostsSocket(connection, host) ||
        !SendAll(connection, message) || ::shutdown(connection, SHUT_WR) != 0 ||
        !ReceiveAll(connection, reply, -1, AskingEnded()) || !DecodeAnswer(reply, answer))
        answer = UserInterface::Answer{};
    ::close(connection);
    return answer;
}

// m_quit is never drained, so one notification is seen by each later poll of Run, Serve and
// ReceiveAll. When a descriptor or a name cannot be had, no thread starts, and the destructor
// allows for that.
Server::Server()
    : m_waiting(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_quit(::eventfd(0, EFD_CLOEXEC)),
      m_answered(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_waiting < 0 || m_quit < 0 || m_answered < 0)
        return;
    for (int attempt = 0; attempt < NameAttempts && m_listening < 0; ++attempt)
    {
        // FindHostSocket searches for this form: the prefix, the process id, a dash and a tail
        // that must not be empty.
        const std::string name =
            NamePrefix + std::to_string(::getpid()) + "-" + CUtils::GetRandomASCIIString(16, 36);
        sockaddr_un address{};
        socklen_t length = 0;
        const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Another random name would not help against these failures, so the attempts end; only a
        // failed bind or listen tries again.
        if (listening < 0 || !Address(name, address, length))
        {
            if (listening >= 0)
                ::close(listening);
            break;
        }
        if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            ::listen(listening, SOMAXCONN) == 0)
        {
            m_listening = listening;
            m_name = name;
        }
        else
            ::close(listening);
    }
    // Started last, since Run uses the listening socket and the eventfds at once.
    if (m_listening >= 0)
        m_thread = std::thread([this] { Run(); });
}

Server::~Server()
{
    {
        // Set under the lock so that Serve either sees it before it takes on a request or finds it
        // in its wait.
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    if (m_quit >= 0)
        Notify(m_quit);
    // The thread polls these descriptors, so it must have ended before they are closed. No
    // AnswerWaiting may still be running either: it uses the lock and m_answered after its
    // answerer returns.
    if (m_thread.joinable())
        m_thread.join();
    for (const int descriptor : {m_listening, m_waiting, m_quit, m_answered})
        if (descriptor >= 0)
            ::close(descriptor);
}

void Server::AnswerWaiting(const Answerer& answerer)
{
    // Drained before the slot is read: a request that arrives afterwards signals again, whereas
    // draining last could swallow its wake-up.
    Drain(m_waiting);
    UserInterface::Request request;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A wake-up can outlive its request, because Serve withdraws one without draining
        // m_waiting.
        if (!m_hasRequest)
            return;
        request = m_request;
        // From here on the request counts as taken, and Serve waits for its answer even if the
        // asker hangs up.
        m_hasRequest = false;
    }
    // The user's time: no lock is held meanwhile.
    const UserInterface::Answer answer = answerer ? answerer(request) : UserInterface::Answer{};
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_answer = answer;
        m_hasAnswer = true;
    }
    // Comes after the flag is set, so that Serve finds the answer when it wakes.
    Notify(m_answered);
}

// Connections are served one after another, which is why one request and one answer slot are
// enough; others wait in the socket's backlog meanwhile.
void Server::Run()
{
    for (;;)
    {
        pollfd sources[2] = {{m_listening, POLLIN, 0}, {m_quit, POLLIN, 0}};
        if (::poll(sources, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (sources[1].revents != 0)
            return;
        const int connection = ::accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        Serve(connection);
        ::close(connection);
    }
}

void Server::Serve(int connection)
{
    std::string message;
    UserInterface::Request request;
    // The quiet limit keeps a client that connects and sends nothing from holding the only serving
    // thread.
    if (!SameUser(connection) || !ReceiveAll(connection, message, PeerQuietMs, m_quit) ||
        !DecodeRequest(message, request))
        return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The connection closes without a reply, which Ask reads as an empty message and turns
        // into the default answer.
        if (m_stopping)
            return;
        // The last dialog's notification is still here, since Serve returns on an answer without
        // draining it. Left in place, it would make the poll below return at once, over and over,
        // until the new answer came.
        Drain(m_answered);
        m_request = request;
        m_hasRequest = true;
        m_hasAnswer = false;
    }
    Notify(m_waiting);
    // The answer, the end of the server or the bridge's going away (a hang-up: it has closed
    // its socket), whichever comes first.
    int bridge = connection;
    for (;;)
    {
        // The connection is watched for no events because poll reports a hang-up or error unasked.
        // POLLIN would fire at once, as the asker has already closed its writing end.
        pollfd sources[3] = {{m_answered, POLLIN, 0}, {m_quit, POLLIN, 0}, {bridge, 0, 0}};
        if (::poll(sources, bridge >= 0 ? 3 : 2, -1) < 0 && errno != EINTR)
            break;
        std::lock_guard<std::mutex> lock(m_lock);
        // The flag decides, not the descriptor, so an interrupted poll does no harm. It is tested
        // before the stop, so an answer already given is still sent.
        if (m_hasAnswer)
        {
            m_hasAnswer = false;
            const UserInterface::Answer answer = m_answer;
            SendAll(connection, EncodeAnswer(answer));
            return;
        }
        if (sources[1].revents != 0 || m_stopping)
            break;
        if (bridge >= 0 && (sources[2].revents & (POLLHUP | POLLERR)) != 0)
        {
            // Nobody waits for it any more: one the main thread has not taken is asked of
            // nobody; one it asks is waited for, so that its answer is not taken for the next.
            if (m_hasRequest)
            {
                m_hasRequest = false;
                return;
            }
            // A hang-up stays set, so the connection leaves the poll to keep the loop from
            // spinning; the later send just fails.
            bridge = -1;
        }
    }
    // A request the main thread never answered is cancelled.
    std::lock_guard<std::mutex> lock(m_lock);
    // Emptied so that a later AnswerWaiting does not show a dialog whose asker has been told it
    // was cancelled.
    m_hasRequest = false;
    SendAll(connection, EncodeAnswer(UserInterface::Answer{}));
}
} // namespace DialogRelay
