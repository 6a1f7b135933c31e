// Signer runs: the program's joined output is read while it runs and cut into lines for
// the OutputProcessor, until the program ends, goes silent past its bound or is stopped.

#include "Signing/JavaSignerHelper.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Signing/SignerRunStop.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

std::wstring JoinArguments(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& argument : argv)
        line += (line.empty() ? "" : " ") + argument;
    return CUtils::StringUTF8ToWstring(line);
}

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// How long the run may still wait for its signer: the nearer of its two bounds (-1: none).
int WaitLeft(const SignerRunLimits& limits, Clock::time_point start, Clock::time_point lastOutput)
{
    long long left = -1;
    if (limits.silenceLimitMs > 0)
        left = std::max(0LL, limits.silenceLimitMs - MsSince(lastOutput));
    if (limits.totalLimitMs > 0)
    {
        const long long total = std::max(0LL, limits.totalLimitMs - MsSince(start));
        left = left < 0 ? total : std::min(left, total);
    }
    return static_cast<int>(std::min<long long>(left, INT_MAX));
}

class SignerRun
{
public:
    SignerRun(const SignerRunLimits& limits, ISignerProgressListener* listener)
        : m_limits(limits), m_processor(listener != nullptr ? *listener : m_nobody, limits.output)
    {
    }

    CommandResult Run(const std::vector<std::string>& argv, const std::wstring& commandText)
    {
        CommandResult result;
        std::unique_ptr<Process> process;
        // Watched before the signer starts, so that its read is never missed.
        std::unique_ptr<FileSystem::ReadCloseWatch> taken;
        if (!m_limits.takenFile.empty())
            taken = std::make_unique<FileSystem::ReadCloseWatch>(Native(m_limits.takenFile));
        {
            // Watched from before the start: the add-on's stop may come while the signer
            // starts. Should the processing throw, the Process ends first: its pipe is closed
            // and the signer's group is killed and reaped.
            SignerRunWatch watch(m_limits.stop);
            std::vector<std::string> environment;
            for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
                environment.emplace_back(*entry);
            if (Process::Start(argv, JavaSignerHelper::SignerEnvironment(environment), process,
                               Process::Streams::JoinedOutputPipe, Process::Group::Own,
                               Process::Lifetime::EndsWithParent) != 0)
            {
                KX_LOG_INFO("Failed to create process for command: {0}", commandText);
                return result;
            }
            watch.Watch(*process);
            result.ending = Follow(*process, taken);
            if (watch.Stopped())
                result.ending = SignerRunEnding::Stopped;
        }
        Report(result.ending, commandText);
        // What the signer started in its group ends with it.
        process->Kill();
        result.exitCode = process->ExitCode();
        m_signedCount += m_processor.Finalize();
        // Joined from the kept first and last lines: once for the log and the caller.
        result.output = m_processor.Output();
        KX_LOG_INFO("Command output: {0}", result.output);
        KX_LOG_INFO("Command exit code: {0}", result.exitCode);
        m_processor.LogAndShowSigningResults();
        result.signedCount = m_signedCount;
        return result;
    }

private:
    static std::string Native(const std::wstring& path) { return CUtils::ToNativePath(path); }

    // Reads the output until the signer ends, or a bound ends it.
    SignerRunEnding Follow(Process& process, std::unique_ptr<FileSystem::ReadCloseWatch>& taken)
    {
        const Clock::time_point start = Clock::now();
        Clock::time_point lastOutput = start;
        for (;;)
        {
            const int wait = WaitLeft(m_limits, start, lastOutput);
            switch (process.WaitForOutputOrEnd(wait, taken ? taken->Descriptor() : -1))
            {
            case Process::Event::Output:
                // The end of the output (every writer closed it) is not the signer's end.
                if (ReadSome(process))
                    lastOutput = Clock::now();
                else
                    process.CloseOutput();
                break;
            case Process::Event::Woken:
                if (taken->ReaderClosed())
                {
                    // The signer has its task: the secrets in the file need not wait for its end.
                    FileSystem::RemoveFile(Native(m_limits.takenFile));
                    KX_LOG_INFO("The signer has read its task file, which is deleted: {0}", m_limits.takenFile);
                    taken.reset();
                }
                break;
            case Process::Event::Ended:
                // What it wrote before it ended is there to read; nothing else is waited for.
                while (process.OutputAvailable() > 0 && ReadSome(process))
                {
                }
                return SignerRunEnding::Exited;
            case Process::Event::TimedOut:
                if (m_limits.totalLimitMs > 0 && MsSince(start) >= m_limits.totalLimitMs)
                    return SignerRunEnding::OverTime;
                return SignerRunEnding::Silent;
            }
        }
    }

