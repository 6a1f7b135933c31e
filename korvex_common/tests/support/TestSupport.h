#pragma once
// Helpers shared by the test programs.

#include <functional>
#include <locale>
#include <string>
#include <sys/types.h>
#include <vector>

namespace KorvexTest
{
// A fresh folder under the system's temporary folder, removed with its content.
class TempDir
{
public:
    TempDir();
    // Under the given folder instead (a RAM file system, for tests whose pace the disk's
    // syncs would set).
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Result of a finished helper program.
struct CommandResult
{
    int exitCode = -1;
    std::string output; // standard output and standard error together
};

// Runs a program with its arguments (no shell) and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = {});

// Starts a program found on the PATH with its arguments (no shell), the descriptor input
// as its standard input and output as its standard output and error; it inherits no other
// descriptor. Its process id, or -1 when it could not be started. No code of this process
// runs in the child: a child forked from a test's many threads could wait for ever on a
// lock that another thread held at the fork (the sanitizers' allocator has no fork
// handlers) before it ever ran the program.
pid_t SpawnProgram(const std::vector<std::string>& argv, int input, int output);

// Collects the child's exit status once it has ended (waiting for that when block): true when
// it has ended or cannot be waited for, its exit code (-1 after a signal) then in exitCode.
// A child so reaped must never be signalled again: the system hands its id to the next
// process it starts, which may be anybody's.
bool ReapChild(pid_t pid, bool block, int& exitCode);

// True when the program is on the PATH.
bool HaveProgram(const std::string& name);

// xmllint's verdict on a file: empty when it is well-formed XML, else its complaint.
std::string XmlLintComplaint(const std::string& path);
// An XPath expression evaluated by xmllint over the file, as text without xmllint's final
// line break.
std::string XPath(const std::string& path, const std::string& expression);

// How Python reads each text as a float, for an independent check of the numbers a writer
// wrote: the bits of the double as 16 hexadecimal digits, or "refused". One python3 run
// for all texts (none may hold a line break).
std::vector<std::string> PythonDoubleBits(const std::vector<std::string>& texts);
// The same form for a double of ours.
std::string DoubleBits(double value);

// Memory that this process holds, in KiB, for bounding what an operation keeps: its
// resident memory; under the address sanitizer, whose quarantine keeps freed blocks
// resident for a good while, the bytes its allocator has handed out and not had back.
long HeldMemoryKiB();
// Runs the work and returns the most memory held meanwhile above what was held before, in
// KiB (HeldMemoryKiB looked at every few milliseconds from another thread).
long MostHeldMemoryGrowthKiB(const std::function<void()>& work);

// The file of the address sanitizer's runtime that this program runs with; empty in a
// build without it. A library preloaded into a program of this build comes after it.
std::string SanitizerRuntimeFile();
// The LD_PRELOAD value that preloads a library of the build into a program: the sanitizer's
// runtime (when any), then the library. The loader splits the list at blanks and colons, so
// the library is copied first into a plain folder of the test's own ("preload" in folder,
// gone with it): a checkout may sit in "my projects".
std::string PreloadList(const std::string& library, const TempDir& folder);

std::string ReadFileBytes(const std::string& path);
// The names in a folder (not its subfolders' content), sorted; none when it cannot be read.
std::vector<std::string> FileNames(const std::string& folder);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// Text conversions for building paths and expectations in tests.
std::wstring W(const std::string& utf8);
std::string N(const std::wstring& wide);

// Path of a file under the tests' data folder.
std::string DataFile(const std::string& name);

// "http://127.0.0.1:PORT" of a loopback port that is bound and never listens: every
// connection to it is refused at once, and no server, of this process or another, takes
// the port meanwhile (a port closed again may be handed to the next server that asks for
// any). The same port for the whole process.
std::string ClosedLoopbackAddress();
// The same with the root path: "http://127.0.0.1:PORT/".
std::string ClosedLoopbackUrl();

// Whether this machine has the IPv6 loopback address ::1 to listen on.
bool HaveIPv6Loopback();

// A turn that test programs running at once on this machine take one at a time, by name,
// held from construction to destruction and dropped by the system when the holder dies. It
// leaves no file behind: the turn is a name in the abstract socket namespace.
class MachineTurn
{
public:
    // Waits for the turn as long as it takes.
    explicit MachineTurn(const std::string& name);
    ~MachineTurn();
    MachineTurn(const MachineTurn&) = delete;
    MachineTurn& operator=(const MachineTurn&) = delete;

private:
    int m_socket = -1;
};

// The ids of this process's children that have not ended (one whose every thread has
// ended, not yet reaped, counts as ended), whoever started them.
std::vector<pid_t> RunningChildren();
// Waits (bounded) until every child of this process but those given has ended, so that none
// writes into a folder the test removes next; true when they have.
bool WaitForChildrenToEnd(const std::vector<pid_t>& except = {});
// Ends (SIGKILL) every running child of this process but those given, and those their end
// hands to this process when it is a subreaper; true once none runs.
bool EndChildren(const std::vector<pid_t>& except);

// A loopback port whose listener has a full accept queue that nobody empties: the kernel
// drops every SYN sent to it, so a connect there neither succeeds nor is refused, and
// waits for minutes until the kernel gives up.
class UnansweredLoopbackPort
{
public:
    UnansweredLoopbackPort();
    ~UnansweredLoopbackPort();
    UnansweredLoopbackPort(const UnansweredLoopbackPort&) = delete;
    UnansweredLoopbackPort& operator=(const UnansweredLoopbackPort&) = delete;

