#pragma once
// Helpers of the signing tests: a machine-wide root of the test's own (so the library's
// temporary folder lies in it) and the library's log file read back.

#include "CKXLogger.h"
#include "CUtils.h"
#include "KorvexBuiltPaths.h"
#include "Signing/JavaSignerHelper.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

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
// fresh folder, and logs information entries to the file while it lives. Both folder
// names hold a blank, as installation folders often do.
class SigningFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CUtils::SetSystemProgramDataPath(KorvexTest::W(m_dir.File("root folder")));
        CUtils::SetModuleFilePath(KorvexTest::W(ModuleFolder() + "/libKorvex_Common.so"));
        std::filesystem::create_directories(ModuleFolder());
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
        for (const auto& entry : std::filesystem::directory_iterator(ModuleFolder()))
        {
            if (entry.path().extension() == ".log")
                text += KorvexTest::ReadFileBytes(entry.path().string());
        }
        return text;
    }

    std::string ModuleFolder() const { return m_dir.File("module folder"); }
    std::string TempFolder() const { return KorvexTest::N(CUtils::GetTempPathKX()); }

    KorvexTest::TempDir m_dir;
};

// Adds the stand-in signer jar beside the module, the runtime search back at its default
// roots (which find the system's Java runtime), and the log of every task the jar read.
class JavaSignerFixture : public SigningFixture
{
protected:
    void SetUp() override
    {
        SigningFixture::SetUp();
        std::filesystem::copy_file(KORVEX_STANDIN_SIGNER_JAR, ModuleFolder() + "/kxsigner.jar");
        setenv("KX_STANDIN_SIGNER_LOG", TaskLogPath().c_str(), 1);
        JavaSignerHelper::SetJavaSearchRoots({});
    }

    void TearDown() override
    {
        unsetenv("KX_STANDIN_SIGNER_LOG");
        SigningFixture::TearDown();
    }

    std::string TaskLogPath() const { return m_dir.File("signer tasks.log"); }

    // Every task the jar decrypted, in order.
    std::vector<Json::Value> Tasks() const
    {
        std::vector<Json::Value> tasks;
        if (!std::filesystem::exists(TaskLogPath()))
            return tasks;
        const std::string log = KorvexTest::ReadFileBytes(TaskLogPath());
        const std::string marker = "=== task ===\n";
        for (size_t at = log.find(marker); at != std::string::npos;)
        {
            const size_t begin = at + marker.size();
            at = log.find(marker, begin);
            const std::string text = log.substr(begin, at == std::string::npos ? std::string::npos : at - begin);
            Json::CharReaderBuilder builder;
            const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            Json::Value task;
            std::string errors;
            EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &task, &errors)) << errors;
            tasks.push_back(task);
        }
        return tasks;
    }

    // A document of its own content (the QR-code cache is keyed by content and lives as
    // long as the process), with the stand-in's answer files beside it.
    std::string Document(const std::string& name, const std::map<std::string, std::string>& sideFiles = {})
    {
        static std::atomic<int> serial{0};
        const std::string path = m_dir.File(name);
        KorvexTest::WriteFileBytes(path, "%PDF-1.4\n% " + std::to_string(::getpid()) + "-" +
                                             std::to_string(++serial) + " " + m_dir.Path() + "\n%%EOF\n");
        for (const auto& [extension, text] : sideFiles)
            KorvexTest::WriteFileBytes(path + extension, text);
        return path;
    }
};
} // namespace SigningTest
