// The add-on's data files over curl and python: stored and read back byte-exact (streamed
// in pieces), refused names and types, failures of the file system, what other programs
// put in the folder or do to a file being sent, and the identifier checked before any route
// exists.
#include "Addon/CustomDataHandler.h"
#include "DLLExport/AddonCS.h"
#include "DLLExport/HandlerAdaptersCS.h"
#include "Exceptions.h"
#include "Network/HandlerCalls.h"

#include "AddonTestFixture.h"
#include "JsonTestSupport.h"
#include "Patience.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using KorvexTest::TestAddon;
using ServerTest::CurlAnswer;
using ServerTest::HttpAnswer;

class CustomDataHandlerTest : public ServerTest::AddonTest
{
protected:
    void SetUp() override
    {
        AddonTest::SetUp();
        m_addon = MakeAddon(false, "b1");
        m_base = Serve(*m_addon);
        m_header = std::string(AddonBase::AccessTokenHeader) + ": " + m_addon->GenerateCEFAccessToken();
        m_folder = CUtils::WstringToStringUTF8(m_addon->GetCustomDataHandler()->GetAddonDataFolder());
        // The user's data folder is the process's: each test starts with the add-on's empty.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    void TearDown() override
    {
        m_addon.reset();
        AddonTest::TearDown();
    }

    std::vector<std::string> Request(const std::string& route) const { return {"-H", m_header, m_base + route}; }

    std::unique_ptr<TestAddon> m_addon;
    std::string m_base;
    std::string m_header;
    std::string m_folder;
};

TEST_F(CustomDataHandlerTest, StoredBytesComeBackWholeInPieces)
{
    // The add-on's folder is named by its identifier, in the user's data folder.
    EXPECT_NE(m_folder.find("/Korvex Tools_b1/"), std::string::npos) << m_folder;
    const std::string route = "addon_data?type=file&module=settings.json";
    const HttpAnswer before = CurlAnswer(Request(route));
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.body, "");

    // Several pieces of the stream and a bit, every byte value.
    std::string bytes(3 * CustomDataHandler::FileChunkSize + 12345, '\0');
    std::mt19937 random(23);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    const std::string upload = m_dir.File("upload.bin");
    KorvexTest::WriteFileBytes(upload, bytes);
    std::vector<std::string> post = Request(route);
    post.insert(post.end(), {"--data-binary", "@" + upload});
    EXPECT_EQ(CurlAnswer(post).status, 200);
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_folder + "settings.json"), bytes);

    const std::string download = m_dir.File("download.bin");
    std::vector<std::string> get = Request(route);
    get.insert(get.end(), {"-D", m_dir.File("head.txt"), "-o", download});
    EXPECT_EQ(ServerTest::Curl(get).status, 200);
    EXPECT_EQ(KorvexTest::ReadFileBytes(download), bytes);
    EXPECT_NE(KorvexTest::ReadFileBytes(m_dir.File("head.txt")).find("Transfer-Encoding: chunked"), std::string::npos);

    // A second write replaces the file.
    std::vector<std::string> replace = Request(route);
    replace.insert(replace.end(), {"--data-binary", "{\"a\":1}"});
    EXPECT_EQ(CurlAnswer(replace).status, 200);
    EXPECT_EQ(CurlAnswer(Request(route)).body, "{\"a\":1}");
}

TEST_F(CustomDataHandlerTest, RefusedRequestsStoreNothing)
{
    struct Case
    {
        const char* route;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"addon_data?type=file&module=..%5Cx", 400, "Illegal module name"},
        {"addon_data?type=file&module=..%2Fx", 400, "Illegal module name"},
        {"addon_data?type=file&module=.x", 400, "Illegal module name"},
        {"addon_data?type=file&module=%20x", 400, "Illegal module name"},
        {"addon_data?type=file&module=", 400, "Illegal module name"},
        {"addon_data?type=file", 400, "Illegal module name"},
        {"addon_data?type=blob&module=x", 400, "Desired addon data type is not supported"},
        {"addon_data?module=x", 400, "Desired addon data type is not supported"},
        {"project_data?type=file&module=x", 400, "Desired project data type is not supported"},
    };
    // The user's data folder, around the add-on's.
    const std::vector<std::string> listing = {"find", m_folder + ".."};
    const std::string filesBefore = KorvexTest::RunCommand(listing).output;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.route);
        std::vector<std::string> post = Request(c.route);
        post.insert(post.end(), {"--data-binary", "data"});
        const HttpAnswer answer = CurlAnswer(post);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.reason, c.reason);
        EXPECT_EQ(answer.body, "");
    }
    EXPECT_EQ(KorvexTest::RunCommand(listing).output, filesBefore) << "a refused request stored a file";
}

