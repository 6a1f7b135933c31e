/*
 * Gives tests their processes, folders, files and sockets. Commands run through SpawnProgram with
 * both output streams on one pipe. Test bodies run in forked children, which StartChild begins and
 * FinishChild drains and reaps, so the body's text travels back over a pipe. The small file system
 * is built on that: the child mounts a tmpfs in namespaces of its own before it runs the body.
 * Other helpers measure held memory, look through /proc for children still running, hold loopback
 * ports in a chosen state and switch the process to German number punctuation. Objects that change
 * the machine or the process undo it in their destructors.
 */
#include "TestSupport.h"

#include "CUtils.h"
#include "CarryBeside.h"
#include "KorvexBuiltPaths.h"
#include "Patience.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <clocale>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator statistics (GCC installs no header for them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

extern char** environ;

namespace KorvexTest
{
TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& base)
{
    // mkdtemp replaces the six X's in this very string, so the buffer must be writable and holds
    // the folder's real name only after the call.
    std::string pattern = (std::filesystem::path(base) / "korvex-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // With an error code the removal reports failure without throwing, as an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// Feeds the input to the program, collects stdout and stderr together until the pipe closes, then
// reaps it. When a pipe cannot be made or the program cannot be started, the result's exit code
// keeps its initial value. A program ended by a signal gives -1.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input)
{
    CommandResult result;
    // The pipes are closed on exec: a command another thread starts meanwhile must not
    // hold this command's output open, or the read below waits for that command's end.
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return result;
    if (pipe2(fromChild, O_CLOEXEC) != 0)
    {
        close(toChild[0]);
        close(toChild[1]);
        return result;
    }
    const pid_t pid = SpawnProgram(argv, toChild[0], fromChild[1]);
    // The parent must drop its copies of the child's ends. With fromChild[1] still open here, the
    // read loop would never see the end of the output.
    close(toChild[0]);
    close(fromChild[1]);
    if (pid > 0 && !input.empty())
    {
        ssize_t ignored = write(toChild[1], input.data(), input.size());
        (void)ignored;
    }
    // Closed even when there was no input: a program that reads stdin to its end would otherwise
    // wait forever, and the read loop below with it.
    close(toChild[1]);
    char buffer[4096];
    // Output is read to its end before waitpid, since a program that fills the pipe can't end
    // until someone empties it.
    for (ssize_t n; pid > 0 && (n = read(fromChild[0], buffer, sizeof buffer)) > 0;)
        result.output.append(buffer, static_cast<size_t>(n));
    close(fromChild[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// False only when not blocking and the child still runs, with exitCode left untouched. Otherwise
// true: exitCode is the child's own code, or -1 when a signal ended it or waitpid failed, for
// example because the child was already reaped.
bool ReapChild(pid_t pid, bool block, int& exitCode)
{
    int status = 0;
    pid_t reaped;
    // A signal handled during the wait interrupts waitpid without saying anything about the child,
    // so the wait starts again.
    while ((reaped = waitpid(pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR)
    {
    }
    if (reaped == 0)
        return false;
    exitCode = reaped == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

// Starts argv[0], searched for in PATH, with the given descriptors as its stdin and as both stdout
// and stderr. Returns the process id, which the caller must reap, or -1 for an empty argv or a
// failed start. The caller keeps its descriptors and closes them itself.
pid_t SpawnProgram(const std::vector<std::string>& argv, int input, int output)
{
    if (argv.empty())
        return -1;
    std::vector<char*> args;
    // The pointers lead into argv's own strings, so argv must stay unchanged until posix_spawnp
    // returns.
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copy without the close-on-exec flag, which is how pipes opened with
    // O_CLOEXEC still reach the program as 0, 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    // Must follow the dup2 actions, which run in the order added: closing from 3 up first would
    // close the descriptors they copy from.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Under the sanitizers the browser tests preload their runtime for the engine's
    // processes; the programs a test runs start without it (curl hangs under it).
    std::vector<char*> environment;
    const std::string runtime = SanitizerRuntimeFile();
    const char* preload = getenv("LD_PRELOAD");
    // Only a preload of exactly the runtime is dropped. A list such as "runtime:copy.so", as
    // PreloadList builds it, differs from the runtime's path and is passed on whole.
    const bool ownPreload = !runtime.empty() && preload != nullptr && runtime == preload;
    for (char** variable = environ; *variable != nullptr; ++variable)
    {
        if (!ownPreload || std::strncmp(*variable, "LD_PRELOAD=", 11) != 0)
            environment.push_back(*variable);
    }
    environment.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself rather than setting errno, so 0 is the only
    // success.
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

bool HaveProgram(const std::string& name)
{
    // The name is handed over as $0 rather than pasted into the script, so blanks or quotes in it
    // are not parsed by the shell.
    return RunCommand({"sh", "-c", "command -v \"$0\" >/dev/null", name}).exitCode == 0;
}

std::string XmlLintComplaint(const std::string& path)
{
    const CommandResult result = RunCommand({"xmllint", "--noout", path});
    return result.exitCode == 0 ? std::string() : "xmllint: " + result.output;
}

std::string XPath(const std::string& path, const std::string& expression)
{
    // Since stderr shares the pipe, xmllint's message for a bad file or an expression without a
    // match comes back as the text. Only one trailing newline is removed, so newlines belonging to
    // the value before it stay.
    CommandResult result = RunCommand({"xmllint", "--xpath", expression, path});
    if (!result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    return result.output;
}

// Under the address sanitizer this counts the bytes allocated now, since freed blocks it holds
// back would inflate the resident size. Otherwise it is the resident size the kernel reports, or
// -1 when the status has no such line. The two measure different things, so compare values from
// one build only.
long HeldMemoryKiB()
{
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    const std::string status = ReadFileBytes("/proc/self/status");
    const size_t line = status.find("VmRSS:");
    // The 6 skips "VmRSS:"; atol then passes over the blanks and stops at the unit, so "VmRSS:
    // 5120 kB" gives 5120.
    return line == std::string::npos ? -1 : std::atol(status.c_str() + line + 6);
#endif
}

// Runs the work on the calling thread while a second thread samples the held memory about every 5
// ms, and returns the highest sample less the value before. A peak shorter than the gap between
// samples can be missed.
long MostHeldMemoryGrowthKiB(const std::function<void()>& work)
{
    const long before = HeldMemoryKiB();
    std::atomic<bool> running{true};
    std::atomic<long> most{before};
    std::thread sampler(
        [&]
        {
            while (running)
            {
                // Load and store need not be one atomic step: while the sampler runs, it is the
                // only writer.
                most = std::max(most.load(), HeldMemoryKiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    try
    {
        work();
    }
    catch (...)
    {
        // The sampler must be joined before the exception goes on, as destroying a joinable
        // std::thread terminates the program.
        running = false;
        sampler.join();
        throw;
    }
    running = false;
    sampler.join();
    // One last look after the join counts memory the work still holds even if it ended before the
    // sampler took a sample.
    return std::max(most.load(), HeldMemoryKiB()) - before;
}

std::string SanitizerRuntimeFile()
{
#if defined(__SANITIZE_ADDRESS__)
    // dladdr names the file a function was loaded from, so asking for one of the runtime's own
    // functions finds the runtime actually in use.
    Dl_info runtime = {};
    if (dladdr(reinterpret_cast<void*>(&__sanitizer_get_current_allocated_bytes), &runtime) != 0 &&
        runtime.dli_fname != nullptr)
        return runtime.dli_fname;
#endif
    return std::string();
}

// Copies the library into the folder's "preload" and returns the LD_PRELOAD value that loads it.
// The copy lies in the TempDir, so the folder must outlive the programs started with the value.
std::string PreloadList(const std::string& library, const TempDir& folder)
{
    const std::filesystem::path copies = std::filesystem::path(folder.File("preload"));
    const std::filesystem::path copy = copies / std::filesystem::path(library).filename();
    // The loader splits LD_PRELOAD at blanks and colons, so a path holding one would be read as
    // several libraries. It is refused before anything is copied.
    if (copy.string().find_first_of(" \t\n:") != std::string::npos)
        throw std::runtime_error("no folder to preload from whose path the loader reads whole: " + copy.string());
    std::filesystem::create_directories(copies);
    // Once: a program started earlier may have the copy mapped.
    std::filesystem::copy_file(library, copy, std::filesystem::copy_options::skip_existing);
    const std::string runtime = SanitizerRuntimeFile();
    // The sanitizer's runtime has to come first in the list, because it insists on being loaded
    // ahead of other libraries.
    return runtime.empty() ? copy.string() : runtime + ":" + copy.string();
}

std::string ReadFileBytes(const std::string& path)
{
    // Reads to the end of the stream rather than asking for the size, so it also works for /proc
    // files, whose size shows as 0. A file that can't be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Has Python parse each text as a double and returns its bits in DoubleBits' form, or "refused",
// in the order given: "1.5" gives "3ff8000000000000". A text must hold no newline, as each line of
// input yields one answer and the results would shift.
std::vector<std::string> PythonDoubleBits(const std::vector<std::string>& texts)
{
    static const char* const script = "import struct, sys\n"
                                      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                                      "    try:\n"
                                      "        print('%016x' % struct.unpack('<Q', struct.pack('<d', float(line)))[0])\n"
                                      "    except ValueError:\n"
                                      "        print('refused')\n";
    std::string input;
    for (const std::string& text : texts)
        input += text + "\n";
    const CommandResult result = RunCommand({"python3", "-c", script}, input);
    std::vector<std::string> bits;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);)
        bits.push_back(line);
    return bits;
}

// The bits as 16 hex digits, which tell apart what == does not: 0.0 gives sixteen zeros, while
// -0.0 starts with an 8.
std::string DoubleBits(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// The names directly in the folder, subfolders included, sorted because the directory's own order
// is arbitrary. A folder that can't be read gives an empty list.
std::vector<std::string> FileNames(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
        names.push_back(entry->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::wstring W(const std::string& utf8)
{
    return CUtils::StringUTF8ToWstring(utf8);
}

std::string N(const std::wstring& wide)
{
    return CUtils::WstringToStringUTF8(wide);
}

std::string DataFile(const std::string& name)
{
    return std::string(KORVEX_TEST_DATA) + "/" + name;
}
} // namespace KorvexTest

namespace KorvexTest
{
namespace
{
// A forked child running a body, and the end of the pipe its text comes through.
struct Child
{
    pid_t pid = -1;
    int channel = -1;
};

// Forks and runs the body in the child, whose text or exception message goes down the pipe. The
// child exits with 0 even after an exception, so a test has to look at the text. Without a pipe no
// child is started and both fields stay -1.
Child StartChild(const std::function<std::string()>& body)
{
    Child child;
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0)
        return child;
    child.pid = fork();
    if (child.pid == 0)
    {
        close(channel[0]);
        std::string text;
        try
        {
            text = body();
        }
        catch (const std::exception& e)
        {
            text = std::string("exception: ") + e.what();
        }
        // The child ends as a host's process ends, which _exit skips: the carry of the user's
        // data it left beside the host (its own) stops between two files and its thread ends.
        EndCarryBeside();
        // A pipe may take only part of a long text at a time, so the rest is offered until all is
        // written or the reader is gone.
        for (size_t done = 0; done < text.size();)
        {
            const ssize_t n = write(channel[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close(channel[1]);
        // _exit leaves out the static destructors and exit handlers copied from the test program,
        // and nothing unwinds past this point, so the parent's TempDir folders are not removed by
        // the child.
        _exit(0);
    }
    // Closed before the caller can fork another child, which would otherwise inherit this write
    // end and hold back the end of this child's text. After a failed fork it also lets FinishChild
    // read the end at once.
    close(channel[1]);
    child.channel = channel[0];
    return child;
}

// Reads the text to its end, then reaps: the other way round, a child with more text than the pipe
// holds would never finish. The signal is 0 for a child that ended by itself.
ChildResult FinishChild(const Child& child)
{
    ChildResult result;
    if (child.channel < 0)
        return result;
    char buffer[4096];
    for (ssize_t n; (n = read(child.channel, buffer, sizeof buffer)) > 0;)
        result.text.append(buffer, static_cast<size_t>(n));
    close(child.channel);
    int status = 0;
    if (child.pid > 0 && waitpid(child.pid, &status, 0) == child.pid)
    {
        result.exited = WIFEXITED(status);
        result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
}
} // namespace

ChildResult RunInChildProcess(const std::function<std::string()>& body)
{
    return FinishChild(StartChild(body));
}

namespace
{
bool WriteSmallFile(const char* path, const std::string& text)
{
    // No O_CREAT: the path must exist, as the /proc files do. The text goes in one write, because
    // the kernel takes an identity map only whole and only once.
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

// In the forked child: a user and a mount namespace of its own (root inside, this user
// outside), then the tmpfs over the folder. Empty when done, else what failed.
std::string MountSmallFileSystem(const std::string& folder, size_t bytes)
{
    // Read before unshare: inside the new user namespace, until the maps are written, both would
    // show as the overflow id.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // The kernel refuses a new user namespace to a process with several threads. The forked child
    // has just the one that called fork.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    // setgroups must be denied before gid_map is written, or the kernel refuses the group map to
    // an unprivileged process. For uid 1000 the user map reads "0 1000 1": id 0 inside is 1000
    // outside, for a range of one id.
    if (!WriteSmallFile("/proc/self/setgroups", "deny") ||
        !WriteSmallFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteSmallFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::string("identity maps: ") + std::strerror(errno);
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("korvex-test", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("tmpfs: ") + std::strerror(errno);
    return std::string();
}
} // namespace

std::string RootOwnerUnmappedReason()
{
    struct stat root = {};
    if (::stat("/", &root) != 0)
        return std::string("\"/\": ") + std::strerror(errno);
    // Inside a RunOnSmallFileSystem child the effective uid is 0. Started by uid 1000, "/" shows
    // the overflow owner there and a reason comes back; started by root, the owner maps to 0 and
    // the result is empty.
    if (root.st_uid == ::geteuid())
        return std::string();
    return "a user namespace of uid " + std::to_string(::geteuid()) + " maps no owner of \"/\" (uid " +
           std::to_string(root.st_uid) + "), from which the library judges its folders";
}

ChildResult RunOnSmallFileSystem(size_t bytes, const std::function<std::string(const std::string& folder)>& body)
{
    // Made by the parent and removed by it after the child has ended. The tmpfs is mounted only in
    // the child's namespace and goes with it, so the parent finds the plain folder beneath.
    TempDir folder;
    return RunInChildProcess(
        [&]() -> std::string
        {
            const std::string failure = MountSmallFileSystem(folder.Path(), bytes);
            if (!failure.empty())
                return SmallFileSystemUnavailable + failure;
            return body(folder.Path());
        });
}

// Fills the file system by writing "filler" until not even one byte fits. True only when the last
// write failed for lack of space, not for a quota or another error. The file stays, and since it
// must be new, a second call returns false while it exists.
bool FillFileSystem(const std::string& folder)
{
    const std::string path = folder + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Large blocks first, then single bytes into what the last page leaves.
    const std::string block(64 * 1024, 'f');
    int error = 0;
    // Each size is written until it fails and then halved: 65536, 32768 and so on down to 1, after
    // which 0 ends the loop.
    for (size_t size = block.size(); size > 0; size = size > 1 ? size / 2 : 0)
    {
        while (::write(fd, block.data(), size) > 0)
        {
        }
        error = errno;
    }
    ::close(fd);
    return error == ENOSPC;
}

std::vector<ChildResult> RunInChildProcesses(const std::vector<std::function<std::string()>>& bodies)
{
    std::vector<Child> children;
    // Every child is started before the first is waited for, so the bodies run at the same time.
    // The results come in the order of the bodies, whichever child ends first.
    for (const auto& body : bodies)
        children.push_back(StartChild(body));
    std::vector<ChildResult> results;
    for (const Child& child : children)
        results.push_back(FinishChild(child));
    return results;
}

std::string ClosedLoopbackAddress()
{
    // Made on first use, once even if several threads ask together, and the same address from then
    // on. If it throws, the next call tries again.
    static const std::string address = [] {
        // Bound (so no one else takes the port) and never listening; the descriptor
        // lives as long as the process.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left 0, so the kernel picks a free one and getsockname reads back which.
        // Connecting to it is refused at once, as nothing listens there.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("No loopback port to keep closed");
        return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }();
    return address;
}

std::string ClosedLoopbackUrl()
{
    return ClosedLoopbackAddress() + "/";
}

// Waits, without limit, until no other socket on the machine holds the name, then keeps it until
// destroyed. The kernel frees the name even if the holder crashes. Taking the same name again
// while holding it would wait for itself.
MachineTurn::MachineTurn(const std::string& name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading NUL: the abstract namespace, where a name lives as long as its socket.
    const std::string abstractName = std::string(1, '\0') + "korvex-test-turn-" + name;
    if (abstractName.size() > sizeof address.sun_path)
        throw std::invalid_argument("MachineTurn: name too long");
    std::memcpy(address.sun_path, abstractName.data(), abstractName.size());
    // An abstract name is exactly as long as the length given, with no ending NUL. Passing the
    // whole structure's size would make the trailing zero bytes part of the name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstractName.size());
    m_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        throw std::runtime_error("MachineTurn: no socket");
    while (bind(m_socket, reinterpret_cast<const sockaddr*>(&address), length) != 0)
    {
        if (errno != EADDRINUSE)
            throw std::runtime_error(std::string("MachineTurn: ") + std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

MachineTurn::~MachineTurn()
{
    close(m_socket);
}

std::vector<pid_t> RunningChildren()
{
    std::vector<pid_t> children;
    const std::string self = std::to_string(getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    {
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const std::string stat = ReadFileBytes(entry.path().string() + "/stat");
        // Searched from the end, as the name itself may hold a ")": in "412 (a) b) S 400" the
        // fields after the last one are "S" and "400". An entry without a readable stat gives no
        // fields and is skipped.
        const size_t nameEnd = stat.rfind(')');
        std::istringstream fields(nameEnd == std::string::npos ? std::string() : stat.substr(nameEnd + 1));
        std::string state, parent;
        if (!(fields >> state >> parent) || parent != self)
            continue;
        // A process whose first thread has ended shows as ended (Z) while its other threads
        // still run (and write) until the last is gone; its children are handed on only then.
        size_t threads = 0;
        std::error_code unreadable;
        for (auto task = std::filesystem::directory_iterator(entry.path() / "task", unreadable);
             !unreadable && task != std::filesystem::directory_iterator(); task.increment(unreadable))
            ++threads;
        if ((state != "Z" && state != "X") || threads > 1)
            children.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return children;
}

namespace
{
// The running children without those the caller wants left alone, such as ones it started before
// and still needs.
std::vector<pid_t> RunningChildrenBut(const std::vector<pid_t>& except)
{
    std::vector<pid_t> running = RunningChildren();
    running.erase(std::remove_if(running.begin(), running.end(), [&](pid_t child)
                                 { return std::find(except.begin(), except.end(), child) != except.end(); }),
                  running.end());
    return running;
}

// Looks at /proc until two looks in a row find no running child, handing each child found
// to the action. One look is no snapshot: process ids wrap around, so a process may be read
// (its parent another) before its parent, which then ends and hands it to this process (a
// subreaper) before its own entry is read; the next look finds it.
template <typename Action>
bool UntilNoChildren(const std::vector<pid_t>& except, Action action)
{
    const auto deadline = std::chrono::steady_clock::now() + KorvexTest::Patient(std::chrono::seconds(30));
    // A child found sets the count back to 0, so looks of empty, found, empty, empty end after the
    // fourth. The time limit counts only while children are found, and false means some were still
    // running then.
    for (int emptyLooks = 0; emptyLooks < 2;)
    {
        const std::vector<pid_t> running = RunningChildrenBut(except);
        if (running.empty())
        {
            ++emptyLooks;
            continue;
        }
        emptyLooks = 0;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        action(running);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
} // namespace

bool WaitForChildrenToEnd(const std::vector<pid_t>& except)
{
    return UntilNoChildren(except, [](const std::vector<pid_t>&) {});
}

bool EndChildren(const std::vector<pid_t>& except)
{
    // Again for what their end hands to this process (a sandbox's own first process).
    return UntilNoChildren(except,
                           [](const std::vector<pid_t>& running)
                           {
                               // Killed children are not reaped here. They remain as ended
                               // processes, which RunningChildren no longer counts, and whoever
                               // started them can still collect their exit codes.
                               for (const pid_t child : running)
                                   kill(child, SIGKILL);
                           });
}

bool HaveIPv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Binding is the real test: a kernel may offer IPv6 sockets while the loopback interface has
    // no ::1 address.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Listens on a loopback port, never accepts, and fills the accept queue with a connection of its
// own. A later client's connect then gets neither an answer nor a refusal and hangs until its own
// timeout.
UnansweredLoopbackPort::UnansweredLoopbackPort()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A backlog of 0 holds one connection: the one made here fills it, for good.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 0) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        // An exception from a constructor means the destructor will not run, so the sockets are
        // closed by hand first.
        Close();
        throw std::runtime_error("No loopback listener to fill");
    }
    m_port = ntohs(address.sin_port);
    m_queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_queued < 0 || ::connect(m_queued, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        Close();
        throw std::runtime_error("No connection to fill the accept queue with");
    }
}

UnansweredLoopbackPort::~UnansweredLoopbackPort()
{
    Close();
}

std::string UnansweredLoopbackPort::Url(bool tls) const
{
    return (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(m_port) + "/";
}

bool UnansweredLoopbackPort::WaitForConnectAttempt() const
{
    // The kernel's tables: "sl local_address rem_address st ...", addresses as hex
    // "ADDRESS:PORT", state 02 = SYN_SENT.
    char port[8];
    // Port 8080 becomes ":1F90", always five characters, as the tables print ports with four
    // upper-case hex digits. Matching the end of the remote address works for the IPv4 and the
    // longer IPv6 form alike.
    std::snprintf(port, sizeof port, ":%04X", m_port);
    const auto attempted = [&port]
    {
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
        {
            std::istringstream lines(ReadFileBytes(table));
            std::string line;
            // Drops the heading line.
            std::getline(lines, line);
            while (std::getline(lines, line))
            {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                // The connection that fills the queue has the same remote port but is established
                // (01), so it is not taken for a client's attempt.
                if (state == "02" && remote.size() > 5 && remote.compare(remote.size() - 5, 5, port) == 0)
                    return true;
            }
        }
        return false;
    };
    // 3000 looks 10 ms apart: about 30 seconds before giving up.
    for (int attempt = 0; attempt < 3000; ++attempt)
    {
        if (attempted())
            return true;
        usleep(10000);
    }
    return false;
}

void UnansweredLoopbackPort::Close()
{
    // Each descriptor is set to -1 once closed, so a second call can't close a number that has
    // since gone to another file.
    for (int* fd : {&m_queued, &m_listener})
    {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}
} // namespace KorvexTest

namespace KorvexTest
{
namespace
{
// The number punctuation of a German process: decimal comma, "." between thousands. (A named
// std::locale made from LOCPATH would leak inside glibc's newlocale.)
class GermanPunctuation : public std::numpunct<char>
{
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The grouping is a string of byte values, so "\3" means groups of three, repeated: 1234567 is
    // written as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};
} // namespace

// Builds a German locale in its own folder and makes it the process's C and C++ locale. The
// previous C locale's name is read first and kept, as later setlocale calls may overwrite the text
// returned. Locales belong to the whole process, so other threads see the change too.
DecimalCommaProcess::DecimalCommaProcess() : m_previousC(std::setlocale(LC_ALL, nullptr))
{
    if (!HaveProgram("localedef"))
        return;
    const CommandResult made = RunCommand({"localedef", "-c", "-i", "de_DE", "-f", "UTF-8", m_dir.File("de_DE.UTF-8")});
    if (made.exitCode > 1) // 1: warnings only
        return;
    // LOCPATH names the folder above the compiled locale, where setlocale looks for one called
    // "de_DE.UTF-8". Programs started meanwhile inherit the variable.
    setenv("LOCPATH", m_dir.Path().c_str(), 1);
    m_active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    // The std::locale owns the facet and deletes it with its last copy. Everything but the number
    // punctuation stays classic in C++ streams.
    if (m_active)
        m_previousCpp = std::locale::global(std::locale(std::locale::classic(), new GermanPunctuation));
}

DecimalCommaProcess::~DecimalCommaProcess()
{
    std::setlocale(LC_ALL, m_previousC.c_str());
    if (m_active)
        std::locale::global(m_previousCpp);
    unsetenv("LOCPATH");
}
} // namespace KorvexTest
