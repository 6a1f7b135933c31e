// Replays the inputs the network fuzz targets (fuzz/) found through the same code paths.
// Each file under data/fuzz/<target>/ is one case, named after what it shows; it runs in
// a forked child, so a crash fails only its own case. A replay passes when the code
// gives its documented outcome (a result or the library's refusal) and what it writes
// reads back the same.

#include "CUtils.h"
#include "Exceptions.h"
#include "Network/HTTPHeaders.h"
#include "Network/HTTPInputStream.h"
#include "Network/MultipartBody.h"
#include "Network/PacInterpreter.h"
#include "Network/URI.h"
#include "StringStreams.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
std::vector<std::string> SplitFields(const std::string& text, size_t count)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() + 1 < count)
    {
        const size_t found = text.find("\n--\n", start);
        if (found == std::string::npos)
            break;
        fields.push_back(text.substr(start, found - start));
        start = found + 4;
    }
    fields.push_back(text.substr(start));
    fields.resize(count);
    return fields;
}

// The text with every byte above ASCII written as a percent escape.
std::string EscapeNonAscii(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
        {
            out.push_back(c);
            continue;
        }
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", byte);
        out += escape;
    }
    return out;
}

// Each replay returns "" when the code behaved, else what went wrong.
std::string ReplayUri(const std::string& text)
{
    const URI uri(text);
    const std::string written = uri.ToString();
    if (URI(written).ToString() != written)
        return "writing back is not stable: " + written + " -> " + URI(written).ToString();
    if (URI::UrlDecode8(URI::UrlEncode(text, false)) != text)
        return "URL encoding lost bytes";
    // A character means the same whether it arrives raw (UTF-8) or percent-escaped.
    if (text.find('%') == std::string::npos)
    {
        const URI escaped(EscapeNonAscii(text));
        if (escaped.GetLocalPart() != uri.GetLocalPart() || escaped.GetParameters() != uri.GetParameters())
            return "raw and escaped forms differ: local part \"" +
                   CUtils::WstringToStringUTF8(uri.GetLocalPart()) + "\" against \"" +
                   CUtils::WstringToStringUTF8(escaped.GetLocalPart()) + "\"";
    }
    return "";
}

std::string CheckFieldsRoundTrip(const HTTPHeaders& head)
{
    std::string fields;
    head.Serialize(fields);
    const std::string written = "GET / HTTP/1.1\r\n" + fields + "\r\n";
    HTTPHeaders reread;
    if (reread.Parse(written, true) != static_cast<int>(written.size()))
        return "written fields do not parse as one head";
    std::string rewritten;
    reread.Serialize(rewritten);
    return rewritten == fields ? "" : "written fields read back different";
}

std::string ReplayHttp(const std::string& bytes)
{
    if (bytes.empty())
        return "";
    static const char* const methods[] = {"", "GET", "HEAD", "CONNECT"};
    const auto choice = static_cast<unsigned char>(bytes[0]);
    const std::string connection = bytes.substr(1);
    HTTPInputStream::SetMaxHeadSize((choice & 0x10) != 0 ? 64 : HTTPInputStream::DefaultMaxHeadSize);
    HTTPInputStream::SetMaxBodyInMemory((choice & 0x20) != 0 ? 16 : HTTPInputStream::DefaultMaxBodyInMemory);
    const size_t readSize = 1 + (choice >> 6) * 7;
    StringInputStream source(connection);
    HTTPInputStream stream(&source, methods[choice & 3]);
    try
    {
        for (int message = 0; message < 16; ++message)
        {
            HTTPHeaders* head = stream.ReadHeaders();
            const std::string problem = CheckFieldsRoundTrip(*head);
            if (!problem.empty())
                return problem;
            if ((choice & 0x04) != 0)
            {
                HTTPInputStream::ReadBodyInMemory(stream);
            }
            else
            {
                char buffer[64];
                while (stream.Read(buffer, readSize) >= 0)
                {
                }
            }
        }
    }
    catch (const KXThrowable&)
    {
        // Malformed or incomplete messages and the limits end the connection.
    }
    return "";
}

std::string CheckBodyRoundTrip(const MultipartBody& body)
{
    std::string contentType;
    const std::string written = body.Serialize(contentType);
    MultipartBody reread;
    const size_t boundary = contentType.find("boundary=");
    if (boundary != std::string::npos)
        reread.ParseMultipart(written, contentType.substr(boundary + 9));
    else
        reread.ParseURLEncoded(written);
    for (const auto& [name, part] : body.GetParts())
        if (!reread.HasPart(name) || reread.GetPartData(name) != part.data)
            return "part \"" + CUtils::WstringToStringUTF8(name) + "\" read back different";
    return "";
}