TEST_F(CustomDataHandlerTest, FileSystemFailuresAnswer500)
{
    // A folder where the file should be cannot be read as one.
    ASSERT_TRUE(CUtils::CreateDirectories(KorvexTest::W(m_folder + "folder.json"), false));
    const HttpAnswer folder = CurlAnswer(Request("addon_data?type=file&module=folder.json"));
    EXPECT_EQ(folder.status, 500);
    EXPECT_EQ(folder.reason, "Desired file is not accessible");

    // ... nor replaced by one.
    std::vector<std::string> post = Request("addon_data?type=file&module=folder.json");
    post.insert(post.end(), {"--data-binary", "data"});
    const HttpAnswer write = CurlAnswer(post);
    EXPECT_EQ(write.status, 500);
    EXPECT_EQ(write.reason, "Failed to write desired file data");
    struct stat info = {};
    ASSERT_EQ(stat((m_folder + "folder.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

// What a page stores is the user's alone: the user's data folder (0700, made so when the add-on
// chose it), its file (0600, also where it replaces one open to others) and the add-on's
// folder (0700), even where an earlier release left that folder open for all to read. Once the
// add-on's folder is no longer the user's own (another user's data folder in its place),
// nothing is read from it or written to it, and the page gets the answers of a failure.
TEST_F(CustomDataHandlerTest, WhatAPageStoresIsTheUsersAlone)
{
    const std::string route = "addon_data?type=file&module=notes.txt";
    std::string userFolder = m_folder.substr(0, m_folder.size() - 1);
    userFolder = userFolder.substr(0, userFolder.rfind('/'));
    const auto modeOf = [](const std::string& path)
    {
        struct stat info = {};
        return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };
    EXPECT_EQ(modeOf(userFolder), 0700);
    ASSERT_TRUE(CUtils::CreateDirectories(KorvexTest::W(m_folder), false));
    ASSERT_EQ(chmod(m_folder.c_str(), 0755), 0);
    KorvexTest::WriteFileBytes(m_folder + "notes.txt", "open to all");
    ASSERT_EQ(chmod((m_folder + "notes.txt").c_str(), 0666), 0);
    std::vector<std::string> post = Request(route);
    post.insert(post.end(), {"--data-binary", "kept"});
    EXPECT_EQ(CurlAnswer(post).status, 200);
    EXPECT_EQ(modeOf(m_folder + "notes.txt"), 0600);
    EXPECT_EQ(modeOf(m_folder), 0700);
    const HttpAnswer read = CurlAnswer(Request(route));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, "kept");

    // Another user's folder in its place (one open to all where the test cannot give it to
    // another user), holding what that user chose.
    const std::string aside = userFolder + ".before";
    ASSERT_EQ(rename(userFolder.c_str(), aside.c_str()), 0);
    // The process keeps its user's folder for the tests after this one: it comes back.
    struct PutBack
    {
        const std::string& folder;
        const std::string& aside;
        ~PutBack()
        {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
            std::filesystem::rename(aside, folder, ignored);
        }
    } putBack{userFolder, aside};
    ASSERT_TRUE(CUtils::CreateDirectories(KorvexTest::W(m_folder), false));
    KorvexTest::WriteFileBytes(m_folder + "notes.txt", "planted");
    ASSERT_EQ(chmod(userFolder.c_str(), 0777), 0);
    if (geteuid() == 0)
    {
        ASSERT_EQ(chown(userFolder.c_str(), 65534, 65534), 0);
    }
    const HttpAnswer planted = CurlAnswer(Request(route));
    EXPECT_EQ(planted.status, 500);
    EXPECT_EQ(planted.reason, "Desired file is not accessible");
    EXPECT_EQ(planted.body, "");
    post = Request(route);
    post.insert(post.end(), {"--data-binary", "secret"});
    const HttpAnswer write = CurlAnswer(post);
    EXPECT_EQ(write.status, 500);
    EXPECT_EQ(write.reason, "Failed to write desired file data");
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_folder + "notes.txt"), "planted");
    EXPECT_EQ(KorvexTest::ReadFileBytes(aside + m_folder.substr(userFolder.size()) + "notes.txt"), "kept");
}

TEST_F(CustomDataHandlerTest, AnIdentifierThatCannotNameAFolderLeavesNoRoute)
{
    for (const char* id : {"", "a/b", ".hidden", "x:y"})
    {
        SCOPED_TRACE(id);
        try
        {
            CustomDataHandler handler(*m_addon, id);
            ADD_FAILURE() << "accepted";
        }
        catch (const KXError& e)
        {
            EXPECT_STREQ(e.what(), "Addon identificator must be nonempty valid directory name");
        }
    }
    const Json::Value page = KorvexTest::ParseJson(CurlAnswer(Request("?format=json")).body);
    int dataRoutes = 0;
    for (const Json::Value& route : page["handlers"])
        dataRoutes += route.asString() == "addon_data" || route.asString() == "project_data";
    EXPECT_EQ(dataRoutes, 2) << "only the add-on's own handler's routes";
    EXPECT_EQ(CurlAnswer(Request("addon_data?type=file&module=a")).status, 200) << "the routes lead to a deleted handler";
}

// Declines every request: the managed adapter then answers as the base does.
bool DeclineCustomData(int32_t /*id*/, const char16_t* /*type*/, const char16_t* /*module*/, const char* /*body*/,
                       int32_t /*length*/)
{
    return false;
}

// The add-on's folder as other programs leave it: what is no regular file is answered 500
// "Desired file is not accessible" at once and holds no worker (a FIFO; a FIFO that another
// process holds open and fills; a link to a device that never ends; a UNIX socket, which is
// there though it opens as nothing), while every caller of
// the file answer serves a regular file as it did: the base handler, and the managed host's
// adapter when its host declines the request; by GET, HEAD (the head alone), a GET asking for
// a range (the route answers the whole file), an empty file, a link to a regular file
// outside the folder, and a link that leads nowhere (a missing file). A FIFO asked for three
// times at once holds no worker either.
TEST_F(CustomDataHandlerTest, OnlyRegularFilesAreServedToEveryCaller)
{
    std::string bytes(CustomDataHandler::FileChunkSize + 4321, '\0');
    std::mt19937 random(7);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    ASSERT_TRUE(CUtils::CreateDirectories(KorvexTest::W(m_folder), false));
    KorvexTest::WriteFileBytes(m_folder + "notes.json", bytes);
    KorvexTest::WriteFileBytes(m_folder + "empty.json", "");
    KorvexTest::WriteFileBytes(m_dir.File("elsewhere.json"), "linked bytes");
    ASSERT_EQ(symlink(m_dir.File("elsewhere.json").c_str(), (m_folder + "linked.json").c_str()), 0);
    ASSERT_EQ(symlink(m_dir.File("nothing").c_str(), (m_folder + "dangling.json").c_str()), 0);
    ASSERT_EQ(mkfifo((m_folder + "pipe.json").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((m_folder + "fed.json").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (m_folder + "zero.json").c_str()), 0);
    // Bound from inside the folder: its path may be longer than a socket's address holds.
    const KorvexTest::CommandResult bound = KorvexTest::RunCommand(
        {"python3", "-c",
         "import os, socket, sys\nos.chdir(sys.argv[1])\nsocket.socket(socket.AF_UNIX).bind('socket.json')",
         m_folder});
    ASSERT_EQ(bound.exitCode, 0) << bound.output;
    ServerTest::Peer writer({"python3", "-c",
                             "import os, sys, time\n"
                             "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                             "os.write(fd, b'x' * 4096)\n"
                             "print('open', flush=True)\n"
                             "time.sleep(120)\n",
                             m_folder + "fed.json"},
                            m_dir.File("writer.log"));
    ASSERT_TRUE(writer.WaitForOutput("open")) << writer.Output();
    struct Case
    {
        const char* name;
        const char* module;
        std::vector<std::string> options;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"GET", "notes.json", {}, 200, bytes},
        {"HEAD", "notes.json", {"-I"}, 200, ""},
        {"range", "notes.json", {"-H", "Range: bytes=0-9"}, 200, bytes},
        {"empty file", "empty.json", {}, 200, ""},
        {"link to a regular file", "linked.json", {}, 200, "linked bytes"},
        {"link to nothing", "dangling.json", {}, 200, ""},
        {"FIFO", "pipe.json", {}, 500, ""},
        {"FIFO held open and fed", "fed.json", {}, 500, ""},
        {"link to a device", "zero.json", {}, 500, ""},
        {"UNIX socket", "socket.json", {}, 500, ""},
    };
    const auto get = [this](const char* module, const std::vector<std::string>& options)
    {
        std::vector<std::string> arguments = options;
        const std::vector<std::string> request = Request(std::string("addon_data?type=file&module=") + module);
        arguments.insert(arguments.end(), request.begin(), request.end());
        return CurlAnswer(arguments);
    };
    for (const bool managed : {false, true})
    {
        SCOPED_TRACE(managed ? "managed adapter, host declining" : "base handler");
        AddonCS::CustomDataCallbacks callbacks;
        callbacks.addonData = &DeclineCustomData;
        // Its routes come last, so they serve first; their removal gives them back to the base.
        // Made as the add-on makes its handlers: its routes serve once it is whole.
        std::unique_ptr<CustomDataHandlerCS> adapter;
        if (managed)
        {
            const HandlerCalls::HoldNewRoutes whole;
            adapter.reset(new CustomDataHandlerCS(*m_addon, "Korvex Tools_b1", callbacks));
        }
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            const HttpAnswer answer = get(c.module, c.options);
            EXPECT_EQ(answer.status, c.status) << answer.head;
            EXPECT_EQ(answer.reason, c.status == 200 ? "OK" : "Desired file is not accessible");
            EXPECT_EQ(answer.body, c.body);
        }
        // Removed before it goes, as a host removes a handler of its own class while the
        // server serves, and deleted once no worker runs it any more.
        if (adapter)
        {
            m_addon->UnregisterRequestHandler(adapter.get(), L"");
            m_addon->WaitForHandlerCalls(*adapter);
        }
    }
    std::vector<std::future<HttpAnswer>> pipes;
    for (int i = 0; i < 3; ++i)
        pipes.push_back(std::async(std::launch::async, [&] { return get("pipe.json", {}); }));
    for (auto& pipe : pipes)
        EXPECT_EQ(pipe.get().status, 500);
}

