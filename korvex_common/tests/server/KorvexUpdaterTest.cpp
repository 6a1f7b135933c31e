// The self-updater: the installer kept in "<module>/update" with its digest, the updater
// program started from the module folder and the silent installer from a checked private
// copy, and the update folder emptied after its write test. The updater program is a
// stand-in of ours that records its arguments and can linger.
#include "Addon/KorvexUpdater.h"
#include "CUtils.h"
#include "KorvexBuiltPaths.h"
#include "crypto/Sha.h"
#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"
#include "platform/UserInterface.h"

#include "AddonTestFixture.h"
#include "ServerTestSupport.h"
#include "LoggerTestAccess.h"
#include "TestSupport.h"
#include "Patience.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
// How long a test waits for the stand-in to start, write or end: far more than a loaded
// machine takes.
const auto WaitBound = KorvexTest::Patient(std::chrono::seconds(30));
using KorvexTest::N;
using KorvexTest::ReadFileBytes;
using KorvexTest::W;
using KorvexTest::WriteFileBytes;

class KorvexUpdaterTest : public ServerTest::AddonTest
{
protected:
    void SetUp() override
    {
        AddonTest::SetUp();
        LoggerTestAccess::CaptureConsole();
        fs::create_directories(m_dir.File("dl"));
    }

    void TearDown() override
    {
        fs::remove(Module("linger"));
        // The turn ends with the updater program it started.
        if (m_updaterTurn)
        {
            EXPECT_TRUE(UpdaterProgramEnds());
        }
        m_updaterTurn.reset();
        LoggerTestAccess::Drop();
        AddonTest::TearDown();
    }

    std::string Module(const std::string& name) const { return m_dir.File("module/" + name); }
    std::string Update(const std::string& name) const { return Module("update/" + name); }

    std::string Download(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_dir.File("dl/" + name);
        WriteFileBytes(path, bytes);
        return path;
    }

    // The updater stand-in as the updater program; copied, since a process's executable
    // name is its file's, never a link's. Whether an updater program runs is a question
    // about the whole machine: tests that start one take turns (a lock across processes,
    // held until the test ends).
    void InstallUpdaterProgram()
    {
        TakeUpdaterTurn();
        fs::copy_file(KORVEX_UPDATER_STANDIN, Module("Zentrak_Updater.exe"));
    }
    void TakeUpdaterTurn()
    {
        if (!m_updaterTurn)
            m_updaterTurn = std::make_unique<KorvexTest::MachineTurn>("updater-program");
    }

