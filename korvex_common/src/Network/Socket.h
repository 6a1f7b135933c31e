#pragma once
// The TCP socket of the local server and the HTTP client, with its TLS variants
// (client handshake, secure listening socket) and the streams over it.

#include "KXExport.h"
#include "Network/NetAddress.h"
#include "Network/NetworkExceptions.h"
#include "NonCopyable.h"
#include "streams/InputStream.h"
#include "streams/OutputStream.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct mbedtls_net_context;

namespace Network
{
class Socket;

class KX_EXPORT SocketInputStream : public InputStream
{
public:
    explicit SocketInputStream(Socket* socket) : m_socket(socket) {}
    // Receive without a time-out: a count, 0 when the peer closed, a negative failure.
    int64_t Read(void* buffer, size_t count) override;
    // Receive with the time-out in milliseconds: -2 when it passes.
    int64_t ReadTimeout(void* buffer, size_t count, int timeoutMs) override;

private:
    Socket* m_socket;
};

class KX_EXPORT SocketOutputStream : public OutputStream
{
public:
    explicit SocketOutputStream(Socket* socket) : m_socket(socket) {}
    void Write(const char* data, size_t count) override;

private:
    Socket* m_socket;
};

class KX_EXPORT Socket : public NonCopyable
{
public:
    enum State : int
    {
        StateClosed = -1,
        StateInitial = 0,
        StateListening = 2,
        StateConnected = 3,
        StateConnecting = 4,
        StateSecured = 5,
        StateListeningSecure = 6,
        StateTlsFailed = 7
    };

    // Results of Receive besides a byte count.
    static constexpr int64_t ReceiveTimedOut = -2;
    // The socket was closed on this side (a stop, a deadline, the owner): nothing the peer
    // sent ends here, so a read that meets this has not reached the end of anything. (No
    // network or TLS failure has this code.)
    static constexpr int64_t ReceiveStopped = -ECANCELED;
    // Time-out of Receive that takes only what has arrived (ReceiveTimedOut when nothing
    // has); for the non-blocking connections a server accepted.
    static constexpr int NoWait = -1;

    Socket();
    virtual ~Socket();

    // Tries the host's addresses in the resolver's order until one connects; a Close from
    // another thread ends it at once (it then throws, as for any failed connect).
    virtual void Connect(const char* host, int port);
    virtual void CreateServer(int port, bool loopbackOnly);
    virtual void CreateSecureServer(int port, bool loopbackOnly, const void* certificate,
                                    int certificateLength, const void* chain, int chainLength,
                                    const void* key, int keyLength);
    // The next client connection; the caller owns it.
    virtual Socket* Accept();
    // A client connection the system has completed and that waits to be accepted, without
    // waiting; null when none does.
    Socket* AcceptWaiting();
    // May be called from another thread to end a blocked Connect, Receive, Accept or TLS
    // handshake.
    virtual void Close();
    // Closes the connection as broken off: the peer gets a reset instead of an end, and
    // whatever this side has not sent yet is dropped.
    void Reset();
    // Bytes read (at least 1), 0 when the peer closed (over TLS: with its close alert),
    // ReceiveTimedOut when the time-out (ms, 0 = none) passed, ReceiveStopped when the
    // socket is closed or a Close from another thread ended the wait, another negative
    // result after a failure (a TLS connection cut without the close alert among them).
    virtual int64_t Receive(char* buffer, size_t size, int timeoutMs);
    virtual void Send(const char* data, size_t length);

    InputStream& GetInputStream();
    OutputStream& GetOutputStream();
    const NetAddress& GetLocalAddress() const { return m_localAddress; }
    const NetAddress& GetRemoteAddress() const { return m_remoteAddress; }
    bool IsClosed() const { return m_state == StateClosed; }
    bool IsConnected() const { return m_state == StateConnected || m_state == StateSecured; }
    int GetState() const { return m_state; }
    // The system's handle of the connection (-1 once closed), for a poll set.
    int GetDescriptor() const { return Fd(); }
    // For a connection that waits idle for its next use: false when the peer has closed
    // it, it failed, or it holds bytes nobody asked for (they would be taken for the next
    // answer). Looks without waiting and without consuming anything.
    bool IsIdleUsable();
    // Whether the peer has closed its sending side, or the connection failed; looks
    // without waiting and without consuming anything (bytes sent before stay readable).
    bool IsPeerClosed();
    // Bytes read past the end of a message: the next Receive returns them first.
    void Unread(const std::string& bytes);
    // Waits up to the time-out (ms) for bytes to read, or the peer's close; true when
    // there are some (bytes already given back with Unread count).
    bool WaitReadable(int timeoutMs);
    // Ends the sending direction (the peer reads the end after what was sent); receiving
    // goes on until Close.
    void ShutdownOutput();
    // Hands out (and forgets) the bytes given back with Unread.
    std::string TakeUnread();
    // A Send that can hand nothing to the system for this long (ms; 0 = no limit, the
    // default) closes the socket and throws: a peer that stops reading cannot hold the
    // sender for ever.
    void SetSendTimeout(int timeoutMs) { m_sendTimeoutMs = timeoutMs; }

