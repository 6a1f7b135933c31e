// Replays the inputs the fuzz targets (fuzz/) found through the same code paths (the
// harness is FuzzReplay.h; xml, reader and json run the fuzz targets' own checks). A
// replay passes when the code gives its documented outcome (a result or the library's
// refusal).

#include "CUtils.h"
#include "Config.h"
#include "Exceptions.h"
#include "FuzzReplay.h"
#include "TestSupport.h"
#include "crypto/KXCrypt.h"
#include "streams/StringStreams.h"
#include "zip/TZipFileEntryIterator.h"
#include "zip/ZipFile.h"

#include "../../../fuzz/EntryNameInput.h"
#include "../../../fuzz/FlatJsonInput.h"
#include "../../../fuzz/FuzzSupport.h"
#include "../../../fuzz/JsonInput.h"
#include "../../../fuzz/PngInput.h"
#include "../../../fuzz/ReaderOperations.h"
#include "../../../fuzz/TextInput.h"
#include "../../../fuzz/XmlInput.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using KorvexTest::AwaitingFix;
using KorvexTest::FuzzReplayTarget;
using KorvexTest::TempDir;
using KorvexTest::W;

namespace
{
using KorvexFuzz::SplitFields;

// Each replay returns "" when the code behaved, else what went wrong.
std::string ReplayXml(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckXmlInput(bytes);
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
    return KorvexFuzz::CheckJsonInput(bytes);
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

std::string ReplayEntryNames(const std::string& bytes, const TempDir& scratch)
{
    return KorvexFuzz::CheckEntryNameInput(bytes, scratch.Path());
}

std::string ReplayFlatJson(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckFlatJsonInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string ReplayText(const std::string& bytes, const TempDir& scratch)
{
    return KorvexFuzz::CheckTextInput(bytes, scratch.Path());
}

std::string ReplayPng(const std::string& bytes, const TempDir& scratch)
{
    return KorvexFuzz::CheckPngInput(bytes, scratch.Path());
}

const std::vector<FuzzReplayTarget> Targets = {
    {"xml", ReplayXml},
    {"reader", ReplayReader},
    {"kxcrypt", ReplayKXCrypt},
    {"config", ReplayConfig},
    {"json", ReplayJson},
    {"zip", ReplayZip},
    {"entry_names", ReplayEntryNames},
    {"flat_json", ReplayFlatJson},
    {"text", ReplayText},
    {"png", ReplayPng},
};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(FuzzRegression, Targets, OpenFindings);

TEST(FuzzRegressionFolders, EveryFixtureFolderHasAReplay)
{
    // A folder without a replay here would leave its findings unchecked.
    // Folders replayed by other programs: network_tests (uri, http, multipart, pac, dhcp_answer,
    // file_names, cookies, proxy_auth), cadastre_tests (vfk), documents_tests (drawing,
    // material), ifc_tests (step, ifc_metadata), model_tests (user_data, user_data_json,
    // properties_json), geometry_tests (geomesh), server_tests (item_versions, plugin_names,
    // library_imports, launch_line), viewshell_unit_tests (internal_address, page_input,
    // browser_routing, signing_headers), launcher_tests (launcher_blocks, launcher_options).
    const std::vector<std::string> elsewhere = {
        "uri",          "http",       "multipart", "pac",           "dhcp_answer",      "file_names",
        "cookies",      "proxy_auth", "vfk",       "drawing",       "material",         "step",
        "ifc_metadata", "user_data",  "geomesh",   "item_versions", "internal_address", "page_input",
        "plugin_names", "launcher_blocks", "launch_line", "browser_routing", "signing_headers",
        "launcher_options", "user_data_json", "properties_json", "library_imports"};
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(KorvexTest::DataFile("fuzz"), error))
    {
        const std::string name = entry.path().filename().string();
        const bool here = std::any_of(std::begin(Targets), std::end(Targets),
                                      [&](const FuzzReplayTarget& t) { return name == t.name; });
        const bool inOtherTests = std::find(elsewhere.begin(), elsewhere.end(), name) != elsewhere.end();
        EXPECT_TRUE(here || inOtherTests) << name;
    }
}