    // One read of the output into the processor; false at its end.
    bool ReadSome(Process& process)
    {
        char buffer[JavaSignerHelper::OutputReadBytes];
        const long n = process.ReadOutput(buffer, sizeof buffer);
        if (n <= 0)
            return false;
        m_signedCount += m_processor.ProcessChunk(buffer, static_cast<size_t>(n));
        return true;
    }

    void Report(SignerRunEnding ending, const std::wstring& commandText) const
    {
        switch (ending)
        {
        case SignerRunEnding::Exited:
            break;
        case SignerRunEnding::Silent:
            KX_LOG_ERROR("The signer was silent for longer than {0} ms and was ended: {1}", m_limits.silenceLimitMs,
                         commandText);
            break;
        case SignerRunEnding::OverTime:
            KX_LOG_ERROR("The signer ran for longer than {0} ms and was ended: {1}", m_limits.totalLimitMs,
                         commandText);
            break;
        case SignerRunEnding::Stopped:
            KX_LOG_INFO("The signer run was stopped: {0}", commandText);
            break;
        }
    }

    const SignerRunLimits& m_limits;
    SignerDummyProgressListener m_nobody;
    OutputProcessor m_processor;
    int m_signedCount = 0;
};
} // namespace

CommandResult JavaSignerHelper::ExecuteCommand(const std::wstring& commandLine, bool /*hideWindow*/,
                                               ISignerProgressListener* listener)
{
    return SignerRun(SignerRunLimits(), listener)
        .Run(CUtils::ParseCommandLine(CUtils::WstringToStringUTF8(commandLine)), commandLine);
}

CommandResult JavaSignerHelper::ExecuteCommand(const std::vector<std::string>& argv,
                                               ISignerProgressListener* listener)
{
    return ExecuteCommand(argv, listener, SignerRunLimits());
}

CommandResult JavaSignerHelper::ExecuteCommand(const std::vector<std::string>& argv,
                                               ISignerProgressListener* listener, const SignerRunLimits& limits)
{
    return SignerRun(limits, listener).Run(argv, JoinArguments(argv));
}

std::vector<std::string> JavaSignerHelper::SignerEnvironment(const std::vector<std::string>& environment)
{
    // The character type as the C library takes it: LC_ALL, else LC_CTYPE, else LANG (an
    // empty value counts as none).
    const auto valueOf = [&](const std::string& name)
    {
        std::string value;
        for (const std::string& entry : environment)
            if (entry.size() > name.size() && entry.compare(0, name.size() + 1, name + "=") == 0)
                value = entry.substr(name.size() + 1);
        return value;
    };
    std::string type = valueOf("LC_ALL");
    if (type.empty())
        type = valueOf("LC_CTYPE");
    if (type.empty())
        type = valueOf("LANG");
    std::string lower;
    for (const char c : type)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const size_t dot = lower.find('.');
    const std::string codeset = dot == std::string::npos ? std::string() : lower.substr(dot + 1, lower.find('@') - dot - 1);
    if (codeset == "utf-8" || codeset == "utf8")
        return environment;
    std::vector<std::string> made;
    for (const std::string& entry : environment)
        if (entry.compare(0, 7, "LC_ALL=") != 0)
            made.push_back(entry);
    made.emplace_back("LC_ALL=C.UTF-8");
    return made;
}

int JavaSignerHelper::LimitSetting(const char* name, int defaultValue)
{
    try
    {
        Config config;
        const int value = config->GetIntProperty(name, defaultValue);
        return value > 0 ? value : defaultValue;
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("The setting {0} cannot be read: {1}", name, e.what());
        return defaultValue;
    }
}