    // TLS client handshake on a connected socket; verifies the server against the trust store.
    void PerformSSLHandshake(const char* hostName);
    int GetVerificationInfo(char* buffer, size_t size);
    // Frees the process-wide trust store; the next TLS operation loads it again.
    static void Cleanup();

    // Bound on a TLS handshake as a whole (ms; 0 = none): this client's own, or that of each
    // client a secure listening socket accepts (the server sets its request time-out here).
    void SetHandshakeTimeout(int timeoutMs) { m_handshakeTimeoutMs = timeoutMs; }
    // Bound on Connect as a whole, every address of the host included (ms; 0 = none, the
    // default: the system's own retries then end an unanswered connect).
    void SetConnectTimeout(int timeoutMs) { m_connectTimeoutMs = timeoutMs; }
    // On a secure listening socket: Accept returns each client before its TLS handshake,
    // which the caller drives with ContinueHandshake when the client's bytes arrive (so a
    // silent client never holds the accepting thread).
    void SetDeferredHandshake(bool deferred) { m_deferHandshake = deferred; }
    bool IsHandshakePending() const { return m_handshakePending; }
    // Takes the handshake of an accepted client as far as the bytes at hand allow: true once
    // it is done, false while it waits for the client. A failed handshake closes the socket
    // and throws KXSocketException "Accepted client handshake failed".
    bool ContinueHandshake();

    struct TlsContext;

private:
    Socket(std::unique_ptr<mbedtls_net_context> client, std::unique_ptr<TlsContext> tls,
           std::shared_ptr<TlsContext> listeningTls);
    int ConnectToAny(const char* host, const char* port, int64_t deadline);
    bool AdoptDescriptor(int fd);
    void DropDescriptor();
    void CreateTlsContext();
    void ReadAddress(NetAddress& address, bool peer) const;
    int64_t ReceiveSecure(char* buffer, size_t size, int timeoutMs);
    int SendSome(const char* data, size_t length);
    Socket* TakeConnection(bool wait);
    void HandshakeAccepted(TlsContext& tls, mbedtls_net_context& client) const;
    int WaitReady(bool forWrite, int timeoutMs) const;
    int Fd() const;
    void ReleaseResources();

    // Close may come from another thread while Connect, Receive, Send or Accept runs: the
    // TLS context and the socket handle are then released when that call leaves.
    class BusyScope
    {
    public:
        explicit BusyScope(Socket& socket);
        ~BusyScope();
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;

    private:
        Socket& m_socket;
    };

    std::atomic<int> m_state{StateInitial};
    std::mutex m_closeMutex;
    int m_busyCalls = 0;
    bool m_releasePending = false;
    std::string m_unread; // returned by Receive before anything new
    NetAddress m_localAddress;
    NetAddress m_remoteAddress;
    std::unique_ptr<SocketInputStream> m_input;
    std::unique_ptr<SocketOutputStream> m_output;
    std::unique_ptr<mbedtls_net_context> m_net;
    std::shared_ptr<TlsContext> m_tls;
    // Accepted secure connections run on the listening socket's configuration (its random
    // generator, certificate and session cache): they keep it alive, so that closing the
    // listening socket first never frees what they still use.
    std::shared_ptr<TlsContext> m_listeningTls;
    int m_handshakeTimeoutMs;
    int m_sendTimeoutMs = 0;
    // Close resets the connection rather than ending it (Reset).
    std::atomic<bool> m_resetOnClose{false};
    int m_connectTimeoutMs = 0;
    bool m_deferHandshake = false;
    std::atomic<bool> m_handshakePending{false};
    // The peer ended the connection with its close alert (TLS), which closed the socket.
    bool m_peerEnded = false;
};
} // namespace Network
