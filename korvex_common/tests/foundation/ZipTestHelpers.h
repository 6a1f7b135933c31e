#pragma once
// Shared pieces of the ZIP tests: archives made by other tools, password caches and
// whole-entry reads.

#include "CUtils.h"
#include "Exceptions.h"
#include "MZipAuthentizationCache.h"
#include "TZipFileEntryIterator.h"
#include "TestSupport.h"
#include "ZipFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ZipTest
{
inline std::wstring W(const std::string& text)
{
    return CUtils::StringUTF8ToWstring(text);
}

// Runs a shell line with arguments $1... in a folder (the tools write relative names).
inline KorvexTest::CommandResult RunIn(const std::string& folder, const std::string& line,
                                       const std::vector<std::string>& arguments = {})
{
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && " + line, folder};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return KorvexTest::RunCommand(argv);
}

// Runs a python3 program (standard library only) with the given arguments.
inline KorvexTest::CommandResult Python(const std::string& program,
                                        const std::vector<std::string>& arguments = {})
{
    std::vector<std::string> argv = {"python3", "-c", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return KorvexTest::RunCommand(argv);
}

inline std::string ReadEntry(const TZipFileEntry& entry)
{
    std::unique_ptr<InputStream> data(entry.GetUncompressedData());
    std::string bytes;
    char buffer[3000];
    for (;;)
    {
        const int64_t got = data->Read(buffer, sizeof buffer);
        if (got < 0)
            break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

inline std::string ReadEntry(ZipFile& zip, const std::wstring& name)
{
    TZipFileEntry entry;
    if (zip.FindEntry(name, entry, false) != 0)
        throw std::runtime_error("no entry " + CUtils::WstringToStringUTF8(name));
    return ReadEntry(entry);
}

// The error code of what the call throws (a KXException); 1 when it does not throw.
template <typename Call> int ErrorCodeOf(Call call, std::string* message = nullptr)
{
    try
    {
        call();
    }
    catch (const KXException& e)
    {
        if (message != nullptr)
            *message = e.what();
        return e.GetErrorCode();
    }
    return 1;
}

// Answers with a fixed password and a fixed answer code; counts the calls.
class FixedPasswordCache : public MZipAuthentizationCache
{
public:
    FixedPasswordCache(std::wstring password, int answer, int encryptionMode = 0)
        : m_password(std::move(password)), m_answer(answer), m_mode(encryptionMode)
    {
    }

    int GetPassword(ZipFile*, const std::wstring& entryName, int, bool archiveLevel,
                    std::wstring& password) override
    {
        ++passwordRequests;
        lastEntryName = entryName;
        lastArchiveLevel = archiveLevel;
        password = m_password;
        return m_answer;
    }
    void FillSalt(std::string& salt) override
    {
        for (size_t i = 0; i < salt.size(); ++i)
            salt[i] = static_cast<char>(i * 7 + 1);
    }
    int GetEncryptionMode(ZipFile*, const std::wstring&) override
    {
        ++modeRequests;
        return m_mode;
    }
    void PasswordAccepted(ZipFile*, const std::wstring&, const std::wstring& password) override
    {
        accepted.push_back(password);
    }

    int passwordRequests = 0;
    int modeRequests = 0;
    std::wstring lastEntryName;
    bool lastArchiveLevel = false;
    std::vector<std::wstring> accepted;

private:
    std::wstring m_password;
    int m_answer;
    int m_mode;
};

// A small text that deflates well, different for each seed.
inline std::string SampleText(int seed, size_t length)
{
    std::string text;
    while (text.size() < length)
        text +=
            "line " + std::to_string(seed) + " of the sample, number " + std::to_string(text.size()) + "\n";
    text.resize(length);
    return text;
}
} // namespace ZipTest
