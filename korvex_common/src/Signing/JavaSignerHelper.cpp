// Signer runs: the program's joined output is read while it runs and cut into lines for
// the OutputProcessor.

#include "Signing/JavaSignerHelper.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "platform/Process.h"

#include <memory>

namespace
{
std::wstring JoinArguments(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& argument : argv)
        line += (line.empty() ? "" : " ") + argument;
    return CUtils::StringUTF8ToWstring(line);
}

CommandResult Run(const std::vector<std::string>& argv, ISignerProgressListener* listener,
                  const std::wstring& commandText)
{
    CommandResult result;
    std::unique_ptr<Process> process;
    if (Process::Start(argv, process, Process::Streams::JoinedOutputPipe) != 0)
    {
        KX_LOG_INFO("Failed to create process for command: {0}", commandText);
        return result;
    }
    // Should the processing throw, the Process ends first: its pipe is closed and the
    // child is killed and reaped.
    SignerDummyProgressListener nobody;
    OutputProcessor processor(listener != nullptr ? *listener : nobody);
    int signedCount = 0;
    char buffer[JavaSignerHelper::OutputReadBytes];
    for (;;)
    {
        const long n = process->ReadOutput(buffer, sizeof buffer);
        if (n <= 0)
            break;
        signedCount += processor.ProcessChunk(buffer, static_cast<size_t>(n));
    }
    process->CloseOutput();
    result.exitCode = process->Wait();
    signedCount += processor.Finalize();
    KX_LOG_INFO("Command output: {0}", processor.Output());
    KX_LOG_INFO("Command exit code: {0}", result.exitCode);
    processor.LogAndShowSigningResults();
    result.signedCount = signedCount;
    result.output = processor.Output();
    return result;
}
} // namespace

CommandResult JavaSignerHelper::ExecuteCommand(const std::wstring& commandLine, bool /*hideWindow*/,
                                               ISignerProgressListener* listener)
{
    return Run(CUtils::ParseCommandLine(CUtils::WstringToStringUTF8(commandLine)), listener, commandLine);
}

CommandResult JavaSignerHelper::ExecuteCommand(const std::vector<std::string>& argv,
                                               ISignerProgressListener* listener)
{
    return Run(argv, listener, JoinArguments(argv));
}
