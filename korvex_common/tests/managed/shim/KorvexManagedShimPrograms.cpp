// The programs the managed tests run (curl, tinyproxy), started without a fork of the runtime:
// mono's own start of a process forks and then, in the child, opens and reads a folder, which
// allocates; a sanitizer's allocator, whose lock another thread may hold at the fork, then
// never lets the child go on (it has no fork handlers). posix_spawn runs no code of this
// process in the child. Test use only; never shipped.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

extern char** environ;

namespace
{
// The environment without LD_PRELOAD: a sanitizer build preloads its runtime into the test
// program alone (curl hangs under it).
std::vector<char*> ProgramEnvironment()
{
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
    {
        if (std::strncmp(*variable, "LD_PRELOAD=", 11) != 0)
            environment.push_back(*variable);
    }
    environment.push_back(nullptr);
    return environment;
}

// Starts the program found on the PATH with the descriptors as its standard input, output and
// error (-1: /dev/null), and no other; its process id, or -1.
pid_t Spawn(int32_t count, const char* const* arguments, int input, int output, int error)
{
    if (count <= 0 || arguments == nullptr)
        return -1;
    std::vector<char*> argv;
    for (int32_t i = 0; i < count; ++i)
        argv.push_back(const_cast<char*>(arguments[i]));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int descriptors[] = {input, output, error};
    for (int target = 0; target < 3; ++target)
    {
        if (descriptors[target] >= 0)
            posix_spawn_file_actions_adddup2(&actions, descriptors[target], target);
        else
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> environment = ProgramEnvironment();
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

void CloseIfOpen(int& descriptor)
{
    if (descriptor >= 0)
        close(descriptor);
    descriptor = -1;
}

char* Copy(const std::string& bytes, int32_t* length)
{
    char* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, bytes.c_str(), bytes.size() + 1);
    *length = copy != nullptr ? static_cast<int32_t>(bytes.size()) : 0;
    return copy;
}
} // namespace

// Runs the program with its arguments (no shell), the bytes of input on its standard input,
// and waits for its end. Its standard output and error come back as copies, with their
// lengths, that the caller frees with Shim_Free. The program's exit code; 128 and the
// signal's number when a signal ended it; -1 when it could not be started.
SHIM_EXPORT int32_t Shim_Run(int32_t count, const char* const* arguments, const char* input, int32_t inputLength,
                             char** output, int32_t* outputLength, char** error, int32_t* errorLength)
{
    *output = nullptr;
    *error = nullptr;
    *outputLength = 0;
    *errorLength = 0;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out, O_CLOEXEC) != 0)
    {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    if (pipe2(err, O_CLOEXEC) != 0)
    {
        for (int descriptor : {in[0], in[1], out[0], out[1]})
            close(descriptor);
        return -1;
    }
    const pid_t pid = Spawn(count, arguments, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    int toChild = in[1], fromOutput = out[0], fromError = err[0];
    std::string outputBytes, errorBytes;
    size_t written = 0;
    const size_t toWrite = input != nullptr && inputLength > 0 ? static_cast<size_t>(inputLength) : 0;
    if (pid < 0 || written == toWrite)
        CloseIfOpen(toChild);
    else
        fcntl(toChild, F_SETFL, O_NONBLOCK);
    // The program's input and both its outputs at once: it may write a lot before it reads.
    while (pid >= 0 && (toChild >= 0 || fromOutput >= 0 || fromError >= 0))
    {
        pollfd watched[3] = {{toChild, POLLOUT, 0}, {fromOutput, POLLIN, 0}, {fromError, POLLIN, 0}};
        if (poll(watched, 3, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (toChild >= 0 && watched[0].revents != 0)
        {
            const ssize_t n = write(toChild, input + written, toWrite - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == toWrite)
                CloseIfOpen(toChild);
        }
        int* sources[] = {&fromOutput, &fromError};
        std::string* targets[] = {&outputBytes, &errorBytes};
        for (int i = 0; i < 2; ++i)
        {
            if (*sources[i] < 0 || watched[i + 1].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(*sources[i], buffer, sizeof buffer);
            if (n > 0)
                targets[i]->append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                CloseIfOpen(*sources[i]);
        }
    }
    CloseIfOpen(toChild);
    CloseIfOpen(fromOutput);
    CloseIfOpen(fromError);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    *output = Copy(outputBytes, outputLength);
    *error = Copy(errorBytes, errorLength);
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Starts the program with its arguments (no shell), its input and outputs /dev/null; its
// process id, or -1. The caller ends it with Shim_Stop.
SHIM_EXPORT int32_t Shim_Start(int32_t count, const char* const* arguments)
{
    return Spawn(count, arguments, -1, -1, -1);
}

// Ends a program Shim_Start started and waits for it.
SHIM_EXPORT void Shim_Stop(int32_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
}

namespace
{
// The standard output and error the process started with, kept while a test's are captured.
struct StandardOutputs
{
    int output = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int error = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
};

const StandardOutputs& Original()
{
    static const StandardOutputs outputs;
    return outputs;
}

void Redirect(int output, int error)
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    dup2(output, STDOUT_FILENO);
    dup2(error, STDERR_FILENO);
}
} // namespace

// The process's standard output and error into the file until Shim_RestoreOutput: what the
// library and a test write while it runs, for the runner to show only when the test failed.
// 0, or -1 with the outputs unchanged.
SHIM_EXPORT int32_t Shim_CaptureOutput(const char* path)
{
    const StandardOutputs& original = Original();
    if (original.output < 0 || original.error < 0)
        return -1;
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        return -1;
    Redirect(file, file);
    close(file);
    return 0;
}

// The standard output and error the process had before Shim_CaptureOutput.
SHIM_EXPORT void Shim_RestoreOutput()
{
    const StandardOutputs& original = Original();
    if (original.output >= 0 && original.error >= 0)
        Redirect(original.output, original.error);
}

SHIM_EXPORT void Shim_Free(char* bytes)
{
    std::free(bytes);
}