    int Port() const { return m_port; }
    // "http://127.0.0.1:PORT/" (or https).
    std::string Url(bool tls = false) const;
    // Waits (bounded) until a connect to the port is under way on this machine: a socket
    // has sent its SYN there and has no answer. True when one is.
    bool WaitForConnectAttempt() const;
    // Ends the listener: the next SYN sent again is refused, so a connect still waiting
    // fails then.
    void Close();

private:
    int m_listener = -1;
    int m_queued = -1;
    int m_port = 0;
};
} // namespace KorvexTest

namespace KorvexTest
{
// Outcome of a forked child: what its body returned (empty when it ended early), and
// how it ended.
struct ChildResult
{
    std::string text;
    bool exited = false;
    int exitCode = -1;
    int signal = 0; // the signal that ended it, 0 when it exited
};

// Runs body in a forked copy of this process, so that process-wide state set there
// (first-time initialisations, signal handlers, faults) leaves the test program alone.
// The body's returned text comes back through a pipe; the child then exits with 0.
ChildResult RunInChildProcess(const std::function<std::string()>& body);
// The same for several bodies running at once, each in a child of its own, forked one
// after the other from the calling thread (the results in the bodies' order). Fork from
// one thread only: a child forked while another thread of this process allocates may wait
// for ever on a lock of the sanitizers' allocator, which has no fork handlers.
std::vector<ChildResult> RunInChildProcesses(const std::vector<std::function<std::string()>>& bodies);

// Runs body in a forked child that has a file system of its own: a tmpfs of the given size
// mounted over a fresh folder, seen by the child alone (its own mount namespace, in a user
// namespace of its own so that no privilege is needed). The body gets the folder. When the
// namespaces cannot be made the result's text starts with SmallFileSystemUnavailable and
// the body has not run.
constexpr const char* SmallFileSystemUnavailable = "small file system unavailable: ";
// Why a user namespace this process makes (as RunOnSmallFileSystem's or `unshare -r`'s) maps
// no owner of "/": an ordinary user can map only its own id, so "/" shows the kernel's
// overflow owner there, and the library, which judges every folder from "/" down, refuses
// its folders. Empty when it does (this process runs as the owner of "/").
std::string RootOwnerUnmappedReason();
ChildResult RunOnSmallFileSystem(size_t bytes, const std::function<std::string(const std::string& folder)>& body);
// Fills the file system of the folder to its last byte with a file of its own, so that
// every later write there fails with ENOSPC (a file made empty still is). True when full.
bool FillFileSystem(const std::string& folder);
} // namespace KorvexTest

namespace KorvexTest
{
// For one scope, the process in a German locale (decimal comma, "." between thousands) as a
// host's runtime or toolkit may set it: the C locale built by localedef into a folder of its
// own (LOCPATH), and the global C++ locale with the same punctuation. Inactive where
// localedef or the locale sources (package locales) are missing.
class DecimalCommaProcess
{
public:
    DecimalCommaProcess();
    ~DecimalCommaProcess();
    DecimalCommaProcess(const DecimalCommaProcess&) = delete;
    DecimalCommaProcess& operator=(const DecimalCommaProcess&) = delete;
    bool Active() const { return m_active; }

private:
    TempDir m_dir;
    std::string m_previousC;
    std::locale m_previousCpp;
    bool m_active = false;
};
} // namespace KorvexTest
