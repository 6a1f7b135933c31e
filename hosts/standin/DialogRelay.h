#pragma once
// The dialogs of the stand-in host's browser, asked on the host's console as its own are.
// The bridge runs the page's dialogs (the folder and save dialogs, the certificate choice,
// message and yes/no boxes) in its own process; the host listens on a local socket named
// after it, and a bridge that finds its host's socket (its launch names the host's process)
// sends each request there and waits for the answer, which the host's main thread asks of
// its user. Nothing is handed on in the environment: the host's other children (plug-ins,
// the desktop's opener) and the bridge's own (the signer) ask no dialogs. The socket is an
// abstract Unix socket (nothing lands on a disk, nothing to remove after a crash); the
// bridge talks only with its host's process, the host only with processes of its user.

#include "platform/UserInterface.h"

#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace DialogRelay
{
// What the name of a host's socket begins with, before the host's process id.
constexpr const char* NamePrefix = "korvex-standin-dialogs-";
// A request is texts and a list the page and the certificate store give: far less than this.
constexpr size_t MaxMessageBytes = 1 << 20;
// How long a side waits for the next bytes of a message the other side has begun.
constexpr int PeerQuietMs = 10000;

// One request or answer as it travels (a JSON object, UTF-8), and back; false for what does
// not read (a text that is no UTF-16 travels with replacement characters, as it is shown).
std::string EncodeRequest(const UserInterface::Request& request);
bool DecodeRequest(const std::string& text, UserInterface::Request& request);
std::string EncodeAnswer(const UserInterface::Answer& answer);
bool DecodeAnswer(const std::string& text, UserInterface::Answer& answer);

// The bridge's side: the name of the socket the host of that process id listens on for its
// dialogs (as the system lists its sockets); empty when it has none (its dialogs are the
// browser's own windows).
std::string FindHostSocket(pid_t host);
// The host's answer to the request, waited for as long as the host's user takes (a dialog is
// modal); the "cancel" answer when the host cannot be reached, the socket is not that host
// process's, or the host ends or answers nothing that reads.
UserInterface::Answer Ask(const std::string& name, pid_t host, const UserInterface::Request& request);
// The browser's windows are gone: the asks under way end as cancelled, and every later one
// is cancelled at once (UserInterface::SetAnswerCanceller). From any thread.
void EndAsking();

// The host's side: takes one request at a time and hands it to the host's main thread, which
// answers it when its descriptor is readable. Requests still waiting when it ends are
// answered as cancelled; one whose bridge went away before the main thread took it is asked
// of nobody.
class Server
{
public:
    using Answerer = std::function<UserInterface::Answer(const UserInterface::Request&)>;

    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool IsListening() const { return m_listening >= 0; }
    // The socket's name (NamePrefix, the process id, "-" and random characters).
    const std::string& Name() const { return m_name; }
    // Readable while a request waits for the main thread.
    int GetDescriptor() const { return m_waiting; }
    // Answers the request that waits, if one does, with the answerer on the calling thread.
    void AnswerWaiting(const Answerer& answerer);

private:
    void Run();
    void Serve(int connection);

    std::string m_name;
    int m_listening = -1;
    int m_waiting = -1; // eventfd: a request waits
    int m_quit = -1;    // eventfd: the server ends
    int m_answered = -1; // eventfd: the main thread answered
    std::mutex m_lock;
    bool m_hasRequest = false;
    bool m_hasAnswer = false;
    bool m_stopping = false;
    UserInterface::Request m_request;
    UserInterface::Answer m_answer;
    std::thread m_thread;
};
} // namespace DialogRelay
