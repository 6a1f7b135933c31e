// Replays the inputs the fuzz targets (fuzz/) found through the same code paths. Each
// file under data/fuzz/<target>/ is one case, named after what it shows; it runs in a
// forked child with private roots, so a crash fails only its own case. A replay passes
// when the code gives its documented outcome (a result or the library's refusal).

#include "CUtils.h"
#include "Config.h"
#include "Exceptions.h"
#include "JsonUtils.h"
#include "KXCrypt.h"
#include "KXXMLUtils.h"
#include "StringStreams.h"
#include "TZipFileEntryIterator.h"
#include "TestSupport.h"
#include "ZipFile.h"

#include "../../../fuzz/ReaderOperations.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using KorvexTest::TempDir;
using KorvexTest::W;

namespace
{
// Fields of one input, cut at the separator line "\n--\n" (as the fuzz targets cut them).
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

// The deepest element level of the tree (1 for the root element), without recursion.
int ElementDepth(const TiXmlNode* document)
{
    int deepest = 0;
    std::vector<std::pair<const TiXmlNode*, int>> pending{{document, 0}};
    while (!pending.empty())
    {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
        {
            if (child->ToElement() == nullptr)
                continue;
            deepest = std::max(deepest, depth + 1);
            pending.emplace_back(child, depth + 1);
        }
    }
    return deepest;
}

// Each replay returns "" when the code behaved, else what went wrong.
std::string ReplayXml(const std::string& bytes, const TempDir&)
{
    TiXmlDocument document;
    try
    {
        KXXMLUtils::ParseDocument(document, bytes);
    }
    catch (const KXException&)
    {
        return ""; // refused as too deeply nested
    }
    // The guard must see every level TinyXML builds, also in a document it rejects.
    if (ElementDepth(&document) > KXXMLUtils::MaxNestingDepth)
        return "TinyXML nested deeper than the guard allows";
    return "";
}

std::string ReplayReader(const std::string& bytes, const TempDir&)
{
    const KorvexFuzz::ReaderProgram program = KorvexFuzz::SplitReaderProgram(bytes);
    StringReader stringReader(program.text.c_str());
    KorvexFuzz::RunReaderOperations(stringReader, program.operations);
    StringInputStream stream(program.text);
    StreamReader streamReader(stream, program.streamBufferSize);
    KorvexFuzz::RunReaderOperations(streamReader, program.operations);
    return "";
}

std::string ReplayKXCrypt(const std::string& bytes, const TempDir& dir)
{
    const std::vector<std::string> fields = SplitFields(bytes, 3);
    KorvexTest::WriteFileBytes(dir.File("read.enc"), fields[0]);
    KXCrypt::EncryptionResult result;
    try
    {
        KXCrypt::ReadEncryptedFile(W(dir.File("read.enc")), fields[1], result);
    }
    catch (const KXException&)
    {
    }
    const std::string key = "0123456789abcdef0123456789abcdef";
    for (const auto method : {KXCrypt::EncryptionMethod_AES256, KXCrypt::EncryptionMethod_OS})
    {
        KXCrypt::WriteEncryptedFile(W(dir.File("written.enc")), key, fields[0], method, true, fields[2]);
        if (KXCrypt::ReadEncryptedFile(W(dir.File("written.enc")), key, result) != fields[0])
            return "written file read back different content";
    }
    return "";
}

class FileConfig : public Config_Default
{
public:
    explicit FileConfig(const std::string& path) : Config_Default(W(path)) { Reset(); }
};

std::string ReplayConfig(const std::string& bytes, const TempDir& dir)
{
    // Folder settings create the folders they name: keep them inside the scratch folder.
    std::string text = bytes;
    std::replace(text.begin(), text.end(), '/', '_');
    std::replace(text.begin(), text.end(), '\\', '_');
    const std::vector<std::string> fields = SplitFields(text, 2);
    KorvexTest::WriteFileBytes(dir.File("config.ini"), fields[0]);
    FileConfig config(dir.File("config.ini"));
    Json::Value exported;
    config.ExportToJson(exported);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value values;
    if (!reader->parse(fields[1].data(), fields[1].data() + fields[1].size(), &values, nullptr))
        return "";
    bool proxy = false, lang = false, restart = false;
    try
    {
        config.SetFromJson(values, proxy, lang, restart);
    }
    catch (const std::runtime_error&)
    {
        return ""; // refused whole
    }
    FileConfig reread(dir.File("config.ini"));
    reread.ExportToJson(exported);
    return "";
}

std::string ReplayJson(const std::string& bytes, const TempDir&)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    try
    {
        if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, nullptr))
            return "";
    }
    catch (const Json::RuntimeError&)
    {
        return "";
    }
    JsonUtils::GetMemberBoolValue(root, "a", false);
    JsonUtils::GetMemberDoubleValue(root, "a", 0.0);
    JsonUtils::GetMemberIntValue(root, "a", 0);
    try
    {
        JsonUtils::ReadPoint3D(root);
        JsonUtils::ReadVector3D(root);
    }
    catch (const Json::LogicError&)
    {
    }
    return "";
}