    // Waits (bounded) until no updater program runs on the machine; true when none does.
    static bool UpdaterProgramEnds()
    {
        int64_t running = 0;
        const auto deadline = std::chrono::steady_clock::now() + WaitBound;
        while (CUtils::IsProcessRunning(L"Zentrak_Updater.exe", true, running))
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The argument lines the stand-in recorded, once count of them are there.
    std::string WaitForRuns(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + WaitBound;
        std::string runs;
        while (std::chrono::steady_clock::now() < deadline)
        {
            runs = fs::exists(Module("runs.txt")) ? ReadFileBytes(Module("runs.txt")) : std::string();
            if (static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n')) >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return runs;
    }

    // The runs file of the installer started last (the stand-in writes it beside itself,
    // in the private folder of its run), once its line is whole.
    std::string InstallerRuns()
    {
        const auto deadline = std::chrono::steady_clock::now() + WaitBound;
        while (std::chrono::steady_clock::now() < deadline)
        {
            for (const auto& entry : fs::directory_iterator(N(CUtils::GetTempPathKX())))
            {
                const fs::path runs = entry.path() / "runs.txt";
                if (fs::exists(runs) && ReadFileBytes(runs.string()).find('\n') != std::string::npos)
                    return runs.string();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string();
    }

    CKorvexUpdater m_updater;
    std::unique_ptr<KorvexTest::MachineTurn> m_updaterTurn;
};

std::string HexDigestOf(const std::string& path)
{
    return CUtils::StringToHex(Sha256::DigestOfFile(W(path)));
}

TEST_F(KorvexUpdaterTest, AStoredInstallerIsTheOnlyFileOfTheUpdateFolder)
{
    EXPECT_EQ(N(m_updater.GetUpdateDirectory()), Module("update"));
    EXPECT_EQ(m_updater.GetUpdateFile(), L"");

    ASSERT_TRUE(m_updater.StoreUpdateFileForLaterUsage(W(Download("setup.bin", "first"))));
    EXPECT_EQ(N(m_updater.GetUpdateFile()), Update("setup.bin"));
    EXPECT_EQ(ReadFileBytes(Update("setup.bin")), "first");
    // Without a digest given, the copy's own is kept.
    EXPECT_EQ(ReadFileBytes(Update(".sha256")), HexDigestOf(Update("setup.bin")));

    // A second store replaces it; storing the stored file itself keeps it.
    ASSERT_TRUE(m_updater.StoreUpdateFileForLaterUsage(W(Download("other.bin", "second"))));
    EXPECT_FALSE(fs::exists(Update("setup.bin")));
    ASSERT_TRUE(m_updater.StoreUpdateFileForLaterUsage(W(Update("other.bin"))));
    EXPECT_EQ(ReadFileBytes(Update("other.bin")), "second");

    // Failed stores leave what was stored.
    EXPECT_FALSE(m_updater.StoreUpdateFileForLaterUsage(L"setup.bin"));
    EXPECT_FALSE(m_updater.StoreUpdateFileForLaterUsage(W(m_dir.File("dl/missing.bin"))));
    EXPECT_EQ(N(m_updater.GetUpdateFile()), Update("other.bin"));
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(Module("update")))
        entries += entry.path().filename().string()[0] == '.' ? 0 : 1;
    EXPECT_EQ(entries, 1u);

    // Of two files the first in sorted order is the update.
    WriteFileBytes(Update("a.bin"), "a");
    EXPECT_EQ(N(m_updater.GetUpdateFile()), Update("a.bin"));
}

// One process storing the update in rounds at the word of the test: a byte on its input
// starts a round, a byte on its output ends it ('1' stored, '0' refused). It ends when its
// input closes; it keeps none of the descriptors of the test's other processes open.
pid_t StartStoringProcess(const std::string& installer, int& go, int& done, const std::vector<int>& others)
{
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        for (const int other : others)
            ::close(other);
        CKorvexUpdater updater;
        char round = 0;
        while (::read(toChild[0], &round, 1) == 1)
        {
            const char stored = updater.StoreUpdateFileForLaterUsage(W(installer)) ? '1' : '0';
            if (::write(fromChild[1], &stored, 1) != 1)
                break;
        }
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    go = toChild[1];
    done = fromChild[0];
    return pid;
}

// Two processes store their installers at once, round after round: each round leaves one
// installer of the two, whole, with its own digest beside it and nothing else in the folder.
TEST_F(KorvexUpdaterTest, TwoProcessesStoringAtOnceLeaveOneWholeInstallerEachRound)
{
    constexpr int Rounds = 300;
    std::string first(150000, '\0');
    std::string second(170000, '\0');
    for (size_t i = 0; i < second.size(); ++i)
    {
        if (i < first.size())
            first[i] = static_cast<char>(i * 31 + i / 997);
        second[i] = static_cast<char>(i * 17 + i / 503);
    }
    const std::string installers[] = {Download("first-setup.exe", first), Download("second-setup.exe", second)};
    // Their digests as sha256sum reads them.
    std::map<std::string, std::string> digests;
    for (const std::string& installer : installers)
    {
        const KorvexTest::CommandResult sum = KorvexTest::RunCommand({"sha256sum", installer});
        ASSERT_EQ(sum.exitCode, 0) << sum.output;
        digests[fs::path(installer).filename().string()] = CUtils::ToLowerCase(sum.output.substr(0, 64));
    }
    // A storing process that ends fails its round, not this program.
    std::signal(SIGPIPE, SIG_IGN);
    int go[2] = {-1, -1};
    int done[2] = {-1, -1};
    pid_t stores[2];
    for (int i = 0; i < 2; ++i)
    {
        stores[i] = StartStoringProcess(installers[i], go[i], done[i], {go[0], done[0]});
        ASSERT_GT(stores[i], 0);
    }
    int intact = 0;
    for (int round = 0; round < Rounds; ++round)
    {
        SCOPED_TRACE(round);
        bool answered = true;
        for (int i = 0; i < 2; ++i)
            answered = ::write(go[i], "r", 1) == 1 && answered;
        std::string stored;
        for (int i = 0; i < 2; ++i)
        {
            char answer = 0;
            answered = ::read(done[i], &answer, 1) == 1 && answered;
            stored += answer;
        }
        ASSERT_TRUE(answered) << "a storing process ended";
        EXPECT_EQ(stored, "11");
        std::vector<std::string> names = KorvexTest::FileNames(Module("update"));
        ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
        ASSERT_EQ(names[0], ".sha256");
        ASSERT_EQ(digests.count(names[1]), 1u) << names[1];
        const std::string kept = CUtils::ToLowerCase(ReadFileBytes(Update(".sha256")));
        const std::string found = CUtils::ToLowerCase(HexDigestOf(Update(names[1])));
        EXPECT_EQ(kept, digests[names[1]]);
        EXPECT_EQ(found, kept);
        intact += kept == digests[names[1]] && found == kept ? 1 : 0;
    }
    for (int i = 0; i < 2; ++i)
    {
        ::close(go[i]);
        ::close(done[i]);
        int status = 0;
        EXPECT_EQ(::waitpid(stores[i], &status, 0), stores[i]);
    }
    EXPECT_EQ(intact, Rounds);
}

// A name the update folder cannot hold as its installer (one its listing never finds, the
// digest's, the write test's) is refused and deletes nothing; so is a store that cannot put
// its file in place. The update stored before stays, with its digest, and still runs.
TEST_F(KorvexUpdaterTest, ANameThatCannotBeTheStoredInstallerIsRefusedAndTheEarlierOneStays)
{
    ASSERT_TRUE(m_updater.StoreUpdateFileForLaterUsage(W(Download("setup.bin", "first"))));
    const std::string digest = ReadFileBytes(Update(".sha256"));
    fs::create_directories(m_dir.File("dl/testDir"));
    struct Case
    {
        const char* what;
        std::wstring file;
    };
    const Case cases[] = {
        {"hidden", W(Download(".hidden-setup.run", "hidden"))},
        {"the digest's name", W(Download(".sha256", "not a digest"))},
        {"the write test's folder", W(m_dir.File("dl/testDir"))},
        {"longer than a file name may be", W(m_dir.File("dl/" + std::string(256, 'n')))},
        {"not UTF-16", W(m_dir.File("dl/")) + std::wstring(1, static_cast<wchar_t>(0xD800)) + L".run"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(m_updater.StoreUpdateFileForLaterUsage(c.file));
        EXPECT_EQ(N(m_updater.GetUpdateFile()), Update("setup.bin"));
        EXPECT_EQ(ReadFileBytes(Update("setup.bin")), "first");
        EXPECT_EQ(ReadFileBytes(Update(".sha256")), digest);
        // (Read before a name that is no UTF-16 is logged.)
        if (&c == &cases[0])
        {
            EXPECT_NE(LoggerTestAccess::Console().find(
                          "The name of the update file cannot be stored as an installer: .hidden-setup.run"),
                      std::string::npos);
        }
    }

    // A folder where the new file would go: its store fails before anything is replaced.
    fs::create_directories(Update("blocked.bin"));
    EXPECT_FALSE(m_updater.StoreUpdateFileForLaterUsage(W(Download("blocked.bin", "second"))));
    EXPECT_EQ(ReadFileBytes(Update("setup.bin")), "first");
    EXPECT_EQ(ReadFileBytes(Update(".sha256")), digest);
    for (const auto& entry : fs::directory_iterator(Module("update")))
        EXPECT_EQ(entry.path().filename().string().rfind(".incoming", 0), std::string::npos) << entry.path();
    fs::remove(Update("blocked.bin"));

    // The stored update still goes to the updater program.
    InstallUpdaterProgram();
    EXPECT_TRUE(m_updater.RunUpdaterExecutable(L"ArchiCAD"));
    EXPECT_NE(WaitForRuns(1).find("ArchiCAD"), std::string::npos);
}

TEST_F(KorvexUpdaterTest, AStoreWithADigestKeepsOnlyAMatchingCopy)
{
    const std::string installer = Download("setup.bin", "installer bytes");
    const std::string digest = CUtils::StringToHex(Sha256::DigestOfFile(W(installer)));
    ASSERT_TRUE(m_updater.StoreUpdateFileForLaterUsage(W(installer), digest));
    EXPECT_EQ(ReadFileBytes(Update(".sha256")), digest);

    // A wrong or malformed digest keeps nothing new; the earlier store stays.
    const std::string other = Download("other.bin", "other bytes");
    EXPECT_FALSE(m_updater.StoreUpdateFileForLaterUsage(W(other), digest));
    EXPECT_FALSE(m_updater.StoreUpdateFileForLaterUsage(W(other), "xyz"));
    EXPECT_EQ(N(m_updater.GetUpdateFile()), Update("setup.bin"));

    // A stored file that no longer has its digest, or whose digest is gone, is never started.
    InstallUpdaterProgram();
    WriteFileBytes(Update("setup.bin"), "replaced by someone");
    EXPECT_FALSE(m_updater.RunUpdaterExecutable(L"ArchiCAD"));
    EXPECT_FALSE(m_updater.RunUpdateInstallation());
    ASSERT_TRUE(m_updater.StoreUpdateFileForLaterUsage(W(installer), digest));
    fs::remove(Update(".sha256"));
    EXPECT_FALSE(m_updater.RunUpdaterExecutable(L"ArchiCAD"));
    EXPECT_FALSE(m_updater.RunUpdateInstallation());
    EXPECT_NE(LoggerTestAccess::Console().find("Stored update file has no digest to check"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(Module("runs.txt")));
    // Nothing is left of the refused runs.
    for (const auto& entry : fs::directory_iterator(N(CUtils::GetTempPathKX())))
        EXPECT_NE(entry.path().filename().string().rfind("update-run-", 0), 0u) << entry.path();
}

// The stored installer is swapped for another program, and back, while it is run again and
// again: whatever the moment, the program started is the one stored.
TEST_F(KorvexUpdaterTest, ASwappedInstallerNeverRuns)
{
    const std::string genuine = m_dir.File("dl/installer");
    fs::copy_file(KORVEX_UPDATER_STANDIN, genuine);
    ASSERT_TRUE(m_updater.StoreUpdateFileForLaterUsage(W(genuine), HexDigestOf(genuine)));
    const std::string marker = m_dir.File("swapped-ran");
    const std::string other = m_dir.File("dl/other");
    WriteFileBytes(other, "#!/bin/sh\necho ran >> '" + marker + "'\n");
    fs::permissions(other, fs::perms::owner_all);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string staged = m_dir.File("dl/staged");
        for (int round = 0; !stop; ++round)
        {
            fs::copy_file(round % 2 == 0 ? other : genuine, staged, fs::copy_options::overwrite_existing);
            fs::permissions(staged, fs::perms::owner_all);
            fs::rename(staged, Update("installer"));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        fs::copy_file(genuine, Update("installer"), fs::copy_options::overwrite_existing);
    });
    int started = 0;
    for (int run = 0; run < 150; ++run)
        started += m_updater.RunUpdateInstallation() ? 1 : 0;
    stop = true;
    swapper.join();
    EXPECT_GT(started, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker)) << ReadFileBytes(marker);
}

// One test for every start of the stand-in: whether it runs is a machine-wide question.
TEST_F(KorvexUpdaterTest, TheUpdaterProgramAndTheInstallerAreStartedAndLeftRunning)
{
    TakeUpdaterTurn();
    // Nothing stored.
    EXPECT_FALSE(m_updater.RunUpdaterExecutable(L"ArchiCAD"));
    EXPECT_NE(LoggerTestAccess::Console().find("GetUpdateFile length is less than 4.\n"), std::string::npos);

    // No updater program: the error box.
    ASSERT_TRUE(m_updater.StoreUpdateFileForLaterUsage(W(Download("setup.bin", "x"))));
    EXPECT_FALSE(m_updater.RunUpdaterExecutable(L"ArchiCAD"));
    EXPECT_NE(LoggerTestAccess::Console().find(
                  "VevEzaDe - Could not create process of Zentrak_Updater.exe - err: 2\n"),
              std::string::npos);
    const auto shown = UserInterface::GetShownRequests();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, L"Error");
    EXPECT_EQ(shown[0].text, L"Could not create process of Zentrak_Updater.exe - err: 2");
    EXPECT_EQ(shown[0].icon, UserInterface::Icon::Error);

    // Started with the host's id, and it outlives the call; a second call while it runs
    // starts nothing.
    InstallUpdaterProgram();
    WriteFileBytes(Module("linger"), "");
    ASSERT_TRUE(m_updater.RunUpdaterExecutable(L"ArchiCAD"));
    EXPECT_EQ(WaitForRuns(1), Module("Zentrak_Updater.exe") + "\tArchiCAD\n");
    int64_t running = 0;
    EXPECT_TRUE(CUtils::IsProcessRunning(L"Zentrak_Updater.exe", true, running));
    EXPECT_TRUE(m_updater.RunUpdaterExecutable(L"ArchiCAD"));
    EXPECT_NE(LoggerTestAccess::Console().find("Updater process is already running.\n"), std::string::npos);
    fs::remove(Module("linger"));
    EXPECT_TRUE(UpdaterProgramEnds());
    EXPECT_EQ(WaitForRuns(1), Module("Zentrak_Updater.exe") + "\tArchiCAD\n");

    // The installer runs silently, from a copy of the stored file in a private folder of
    // its run (it need not be a program where it is stored).
    fs::remove(Module("runs.txt"));
    fs::copy_file(KORVEX_UPDATER_STANDIN, m_dir.File("dl/installer"));
    ASSERT_TRUE(m_updater.StoreUpdateFileForLaterUsage(W(m_dir.File("dl/installer"))));
    fs::permissions(Update("installer"), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(m_updater.RunUpdateInstallation());
    const std::string runs = InstallerRuns();
    ASSERT_FALSE(runs.empty());
    const fs::path copy = fs::path(runs).parent_path() / "installer";
    EXPECT_EQ(ReadFileBytes(runs), copy.string() + "\t/SP-\t/SILENT\t/FORCECLOSEAPPLICATIONS\n");
    EXPECT_EQ(ReadFileBytes(copy.string()), ReadFileBytes(Update("installer")));
    EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(Update("runs.txt")));
}

TEST_F(KorvexUpdaterTest, TheUpdateFolderIsEmptiedOnlyAfterItsWriteTest)
{
    ASSERT_TRUE(m_updater.StoreUpdateFileForLaterUsage(W(Download("setup.bin", "x"))));
    // A file where the test folder goes: the write test fails, nothing is deleted.
    WriteFileBytes(Update("testDir"), "");
    m_updater.DeleteUpdateFiles();
    EXPECT_TRUE(fs::exists(Update("setup.bin")));
    // The folder helper reports its own failure first.
    const auto shown = UserInterface::GetShownRequests();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().title, L"Invalid update file path");
    EXPECT_EQ(shown.back().text, L"Invalid update file path");
    EXPECT_EQ(shown.back().icon, UserInterface::Icon::None);

    fs::remove(Update("testDir"));
    m_updater.DeleteUpdateFiles();
    EXPECT_FALSE(fs::exists(Module("update")));
}

// With nothing stored, an add-on's end (and a run of the installer) looks no further: a
// process that holds the update folder's turn and never lets go holds none of them up.
TEST_F(KorvexUpdaterTest, WithNothingStoredAHeldTurnHoldsUpNoEnd)
{
    const std::string turn = NamedMutex::LockFilePath("Global_Korvex.Update.Folder");
    {
        NamedMutex create("Global_Korvex.Update.Folder");
    } // makes the lock file
    ServerTest::Peer holder(ServerTest::ClientsCommand({"lock", turn}), m_dir.File("holder.txt"));
    ASSERT_TRUE(holder.WaitForOutput("locked")) << holder.Output();
    auto addon = MakeAddon();
    addon->AddonFinished();
    EXPECT_FALSE(m_updater.RunUpdaterExecutable(L"ArchiCAD"));
    EXPECT_FALSE(m_updater.RunUpdateInstallation());
    const std::string log = LoggerTestAccess::Console();
    EXPECT_NE(log.find("GetUpdateFile length is less than 4.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("The update folder is busy"), std::string::npos) << log;
}

TEST_F(KorvexUpdaterTest, TheBrowserEndingHandsAStoredUpdateToTheUpdaterOnce)
{
    InstallUpdaterProgram();
    ASSERT_TRUE(m_updater.StoreUpdateFileForLaterUsage(W(Download("setup.bin", "x"))));
    WriteFileBytes(Module("linger"), "");
    auto addon = MakeAddon();
    addon->AddonFinished();
    const std::string expected = Module("Zentrak_Updater.exe") + "\t" + N(CUtils::GetModuleId(false)) + "\n";
    EXPECT_EQ(WaitForRuns(1), expected);
    // The add-on's end finds it still running. An updater it started all the same would have
    // noted its run once every updater has ended.
    addon.reset();
    fs::remove(Module("linger"));
    ASSERT_TRUE(UpdaterProgramEnds());
    EXPECT_EQ(ReadFileBytes(Module("runs.txt")), expected);
}
} // namespace
