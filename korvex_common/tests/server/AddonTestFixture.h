#pragma once
// The fixture of the add-on tests: a root, a user's data folder and a module folder of the
// test's own (the bridges the add-on starts take the same), an add-on
// initialised on the test thread (its main thread), its server on a port the system
// chooses, and the host's main loop pumped by the test thread.

#include "CUtils.h"
#include "platform/UserInterface.h"
#include "platform/WindowSystem.h"

#include "OwnFolders.h"
#include "ServerTestSupport.h"
#include "TestAddon.h"
#include "TestSupport.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <vector>

namespace ServerTest
{
using KorvexTest::TestAddon;
using KorvexTest::W;

class AddonTest : public testing::Test
{
protected:
    void SetUp() override
    {
        KorvexTest::ChooseProcessWideFolders();
        CUtils::SetSystemProgramDataPath(W(m_dir.File("root")));
        // The user's own data (the key, what the root cannot keep) in the test's folder too,
        // for the add-on and the bridges it starts alike.
        CUtils::SetUserKeyFolder(W(m_dir.File("user")));
        ::setenv("KORVEX_ROOT", m_dir.File("root").c_str(), 1);
        ::setenv("KORVEX_USER_DATA", m_dir.File("user").c_str(), 1);
        ASSERT_TRUE(CUtils::CreateDirectories(W(m_dir.File("module")), false));
        CUtils::SetModuleFilePath(W(m_dir.File("module/libKorvex_Common.so")));
        UserInterface::Reset();
    }

    void TearDown() override { UserInterface::Reset(); }

    // The folders are given back only here, after the members of the derived fixtures (their
    // add-ons, whose ends still use the folders) have gone.
    ~AddonTest() override
    {
        CUtils::SetModuleFilePath(L"");
        CUtils::SetSystemProgramDataPath(L"");
        CUtils::SetUserKeyFolder(L"");
        ::unsetenv("KORVEX_ROOT");
        ::unsetenv("KORVEX_USER_DATA");
    }

    // InitAddon on this thread, which becomes the add-on's main thread.
    std::unique_ptr<TestAddon> MakeAddon(bool runHostCallsOnMainThread = true, const char* brand = "b1",
                                         bool runFileOperationsOnMainThread = false)
    {
        auto addon = std::make_unique<TestAddon>(runHostCallsOnMainThread, 0, runFileOperationsOnMainThread);
        m_mainWindow = WindowSystem::Create(0, nullptr, L"Host", true);
        addon->InitAddon(m_mainWindow, "archicad", brand, "https://services.example/api", false);
        return addon;
    }

    // Starts the server on a port the system chooses; the base address.
    std::string Serve(TestAddon& addon)
    {
        addon.InitServer(0, 0, nullptr, 0, nullptr, 0);
        const std::vector<int> ports = addon.GetPorts();
        EXPECT_EQ(ports.size(), 1u);
        return ports.empty() ? std::string() : "http://127.0.0.1:" + std::to_string(ports.front()) + "/";
    }

    // The host's main loop: dispatches window messages until done() holds (bounded).
    template <typename Done> bool PumpUntil(TestAddon& addon, Done done) { return addon.PumpUntil(done); }

    // Pumps while a curl runs on another thread; its result.
    ServerTest::CurlResult CurlPumping(TestAddon& addon, const std::vector<std::string>& arguments)
    {
        auto answer = std::async(std::launch::async, [&] { return Curl(arguments); });
        EXPECT_TRUE(PumpUntil(addon, [&]
                              { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return answer.get();
    }

    KorvexTest::TempDir m_dir;
    void* m_mainWindow = nullptr;
};
} // namespace ServerTest

// What the host's exception callback of the flat interface was told.
namespace HostReports
{
inline std::mutex g_lock;
inline std::vector<std::string> g_reports;
inline void Report(const char* message, int32_t /*zero*/, const char16_t* /*report*/)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_reports.push_back(message);
}

// The reports since the last call.
inline std::vector<std::string> TakeReports()
{
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<std::string> reports;
    reports.swap(g_reports);
    return reports;
}
} // namespace HostReports