void ReadAllEntries(ZipFile& archive)
{
    std::unique_ptr<TZipFileEntryIterator> iterator(
        archive.IterateEntries(L"", TZipFileEntryIterator::Flag_Files));
    TZipFileIteratorEntry entry;
    while (iterator->NextEntry(entry))
    {
        try
        {
            uint64_t size = 0;
            std::unique_ptr<InputStream> data(
                archive.OpenMemberData(static_cast<int>(entry.index), size, false));
            char buffer[4096];
            while (data->Read(buffer, sizeof buffer) >= 0)
            {
            }
        }
        catch (const KXThrowable&)
        {
            // A damaged entry is refused; the others stay readable.
        }
    }
}

std::string ReplayZip(const std::string& bytes, const TempDir&)
{
    try
    {
        StringInputStream stream(bytes);
        ZipFile archive(stream, nullptr);
        ReadAllEntries(archive);
    }
    catch (const KXThrowable&)
    {
    }
    return "";
}

struct Target
{
    const char* name;
    std::string (*replay)(const std::string& bytes, const TempDir& dir);
};

const Target Targets[] = {
    {"xml", ReplayXml},       {"reader", ReplayReader}, {"kxcrypt", ReplayKXCrypt},
    {"config", ReplayConfig}, {"json", ReplayJson},     {"zip", ReplayZip},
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

class FuzzRegression : public testing::TestWithParam<Fixture>
{
};
} // namespace

TEST_P(FuzzRegression, ReplayGivesTheDocumentedOutcome)
{
    const Fixture& fixture = GetParam();
    for (const AwaitingFix& open : OpenFindings)
        if (fixture.target == open.target && fixture.file == open.file)
            GTEST_SKIP() << "reported, awaiting the owner's fix: " << open.reason;

    const auto target = std::find_if(std::begin(Targets), std::end(Targets),
                                     [&](const Target& t) { return fixture.target == t.name; });
    ASSERT_NE(target, std::end(Targets));
    const std::string bytes = KorvexTest::ReadFileBytes(FixtureFolder(fixture.target) + "/" + fixture.file);
    TempDir dir;
    const KorvexTest::ChildResult child = KorvexTest::RunInChildProcess(
        [&]
        {
            CUtils::SetSystemProgramDataPath(W(dir.File("root")));
            CUtils::SetUserKeyFolder(W(dir.File("keys")));
            if (chdir(dir.Path().c_str()) != 0)
                return std::string("cannot enter the scratch folder");
            try
            {
                return "replayed:" + target->replay(bytes, dir);
            }
            catch (const std::exception& error)
            {
                return std::string("undocumented exception: ") + error.what();
            }
        });
    EXPECT_EQ(0, child.signal) << "the replay crashed";
    EXPECT_EQ("replayed:", child.text);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FuzzRegression, testing::ValuesIn(FindFixtures()), CaseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegression);

TEST(FuzzRegressionFolders, EveryFixtureFolderHasAReplay)
{
    // A folder without a replay here would leave its findings unchecked.
    const std::vector<std::string> network = {"uri", "http", "multipart", "pac"};
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(KorvexTest::DataFile("fuzz"), error))
    {
        const std::string name = entry.path().filename().string();
        const bool here = std::any_of(std::begin(Targets), std::end(Targets),
                                      [&](const Target& t) { return name == t.name; });
        const bool inNetworkTests = std::find(network.begin(), network.end(), name) != network.end();
        EXPECT_TRUE(here || inNetworkTests) << name;
    }
}
