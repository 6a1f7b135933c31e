#pragma once
// Child processes started with posix_spawn (never a shell), the snapshot of running
// processes from /proc, and the desktop's opener for files and addresses.

#include "platform/FileSystem.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class Process
{
public:
    // Where the child's standard streams go. Inherited: the caller's three streams.
    // JoinedOutputPipe: standard output and standard error share one pipe whose read end
    // the Process holds (ReadOutput); standard input reads /dev/null.
    // InputAndJoinedOutputPipes: as JoinedOutputPipe, and standard input is a pipe whose
    // write end the Process holds (WriteInput). InputPipe: only standard input is that
    // pipe; standard output and standard error are the caller's.
    enum class Streams { Inherited, JoinedOutputPipe, InputAndJoinedOutputPipes, InputPipe };

    // Starts argv[0] (searched on PATH when it holds no "/") with the caller's
    // environment and folder; no other descriptor is inherited. 0, or the system error
    // number (ENOENT for a missing program).
    // Group::Own: the child leads a process group of its own, and ending it (Kill, the
    // destructor) ends every process of that group, the children it forked included.
    enum class Group { Shared, Own };
    // Lifetime::EndsWithParent: the child is killed (SIGKILL) when the thread that started
    // it ends, and so when this process ends however it ends (the parent-death signal); a
    // child whose parent is gone before it runs does not run. A child that must outlive a
    // passing thread is started by a ProcessStarter.
    enum class Lifetime { Independent, EndsWithParent };
    static int Start(const std::vector<std::string>& argv, std::unique_ptr<Process>& process,
                     Streams streams = Streams::Inherited, Group group = Group::Shared,
                     Lifetime lifetime = Lifetime::Independent);
    // The same with the environment given ("NAME=value" entries) in place of the caller's.
    static int Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                     std::unique_ptr<Process>& process, Streams streams = Streams::Inherited,
                     Group group = Group::Shared, Lifetime lifetime = Lifetime::Independent);

    // A child still running is killed and reaped: no zombie stays behind.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Id() const { return m_pid; }
    // Reaps the child when it has ended; never blocks.
    bool IsRunning();
    // The exit code once the child has ended: its status, or 128 + the signal number.
    int ExitCode() const { return m_exitCode; }
    // Blocks until the child ends; returns its exit code.
    int Wait();
    // Waits at most timeoutMs for the child to end; true when it has.
    bool WaitFor(int timeoutMs);
    // Kills the child (SIGKILL; with its own group, the whole group) and reaps it.
    void Kill();
    // Sends that SIGKILL without reaping: safe while another thread waits for the child
    // or reads its output (which then ends).
    void Abort();
    // Lets the child run on; a background thread reaps it when it ends.
    static void Detach(std::unique_ptr<Process> process);

    // Reads what the child wrote to its joined output pipe: the number of bytes read, 0
    // once every writer has closed the pipe, -1 on an error or without a pipe. Blocks
    // until some output arrives.
    long ReadOutput(char* buffer, size_t size);
    // Closes the read end; a child still writing then gets SIGPIPE.
    void CloseOutput();
    // Bytes waiting in the output pipe (never blocks); -1 without a pipe or on an error.
    long OutputAvailable() const;
    // Waits at most timeoutMs for output (or its end) to arrive; true when it has.
    bool WaitForOutput(int timeoutMs) const;
    // What ended a wait for output or for the child's end.
    enum class Event { Output, Ended, Woken, TimedOut };
    // Waits at most timeoutMs (negative: without a limit) until output (or its end) is
    // there to read, the child has ended (it is not reaped), or the wake descriptor, when
    // given, is readable; the first of them that holds is told, output before the end.
    // Without an output pipe (or after CloseOutput) only the end and the wake count.
    Event WaitForOutputOrEnd(int timeoutMs, int wakeDescriptor = -1);
    // Writes all the bytes to the child's input pipe: true when they were written; false
    // with errno set otherwise (EPIPE once the child has closed its input, EBADF without
    // a pipe). Never raises SIGPIPE in the caller.
    bool WriteInput(const char* data, size_t size);
    // Closes the write end: the child reads the end of its input.
    void CloseInput();
    // Hands the bytes to a thread of the record's own, which writes them to the child's
    // input and then closes it; the caller goes on at once, however much the child reads.
    // The writing ends early when the child closes its input or the record is deleted.
    void WriteInputInBackground(std::string data);
    bool HasInput() const { return m_inputFd >= 0; }

    // One running process: its id and the file name of its executable.
    struct Info
    {
        int64_t id = 0;
        std::string executableName;
    };
    static std::vector<Info> Snapshot();
    // Whether a process holds the file: has it mapped (a loaded library) or open. Compared
    // by identity, so another file of the same name is never taken for it, and the file
    // is found under whatever name the process reached it.
    static bool HoldsFile(int64_t id, const FileSystem::FileIdentity& file);
    // Ends another process at once (SIGKILL); false when it may not be signalled.
    static bool KillById(int64_t id);
    // Full path of the current process's executable; empty when it cannot be read.
    static std::string GetExecutablePath();

    // The program that opens files and addresses with the desktop's default action;
    // it receives the target as its one argument. Default "xdg-open"; tests set their own.
    static void SetOpenProgram(const std::string& program);
    static std::string GetOpenProgram();
    // An opener that has not ended within this time counts as started (desktop openers
    // usually hand the target on and end at once; their exit status tells a failure).
    static constexpr int DefaultOpenerStartWaitMs = 1000;
    // A negative value restores the default.
    static void SetOpenerStartWaitMs(int timeoutMs);
    static int GetOpenerStartWaitMs();

private:
    static int StartIn(const std::vector<std::string>& argv, char* const* environment, std::unique_ptr<Process>& process,
                       Streams streams, Group group, Lifetime lifetime);
    Process(pid_t pid, int inputFd, int outputFd, bool ownGroup);
    void KillGroup();
    void Reaped(int status);
    void StopInputWriter();

    pid_t m_pid;
    int m_inputFd = -1;
    int m_outputFd = -1;
    // Readable once the child has ended (-1 where the system has none: the end is then
    // looked for in steps).
    int m_endFd = -1;
    bool m_ownGroup = false;
    std::thread m_inputWriter;
    int m_inputWriterStop = -1; // an eventfd that ends the writer's wait
    std::atomic<bool> m_reaped{false};
    int m_exitCode = 0;
};