std::string ReplayMultipart(const std::string& bytes)
{
    const std::vector<std::string> fields = SplitFields(bytes, 2);
    MultipartBody body;
    body.ParseMultipart(fields[1], fields[0]);
    std::string problem = CheckBodyRoundTrip(body);
    if (!problem.empty())
        return problem;
    body.ParseURLEncoded(bytes);
    return CheckBodyRoundTrip(body);
}

std::string ReplayPac(const std::string& bytes)
{
    std::vector<std::string> fields = SplitFields(bytes, 3);
    // Name lookups of the script must not leave the machine: a private network
    // namespace when the child may have one, else the lookup functions renamed away.
    if (unshare(CLONE_NEWNET) != 0)
    {
        for (const std::string word : {"dnsResolve", "isResolvable", "isInNet", "myIpAddress"})
            for (size_t at = fields[0].find(word); at != std::string::npos; at = fields[0].find(word, at))
                fields[0][at] = '_';
    }
    PacInterpreter interpreter;
    interpreter.SetCurrentTime(1700000000);
    try
    {
        interpreter.RunFindProxyForURL(CUtils::StringUTF8ToWstring(fields[0]),
                                       CUtils::StringUTF8ToWstring(fields[1]),
                                       CUtils::StringUTF8ToWstring(fields[2]));
    }
    catch (const KXException&)
    {
    }
    catch (const std::out_of_range&)
    {
    }
    return "";
}

struct Target
{
    const char* name;
    std::string (*replay)(const std::string& bytes);
};

const Target Targets[] = {
    {"uri", ReplayUri},
    {"http", ReplayHttp},
    {"multipart", ReplayMultipart},
    {"pac", ReplayPac},
};

// Findings reported to the owners of the code and not yet mended: their cases are
// skipped (with the reason) until the fix lands; then the entry goes.
struct AwaitingFix
{
    const char* target;
    const char* file;
    const char* reason;
};

const std::vector<AwaitingFix> OpenFindings = {};

struct Fixture
{
    std::string target;
    std::string file;
};

std::string FixtureFolder(const std::string& target)
{
    return KorvexTest::DataFile("fuzz/" + target);
}

std::vector<Fixture> FindFixtures()
{
    std::vector<Fixture> fixtures;
    for (const Target& target : Targets)
    {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(FixtureFolder(target.name), error))
            if (entry.is_regular_file())
                fixtures.push_back({target.name, entry.path().filename().string()});
    }
    std::sort(fixtures.begin(), fixtures.end(),
              [](const Fixture& a, const Fixture& b) { return a.target + a.file < b.target + b.file; });
    return fixtures;
}

std::string CaseName(const testing::TestParamInfo<Fixture>& info)
{
    std::string name = info.param.target + "_" + info.param.file.substr(0, info.param.file.rfind('.'));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class NetworkFuzzRegression : public testing::TestWithParam<Fixture>
{
};
} // namespace

TEST_P(NetworkFuzzRegression, ReplayGivesTheDocumentedOutcome)
{
    const Fixture& fixture = GetParam();
    for (const AwaitingFix& open : OpenFindings)
        if (fixture.target == open.target && fixture.file == open.file)
            GTEST_SKIP() << "reported, awaiting the owner's fix: " << open.reason;

    const auto target = std::find_if(std::begin(Targets), std::end(Targets),
                                     [&](const Target& t) { return fixture.target == t.name; });
    ASSERT_NE(target, std::end(Targets));
    const std::string bytes = KorvexTest::ReadFileBytes(FixtureFolder(fixture.target) + "/" + fixture.file);
    const KorvexTest::ChildResult child = KorvexTest::RunInChildProcess(
        [&]
        {
            try
            {
                return "replayed:" + target->replay(bytes);
            }
            catch (const std::exception& error)
            {
                return std::string("undocumented exception: ") + error.what();
            }
        });
    EXPECT_EQ(0, child.signal) << "the replay crashed";
    EXPECT_EQ("replayed:", child.text);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NetworkFuzzRegression, testing::ValuesIn(FindFixtures()), CaseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NetworkFuzzRegression);
