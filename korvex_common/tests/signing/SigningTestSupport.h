#pragma once
// Helpers of the signing tests: a machine-wide root of the test's own (so the library's
// temporary folder lies in it) and the library's log file read back.

#include "CKXLogger.h"
#include "CUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <string>

namespace SigningTest
{
// The text of the standard exception the call throws, or "(no exception)".
template <typename Call> std::string ErrorOf(Call call)
{
    try
    {
        call();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "(no exception)";
}

// Points the machine-wide root and the module (whose path names the log file) into a
// fresh folder, and logs information entries to the file while it lives.
class SigningFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CUtils::SetSystemProgramDataPath(KorvexTest::W(m_dir.File("root")));
        CUtils::SetModuleFilePath(KorvexTest::W(m_dir.File("module/libKorvex_Common.so")));
        std::filesystem::create_directories(m_dir.File("module"));
        CKXLogger::ApplySettings(0, 0, 2);
    }

    void TearDown() override
    {
        CKXLogger::ApplySettings(1, 0, 1);
        CUtils::SetModuleFilePath(L"");
        CUtils::SetSystemProgramDataPath(L"");
    }

    // Every log file the module wrote, joined.
    std::string LogText() const
    {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.File("module")))
        {
            if (entry.path().extension() == ".log")
                text += KorvexTest::ReadFileBytes(entry.path().string());
        }
        return text;
    }

    std::string TempFolder() const { return KorvexTest::N(CUtils::GetTempPathKX()); }

    KorvexTest::TempDir m_dir;
};
} // namespace SigningTest
