#pragma once
// Shared pieces of the ZIP tests: archives made by other tools, password caches and
// whole-entry reads.

#include "CUtils.h"
#include "Exceptions.h"
#include "TestSupport.h"
#include "zip/MZipAuthentizationCache.h"
#include "zip/TZipFileEntryIterator.h"
#include "zip/ZipFile.h"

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

// Writes archives as other tools do, with name bytes, flags and fields python itself would
// not choose (it stores every name beyond ASCII as UTF-8 under the UTF-8 flag). Arguments:
// "@PATH" begins an archive ("@+PATH" adds to one), then one argument per entry: "NAME,FLAGS,HOST,EXTRA,COMMENT,DATA"
// with the stored name bytes in hex, general purpose flags to add (hex), the host system
// ("version made by"), the extra field (hex, or "upath=HEX" for a Unicode path field of that
// UTF-8 name over the stored bytes, "badupath=HEX" for one whose CRC does not match them), the
// entry comment and the data.
inline const char* const kPythonEntryWriter =
    "import sys, struct, zipfile, zlib\n"
    "class Entry(zipfile.ZipInfo):\n"
    "    def _encodeFilenameFlags(self):\n"
    "        return self.stored, self.flag_bits | self.more_flags\n"
    "def write(z, spec):\n"
    "    name, flags, host, extra, comment, data = spec.split(',')\n"
    "    i = Entry(bytes.fromhex(name).decode('latin-1'), (2024, 5, 6, 7, 8, 10))\n"
    "    i.stored = bytes.fromhex(name)\n"
    "    i.more_flags = int(flags, 16)\n"
    "    i.create_system = int(host)\n"
    "    i.compress_type = zipfile.ZIP_DEFLATED\n"
    "    i.external_attr = (0o100755 << 16) if i.create_system == 3 else 0x20\n"
    "    if extra.startswith('upath=') or extra.startswith('badupath='):\n"
    "        kind, path = extra.split('=')\n"
    "        crc = zlib.crc32(i.stored) ^ (kind == 'badupath')\n"
    "        path = bytes.fromhex(path)\n"
    "        i.extra = struct.pack('<HHBI', 0x7075, 5 + len(path), 1, crc) + path\n"
    "    else:\n"
    "        i.extra = bytes.fromhex(extra)\n"
    "    i.comment = comment.encode()\n"
    "    z.writestr(i, data)\n"
    "z = None\n"
    "for argument in sys.argv[1:]:\n"
    "    if argument.startswith('@'):\n"
    "        z and z.close()\n"
    "        z = zipfile.ZipFile(argument[2:], 'a') if argument[1] == '+' else zipfile.ZipFile(argument[1:], 'w')\n"
    "    else:\n"
    "        write(z, argument)\n"
    "z and z.close()\n";

inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes)
    {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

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