// A body larger than what the server keeps in memory is written into its file from the
// temporary file the server received it in, never taken into memory: stored whole (read back
// by the route and by cmp), with the mode a small one gets; one whose client goes part-way
// leaves the stored file as it was and nothing beside it.
TEST_F(CustomDataHandlerTest, ALargeBodyIsStoredWholeFromItsFileAndABrokenOneLeavesNothing)
{
    const std::string route = "addon_data?type=file&module=large.bin";
    std::string bytes(12u * 1024 * 1024 + 4321, '\0');
    std::mt19937 random(31);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    const std::string upload = m_dir.File("large upload.bin");
    KorvexTest::WriteFileBytes(upload, bytes);
    for (const char* how : {"--data-binary", "--chunked"})
    {
        SCOPED_TRACE(how);
        // (curl asks for "100 Continue" first for a large body, which the server does not give.)
        std::vector<std::string> post = Request(route);
        post.insert(post.end(), {"-H", "Expect:"});
        if (std::string(how) == "--chunked")
            post.insert(post.end(), {"-H", "Transfer-Encoding: chunked"});
        post.insert(post.end(), {"--data-binary", "@" + upload});
        EXPECT_EQ(CurlAnswer(post).status, 200);
        EXPECT_EQ(KorvexTest::RunCommand({"cmp", upload, m_folder + "large.bin"}).exitCode, 0);
        const std::string download = m_dir.File("large download.bin");
        std::vector<std::string> get = Request(route);
        get.insert(get.end(), {"-o", download});
        EXPECT_EQ(ServerTest::Curl(get).status, 200);
        EXPECT_TRUE(KorvexTest::ReadFileBytes(download) == bytes) << "read back through the route";
    }
    std::vector<std::string> small = Request("addon_data?type=file&module=small.bin");
    small.insert(small.end(), {"--data-binary", "small"});
    EXPECT_EQ(CurlAnswer(small).status, 200);
    struct stat large = {}, smallInfo = {};
    ASSERT_EQ(stat((m_folder + "large.bin").c_str(), &large), 0);
    ASSERT_EQ(stat((m_folder + "small.bin").c_str(), &smallInfo), 0);
    EXPECT_EQ(large.st_mode & 07777, smallInfo.st_mode & 07777);

    const std::string port = m_base.substr(m_base.rfind(':') + 1, m_base.size() - m_base.rfind(':') - 2);
    ServerTest::Peer broken(ServerTest::ClientsCommand({"brokenpost", port, route, m_header,
                                                        std::to_string(bytes.size()), std::to_string(6u << 20)}),
                            m_dir.File("broken.log"));
    EXPECT_EQ(broken.Wait(), 0) << broken.Output();
    // The server has dropped the broken request once it answers the next one on the route.
    EXPECT_EQ(CurlAnswer(small).status, 200);
    EXPECT_EQ(KorvexTest::RunCommand({"cmp", upload, m_folder + "large.bin"}).exitCode, 0);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"large.bin", "small.bin"}));
}

