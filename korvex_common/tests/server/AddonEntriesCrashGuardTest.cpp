// The add-on entries that start long work (initialising the add-on and its server,
// running add-on commands) run under the crash guard: a fault inside each, here raised by
// the host's callback that the entry calls, shows the "Fatal Exception" box and is
// appended to the module's exception log, and still ends the process. Each case runs in
// a child process whose fault signals start at their default actions.
#include "Addon/AddonCommand.h"
#include "CUtils.h"
#include "DLLExport/AddonExports.h"
#include "platform/CrashHandler.h"
#include "platform/UserInterface.h"
#include "platform/WindowSystem.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{
using KorvexTest::ReadFileBytes;
using KorvexTest::W;

const std::string FaultLines = "UnhandledExceptionHandler\nUnhandledExceptionHandler Code: ";
const std::string AccessViolation = "3221225477 (HEX: c0000005)";

enum class Entry
{
    None,
    InitAddon,
    InitServer,
    Command,
    CustomCommand,
};

// The entry whose host callback faults; the callbacks are plain functions of the host.
volatile sig_atomic_t g_faultingEntry = static_cast<sig_atomic_t>(Entry::None);

void FaultIn(Entry entry)
{
    if (g_faultingEntry == static_cast<sig_atomic_t>(entry))
        raise(SIGSEGV);
}

// InitAddon makes its progress window through the host.
CProgressWindowCS::ProgressCallback NewProgressWindow(void*)
{
    FaultIn(Entry::InitAddon);
    return nullptr;
}

// InitServer names its server from the host's add-on information.
bool GetAddonInfo(char16_t**)
{
    FaultIn(Entry::InitServer);
    return false;
}

// Both commands start the browser bridge; without it beside the module the start failure
// is shown through the host.
bool ShowWarning(const char16_t*)
{
    FaultIn(Entry::Command);
    FaultIn(Entry::CustomCommand);
    return true;
}

// What a host runtime with fault handling of its own does with a fault.
void RuntimeFaultHandler(int)
{
    _exit(3);
}

class AddonEntriesCrashGuard : public testing::Test
{
protected:
    void SetUp() override
    {
        CUtils::SetSystemProgramDataPath(W(m_dir.File("root")));
        ASSERT_TRUE(CUtils::CreateDirectories(W(m_dir.File("module")), false));
        m_module = m_dir.File("module/libKorvex_Common.so");
        CUtils::SetModuleFilePath(W(m_module));
    }

    void TearDown() override
    {
        CUtils::SetModuleFilePath(L"");
        CUtils::SetSystemProgramDataPath(L"");
    }

    std::string ExceptionLog() const
    {
        const std::string path = m_module + "_exception.log";
        return std::filesystem::exists(path) ? ReadFileBytes(path) : std::string();
    }

    // Makes the add-on as a host does and runs the entries up to the faulting one, in a
    // child. withRuntimeHandler: the host's runtime handles faults itself.
    KorvexTest::ChildResult RunUpTo(Entry faulting, bool withRuntimeHandler)
    {
        // The child changes its handlers at once: its first guarded call must look again.
        CrashHandler::RunGuarded([] { return 0; });
        return KorvexTest::RunInChildProcess(
            [=]
            {
                for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
                    std::signal(signal, withRuntimeHandler ? &RuntimeFaultHandler : SIG_DFL);
                UserInterface::Reset();
                g_faultingEntry = static_cast<sig_atomic_t>(faulting);
                AddonCS* addon =
                    AddonBase_Create(true, false, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     &NewProgressWindow, nullptr, nullptr, &ShowWarning, nullptr, nullptr);
                AddonBase_RegisterStatusHandler(addon, nullptr, nullptr, nullptr, &GetAddonInfo, nullptr,
                                                nullptr);
                void* window = WindowSystem::Create(0, nullptr, L"Host", true);
                AddonBase_InitAddon(addon, window, "archicad", "b1", "https://services.example/api", false);
                AddonBase_InitServer(addon, 0, 0);
                const int32_t command =
                    AddonBase_ExecuteAddonCommand(addon, static_cast<int32_t>(Korvec::CommandPalette));
                const int32_t custom = AddonBase_ExecuteAddonCustomCommand(addon, u"tools/x");
                // As a host does at its end: the add-on's threads are joined.
                AddonBase_Delete(addon);
                return "survived " + std::to_string(command) + " " + std::to_string(custom);
            });
    }

    KorvexTest::TempDir m_dir;
    std::string m_module;
};

TEST_F(AddonEntriesCrashGuard, FaultInsideEachEntryReachesTheCrashHandler)
{
    for (Entry entry : {Entry::InitAddon, Entry::InitServer, Entry::Command, Entry::CustomCommand})
    {
        SCOPED_TRACE(static_cast<int>(entry));
        std::filesystem::remove(m_module + "_exception.log");
        const KorvexTest::ChildResult result = RunUpTo(entry, false);
        EXPECT_FALSE(result.exited);
        EXPECT_EQ(result.signal, SIGSEGV);
        EXPECT_EQ(ExceptionLog(), FaultLines + AccessViolation);
    }
}

TEST_F(AddonEntriesCrashGuard, WithoutAFaultEveryEntryReturnsAndNothingIsLogged)
{
    // The bridge is missing: both commands answer that the start failed.
    const KorvexTest::ChildResult result = RunUpTo(Entry::None, false);
    EXPECT_EQ(result.text, "survived 12 12");
    EXPECT_EQ(ExceptionLog(), "");
}

TEST_F(AddonEntriesCrashGuard, InsideZwcadTheEntriesRunWithoutTheFilter)
{
    ASSERT_TRUE(CUtils::CreateDirectories(W(m_dir.File("ZWCAD 2024/Add-Ons")), false));
    m_module = m_dir.File("ZWCAD 2024/Add-Ons/libKorvex_Common.so");
    CUtils::SetModuleFilePath(W(m_module));
    for (Entry entry : {Entry::InitAddon, Entry::Command})
    {
        SCOPED_TRACE(static_cast<int>(entry));
        const KorvexTest::ChildResult result = RunUpTo(entry, false);
        EXPECT_EQ(result.signal, SIGSEGV);
        EXPECT_EQ(ExceptionLog(), "");
    }
}

TEST_F(AddonEntriesCrashGuard, FaultThatTheHostRuntimeHandlesIsLeftToIt)
{
    // A managed runtime turns such a fault into an exception of its own: not the library's.
    const KorvexTest::ChildResult result = RunUpTo(Entry::InitAddon, true);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(ExceptionLog(), "");
}
} // namespace
