#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
// Descriptors from this number up are not passed to a child.
constexpr int FirstNonStandardDescriptor = 3;
// Added to a signal number to form the exit code of a child that a signal ended.
constexpr int SignalExitCodeBase = 128;
// Longest executable path read from /proc.
constexpr size_t MaxLinkBytes = 4096;
// The kernel's mark behind the link of an executable file that was deleted.
const char* const DeletedMark = " (deleted)";
// How often WaitFor looks whether the child has ended (and WaitForOutputOrEnd, where the
// system gives no descriptor for the end).
constexpr int WaitPollStepMs = 10;
// The exit code of a child that could not run the program.
constexpr int ExecFailedExitCode = 127;

struct OpenerSettings
{
    std::mutex mutex;
    std::string program = "xdg-open";
    int startWaitMs = Process::DefaultOpenerStartWaitMs;
};

OpenerSettings& Opener()
{
    static OpenerSettings* settings = new OpenerSettings(); // lives to the end of the process
    return *settings;
}

class SpawnSetup
{
public:
    // inputFd >= 0: the child's standard input reads it. outputFd >= 0: the child's
    // standard output and standard error go to it, and its standard input reads /dev/null
    // unless it has a pipe of its own.
    SpawnSetup(int inputFd, int outputFd, bool ownGroup)
    {
        m_ok = ::posix_spawn_file_actions_init(&m_actions) == 0;
        m_ok = ::posix_spawnattr_init(&m_attributes) == 0 && m_ok;
        if (!m_ok)
            return;
        if (inputFd >= 0)
            m_ok = ::posix_spawn_file_actions_adddup2(&m_actions, inputFd, STDIN_FILENO) == 0;
        else if (outputFd >= 0)
            m_ok = ::posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
        if (m_ok && outputFd >= 0)
            m_ok = ::posix_spawn_file_actions_adddup2(&m_actions, outputFd, STDOUT_FILENO) == 0 &&
                   ::posix_spawn_file_actions_adddup2(&m_actions, outputFd, STDERR_FILENO) == 0;
        if (!m_ok)
            return;
        // Like a child process without inherited handles: only stdin, stdout, stderr.
        ::posix_spawn_file_actions_addclosefrom_np(&m_actions, FirstNonStandardDescriptor);
        // The child starts with no blocked signals and the default SIGPIPE action,
        // whatever the host set for its own threads.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigmask(&m_attributes, &none);
        ::posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (ownGroup)
        {
            ::posix_spawnattr_setpgroup(&m_attributes, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        ::posix_spawnattr_setflags(&m_attributes, flags);
    }
    ~SpawnSetup()
    {
        ::posix_spawn_file_actions_destroy(&m_actions);
        ::posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool IsReady() const { return m_ok; }
    const posix_spawn_file_actions_t* Actions() const { return &m_actions; }
    const posix_spawnattr_t* Attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions{};
    posix_spawnattr_t m_attributes{};
    bool m_ok = false;
};

std::string StripDeletedMark(std::string path)
{
    const std::string mark = DeletedMark;
    if (path.size() > mark.size() && path.compare(path.size() - mark.size(), mark.size(), mark) == 0)
        path.resize(path.size() - mark.size());
    return path;
}

std::string ReadLink(const std::string& path)
{
    std::string target(MaxLinkBytes, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size())
        return std::string();
    target.resize(static_cast<size_t>(n));
    return StripDeletedMark(target);
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The executable's file name; the kernel's short command name when the executable
// link cannot be read (another user's process, a kernel thread).
std::string ExecutableNameOf(const std::string& processFolder)
{
    const std::string executable = ReadLink(processFolder + "/exe");
    if (!executable.empty())
        return BaseName(executable);
    std::ifstream comm(processFolder + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

void CloseDescriptor(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool IsNumber(const char* text)
{
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text)
    {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

// The program's path as posix_spawnp would find it: argv[0] itself when it holds a "/",
// else the first executable file of that name on the PATH.
std::string ProgramPath(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
    {
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// Starts the child by fork and exec, for what posix_spawn cannot set up: the parent-death
// signal. Everything is prepared before the fork; the child makes system calls only (no
// allocation, no lock another thread may hold), then reports a failed exec through a pipe
// that the exec closes. The child's pid, or -1 with error set.
pid_t ForkWithParentDeathSignal(const std::string& program, char* const* argv, char* const* environment, int inputFd,
                                int outputFd, bool ownGroup, int& error)
{
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0)
    {
        error = errno;
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        int failure = 0;
        if (ownGroup && ::setpgid(0, 0) != 0)
            failure = errno;
        if (failure == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            failure = errno;
        // The parent may have gone before the signal was asked for.
        if (failure == 0 && ::getppid() != parent)
            ::_exit(ExecFailedExitCode);
        const int nullFd = failure == 0 && inputFd < 0 && outputFd >= 0 ? ::open("/dev/null", O_RDONLY) : -1;
        if (failure == 0 && inputFd >= 0 && ::dup2(inputFd, STDIN_FILENO) < 0)
            failure = errno;
        if (failure == 0 && nullFd >= 0 && ::dup2(nullFd, STDIN_FILENO) < 0)
            failure = errno;
        if (failure == 0 && outputFd >= 0 &&
            (::dup2(outputFd, STDOUT_FILENO) < 0 || ::dup2(outputFd, STDERR_FILENO) < 0))
            failure = errno;
        if (failure == 0)
        {
            // Like a child process without inherited handles: only stdin, stdout, stderr
            // (and the report, which the exec closes).
            if (report[1] > FirstNonStandardDescriptor)
                ::syscall(SYS_close_range, FirstNonStandardDescriptor, report[1] - 1, 0);
            ::syscall(SYS_close_range, report[1] + 1, ~0U, 0);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction defaults = {};
            defaults.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &defaults, nullptr);
            ::execve(program.c_str(), argv, environment);
            failure = errno;
        }
        while (::write(report[1], &failure, sizeof failure) < 0 && errno == EINTR)
        {
        }
        ::_exit(ExecFailedExitCode);
    }
    ::close(report[1]);
    if (pid < 0)
    {
        error = errno;
        ::close(report[0]);
        return -1;
    }
    // The exec closes the report: nothing arrives. A failed one sends its error first.
    int failure = 0;
    ssize_t n;
    do
        n = ::read(report[0], &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof failure))
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        error = failure != 0 ? failure : ENOEXEC;
        return -1;
    }
    return pid;
}
} // namespace

Process::Process(pid_t pid, int inputFd, int outputFd, bool ownGroup)
    : m_pid(pid), m_inputFd(inputFd), m_outputFd(outputFd), m_ownGroup(ownGroup)
{
    // Until the child is reaped its id is its own: the descriptor names this very child.
    m_endFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int Process::Start(const std::vector<std::string>& argv, std::unique_ptr<Process>& process, Streams streams,
                   Group group, Lifetime lifetime)
{
    return StartIn(argv, environ, process, streams, group, lifetime);
}

int Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   std::unique_ptr<Process>& process, Streams streams, Group group, Lifetime lifetime)
{
    std::vector<char*> entries;
    entries.reserve(environment.size() + 1);
    for (const std::string& entry : environment)
        entries.push_back(const_cast<char*>(entry.c_str()));
    entries.push_back(nullptr);
    return StartIn(argv, entries.data(), process, streams, group, lifetime);
}

int Process::StartIn(const std::vector<std::string>& argv, char* const* environment, std::unique_ptr<Process>& process,
                     Streams streams, Group group, Lifetime lifetime)
{
    if (argv.empty() || argv[0].empty())
        return ENOENT;
    // Every end closes on exec: the child gets the pipes only as its standard streams,
    // so the output ends when the child (and what it started) ends, and its input when
    // we close it, not when another child of the host does.
    int outputFds[2] = {-1, -1};
    int inputFds[2] = {-1, -1};
    auto closeAll = [&]() {
        for (int* fd : {&outputFds[0], &outputFds[1], &inputFds[0], &inputFds[1]})
            CloseDescriptor(*fd);
    };
    const bool outputPipe = streams == Streams::JoinedOutputPipe || streams == Streams::InputAndJoinedOutputPipes;
    const bool inputPipe = streams == Streams::InputAndJoinedOutputPipes || streams == Streams::InputPipe;
    if (outputPipe && ::pipe2(outputFds, O_CLOEXEC) != 0)
        return errno;
    if (inputPipe && ::pipe2(inputFds, O_CLOEXEC) != 0)
    {
        const int error = errno;
        closeAll();
        return error;
    }
    SpawnSetup setup(inputFds[0], outputFds[1], group == Group::Own);
    if (!setup.IsReady())
    {
        closeAll();
        return ENOMEM;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int error = 0;
    if (lifetime == Lifetime::EndsWithParent)
    {
        const std::string program = ProgramPath(argv[0]);
        if (program.empty())
            error = ENOENT;
        else
            pid = ForkWithParentDeathSignal(program, args.data(), environment, inputFds[0], outputFds[1],
                                            group == Group::Own, error);
    }
    else
        error = ::posix_spawnp(&pid, args[0], setup.Actions(), setup.Attributes(), args.data(), environment);
    // The child's ends are the child's alone.
    CloseDescriptor(outputFds[1]);
    CloseDescriptor(inputFds[0]);
    if (error != 0)
    {
        closeAll();
        return error;
    }
    process.reset(new Process(pid, inputFds[1], outputFds[0], group == Group::Own));
    return 0;
}

Process::~Process()
{
    StopInputWriter();
    CloseInput();
    CloseOutput();
    if (!m_reaped)
        Kill();
    CloseDescriptor(m_endFd);
}

long Process::ReadOutput(char* buffer, size_t size)
{
    if (m_outputFd < 0)
        return -1;
    for (;;)
    {
        const ssize_t n = ::read(m_outputFd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return static_cast<long>(n);
    }
}

void Process::CloseOutput()
{
    CloseDescriptor(m_outputFd);
}

long Process::OutputAvailable() const
{
    int available = 0;
    if (m_outputFd < 0 || ::ioctl(m_outputFd, FIONREAD, &available) != 0)
        return -1;
    return available;
}

bool Process::WaitForOutput(int timeoutMs) const
{
    if (m_outputFd < 0)
        return false;
    pollfd item = {m_outputFd, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&item, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

Process::Event Process::WaitForOutputOrEnd(int timeoutMs, int wakeDescriptor)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;)
    {
        pollfd items[3];
        nfds_t count = 0;
        const int outputAt = m_outputFd >= 0 ? static_cast<int>(count++) : -1;
        if (outputAt >= 0)
            items[outputAt] = {m_outputFd, POLLIN, 0};
        const int endAt = m_endFd >= 0 ? static_cast<int>(count++) : -1;
        if (endAt >= 0)
            items[endAt] = {m_endFd, POLLIN, 0};
        const int wakeAt = wakeDescriptor >= 0 ? static_cast<int>(count++) : -1;
        if (wakeAt >= 0)
            items[wakeAt] = {wakeDescriptor, POLLIN, 0};
        int wait = -1;
        if (timeoutMs >= 0)
            wait = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count()));
        // Without a descriptor for the end, the end is looked for in steps.
        if (m_endFd < 0 && (wait < 0 || wait > WaitPollStepMs))
            wait = WaitPollStepMs;
        const int ready = ::poll(items, count, wait);
        if (ready < 0 && errno != EINTR)
            return Event::TimedOut;
        if (ready > 0 && outputAt >= 0 && items[outputAt].revents != 0)
            return Event::Output;
        if ((ready > 0 && endAt >= 0 && items[endAt].revents != 0) || (m_endFd < 0 && !IsRunning()) || m_reaped)
            return Event::Ended;
        if (ready > 0 && wakeAt >= 0 && items[wakeAt].revents != 0)
            return Event::Woken;
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return Event::TimedOut;
    }
}

bool Process::WriteInput(const char* data, size_t size)
{
    if (m_inputFd < 0)
    {
        errno = EBADF;
        return false;
    }
    // A child that has gone must not end the host: SIGPIPE is blocked on this thread for
    // the write, and one it raised is taken off the thread before the mask is restored.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool written = true;
    int error = 0;
    while (size > 0)
    {
        const ssize_t n = ::write(m_inputFd, data, size);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            error = errno;
            written = false;
            break;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    if (error == EPIPE && !wasPending)
    {
        const timespec now = {0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR)
        {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

void Process::CloseInput()
{
    CloseDescriptor(m_inputFd);
}

namespace
{
// Writes what it can without blocking, and waits for room or the stop in between; closes
// the descriptor when done. SIGPIPE stays blocked on this thread, so a child that has
// gone only ends the writing (a signal pending for a thread is gone with the thread).
void WriteAllOrUntilStopped(int fd, int stop, const std::string& data)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n >= 0)
        {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            break;
        pollfd waits[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            break;
        if (waits[1].revents != 0)
            break;
    }
    ::close(fd);
}
} // namespace

void Process::WriteInputInBackground(std::string data)
{
    if (m_inputFd < 0 || m_inputWriter.joinable())
        return;
    m_inputWriterStop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int flags = ::fcntl(m_inputFd, F_GETFL);
    if (m_inputWriterStop < 0 || flags < 0 || ::fcntl(m_inputFd, F_SETFL, flags | O_NONBLOCK) != 0)
    {
        // No way to stop a writer: write here, as WriteInput does.
        WriteInput(data.data(), data.size());
        CloseInput();
        return;
    }
    const int fd = m_inputFd;
    m_inputFd = -1; // the writer's now, closed by it
    m_inputWriter = std::thread(WriteAllOrUntilStopped, fd, m_inputWriterStop, std::move(data));
}

void Process::StopInputWriter()
{
    if (m_inputWriter.joinable())
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_inputWriterStop, &one, sizeof one);
        m_inputWriter.join();
    }
    CloseDescriptor(m_inputWriterStop);
}

void Process::Reaped(int status)
{
    m_reaped = true;
    if (WIFEXITED(status))
        m_exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        m_exitCode = SignalExitCodeBase + WTERMSIG(status);
}

bool Process::IsRunning()
{
    if (m_reaped)
        return false;
    int status = 0;
    const pid_t rc = ::waitpid(m_pid, &status, WNOHANG);
    if (rc == m_pid)
        Reaped(status);
    else if (rc < 0 && errno == ECHILD)
        m_reaped = true; // reaped elsewhere (SIGCHLD ignored): it is gone
    return !m_reaped;
}

int Process::Wait()
{
    while (!m_reaped)
    {
        int status = 0;
        const pid_t rc = ::waitpid(m_pid, &status, 0);
        if (rc == m_pid)
            Reaped(status);
        else if (rc < 0 && errno != EINTR)
            m_reaped = true;
    }
    return m_exitCode;
}

bool Process::WaitFor(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (IsRunning())
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (m_endFd < 0)
        {
            // Without a descriptor for the end, the end is looked for in steps.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(WaitPollStepMs, left)));
            continue;
        }
        // Ends when the process does.
        pollfd end = {m_endFd, POLLIN, 0};
        ::poll(&end, 1, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
    }
    return true;
}

void Process::Kill()
{
    if (m_reaped)
        return;
    KillGroup();
    ::kill(m_pid, SIGKILL);
    Wait();
}

void Process::Abort()
{
    if (m_reaped)
        return;
    KillGroup();
    ::kill(m_pid, SIGKILL);
}

void Process::KillGroup()
{
    // Only before the child is reaped: until then its id (the group's) is nobody else's.
    if (m_ownGroup && !m_reaped)
        ::kill(-m_pid, SIGKILL);
}

void Process::Detach(std::unique_ptr<Process> process)
{
    if (!process || !process->IsRunning())
        return;
    std::thread([child = std::move(process)]() { child->Wait(); }).detach();
}

std::vector<Process::Info> Process::Snapshot()
{
    std::vector<Info> processes;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return processes;
    while (const dirent* item = ::readdir(proc.get()))
    {
        if (!IsNumber(item->d_name))
            continue;
        Info info;
        info.id = std::strtoll(item->d_name, nullptr, 10);
        info.executableName = ExecutableNameOf(std::string("/proc/") + item->d_name);
        if (!info.executableName.empty())
            processes.push_back(std::move(info));
    }
    return processes;
}

bool Process::HoldsFile(int64_t id, const FileSystem::FileIdentity& file)
{
    const std::string folder = "/proc/" + std::to_string(id);
    // A maps line: address, mode, offset, device (major:minor in hexadecimal), inode, path.
    std::ifstream maps(folder + "/maps");
    for (std::string line; std::getline(maps, line);)
    {
        std::istringstream fields(line);
        std::string address, mode, offset, device;
        uint64_t inode = 0;
        if (!(fields >> address >> mode >> offset >> device >> inode) || inode != file.inode)
            continue;
        unsigned int major = 0;
        unsigned int minor = 0;
        if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) == 2 &&
            static_cast<uint64_t>(makedev(major, minor)) == file.device)
            return true;
    }
    std::vector<FileSystem::Entry> descriptors;
    if (!FileSystem::ListDirectory(folder + "/fd", descriptors))
        return false;
    for (const FileSystem::Entry& descriptor : descriptors)
    {
        FileSystem::FileIdentity open;
        if (FileSystem::GetIdentity(folder + "/fd/" + descriptor.name, open) == 0 && open == file)
            return true;
    }
    return false;
}

bool Process::KillById(int64_t id)
{
    return id > 0 && ::kill(static_cast<pid_t>(id), SIGKILL) == 0;
}

std::string Process::GetExecutablePath()
{
    return ReadLink("/proc/self/exe");
}

void Process::SetOpenProgram(const std::string& program)
{
    std::lock_guard<std::mutex> lock(Opener().mutex);
    Opener().program = program.empty() ? "xdg-open" : program;
}

std::string Process::GetOpenProgram()
{
    std::lock_guard<std::mutex> lock(Opener().mutex);
    return Opener().program;
}

void Process::SetOpenerStartWaitMs(int timeoutMs)
{
    std::lock_guard<std::mutex> lock(Opener().mutex);
    Opener().startWaitMs = timeoutMs < 0 ? DefaultOpenerStartWaitMs : timeoutMs;
}

int Process::GetOpenerStartWaitMs()
{
    std::lock_guard<std::mutex> lock(Opener().mutex);
    return Opener().startWaitMs;
}