// Another program changes a stored file of 50 MB while it is sent, its status already out:
// shortened to 1 MiB (truncate), grown by 1 MiB, rewritten in place at the same size, or
// emptied and refilled, the answer is cut off, so that neither python's http.client nor curl
// takes what came for a whole file that never existed; replaced through the route (the
// add-on's own write, by another client: a new file renamed over it), or left with its bytes
// as they were and only its access time, mode or extended attributes changed (as backup and
// sync tools do), the answer goes on whole with the bytes of the file it began with.
TEST_F(CustomDataHandlerTest, AFileChangedWhileItIsSentIsNeverTakenForAnotherWhole)
{
    ASSERT_TRUE(CUtils::CreateDirectories(KorvexTest::W(m_folder), false));
    const std::string path = m_folder + "big.json";
    constexpr size_t Size = 50u * 1000 * 1000;
    const std::string route = "addon_data?type=file&module=big.json";
    const std::string port = m_base.substr(m_base.rfind(':') + 1, m_base.size() - m_base.rfind(':') - 2);
    struct Case
    {
        const char* name;
        std::function<void()> change;
        std::string expected;
    };
    const std::string whole = "whole 200 " + std::to_string(Size) + "\n";
    const auto metadataOnly = [](const std::vector<std::string>& command) -> std::function<void()>
    { return [command] { EXPECT_EQ(KorvexTest::RunCommand(command).exitCode, 0) << command[0]; }; };
    const Case cases[] = {
        {"shortened", [&] { KorvexTest::RunCommand({"truncate", "-s", "1M", path}); }, "broken 200 "},
        {"grown", [&] { KorvexTest::RunCommand({"truncate", "-s", std::to_string(Size + (1 << 20)), path}); },
         "broken 200 "},
        {"rewritten in place at the same size",
         [&] { KorvexTest::RunCommand({"dd", "if=/dev/zero", "of=" + path, "bs=1M", "count=1", "conv=notrunc"}); },
         "broken 200 "},
        {"emptied and refilled",
         [&]
         {
             KorvexTest::RunCommand({"truncate", "-s", "0", path});
             KorvexTest::RunCommand({"dd", "if=/dev/zero", "of=" + path, "bs=1000000", "count=50", "conv=notrunc"});
         },
         "broken 200 "},
        {"its access time set (touch -a)", metadataOnly({"touch", "-a", path}), whole},
        {"its mode changed (chmod)", metadataOnly({"chmod", "0640", path}), whole},
        {"an extended attribute set (setfattr)",
         metadataOnly({"setfattr", "-n", "user.korvex", "-v", "kept", path}), whole},
        {"replaced through the route",
         [&]
         {
             std::vector<std::string> post = Request(route);
             post.insert(post.end(), {"--data-binary", "short"});
             EXPECT_EQ(CurlAnswer(post).status, 200);
         },
         whole},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        KorvexTest::WriteFileBytes(path, std::string(Size, 'k'));
        ServerTest::Peer reader(ServerTest::ClientsCommand({"readpaused", port, route, m_header}),
                                m_dir.File("reader.log"));
        ASSERT_TRUE(reader.WaitForOutput("started 200")) << reader.Output();
        c.change();
        reader.WriteInput("go\n");
        EXPECT_EQ(reader.Wait(), 0) << reader.Output();
        EXPECT_NE(reader.Output().find(c.expected), std::string::npos) << reader.Output();
    }

    // curl, reading slowly, the file shortened once it has begun.
    KorvexTest::WriteFileBytes(path, std::string(Size, 'k'));
    const std::string out = m_dir.File("out.bin");
    std::vector<std::string> slow = {"curl", "-sS", "--max-time", KorvexTest::PatientSeconds(60), "--limit-rate", "4M", "-o", out};
    const std::vector<std::string> request = Request(route);
    slow.insert(slow.end(), request.begin(), request.end());
    auto curl = std::async(std::launch::async, [&] { return KorvexTest::RunCommand(slow); });
    struct stat info = {};
    for (int attempt = 0; attempt < 2000 && (stat(out.c_str(), &info) != 0 || info.st_size == 0); ++attempt)
        usleep(10000);
    ASSERT_GT(info.st_size, 0) << "curl received nothing";
    KorvexTest::RunCommand({"truncate", "-s", "1M", path});
    const KorvexTest::CommandResult shortened = curl.get();
    // 18: the body ended short of its framing; 56: the connection was reset.
    EXPECT_TRUE(shortened.exitCode == 18 || shortened.exitCode == 56) << shortened.exitCode << " " << shortened.output;
    EXPECT_EQ(CurlAnswer(Request("?format=json")).status, 200) << "the server serves on";
}
} // namespace
