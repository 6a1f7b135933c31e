#include "Config.h"
#include "BackgroundProcess.h"
#include "CUtils.h"
#include "ConfigTestHelpers.h"
#include "LoggerTestAccess.h"
#include "Network/CookiesManager.h"
#include "TestSupport.h"
#include "platform/UserInterface.h"
#include "text/LocalizationManager.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using KorvexTest::W;
using KorvexTest::N;
using KorvexTest::FileConfig;
using KorvexTest::ReadFileBytes;
using KorvexTest::TempDir;
using KorvexTest::WriteFileBytes;

struct Settings
{
    TempDir dir;
    std::string path = dir.File("config.ini");
    explicit Settings(const std::string& text) { WriteFileBytes(path, text); }
    FileConfig Open() const { return FileConfig(path); }
    std::string Text() const { return ReadFileBytes(path); }
};

TEST(Configuration, ReadsOnlyTheZentrakSection)
{
    Settings file("top=1\n[zentrak]\nlower=1\n[ Zentrak ]\nblank=1\n[Zentrak\nstill=outside\n"
                  "[Zentrak]\r\nConsoleLog = 0\r\n; note=1\nkey=a=b\nwith = value ; note\nnoequals\n=empty\n"
                  "dup=1\ndup=2\n[Other]\nother=1\n");
    FileConfig config = file.Open();
    EXPECT_EQ(config.GetIntProperty("consoleLog", 1), 0);
    EXPECT_EQ(config.GetProperty(std::string("CONSOLELOG")), L"0");
    EXPECT_EQ(config.GetProperty(std::string("key")), L"a=b");
    EXPECT_EQ(config.GetProperty(std::string("with")), L"value ; note");
    EXPECT_EQ(config.GetProperty(std::string("dup")), L"2");
    for (const char* absent : {"top", "lower", "blank", "still", "other", "noequals", "; note"})
        EXPECT_EQ(config.GetProperty(std::string(absent)), L"") << absent;
    EXPECT_EQ(config.GetProperties().size(), 4u);
}

TEST(Configuration, NumbersAndSwitchesFallBackToTheirDefaults)
{
    struct Case
    {
        const char* value;
        int number;
        bool flag;
    } cases[] = {
        {"12abc", 12, true}, {"abc", -5, true}, {"-999999", -5, true}, {"99999999999999999999", -5, true},
        {"on", 1, true},     {"OFF", 0, false}, {"Yes", -5, true},     {"ON", 1, true},
        {"0", 0, false},     {"true", 1, true}, {"", -5, true},        {"  7", 7, true},
    };
    for (const Case& c : cases)
    {
        Settings file(std::string("[Zentrak]\nv=") + c.value + "\n");
        FileConfig config = file.Open();
        EXPECT_EQ(config.GetIntProperty("v", -5), c.number) << c.value;
        EXPECT_EQ(config.GetBoolProperty("v", true), c.flag) << c.value;
    }
}

TEST(Configuration, SetPropertyEditsTheFileInPlace)
{
    Settings file("; keep me\n[Zentrak]\nProxy = old\nfileLog=1\n\n[Other]\nx=1\n");
    FileConfig config = file.Open();
    EXPECT_TRUE(config.SetProperty(std::string("PROXY"), std::string("direct")));
    EXPECT_TRUE(config.SetProperty(std::string("lang"), std::wstring(L"de")));
    EXPECT_EQ(file.Text(), "; keep me\n[Zentrak]\nproxy=direct\nfileLog=1\n\nlang=de\n[Other]\nx=1\n");
    EXPECT_EQ(file.Open().GetProperty(std::string("lang")), L"de");

    // The same value again writes nothing.
    struct stat before
    {
    };
    ASSERT_EQ(stat(file.path.c_str(), &before), 0);
    EXPECT_FALSE(config.SetProperty(std::string("proxy"), std::string("direct")));
    EXPECT_FALSE(config.SetProperty(std::string("absent"), std::string("")));
    struct stat after
    {
    };
    ASSERT_EQ(stat(file.path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

    EXPECT_TRUE(config.SetPropertyToDefault(std::string("proxy")));
    EXPECT_EQ(file.Open().GetProperty(std::string("proxy")), L"");
}

// A new key closes its section's settings; a section that is there, with or without settings,
// is the section (a second header would make a file that python's configparser refuses, which
// reads every result back with the key in its one section).
TEST(Configuration, NewKeysGoWhereTheSectionIsMissingOrEmpty)
{
    struct Case
    {
        const char* before;
        const char* after;
    } cases[] = {
        {"", "[Zentrak]\nk=v\n"},
        {"[Other]\na=1", "[Other]\na=1\n[Zentrak]\nk=v\n"},
        {"[Zentrak]\n[Other]\nx=1\n", "[Zentrak]\nk=v\n[Other]\nx=1\n"},
        {"[Zentrak]\n; a note\n\n[Other]\n", "[Zentrak]\n; a note\n\nk=v\n[Other]\n"},
        {"[Other]\nx=1\n[Zentrak]\n", "[Other]\nx=1\n[Zentrak]\nk=v\n"},
        {"[Zentrak]", "[Zentrak]\nk=v\n"},
        {"[Zentrak]\r\n[Other]\r\n", "[Zentrak]\r\nk=v\r\n[Other]\r\n"},
        {"[Zentrak]\na=1\n", "[Zentrak]\na=1\nk=v\n"},
        {"[Zentrak]\na=1\n[Other]\nk=x\n", "[Zentrak]\na=1\nk=v\n[Other]\nk=x\n"},
    };
    TempDir dir;
    std::vector<std::string> files;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.before);
        const std::string path = dir.File("config" + std::to_string(files.size()) + ".ini");
        WriteFileBytes(path, c.before);
        EXPECT_TRUE(FileConfig(path).SetProperty(std::string("K"), std::string("v")));
        EXPECT_EQ(ReadFileBytes(path), c.after);
        EXPECT_EQ(FileConfig(path).GetProperty(std::string("k")), L"v");
        files.push_back(path);
    }
    std::vector<std::string> argv = {
        "python3", "-c",
        "import configparser, sys\n"
        "for path in sys.argv[1:]:\n"
        "    parser = configparser.ConfigParser(interpolation=None, strict=True)\n"
        "    try:\n"
        "        parser.read(path, encoding='utf-8')\n"
        "        print(parser['Zentrak']['k'], end=' ')\n"
        "    except configparser.Error as e:\n"
        "        print(type(e).__name__, end=' ')\n"};
    argv.insert(argv.end(), files.begin(), files.end());
    std::string expected;
    for (size_t i = 0; i < files.size(); ++i)
        expected += "v ";
    EXPECT_EQ(KorvexTest::RunCommand(argv).output, expected);
}

// Each line keeps its end as it was (line feed, carriage return and line feed, none at the
// end of the file) and a UTF-8 byte-order mark stays and is read past: python's configparser
// reads each file back with one section holding the settings.
TEST(Configuration, LineEndsAndTheByteOrderMarkStayAsTheyWere)
{
    struct Case
    {
        const char* before;
        const char* after; // once proxy is set to b
    };
    const Case cases[] = {
        {"[Zentrak]\r\nlang=cs\r\n[B]\r\nx=1\r\n", "[Zentrak]\r\nlang=cs\r\nproxy=b\r\n[B]\r\nx=1\r\n"},
        {"[Zentrak]\r\nproxy=a\nlang=cs\r\n", "[Zentrak]\r\nproxy=b\nlang=cs\r\n"},
        {"[Zentrak]\nlang=cs\nproxy=a", "[Zentrak]\nlang=cs\nproxy=b"},
        {"[Zentrak]\r\nlang=cs", "[Zentrak]\r\nlang=cs\r\nproxy=b\r\n"},
        {"; only a note\r\n[B]\r\nlang=en\r\n",
         "; only a note\r\n[B]\r\nlang=en\r\n[Zentrak]\r\nproxy=b\r\n"},
        {"\xEF\xBB\xBF[Zentrak]\r\nlang=cs\r\n", "\xEF\xBB\xBF[Zentrak]\r\nlang=cs\r\nproxy=b\r\n"},
        {"\xEF\xBB\xBF[Zentrak]\nproxy=a\nlang=cs\n", "\xEF\xBB\xBF[Zentrak]\nproxy=b\nlang=cs\n"},
        {"\xEF\xBB\xBF", "\xEF\xBB\xBF[Zentrak]\nproxy=b\n"},
    };
    TempDir dir;
    std::vector<std::string> files;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.before);
        const std::string path = dir.File("config" + std::to_string(files.size()) + ".ini");
        WriteFileBytes(path, c.before);
        const bool hasLang = std::string(c.before).find("[Zentrak]") != std::string::npos;
        EXPECT_EQ(hasLang ? L"cs" : L"", FileConfig(path).GetProperty(std::string("lang")));
        EXPECT_TRUE(FileConfig(path).SetProperty(std::string("proxy"), std::string("b")));
        EXPECT_EQ(c.after, ReadFileBytes(path));
        EXPECT_EQ(L"b", FileConfig(path).GetProperty(std::string("proxy")));
        files.push_back(path);
    }
    std::vector<std::string> argv = {
        "python3", "-c",
        "import configparser, sys\n"
        "for path in sys.argv[1:]:\n"
        "    parser = configparser.ConfigParser(interpolation=None, strict=True)\n"
        "    parser.read(path, encoding='utf-8-sig')\n"
        "    print(','.join(parser.sections()), parser['Zentrak']['proxy'])\n"};
    argv.insert(argv.end(), files.begin(), files.end());
    const KorvexTest::CommandResult python = KorvexTest::RunCommand(argv);
    EXPECT_EQ("Zentrak,B b\nZentrak b\nZentrak b\nZentrak b\nB,Zentrak b\nZentrak b\nZentrak b\nZentrak b\n",
              python.output);
}

// Another program holding the lock of the settings' writers (as a writer at work holds it:
// exclusively, on the private lock file) fails a write once the lock wait passes without its
// holder writing: logged, the file as it was; the writes of other threads fail the same way
// instead of queueing behind it. Once it lets go, writes go through. The lock file is the
// user's own: no other user can open it to hold it.
TEST(Configuration, AHeldLockFailsAWriteAfterTheLockWait)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("python3"));
    Settings file("[Zentrak]\nproxy=a\n");
    const std::string lock = file.path + ".lock";
    WriteFileBytes(lock, "");
    ASSERT_EQ(0, chmod(lock.c_str(), 0600));
    const bool otherUser = geteuid() == 0 && KorvexTest::HaveProgram("setpriv");
    const auto nobodyLocks = [&]
    {
        return KorvexTest::RunCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "flock",
                                       "-n", "-s", lock, "true"})
                   .exitCode == 0;
    };
    if (otherUser)
    {
        ASSERT_EQ(0, chmod(file.dir.Path().c_str(), 0755));
    }

    {
        KorvexTest::BackgroundProcess holder({"python3", "-c",
                                              "import fcntl, sys\n"
                                              "lock = open(sys.argv[1])\n"
                                              "fcntl.flock(lock, fcntl.LOCK_EX)\n"
                                              "print('held', flush=True)\n"
                                              "sys.stdin.read()\n",
                                              lock},
                                             file.dir.File("holder.txt"), true);
        ASSERT_TRUE(holder.WaitForOutput("held")) << holder.Output();
        // In a child: the write failure's warning is shown at most once in 10 s per process.
        const auto result = KorvexTest::RunInChildProcess(
            [&]
            {
                LoggerTestAccess::CaptureConsole();
                std::atomic<int> written{0};
                std::vector<std::thread> writers;
                for (int i = 0; i < 3; ++i)
                    writers.emplace_back(
                        [&, i]
                        {
                            FileConfig config(file.path);
                            config.SetLockWaitMs(200);
                            written +=
                                config.SetProperty(std::string("proxy"), "t" + std::to_string(i)) ? 1 : 0;
                        });
                for (std::thread& writer : writers)
                    writer.join();
                const std::string log = LoggerTestAccess::Console();
                const bool logged =
                    log.find("stayed locked by another program for 200 ms") != std::string::npos;
                return std::to_string(written.load()) + (logged ? " logged" : " not logged: " + log);
            });
        EXPECT_EQ("0 logged", result.text);
        EXPECT_EQ("[Zentrak]\nproxy=a\n", file.Text());
    }
    EXPECT_TRUE(file.Open().SetProperty(std::string("proxy"), std::string("b")));
    EXPECT_EQ("[Zentrak]\nproxy=b\n", file.Text());
    struct stat status
    {
    };
    ASSERT_EQ(0, stat(lock.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777);
    if (otherUser)
    {
        EXPECT_FALSE(nobodyLocks());
    }
}

// A key or value past its bound, or a change that would grow the file past its bound, is
// refused with ConfigTooLargeError, nothing stored (in the file or the object). A file
// already past the bound, written before there was one, still reads, refuses to grow, and
// takes changes that keep or cut its size.
TEST(Configuration, SettingsPastTheirBoundsAreRefused)
{
    constexpr size_t Bound = ConfigImpl::MaxEntryBytes;
    Settings file("[Zentrak]\nproxy=a\n");
    FileConfig config = file.Open();
    const std::wstring atBound(Bound, L'v');
    EXPECT_TRUE(config.SetProperty(L"big", atBound));
    const std::string before = file.Text();
    const std::pair<std::wstring, std::wstring> refused[] = {
        {L"big", atBound + L"v"},
        {std::wstring(Bound + 1, L'k'), L"v"},
        {L"wide", std::wstring(Bound / 2, wchar_t(0x10D)) + L"x"}, // two bytes each in UTF-8
    };
    for (const auto& [key, value] : refused)
    {
        EXPECT_THROW(config.SetProperty(key, value), ConfigTooLargeError)
            << key.size() << " " << value.size();
        EXPECT_EQ(before, file.Text());
    }
    EXPECT_EQ(atBound, config.GetProperty(std::string("big")));

    bool proxy, lang, restart;
    Json::Value one;
    one["lang"] = "de";
    one["p"] = std::string(Bound + 1, 'x');
    Json::Value many;
    for (int i = 0; i < 40; ++i)
        many["k" + std::to_string(i)] = std::string(30000, 'x');
    for (const Json::Value* values : {&one, &many})
    {
        EXPECT_THROW(config.SetFromJson(*values, proxy, lang, restart), ConfigTooLargeError);
        EXPECT_EQ(before, file.Text());
        EXPECT_EQ(L"", config.GetProperty(std::string("lang")));
        EXPECT_EQ(L"", config.GetProperty(std::string("k0")));
    }

    Settings huge("[Zentrak]\nproxy=a\nhuge=" + std::string(ConfigImpl::MaxFileBytes, 'h') + "\n");
    FileConfig old = huge.Open();
    EXPECT_EQ(ConfigImpl::MaxFileBytes, old.GetProperty(std::string("huge")).size());
    const std::string hugeBefore = huge.Text();
    EXPECT_THROW(old.SetProperty(std::string("proxy"), std::string("longer")), ConfigTooLargeError);
    EXPECT_EQ(hugeBefore, huge.Text());
    EXPECT_EQ(L"a", old.GetProperty(std::string("proxy")));
    EXPECT_TRUE(old.SetProperty(std::string("proxy"), std::string("b")));
    EXPECT_TRUE(old.SetPropertyToDefault(std::string("huge")));
    EXPECT_EQ("[Zentrak]\nproxy=b\nhuge=\n", huge.Text());
}

// A post's members are set together and the file written once: one replacement of the
// file (watched with inotify), every member in it; when that write fails nothing is stored.
TEST(Configuration, SetFromJsonWritesTheFileOnceOrNotAtAll)
{
    Settings file("[Zentrak]\nlang=cs\n[Other]\nx=1\n");
    Json::Value values;
    for (int i = 0; i < 500; ++i)
        values["key" + std::to_string(i)] = "value" + std::to_string(i);
    values["lang"] = "de";
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, file.dir.Path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    bool proxy = false, lang = false, restart = false;
    EXPECT_TRUE(file.Open().SetFromJson(values, proxy, lang, restart));
    EXPECT_TRUE(lang);
    int replaced = 0;
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
        for (char* at = events; at < events + n;
             at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
        {
            const auto* event = reinterpret_cast<inotify_event*>(at);
            replaced += (event->mask & IN_MOVED_TO) != 0 && std::string(event->name) == "config.ini" ? 1 : 0;
        }
    close(watch);
    EXPECT_EQ(1, replaced);
    FileConfig read = file.Open();
    EXPECT_EQ(L"de", read.GetProperty(std::string("lang")));
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(L"value" + std::to_wstring(i), read.GetProperty("key" + std::to_string(i))) << i;
    const std::string text = file.Text();
    EXPECT_EQ(0u, text.find("[Zentrak]\nlang=de\nkey0=value0\nkey1=value1\n"));
    EXPECT_NE(std::string::npos, text.find("key99=value99\n[Other]\nx=1\n"));

    // A write that fails (the settings in a folder that is not there) stores nothing; in a
    // child, since its warning is shown at most once in 10 s per process.
    const auto result = KorvexTest::RunInChildProcess(
        [&]
        {
            FileConfig missing(file.dir.File("no/such/config.ini"));
            Json::Value two;
            two["lang"] = "en";
            two["proxy"] = "direct";
            bool proxyChanged = false, langChanged = false, restartNeeded = false;
            std::string thrown = "nothing thrown";
            try
            {
                missing.SetFromJson(two, proxyChanged, langChanged, restartNeeded);
            }
            catch (const std::runtime_error& e)
            {
                thrown = e.what();
            }
            return thrown + "|" + std::to_string(proxyChanged || langChanged || restartNeeded) + "|" +
                   std::to_string(missing.GetProperties().size());
        });
    EXPECT_EQ("Unable to modify config file|0|0", result.text);
}

// The settings are read again only when the file changed: handles of an unchanged file share
// what was read (a line that is no UTF-8, logged at each reading of the file, counts the
// readings), and a change, in place by another program or a rewrite of this process, is read
// by the next handle.
TEST(Configuration, TheFileIsReadAgainOnlyWhenItChanged)
{
    Settings file("[Zentrak]\nnote=caf\xE9\nproxy=a\n");
    // Modified an hour ago: settled, past any time stamp's granularity.
    const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, file.path.c_str(), times, 0));
    LoggerTestAccess::CaptureConsole();
    const auto readings = []
    {
        const std::string log = LoggerTestAccess::Console();
        size_t count = 0;
        for (size_t at = log.find("are not UTF-8"); at != std::string::npos;
             at = log.find("are not UTF-8", at + 1))
            ++count;
        return count;
    };
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(L"a", file.Open().GetProperty(std::string("proxy")));
    EXPECT_EQ(1u, readings());

    WriteFileBytes(file.path, "[Zentrak]\nnote=caf\xE9\nproxy=z\n"); // in place, the same size
    EXPECT_EQ(L"z", file.Open().GetProperty(std::string("proxy")));
    EXPECT_EQ(2u, readings());
    EXPECT_TRUE(file.Open().SetProperty(std::string("proxy"), std::string("b")));
    EXPECT_EQ(L"b", file.Open().GetProperty(std::string("proxy")));
    LoggerTestAccess::Drop();
}

TEST(Configuration, EntriesThatWouldBreakTheFileAreRefused)
{
    Settings file("[Zentrak]\nproxy=a\n");
    FileConfig config = file.Open();
    for (const auto& [key, value] :
         std::vector<std::pair<std::wstring, std::wstring>>{{L"proxy", L"x\n[Zentrak]\nproxy=y"},
                                                            {L"proxy", L"x\ry"},
                                                            {L"a=b", L"v"},
                                                            {L"[s]", L"v"},
                                                            {L";k", L"v"},
                                                            {L"", L"v"},
                                                            {L"k\n", L"v"}})
        EXPECT_THROW(config.SetProperty(key, value), ConfigEntryError) << N(key);
    // A key with a control character no reader takes for what was meant: refused, named with
    // the character escaped, through either writer; nothing stored.
    for (const auto& [key, shown] : std::vector<std::pair<std::wstring, std::string>>{
             {std::wstring(L"a\0b", 3), "a\\u0000b"},
             {L"bell\a", "bell\\u0007"},
             {L"esc\x1bseq", "esc\\u001Bseq"},
             {L"in\tner", "in\\u0009ner"},
             {L"del\x7F", "del\\u007F"}})
    {
        const std::string text = "Invalid configuration entry: the key \"" + shown + "\" holds a control character";
        try
        {
            config.SetProperty(key, L"v");
            ADD_FAILURE() << shown << " taken";
        }
        catch (const ConfigEntryError& e)
        {
            EXPECT_EQ(std::string(e.what()), text);
        }
        Json::Value posted;
        posted["lang"] = "cs";
        posted[N(key)] = "v";
        bool proxyChanged = false, langChanged = false, restartNeeded = false;
        try
        {
            config.SetFromJson(posted, proxyChanged, langChanged, restartNeeded);
            ADD_FAILURE() << shown << " taken";
        }
        catch (const ConfigEntryError& e)
        {
            EXPECT_EQ(std::string(e.what()), text);
        }
        EXPECT_EQ(file.Text(), "[Zentrak]\nproxy=a\n");
        EXPECT_EQ(config.GetProperty(std::string("lang")), L"");
    }

    Json::Value injected;
    injected["lang"] = "cs";
    injected["proxy"] = "\n[Zentrak]\nproxy=x";
    bool proxyChanged = false, langChanged = false, restartNeeded = false;
    EXPECT_THROW(config.SetFromJson(injected, proxyChanged, langChanged, restartNeeded), ConfigEntryError);
    // A list or an object has no text to store: refused, naming the member and what it is.
    for (const auto& [shape, text] : std::vector<std::pair<Json::Value, std::string>>{
             {Json::Value(Json::arrayValue), "a list"}, {Json::Value(Json::objectValue), "an object"}})
    {
        Json::Value shaped;
        shaped["lang"] = "cs";
        shaped["layers"] = shape;
        try
        {
            config.SetFromJson(shaped, proxyChanged, langChanged, restartNeeded);
            ADD_FAILURE() << text << " taken";
        }
        catch (const ConfigEntryError& e)
        {
            EXPECT_EQ(std::string(e.what()), "Invalid configuration entry: the value of \"layers\" is " +
                                                 text +
                                                 "; a setting holds a text, a number, true, false or null");
        }
    }
    // Text that is not UTF-8 would be stored as nothing: the whole object is refused.
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{{"proxy", "caf\xE9"},
                                                                                      {"pr\xFFoxy", "b"}})
    {
        Json::Value undecodable;
        undecodable["lang"] = "cs";
        undecodable[name] = text;
        EXPECT_THROW(config.SetFromJson(undecodable, proxyChanged, langChanged, restartNeeded),
                     ConfigEntryError)
            << text;
    }
    // Nothing of the refused objects was stored.
    EXPECT_EQ(file.Text(), "[Zentrak]\nproxy=a\n");
    EXPECT_EQ(config.GetProperty(std::string("lang")), L"");

    // Ordinary keys beside them, written by either writer, read back by a fresh object.
    const std::vector<std::pair<std::string, std::string>> ordinary = {
        {"Fl\xC3\xA4" "che_m\xC2\xB2", "20 m\xC2\xB2"}, {"temp_\xC2\xB0" "C", "21\xC2\xB0"},
        {"share%", "100%"}, {"under_score", "a_b"}};
    for (size_t i = 0; i < ordinary.size(); ++i)
    {
        const auto& [key, value] = ordinary[i];
        if (i % 2 == 0)
        {
            EXPECT_TRUE(config.SetProperty(CUtils::StringUTF8ToWstring(key), CUtils::StringUTF8ToWstring(value)))
                << key;
            continue;
        }
        Json::Value posted;
        posted[key] = value;
        EXPECT_NO_THROW(config.SetFromJson(posted, proxyChanged, langChanged, restartNeeded)) << key;
    }
    const FileConfig reread = file.Open();
    for (const auto& [key, value] : ordinary)
        EXPECT_EQ(CUtils::WstringToStringUTF8(reread.GetProperty(CUtils::StringUTF8ToWstring(key))), value) << key;
}

// A C++ host's own keys, as it writes them in its source (UTF-8 through the narrow
// overloads, which take each byte for a character: a continuation byte from 0x80 to 0x9F
// becomes U+0080 to U+009F), are stored, changed and reset through either narrow writer, and
// read back by a fresh object as they were written.
TEST(Configuration, NarrowKeysOfEveryScriptAreStoredChangedAndReset)
{
    Settings file("[Zentrak]\n");
    const std::vector<std::string> keys = {
        "Ma\xC3\x9F", "Gr\xC3\xB6\xC3\x9F" "e", "\xC3\x9C" "bersicht", "\xC4\x8C\xC3\xADsla", "\xC5\x99" "ada",
        "\xE6\x97\xA5\xE6\x9C\xAC", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80", "Fl\xC3\xA4" "che",
        "caf\xC3\xA9", "m\xC2\xB2", "c1\xC2\x85"};
    for (const std::string& key : keys)
    {
        SCOPED_TRACE(key);
        {
            FileConfig config = file.Open();
            EXPECT_TRUE(config.SetProperty(key, std::string("first")));
        }
        EXPECT_EQ(file.Open().GetProperty(key), L"first");
        {
            FileConfig config = file.Open();
            EXPECT_TRUE(config.SetProperty(key, std::wstring(L"second \u00E9")));
        }
        EXPECT_EQ(file.Open().GetProperty(key), L"second \u00E9");
        {
            FileConfig config = file.Open();
            EXPECT_TRUE(config.SetPropertyToDefault(key));
        }
        EXPECT_EQ(file.Open().GetProperty(key), L"");
    }
    // Each key kept one line of its own.
    const std::string text = file.Text();
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), keys.size() + 1) << text;
}

// A key an earlier release stored with a character no new key may hold (a tab, a C0 control)
// reads, and is changed, reset and posted back like any other; a new one is still refused.
TEST(Configuration, AKeyStoredEarlierWithAControlCharacterCanStillBeChanged)
{
    struct Case
    {
        const char* name;
        std::wstring key;
        std::string line;
    };
    const Case cases[] = {
        {"a tab", L"in\tner", "in\tner"},
        {"an escape", L"esc\x1bseq", "esc\x1bseq"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Settings file("[Zentrak]\n" + c.line + "=old\nproxy=a\n");
        EXPECT_EQ(file.Open().GetProperty(c.key), L"old");
        {
            FileConfig config = file.Open();
            EXPECT_TRUE(config.SetProperty(c.key, L"changed"));
        }
        EXPECT_EQ(file.Text(), "[Zentrak]\n" + c.line + "=changed\nproxy=a\n");
        {
            FileConfig config = file.Open();
            EXPECT_TRUE(config.SetPropertyToDefault(c.key));
        }
        EXPECT_EQ(file.Open().GetProperty(c.key), L"");
        {
            FileConfig config = file.Open();
            Json::Value posted;
            posted["lang"] = "cs";
            posted[N(c.key)] = "posted";
            bool proxyChanged = false, langChanged = false, restartNeeded = false;
            EXPECT_NO_THROW(config.SetFromJson(posted, proxyChanged, langChanged, restartNeeded));
        }
        const FileConfig reread = file.Open();
        EXPECT_EQ(reread.GetProperty(c.key), L"posted");
        EXPECT_EQ(reread.GetProperty(std::string("lang")), L"cs");
        // A new key with the same character is refused, also after a look-up entered nothing.
        FileConfig config = file.Open();
        const std::wstring fresh = c.key + L"2";
        EXPECT_FALSE(config.SetProperty(fresh, L""));
        EXPECT_THROW(config.SetProperty(fresh, L"v"), ConfigEntryError);
        EXPECT_EQ(file.Open().GetProperty(fresh), L"");
    }
}

// A value its reader would not read back as it was given (blanks or tabs around it, which the
// reader drops) is refused with its reason, through SetProperty and SetFromJson alike, nothing
// stored; what the file held before, written by earlier versions or by hand, reads as it
// always did (quotes are part of a value) and stays byte for byte.
TEST(Configuration, ValuesThatWouldNotReadBackAreRefused)
{
    const std::string before = "[Zentrak]\nquoted = \"  q  \" \nplain=  a  b  \n";
    Settings file(before);
    FileConfig config = file.Open();
    EXPECT_EQ(L"\"  q  \"", config.GetProperty(std::string("quoted")));
    EXPECT_EQ(L"a  b", config.GetProperty(std::string("plain")));
    const std::string reason =
        "Invalid configuration entry: values must not begin or end with a blank or a tab, "
        "which the settings file does not keep";
    for (const std::wstring value : {L"  a  b  ", L"\t", L" ", L" x", L"x ", L"x\t", L"\tx"})
    {
        SCOPED_TRACE(N(value));
        for (const char* key : {"plain", "new"})
        {
            try
            {
                config.SetProperty(std::string(key), value);
                ADD_FAILURE() << "stored: " << key;
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_EQ(reason, e.what());
            }
        }
        Json::Value values;
        values["lang"] = "cs";
        values["plain"] = N(value);
        bool proxyChanged = false, langChanged = false, restartNeeded = false;
        EXPECT_THROW(config.SetFromJson(values, proxyChanged, langChanged, restartNeeded),
                     std::runtime_error);
    }
    EXPECT_EQ(before, file.Text());
    EXPECT_EQ(L"a  b", config.GetProperty(std::string("plain")));
    EXPECT_EQ(L"", config.GetProperty(std::string("lang")));
    // The lines of earlier versions stay as they were beside a change.
    EXPECT_TRUE(config.SetProperty(std::string("lang"), std::string("cs")));
    EXPECT_EQ(before + "lang=cs\n", file.Text());
    FileConfig again = file.Open();
    EXPECT_EQ(L"\"  q  \"", again.GetProperty(std::string("quoted")));
    EXPECT_EQ(L"a  b", again.GetProperty(std::string("plain")));
}

TEST(Configuration, TextWithoutAUtf8FormIsRefusedAndTheFileKeepsEveryKey)
{
    const std::string before = "[Zentrak]\nproxy=a\nlang=cs\n[Other]\nx=1\n";
    Settings file(before);
    FileConfig config = file.Open();
    const struct
    {
        std::wstring key, value;
    } cases[] = {
        {L"proxy", std::wstring(L"a") + wchar_t(0xD800) + L"b"},      // lone high surrogate
        {L"proxy", std::wstring(L"x") + wchar_t(0xD83D)},             // high surrogate at the end
        {std::wstring(L"k") + wchar_t(0xDC00), L"v"},                 // lone low surrogate in the key
        {L"new", std::wstring(1, wchar_t(0xDE00)) + wchar_t(0xD83D)}, // pair in the wrong order
    };
    for (const auto& c : cases)
    {
        EXPECT_FALSE(config.SetProperty(c.key, c.value)) << N(c.key);
        EXPECT_EQ(file.Text(), before) << N(c.key);
    }
    EXPECT_EQ(config.GetProperty(std::string("proxy")), L"a");
    EXPECT_EQ(file.Open().GetProperties().size(), 2u);
    // A valid pair is text like any other.
    const std::wstring horse = std::wstring(L"h") + wchar_t(0xD83D) + wchar_t(0xDC0E);
    EXPECT_TRUE(config.SetProperty(L"proxy", horse));
    EXPECT_EQ(file.Text(), "[Zentrak]\nproxy=h\xF0\x9F\x90\x8E\nlang=cs\n[Other]\nx=1\n");
}

// One byte that is no UTF-8 costs its own line and nothing else: the other settings read,
// can be changed, and the bad line stays in the file byte for byte.
TEST(Configuration, ALineThatIsNotUtf8CostsOnlyItself)
{
    struct Case
    {
        const char* before;
        const char* after; // once proxy is set to b
        const char* lang;
    };
    const Case cases[] = {
        {"[Zentrak]\r\n; caf\xE9\r\nproxy=a\r\nlang=cs\r\n",
         "[Zentrak]\r\n; caf\xE9\r\nproxy=b\r\nlang=cs\r\n", "cs"},
        // A setting line whose value does not decode is skipped, and kept.
        {"[Zentrak]\nnote=Caf\xE9\nproxy=a\nlang=cs\n", "[Zentrak]\nnote=Caf\xE9\nproxy=b\nlang=cs\n", "cs"},
        // A bad line of the key itself reads as no setting; the new value comes after it.
        {"[Zentrak]\nproxy=\xFF\nlang=cs\n", "[Zentrak]\nproxy=\xFF\nlang=cs\nproxy=b\n", "cs"},
        // A bad header opens no section: its lines still belong to the one before.
        {"[Zentrak]\nlang=de\n[\xC0\x80]\nproxy=a\n", "[Zentrak]\nlang=de\n[\xC0\x80]\nproxy=b\n", "de"},
        {"\xFE\xFF[Zentrak]\n[Zentrak]\nlang=en\n", "\xFE\xFF[Zentrak]\n[Zentrak]\nlang=en\nproxy=b\n", "en"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.before);
        Settings file(c.before);
        FileConfig config = file.Open();
        EXPECT_EQ(c.lang, N(config.GetProperty(std::string("lang"))));
        EXPECT_TRUE(config.SetProperty(std::string("proxy"), std::string("b")));
        EXPECT_EQ(c.after, file.Text());
        FileConfig again = file.Open();
        EXPECT_EQ(L"b", again.GetProperty(std::string("proxy")));
        EXPECT_EQ(c.lang, N(again.GetProperty(std::string("lang"))));
    }
}

// A file read with NUL bytes where no setting holds them (as a file system may give a file
// just renamed in: all zeros, zeros after its last line, or a sector of them before the rest of
// a line) is not what the writer would rewrite, so the write is refused, logged, and the file
// stays byte for byte; a file without them, or with a value or a key that holds one as a
// writer wrote it (an earlier release took such keys), is written as ever.
TEST(Configuration, AFileReadWithNulBytesIsNeverWrittenBack)
{
    const std::string zeros(4096, '\0');
    const std::string cases[] = {
        zeros,
        std::string("[Zentrak]\nlang=cs\n") + zeros,
        std::string("[Zentrak]\nla") + std::string(512, '\0') + "ng=cs\nproxy=a\n",
    };
    for (const std::string& before : cases)
    {
        SCOPED_TRACE(before.size());
        Settings file(before);
        // In a child: a failed write's warning is shown at most once in 10 s per process.
        const auto result = KorvexTest::RunInChildProcess(
            [&]
            {
                LoggerTestAccess::CaptureConsole();
                const bool written = file.Open().SetProperty(std::string("proxy"), std::string("b"));
                const bool said = LoggerTestAccess::Console().find(
                                      "reads with NUL bytes where no setting holds them") != std::string::npos;
                LoggerTestAccess::Drop();
                return std::string(written ? "written" : "refused") + (said ? ", logged" : "");
            });
        EXPECT_EQ(result.text, "refused, logged");
        EXPECT_EQ(file.Text(), before);
    }
    const std::pair<std::string, std::string> ordinaries[] = {
        {"[Zentrak]\nlang=cs\n", "[Zentrak]\nlang=cs\nproxy=b\n"},
        {std::string("[Zentrak]\nnul=a\0b\n", 18), std::string("[Zentrak]\nnul=a\0b\nproxy=b\n", 26)},
        {std::string("[Zentrak]\nla\0ng=cs\nproxy=a\n", 27), std::string("[Zentrak]\nla\0ng=cs\nproxy=b\n", 27)},
        {std::string("[Zentrak]\n\0=x\n", 14), std::string("[Zentrak]\n\0=x\nproxy=b\n", 22)},
    };
    for (const auto& [before, after] : ordinaries)
    {
        SCOPED_TRACE(before.size());
        Settings ordinary(before);
        EXPECT_TRUE(ordinary.Open().SetProperty(std::string("proxy"), std::string("b")));
        EXPECT_EQ(ordinary.Text(), after);
        // And the next write too: what the writer wrote, the next one takes.
        EXPECT_TRUE(ordinary.Open().SetProperty(std::string("lang"), std::string("de")));
    }
}

// Keys and values are stored as a reader of their line reads them back: what is set reads
// back through a fresh object, and setting a key again replaces its one line.
TEST(Configuration, WhatIsSetReadsBackAndKeepsOneLine)
{
    struct Case
    {
        std::wstring key;
        std::wstring value;
        std::wstring readKey;  // the key a reader of the file finds
        std::wstring readBack; // the value it finds
        std::string line;      // the line in the file
    };
    const std::wstring emoji = W("\xF0\x9F\x98\x80");
    const Case cases[] = {
        {L" spacedkey ", L"v", L"spacedkey", L"v", "spacedkey=v"},
        {L"\tTabbed", L"v", L"tabbed", L"v", "tabbed=v"},
        {L"inner key", L"inner value", L"inner key", L"inner value", "inner key=inner value"},
        {L"MixedCase", L"KeepsCase", L"mixedcase", L"KeepsCase", "mixedcase=KeepsCase"},
        {L"inner", L"a  b\tc", L"inner", L"a  b\tc", "inner=a  b\tc"},
        // Only blanks and tabs are dropped around a value: other spaces stay.
        {L"spaces", L"\u00A0x\u3000", L"spaces", L"\u00A0x\u3000", "spaces=\xC2\xA0x\xE3\x80\x80"},
        {L"nul", std::wstring(L"a\0b", 3), L"nul", std::wstring(L"a\0b", 3), std::string("nul=a\0b", 7)},
        {W("\xC5\xBElu\xC5\xA5"), W("k\xC5\xAF\xC5\x88 ") + emoji, W("\xC5\xBElu\xC5\xA5"),
         W("k\xC5\xAF\xC5\x88 ") + emoji, "\xC5\xBElu\xC5\xA5=k\xC5\xAF\xC5\x88 \xF0\x9F\x98\x80"},
        {L"percent_", L"50% \"quoted\" 'single' a=b ;c", L"percent_", L"50% \"quoted\" 'single' a=b ;c",
         "percent_=50% \"quoted\" 'single' a=b ;c"},
        {L"long", std::wstring(10000, L'x'), L"long", std::wstring(10000, L'x'),
         "long=" + std::string(10000, 'x')},
        {L"number", L"-9223372036854775808", L"number", L"-9223372036854775808",
         "number=-9223372036854775808"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(N(c.key));
        Settings file("[Zentrak]\nother=1\n");
        FileConfig config = file.Open();
        EXPECT_TRUE(config.SetProperty(c.key, c.value));
        EXPECT_EQ(c.readBack, config.GetProperty(c.key));
        EXPECT_EQ(c.readBack, file.Open().GetProperty(c.readKey));
        EXPECT_EQ(c.readBack, file.Open().GetProperty(c.key));
        // Again with the same value: nothing to write; with another: the one line changes.
        EXPECT_FALSE(file.Open().SetProperty(c.key, c.value));
        EXPECT_TRUE(file.Open().SetProperty(c.key, L"second"));
        EXPECT_EQ("[Zentrak]\nother=1\n" + N(c.readKey) + "=second\n", file.Text());
        EXPECT_TRUE(file.Open().SetProperty(c.key, c.value));
        EXPECT_EQ("[Zentrak]\nother=1\n" + c.line + "\n", file.Text());
    }
}

// A settings file that is a link (to a file several users share) is written where the link
// leads, replaced there as a whole; the link stays. A read-only settings file is not
// written: the change fails, with the write warning, and the file keeps its text.
TEST(Configuration, ALinkedSettingsFileIsWrittenWhereItLeadsAndAReadOnlyOneNot)
{
    TempDir dir;
    std::filesystem::create_directories(dir.File("team"));
    std::filesystem::create_directories(dir.File("user"));
    WriteFileBytes(dir.File("team/config.ini"), "[Zentrak]\nproxy=a\n");
    std::filesystem::create_symlink("../team/config.ini", dir.File("user/config.ini"));
    {
        FileConfig config(dir.File("user/config.ini"));
        EXPECT_EQ(L"a", config.GetProperty(std::string("proxy")));
        EXPECT_TRUE(config.SetProperty(std::string("proxy"), std::string("b")));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("user/config.ini")));
    EXPECT_EQ("[Zentrak]\nproxy=b\n", ReadFileBytes(dir.File("team/config.ini")));
    EXPECT_EQ(L"b", FileConfig(dir.File("user/config.ini")).GetProperty(std::string("proxy")));

    ASSERT_EQ(0, chmod(dir.File("team/config.ini").c_str(), 0444));
    for (const char* path : {"team/config.ini", "user/config.ini"})
    {
        // In a child: the warning is shown at most once in 10 s per process.
        const auto result = KorvexTest::RunInChildProcess(
            [&]
            {
                UserInterface::Reset();
                FileConfig config(dir.File(path));
                const bool written = config.SetProperty(std::string("proxy"), std::string("c"));
                return std::string(written ? "written" : "refused") + "," +
                       std::to_string(UserInterface::GetShownRequests().size());
            });
        EXPECT_EQ("refused,1", result.text) << path;
        EXPECT_EQ("[Zentrak]\nproxy=b\n", ReadFileBytes(dir.File("team/config.ini"))) << path;
    }
    struct stat status
    {
    };
    ASSERT_EQ(0, stat(dir.File("team/config.ini").c_str(), &status));
    EXPECT_EQ(0444u, status.st_mode & 07777);
}

TEST(Configuration, SetFromJsonReportsWhatChanged)
{
    struct Case
    {
        const char* json;
        bool result, proxy, lang, restart;
    } cases[] = {
        {R"({"clientdownload": false})", true, false, false, false},
        {R"({"lang": "en"})", false, false, false, false},
        {R"({"lang": "de"})", true, false, true, false},
        {R"({"proxy": "direct"})", true, true, false, true},
        {R"({"build_type": "beta"})", true, false, false, true},
        {R"({"download_untested_plugins": true})", true, false, false, true},
        {R"({"download_untested_plugins": "off"})", false, false, false, false},
        {R"({})", false, false, false, false},
    };
    for (const Case& c : cases)
    {
        Settings file("[Zentrak]\nclientdownload=true\nlang=en\n");
        Json::Value values;
        Json::Reader().parse(c.json, values);
        bool proxy = true, lang = true, restart = true;
        EXPECT_EQ(file.Open().SetFromJson(values, proxy, lang, restart), c.result) << c.json;
        EXPECT_EQ(proxy, c.proxy) << c.json;
        EXPECT_EQ(lang, c.lang) << c.json;
        EXPECT_EQ(restart, c.restart) << c.json;
    }

    // A request for false is stored even while the key is absent (readers default to true).
    Settings absent("[Zentrak]\n");
    Json::Value off;
    off["clientdownload"] = false;
    bool proxy, lang, restart;
    EXPECT_TRUE(absent.Open().SetFromJson(off, proxy, lang, restart));
    EXPECT_FALSE(absent.Open().GetBoolProperty("clientdownload", true));
}

TEST(Configuration, ConfiguredFoldersAreCreatedOrFallBack)
{
    TempDir dir;
    Settings file("[Zentrak]\nKorvex objects=" + dir.File("objects") + "\nifcdb=" + dir.File("db/sub/k.db") +
                  "\nKorvex textures=" + dir.File("plain") + "/\n");
    WriteFileBytes(dir.File("plain"), "a file, not a folder");
    FileConfig config = file.Open();
    EXPECT_EQ(N(config.GetObjectsDir()), dir.File("objects") + "/");
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("objects")));
    EXPECT_EQ(N(config.GetIFCDBFile()), dir.File("db/sub/k.db"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("db/sub")));
    // Where the product folder has none, the user's own data folder holds it (not made).
    EXPECT_EQ(config.GetTexturesDir(), Config::GetUserDataDir() + L"Korvex textures");
}

TEST(Configuration, HandleRefusesAnUninitializedObject)
{
    // A factory whose objects skip Reset.
    struct Unreset : Config_Default
    {
        Unreset() : Config_Default(L"unused.ini") {}
        static void Install()
        {
            RegisterFactory([]() -> ConfigImpl* { return new Unreset(); });
        }
    };
    Unreset::Install();
    {
        Config config;
        EXPECT_FALSE(config->IsInitialized());
        try
        {
            config();
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(),
                         "Config not yet initialized. Didn't you forget to call ConfigImpl::Reset?");
        }
    }
    FileConfig::Release();
    Config config;
    EXPECT_TRUE(config().IsInitialized());
    EXPECT_TRUE(config().GetConfigFile().empty());
    EXPECT_EQ(Config::GetMinidumpType(), 80);
}

// Each writer sets its own keys through its own handle; none may lose another's keys.
std::string WriteKeys(const std::string& path, const std::string& writer, int count)
{
    FileConfig config(path);
    int written = 0;
    for (int i = 0; i < count; ++i)
        written += config.SetProperty(writer + "_key" + std::to_string(i), writer + std::to_string(i)) ? 1 : 0;
    return std::to_string(written);
}

// Every writer's keys are there, and the line the file held before unless it had none.
void ExpectEveryKey(const std::string& path, const std::vector<std::string>& writers, int count,
                    bool hadBefore = true)
{
    FileConfig config(path);
    EXPECT_EQ(hadBefore ? "kept" : "", N(config.GetProperty(std::string("before"))));
    int missing = 0;
    for (const std::string& writer : writers)
        for (int i = 0; i < count; ++i)
            missing += N(config.GetProperty(writer + "_key" + std::to_string(i))) == writer + std::to_string(i)
                           ? 0
                           : 1;
    EXPECT_EQ(0, missing) << "of " << writers.size() * count << " keys";
}

// Python's configparser finds every writer's keys in the file too.
std::string PythonFindsEveryKey(const std::string& path, const std::vector<std::string>& writers, int count)
{
    std::vector<std::string> argv = {"python3", "-c",
                                     "import configparser, sys\n"
                                     "parser = configparser.ConfigParser(interpolation=None, strict=True)\n"
                                     "parser.read(sys.argv[1], encoding='utf-8')\n"
                                     "keys, count = parser['Zentrak'], int(sys.argv[2])\n"
                                     "print(all(keys.get(w + '_key' + str(i)) == w + str(i) for w in sys.argv[3:] "
                                     "for i in range(count)))\n",
                                     path, std::to_string(count)};
    argv.insert(argv.end(), writers.begin(), writers.end());
    return KorvexTest::RunCommand(argv).output;
}

// Users the tests switch to (they run as root): each with a group of its own, and a group
// that some of them share.
struct TestUser
{
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups; // besides its own
};
constexpr gid_t SharingGroup = 65530;
const TestUser Administrator{0, 0, {}};
const TestUser SettingsOwner{65534, 65534, {SharingGroup}};
const TestUser GroupMember{65533, 65533, {SharingGroup}};
const TestUser Outsider{65532, 65532, {}};
const TestUser FolderOwner{65531, 65531, {}};

// Python for programs run as another user (whose PATH may lead to one of root's own).
constexpr const char* SystemPython = "/usr/bin/python3";

// The body of a forked child, run as the user.
std::function<std::string()> AsUser(const TestUser& user, const std::function<std::string()>& body)
{
    return [user, body]
    {
        if (user.uid != 0 &&
            (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0))
            return std::string("cannot switch user");
        return body();
    };
}

// A program run as the user.
std::vector<std::string> AsUserCommand(const TestUser& user, const std::vector<std::string>& argv)
{
    std::string groups;
    for (const gid_t group : user.groups)
        groups += (groups.empty() ? "" : ",") + std::to_string(group);
    std::vector<std::string> command = {"setpriv", "--reuid=" + std::to_string(user.uid),
                                        "--regid=" + std::to_string(user.gid),
                                        groups.empty() ? "--clear-groups" : "--groups=" + groups};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// Whether the user can take a shared lock on the file at once (open it and lock it).
bool CanLock(const TestUser& user, const std::string& path)
{
    return KorvexTest::RunCommand(AsUserCommand(user, {"flock", "-n", "-s", path, "true"})).exitCode == 0;
}

// One setting written by a forked child as the user, with the lock wait given: "written" or
// "refused", and what the child logged.
// Waits until nobody holds the file locked (taken and let go at once); false after a minute.
bool WaitUntilUnlocked(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            close(fd);
        if (free)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string WriteAs(const TestUser& user, const std::string& path, const std::string& value, int lockWaitMs = 5000)
{
    return KorvexTest::RunInChildProcess(AsUser(user,
                                                [&]
                                                {
                                                    LoggerTestAccess::CaptureConsole();
                                                    FileConfig config(path);
                                                    config.SetLockWaitMs(lockWaitMs);
                                                    const bool written =
                                                        config.SetProperty(std::string("proxy"), value);
                                                    return std::string(written ? "written|" : "refused|") +
                                                           LoggerTestAccess::Console();
                                                }))
        .text;
}

// What stands in a folder: each name with its owner, group and permission bits.
std::string FolderContent(const std::string& folder)
{
    std::string content;
    for (const std::string& name : KorvexTest::FileNames(folder))
    {
        struct stat st = {};
        lstat((folder + "/" + name).c_str(), &st);
        content += name + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                   std::to_string(st.st_mode & 07777) + "; ";
    }
    return content;
}

// A folder owned by the user with the mode given (made with its parents' modes set so that
// every test user may reach it).
std::string MakeFolder(const TempDir& dir, const std::string& name, uid_t owner, gid_t group, mode_t mode)
{
    EXPECT_EQ(0, chmod(dir.Path().c_str(), 0755));
    const std::string folder = dir.File(name);
    EXPECT_EQ(0, mkdir(folder.c_str(), 0700));
    EXPECT_EQ(0, chown(folder.c_str(), owner, group));
    EXPECT_EQ(0, chmod(folder.c_str(), mode));
    return folder;
}

// A file of the user's with the text and mode given.
void MakeFile(const std::string& path, const std::string& text, uid_t owner, gid_t group, mode_t mode)
{
    WriteFileBytes(path, text);
    EXPECT_EQ(0, chown(path.c_str(), owner, group));
    EXPECT_EQ(0, chmod(path.c_str(), mode));
}

TEST(Configuration, WriterThreadsKeepEachOthersKeys)
{
    Settings file("[Zentrak]\nbefore=kept\n");
    const std::vector<std::string> writers = {"a", "b", "c", "d"};
    std::vector<std::string> results(writers.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < writers.size(); ++t)
        threads.emplace_back([&, t] { results[t] = WriteKeys(file.path, writers[t], 100); });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& written : results)
        EXPECT_EQ("100", written);
    ExpectEveryKey(file.path, writers, 100);
}

TEST(Configuration, WriterProcessesKeepEachOthersKeys)
{
    Settings file("[Zentrak]\nbefore=kept\n");
    const std::vector<std::string> writers = {"p", "q"};
    std::vector<std::function<std::string()>> bodies;
    for (const std::string& writer : writers)
        bodies.push_back([&] { return WriteKeys(file.path, writer, 200); });
    for (const KorvexTest::ChildResult& result : KorvexTest::RunInChildProcesses(bodies))
        EXPECT_EQ("200", result.text);
    ExpectEveryKey(file.path, writers, 200);
}

// Where the lock file beside the settings cannot serve their writers (another user's private
// file, as a run as the administrator of earlier versions left it; a link; a FIFO; no room for
// its name beside a name of 255 bytes), and where the settings are shared with another user
// who cannot use that lock file, the writers take turns at the second lock file beside it:
// three processes setting their keys at once keep every one, python reads them all back, and
// what stood at the lock file's name stays as it was.
TEST(Configuration, WritersTakeTurnsWhereTheLockFileCannotServeThem)
{
    constexpr uid_t OtherUser = 65534;
    struct Case
    {
        const char* what;
        std::string name; // of the settings file
        // Makes what stands at the lock's name, and gives the folder and the file their owners.
        std::function<void(const std::string& folder, const std::string& path, const std::string& lock)> prepare;
        std::vector<bool> asOtherUser; // of each writer
    };
    TempDir elsewhere;
    const std::string target = elsewhere.File("target");
    WriteFileBytes(target, "not a lock");
    const auto giveToOtherUser = [](const std::string& folder, const std::string& path)
    {
        ASSERT_EQ(0, chown(folder.c_str(), OtherUser, OtherUser));
        ASSERT_EQ(0, chown(path.c_str(), OtherUser, OtherUser));
    };
    const auto privateLockFile = [](const std::string& lock)
    {
        WriteFileBytes(lock, "");
        ASSERT_EQ(0, chmod(lock.c_str(), 0600));
    };
    const Case cases[] = {
        {"the administrator's lock file", "config.ini",
         [&](const std::string& folder, const std::string& path, const std::string& lock)
         {
             privateLockFile(lock);
             giveToOtherUser(folder, path);
         },
         {true, true, true}},
        {"settings shared with another user", "config.ini",
         [&](const std::string& folder, const std::string& path, const std::string& lock)
         {
             privateLockFile(lock);
             ASSERT_EQ(0, chmod(folder.c_str(), 0777));
             ASSERT_EQ(0, chmod(path.c_str(), 0666));
         },
         {false, true, true}},
        {"a link", "config.ini",
         [&](const std::string&, const std::string&, const std::string& lock) { std::filesystem::create_symlink(target, lock); },
         {false, false, false}},
        {"a FIFO", "config.ini",
         [](const std::string&, const std::string&, const std::string& lock) { ASSERT_EQ(0, mkfifo(lock.c_str(), 0600)); },
         {false, false, false}},
        {"a name of 255 bytes", std::string(251, 'c') + ".ini", [](const std::string&, const std::string&, const std::string&) {},
         {false, false, false}},
    };
    std::string leftOut;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const bool otherUser = std::find(c.asOtherUser.begin(), c.asOtherUser.end(), true) != c.asOtherUser.end();
        if (otherUser && geteuid() != 0)
        {
            // Switching to another user needs root: the case is left out, and said below.
            leftOut += std::string(leftOut.empty() ? "" : ", ") + c.what;
            continue;
        }
        TempDir dir;
        const std::string path = dir.File(c.name);
        WriteFileBytes(path, "[Zentrak]\nbefore=kept\n");
        const std::string lock = path + ".lock";
        c.prepare(dir.Path(), path, lock);
        struct stat planted = {};
        const bool hasLock = lstat(lock.c_str(), &planted) == 0;
        const std::vector<std::string> writers = {"p", "q", "r"};
        std::vector<std::function<std::string()>> bodies;
        for (size_t i = 0; i < writers.size(); ++i)
            bodies.push_back(
                [&, i]
                {
                    if (c.asOtherUser[i] && (setgid(OtherUser) != 0 || setuid(OtherUser) != 0))
                        return std::string("cannot switch user");
                    return WriteKeys(path, writers[i], 100);
                });
        for (const KorvexTest::ChildResult& result : KorvexTest::RunInChildProcesses(bodies))
            EXPECT_EQ("100", result.text);
        ExpectEveryKey(path, writers, 100);
        const KorvexTest::CommandResult python = KorvexTest::RunCommand(
            {"python3", "-c",
             "import configparser, sys\n"
             "parser = configparser.ConfigParser(interpolation=None, strict=True)\n"
             "parser.read(sys.argv[1], encoding='utf-8')\n"
             "keys = parser['Zentrak']\n"
             "print(all(keys.get(w + '_key' + str(i)) == w + str(i) for w in 'pqr' for i in range(100)))\n",
             path});
        EXPECT_EQ("True\n", python.output);
        struct stat after = {};
        EXPECT_EQ(hasLock, lstat(lock.c_str(), &after) == 0);
        EXPECT_EQ(planted.st_ino, after.st_ino);
        EXPECT_EQ(planted.st_mode, after.st_mode);
        EXPECT_EQ(planted.st_uid, after.st_uid);
    }
    EXPECT_EQ("not a lock", ReadFileBytes(target));
    if (!leftOut.empty())
        GTEST_SKIP() << "not root: the cases with another user were left out (" << leftOut << ")";
}

// The administrator working with the user's settings (an installer, a tool run with the
// user's home) takes the same turn as the user's own writers: two processes of the user and
// one of the administrator setting their keys at once keep every one, whether the user's
// writers made the lock file first or the administrator did (as the user's, so that the user's
// writers can use it), and whether the settings file was there or the first write made it.
// Everything in the user's folder stays or becomes the user's, the settings file the
// administrator made too (private to the user, in the folder's group): the user reads it and
// writes it.
TEST(Configuration, TheAdministratorTakesTheUsersTurn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the administrator and another user need root (CI runs as root)";
    const TestUser& user = SettingsOwner;
    for (const bool settingsThere : {true, false})
        for (const bool userFirst : {true, false})
        {
            SCOPED_TRACE(std::string(settingsThere ? "settings there" : "no settings yet") + ", " +
                         (userFirst ? "the user's writers came first" : "the administrator came first"));
            TempDir dir;
            const std::string folder = MakeFolder(dir, "user", user.uid, user.gid, 0700);
            const std::string path = folder + "/config.ini";
            if (settingsThere)
                MakeFile(path, "[Zentrak]\nbefore=kept\n", user.uid, user.gid, 0644);
            EXPECT_EQ("1", KorvexTest::RunInChildProcess(AsUser(userFirst ? user : Administrator,
                                                               [&] { return WriteKeys(path, "first", 1); }))
                               .text);
            // The first write reads back for the user.
            EXPECT_EQ("first0", KorvexTest::RunInChildProcess(
                                    AsUser(user, [&] { return N(FileConfig(path).GetProperty("first_key0")); }))
                                    .text);
            const std::vector<std::string> writers = {"u", "v", "root"};
            const std::vector<KorvexTest::ChildResult> results =
                KorvexTest::RunInChildProcesses({AsUser(user, [&] { return WriteKeys(path, "u", 100); }),
                                                 AsUser(user, [&] { return WriteKeys(path, "v", 100); }),
                                                 [&] { return WriteKeys(path, "root", 100); }});
            for (const KorvexTest::ChildResult& result : results)
                EXPECT_EQ("100", result.text);
            ExpectEveryKey(path, writers, 100, settingsThere);
            EXPECT_EQ("True\n", PythonFindsEveryKey(path, writers, 100));
            for (const std::string& name : KorvexTest::FileNames(folder))
            {
                SCOPED_TRACE(name);
                struct stat st = {};
                ASSERT_EQ(0, lstat((folder + "/" + name).c_str(), &st));
                EXPECT_EQ(user.uid, st.st_uid);
                EXPECT_EQ(user.gid, st.st_gid);
                EXPECT_EQ(name == "config.ini" && settingsThere ? 0644u : 0600u, st.st_mode & 07777);
                EXPECT_TRUE(name == "config.ini" || name == "config.ini.lock" || name == ".config.ini.kx-turn");
            }
        }
}

// Where the lock file cannot serve and the second lock file cannot either (FIFOs at both
// names), no writer has a turn to take: the write is refused, also the administrator's, and
// the file stays as it was.
TEST(Configuration, AWriteWithoutATurnToTakeIsRefused)
{
    Settings file("[Zentrak]\nproxy=a\n");
    ASSERT_EQ(0, mkfifo((file.path + ".lock").c_str(), 0600));
    ASSERT_EQ(0, mkfifo(file.dir.File(".config.ini.kx-turn").c_str(), 0600));
    // In a child: the write failure's warning is shown at most once in 10 s per process.
    const auto result = KorvexTest::RunInChildProcess(
        [&]
        {
            LoggerTestAccess::CaptureConsole();
            const bool written = file.Open().SetProperty(std::string("proxy"), std::string("b"));
            return std::string(written ? "written" : "refused") + "|" + LoggerTestAccess::Console();
        });
    EXPECT_EQ(0u, result.text.find("refused|")) << result.text;
    EXPECT_NE(std::string::npos,
              result.text.find("cannot be locked against its other writers (No locks available)"))
        << result.text;
    EXPECT_EQ("[Zentrak]\nproxy=a\n", file.Text());
}

// A reader of the settings (another user who may read them, not write them) holding a shared
// lock on the file never holds up its owner's writes, also where the lock file beside it
// cannot serve (a link left there): the writers' second lock file is one such a reader cannot
// even open.
TEST(Configuration, AReadersLockNeverHoldsUpTheOwnersWrites)
{
    if (geteuid() != 0 || !KorvexTest::HaveProgram("setpriv"))
        GTEST_SKIP() << "another user needs root and setpriv (CI has both)";
    ASSERT_TRUE(KorvexTest::HaveProgram("flock"));
    TempDir elsewhere;
    for (const bool lockFileServes : {true, false})
    {
        SCOPED_TRACE(lockFileServes ? "the lock file serves" : "a link at the lock file's name");
        Settings file("[Zentrak]\nproxy=a\n");
        ASSERT_EQ(0, chmod(file.dir.Path().c_str(), 0755));
        ASSERT_EQ(0, chmod(file.path.c_str(), 0644));
        if (!lockFileServes)
            std::filesystem::create_symlink(elsewhere.File("target"), file.path + ".lock");
        const std::vector<std::string> asReader = {"setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups"};
        std::vector<std::string> hold = asReader;
        hold.insert(hold.end(), {"flock", "-s", file.path, "sh", "-c", "echo held; exec cat"});
        KorvexTest::BackgroundProcess reader(hold, elsewhere.File("reader.txt"), true);
        ASSERT_TRUE(reader.WaitForOutput("held")) << reader.Output();
        FileConfig config = file.Open();
        config.SetLockWaitMs(200);
        EXPECT_TRUE(config.SetProperty(std::string("proxy"), std::string("b")));
        EXPECT_EQ("[Zentrak]\nproxy=b\n", file.Text());
        for (const std::string& lock : {file.path + ".lock", file.dir.File(".config.ini.kx-turn")})
        {
            struct stat st = {};
            if (lstat(lock.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
                continue;
            std::vector<std::string> take = asReader;
            take.insert(take.end(), {"flock", "-n", "-s", lock, "true"});
            EXPECT_NE(0, KorvexTest::RunCommand(take).exitCode) << lock << ": the reader took it";
        }
        EXPECT_EQ(lockFileServes, !std::filesystem::exists(file.dir.File(".config.ini.kx-turn")));
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere.File("target")));
}

// A settings file that another user's link leads to is never written by a writer who is not
// the link's maker, whether the link stands at the file's name or on the way to it: the
// administrator with the user's settings, led to a file of the administrator's in a folder
// only the administrator may write, or another member of a group led to a file the group
// shares, is refused and logged, with nothing written and nothing made on either side. The
// writer's own links and the administrator's lead their writes as before.
TEST(Configuration, NoWriterFollowsAnotherUsersLinkToTheSettings)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the administrator and other users need root (CI runs as root)";
    struct Case
    {
        const char* what;
        const TestUser* linkMaker;
        bool linkOnTheWay; // a link to the target's folder, not to the file
        bool toTheAdministratorsFile;
        const TestUser* writer;
        bool written;
    };
    const Case cases[] = {
        {"the user's link to the administrator's file, the administrator writing", &SettingsOwner, false, true,
         &Administrator, false},
        {"the user's link on the way to the administrator's file, the administrator writing", &SettingsOwner, true,
         true, &Administrator, false},
        {"the user's link to the group's file, another member writing", &SettingsOwner, false, false, &GroupMember,
         false},
        {"the user's link on the way to the group's file, another member writing", &SettingsOwner, true, false,
         &GroupMember, false},
        {"the user's link to the group's file, the user writing", &SettingsOwner, false, false, &SettingsOwner,
         true},
        {"the administrator's link to the group's file, the user writing", &Administrator, false, false,
         &SettingsOwner, true},
        {"the administrator's link on the way to its file, the administrator writing", &Administrator, true, true,
         &Administrator, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string administrators = MakeFolder(dir, "administrators", 0, 0, 0755);
        const std::string group = MakeFolder(dir, "group", SettingsOwner.uid, SharingGroup, 0770);
        const std::string home = MakeFolder(dir, "home", SettingsOwner.uid, SettingsOwner.gid, 0755);
        MakeFile(administrators + "/system.ini", "[Zentrak]\nproxy=a\n", 0, 0, 0644);
        MakeFile(group + "/shared.ini", "[Zentrak]\nproxy=a\n", SettingsOwner.uid, SharingGroup, 0660);
        const std::string targetFolder = c.toTheAdministratorsFile ? administrators : group;
        const std::string target = targetFolder + (c.toTheAdministratorsFile ? "/system.ini" : "/shared.ini");
        const std::string link = home + (c.linkOnTheWay ? "/settings" : "/config.ini");
        ASSERT_EQ(0, symlink((c.linkOnTheWay ? targetFolder : target).c_str(), link.c_str()));
        ASSERT_EQ(0, lchown(link.c_str(), c.linkMaker->uid, c.linkMaker->gid));
        const std::string path = c.linkOnTheWay ? link + "/" + target.substr(targetFolder.size() + 1) : link;
        const std::string before = FolderContent(targetFolder) + "|" + FolderContent(home);

        const std::string result = WriteAs(*c.writer, path, "b");
        if (c.written)
        {
            EXPECT_EQ(0u, result.find("written|")) << result;
            EXPECT_EQ("[Zentrak]\nproxy=b\n", ReadFileBytes(target));
            continue;
        }
        EXPECT_EQ(0u, result.find("refused|")) << result;
        EXPECT_NE(std::string::npos, result.find("is reached through a link of another user (uid " +
                                                 std::to_string(c.linkMaker->uid) + ")"))
            << result;
        EXPECT_EQ("[Zentrak]\nproxy=a\n", ReadFileBytes(target));
        EXPECT_EQ(before, FolderContent(targetFolder) + "|" + FolderContent(home));
    }
}

// A group that shares its settings (a folder of the group's, with or without the set-group-ID
// bit, and a settings file the group may write) gives every member the same turn, whoever of
// them writes first: the second lock file is made in the settings file's group and readable
// by it. Two members and the administrator setting their keys at once keep every one. Where
// the group may only read the settings, a member's write is refused with nothing made, and
// the owner's second lock file is one no member can take.
TEST(Configuration, EveryWriterOfAGroupsSettingsTakesTheSameTurn)
{
    if (geteuid() != 0 || !KorvexTest::HaveProgram("setpriv"))
        GTEST_SKIP() << "other users need root and setpriv (CI has both)";
    struct Case
    {
        const char* what;
        mode_t folderMode;
        const TestUser* first;
    };
    const Case cases[] = {
        {"the owner first", 0770, &SettingsOwner},
        {"another member first", 0770, &GroupMember},
        {"another member first in a folder with the set-group-ID bit", 02770, &GroupMember},
    };
    const std::vector<std::string> writers = {"o", "m", "root"};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string folder = MakeFolder(dir, "group", SettingsOwner.uid, SharingGroup, c.folderMode);
        const std::string path = folder + "/config.ini";
        MakeFile(path, "[Zentrak]\nbefore=kept\n", SettingsOwner.uid, SharingGroup, 0660);
        EXPECT_EQ(0u, WriteAs(*c.first, path, "first").find("written|"));
        const std::vector<KorvexTest::ChildResult> results =
            KorvexTest::RunInChildProcesses({AsUser(SettingsOwner, [&] { return WriteKeys(path, "o", 100); }),
                                             AsUser(GroupMember, [&] { return WriteKeys(path, "m", 100); }),
                                             [&] { return WriteKeys(path, "root", 100); }});
        for (const KorvexTest::ChildResult& result : results)
            EXPECT_EQ("100", result.text);
        ExpectEveryKey(path, writers, 100);
        EXPECT_EQ("True\n", PythonFindsEveryKey(path, writers, 100));
        struct stat turn = {};
        ASSERT_EQ(0, stat((folder + "/.config.ini.kx-turn").c_str(), &turn));
        EXPECT_EQ(c.first->uid, turn.st_uid);
        EXPECT_EQ(SharingGroup, turn.st_gid);
        EXPECT_EQ(0640u, turn.st_mode & 07777);
    }

    SCOPED_TRACE("settings the group may only read");
    TempDir dir;
    const std::string folder = MakeFolder(dir, "group", SettingsOwner.uid, SharingGroup, 0770);
    const std::string path = folder + "/config.ini";
    MakeFile(path, "[Zentrak]\nproxy=a\n", SettingsOwner.uid, SharingGroup, 0640);
    EXPECT_EQ(0u, WriteAs(GroupMember, path, "by a reader").find("refused|"));
    EXPECT_EQ(std::vector<std::string>{"config.ini"}, KorvexTest::FileNames(folder));
    EXPECT_EQ(0u, WriteAs(SettingsOwner, path, "by the owner").find("written|"));
    EXPECT_EQ("[Zentrak]\nproxy=by the owner\n", ReadFileBytes(path));
    for (const std::string& lock : {folder + "/config.ini.lock", folder + "/.config.ini.kx-turn"})
    {
        struct stat st = {};
        ASSERT_EQ(0, stat(lock.c_str(), &st)) << lock;
        EXPECT_EQ(0600u, st.st_mode & 07777) << lock;
        EXPECT_FALSE(CanLock(GroupMember, lock)) << lock;
    }
}

// In a folder every user may write (mode 1777), only the settings file's owner, the folder's
// owner and the administrator may replace the file: what anyone else puts at the second lock
// file's name (a private file, a FIFO, a link, a folder, a file open to others that they hold
// locked) is nobody's turn. It holds up no write of the owner's or the administrator's, who
// take their turn at the owner's lock file, and stays as it was. Where they hold both names,
// the settings file itself is the turn. What the folder's owner holds there is a writer's
// turn, and waited for.
TEST(Configuration, WhatANonWriterPutsAtTheSecondLockFilesNameHoldsUpNoWrite)
{
    if (geteuid() != 0 || !KorvexTest::HaveProgram("setpriv") || !KorvexTest::HaveProgram("flock"))
        GTEST_SKIP() << "other users need root, setpriv and flock (CI has them all)";
    const auto othersThing = [](const std::string& path, const std::function<int(const char*)>& make)
    { return make(path.c_str()) == 0 && lchown(path.c_str(), Outsider.uid, Outsider.gid) == 0; };
    const auto openFile = [](const char* path) { return close(open(path, O_CREAT | O_WRONLY, 0644)); };
    const struct
    {
        const char* what;
        std::function<int(const char*)> make;
        bool held; // locked by its maker meanwhile
    } kinds[] = {
        {"a private file", [](const char* path) { return close(open(path, O_CREAT | O_WRONLY, 0600)); }, false},
        {"a FIFO", [](const char* path) { return mkfifo(path, 0666); }, false},
        {"a link", [](const char* path) { return symlink("config.ini", path); }, false},
        {"a folder", [](const char* path) { return mkdir(path, 0777); }, false},
        {"a file open to others, held locked", openFile, true},
    };
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.what);
        TempDir dir;
        const std::string folder = MakeFolder(dir, "shared", 0, 0, 01777);
        const std::string path = folder + "/config.ini";
        MakeFile(path, "[Zentrak]\nproxy=a\n", SettingsOwner.uid, SettingsOwner.gid, 0644);
        const std::string turn = folder + "/.config.ini.kx-turn";
        ASSERT_TRUE(othersThing(turn, kind.make));
        struct stat planted = {};
        ASSERT_EQ(0, lstat(turn.c_str(), &planted));
        std::unique_ptr<KorvexTest::BackgroundProcess> holder;
        if (kind.held)
        {
            holder = std::make_unique<KorvexTest::BackgroundProcess>(
                AsUserCommand(Outsider, {"flock", "-x", turn, "sh", "-c", "echo held; exec cat"}),
                dir.File("holder.txt"), true);
            ASSERT_TRUE(holder->WaitForOutput("held")) << holder->Output();
        }
        EXPECT_EQ(0u, WriteAs(SettingsOwner, path, "by the owner").find("written|"));
        EXPECT_EQ(0u, WriteAs(Administrator, path, "by the administrator").find("written|"));
        EXPECT_EQ("[Zentrak]\nproxy=by the administrator\n", ReadFileBytes(path));
        struct stat after = {};
        ASSERT_EQ(0, lstat(turn.c_str(), &after));
        EXPECT_EQ(planted.st_ino, after.st_ino);
        EXPECT_EQ(Outsider.uid, after.st_uid);
    }

    SCOPED_TRACE("both names taken by someone who may not replace the settings");
    {
        // Neither name serves: the settings file itself is the turn, so the owner and the
        // administrator still write, one at a time, keeping each other's keys, and what was
        // planted stays. A process holding the file itself locked is waited for (and the
        // write refused after the wait), as any other holder of the turn.
        TempDir dir;
        const std::string folder = MakeFolder(dir, "shared", 0, 0, 01777);
        const std::string path = folder + "/config.ini";
        MakeFile(path, "[Zentrak]\nbefore=kept\n", SettingsOwner.uid, SettingsOwner.gid, 0644);
        for (const char* name : {"config.ini.lock", ".config.ini.kx-turn"})
            ASSERT_TRUE(othersThing(folder + "/" + name, openFile));
        const std::vector<KorvexTest::ChildResult> results =
            KorvexTest::RunInChildProcesses({AsUser(SettingsOwner, [&] { return WriteKeys(path, "u", 50); }),
                                             AsUser(SettingsOwner, [&] { return WriteKeys(path, "v", 50); }),
                                             [&] { return WriteKeys(path, "root", 50); }});
        for (const KorvexTest::ChildResult& result : results)
            EXPECT_EQ("50", result.text);
        ExpectEveryKey(path, {"u", "v", "root"}, 50);
        for (const char* name : {"config.ini.lock", ".config.ini.kx-turn"})
        {
            struct stat st = {};
            ASSERT_EQ(0, lstat((folder + "/" + name).c_str(), &st));
            EXPECT_EQ(Outsider.uid, st.st_uid) << name;
        }
        {
            KorvexTest::BackgroundProcess holder(
                AsUserCommand(Outsider, {"flock", "-s", path, "sh", "-c", "echo held; exec cat"}),
                dir.File("holder.txt"), true);
            ASSERT_TRUE(holder.WaitForOutput("held")) << holder.Output();
            const std::string result = WriteAs(SettingsOwner, path, "held up", 200);
            EXPECT_EQ(0u, result.find("refused|")) << result;
            EXPECT_NE(std::string::npos, result.find("stayed locked by another program for 200 ms")) << result;
        }
        ASSERT_TRUE(WaitUntilUnlocked(path));
        EXPECT_EQ(0u, WriteAs(Administrator, path, "after").find("written|"));
        FileConfig config(path);
        EXPECT_EQ("after", N(config.GetProperty(std::string("proxy"))));
    }

    SCOPED_TRACE("the folder's owner holding the second lock file");
    TempDir dir;
    const std::string folder = MakeFolder(dir, "shared", FolderOwner.uid, FolderOwner.gid, 01777);
    const std::string path = folder + "/config.ini";
    MakeFile(path, "[Zentrak]\nproxy=a\n", SettingsOwner.uid, SettingsOwner.gid, 0644);
    {
        KorvexTest::BackgroundProcess holder(
            AsUserCommand(FolderOwner, {"flock", "-x", folder + "/.config.ini.kx-turn", "sh", "-c", "echo held; exec cat"}),
            dir.File("holder.txt"), true);
        ASSERT_TRUE(holder.WaitForOutput("held")) << holder.Output();
        const std::string result = WriteAs(SettingsOwner, path, "held up", 200);
        EXPECT_EQ(0u, result.find("refused|")) << result;
        EXPECT_NE(std::string::npos, result.find("stayed locked by another program for 200 ms")) << result;
    }
    EXPECT_EQ(0u, WriteAs(SettingsOwner, path, "after its turn").find("written|"));
    EXPECT_EQ("[Zentrak]\nproxy=after its turn\n", ReadFileBytes(path));
}

// A lock file that an older release left open to others (mode 0644), which a reader of another
// user opened while it was and holds, shared or exclusively, holds up no write of the owner's
// nor the administrator's: that reader could write neither the settings nor in their folder, so
// its hold is nobody's turn, and a fresh private lock file takes the old one's place at once;
// the reader cannot open that one. What is written reads back through a fresh reader and
// through python's configparser. With the reader still holding the old one, two processes of
// the user, the administrator and a writer of an older release, which locks the lock file by
// its name, setting their keys at once keep every one.
TEST(Configuration, ALockFileOthersCouldOpenIsReplacedBeforeItIsTrusted)
{
    if (geteuid() != 0 || !KorvexTest::HaveProgram("setpriv") || !KorvexTest::HaveProgram("flock") ||
        !KorvexTest::HaveProgram(SystemPython))
        GTEST_SKIP() << "other users need root, setpriv, flock and /usr/bin/python3 (CI has them all)";
    for (const auto& [hold, writer] : {std::make_pair("-s", &SettingsOwner), std::make_pair("-x", &SettingsOwner),
                                       std::make_pair("-x", &Administrator)})
    {
        SCOPED_TRACE(std::string(hold) + (writer == &Administrator ? " the administrator writing" : ""));
        TempDir dir;
        const std::string folder = MakeFolder(dir, "user", SettingsOwner.uid, SettingsOwner.gid, 0755);
        const std::string path = folder + "/config.ini";
        const std::string lock = path + ".lock";
        MakeFile(path, "[Zentrak]\nbefore=kept\n", SettingsOwner.uid, SettingsOwner.gid, 0644);
        MakeFile(lock, "", SettingsOwner.uid, SettingsOwner.gid, 0644);
        struct stat old = {};
        ASSERT_EQ(0, stat(lock.c_str(), &old));
        auto reader = std::make_unique<KorvexTest::BackgroundProcess>(
            AsUserCommand(Outsider, {"flock", hold, lock, "sh", "-c", "echo held; exec cat"}), dir.File("reader.txt"),
            true);
        ASSERT_TRUE(reader->WaitForOutput("held")) << reader->Output();

        const std::string result = WriteAs(*writer, path, "b", 200);
        ASSERT_EQ(0u, result.find("written|")) << result;
        EXPECT_EQ("[Zentrak]\nbefore=kept\nproxy=b\n", ReadFileBytes(path));
        EXPECT_EQ(L"b", FileConfig(path).GetProperty(L"proxy"));
        EXPECT_EQ("b\n", KorvexTest::RunCommand({SystemPython, "-c",
                                                 "import configparser, sys\n"
                                                 "parser = configparser.ConfigParser(interpolation=None)\n"
                                                 "parser.read(sys.argv[1], encoding='utf-8')\n"
                                                 "print(parser['Zentrak']['proxy'])\n",
                                                 path})
                              .output);
        struct stat fresh = {};
        ASSERT_EQ(0, stat(lock.c_str(), &fresh));
        EXPECT_NE(old.st_ino, fresh.st_ino);
        EXPECT_EQ(SettingsOwner.uid, fresh.st_uid);
        EXPECT_EQ(0600u, fresh.st_mode & 07777);
        EXPECT_FALSE(CanLock(Outsider, lock));
        // The administrator, who is not the folder's owner, takes the writers' second turn too.
        if (writer == &Administrator)
        {
            EXPECT_EQ((std::vector<std::string>{".config.ini.kx-turn", "config.ini", "config.ini.lock"}),
                      KorvexTest::FileNames(folder));
            continue;
        }
        EXPECT_EQ((std::vector<std::string>{"config.ini", "config.ini.lock"}), KorvexTest::FileNames(folder));

        // A writer of an older release: the lock file by its name, then the file rewritten.
        const auto olderRelease = [&]
        {
            return KorvexTest::RunCommand(
                       AsUserCommand(SettingsOwner,
                                     {SystemPython, "-c",
                                      "import fcntl, os, sys, time\n"
                                      "path, count = sys.argv[1], int(sys.argv[2])\n"
                                      "for i in range(count):\n"
                                      "    with open(path + '.lock') as lock:\n"
                                      "        deadline = time.monotonic() + 60\n"
                                      "        while True:\n"
                                      "            try:\n"
                                      "                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                                      "                break\n"
                                      "            except BlockingIOError:\n"
                                      "                if time.monotonic() > deadline:\n"
                                      "                    sys.exit('held up')\n"
                                      "                time.sleep(0.005)\n"
                                      "        text = open(path, encoding='utf-8').read()\n"
                                      "        with open(path + '.older', 'w', encoding='utf-8') as out:\n"
                                      "            out.write(text + 'older_key%d=older%d\\n' % (i, i))\n"
                                      "        os.replace(path + '.older', path)\n"
                                      "print(count, end='')\n",
                                      path, "100"}))
                .output;
        };
        const std::vector<std::string> writers = {"u", "v", "root", "older"};
        const std::vector<KorvexTest::ChildResult> results =
            KorvexTest::RunInChildProcesses({AsUser(SettingsOwner, [&] { return WriteKeys(path, "u", 100); }),
                                             AsUser(SettingsOwner, [&] { return WriteKeys(path, "v", 100); }),
                                             [&] { return WriteKeys(path, "root", 100); }, olderRelease});
        for (const KorvexTest::ChildResult& result : results)
            EXPECT_EQ("100", result.text);
        ExpectEveryKey(path, writers, 100);
        EXPECT_EQ("True\n", PythonFindsEveryKey(path, writers, 100));
    }
}

// A lock file left open to others that someone holds exclusively who may write the settings
// (a member of the group they let write) may be a writer's turn: it is never exchanged under
// its holder, the write is refused once the wait passes, and logged, and served once the
// holder lets go.
TEST(Configuration, AnOpenLockFileAWriterOfAnotherUserHoldsIsHonoured)
{
    if (geteuid() != 0 || !KorvexTest::HaveProgram("setpriv") || !KorvexTest::HaveProgram("flock"))
        GTEST_SKIP() << "other users need root, setpriv and flock (CI has them all)";
    TempDir dir;
    const std::string folder = MakeFolder(dir, "user", SettingsOwner.uid, SettingsOwner.gid, 0755);
    const std::string path = folder + "/config.ini";
    const std::string lock = path + ".lock";
    MakeFile(path, "[Zentrak]\nbefore=kept\n", SettingsOwner.uid, SharingGroup, 0664);
    MakeFile(lock, "", SettingsOwner.uid, SettingsOwner.gid, 0644);
    struct stat old = {};
    ASSERT_EQ(0, stat(lock.c_str(), &old));
    auto holder = std::make_unique<KorvexTest::BackgroundProcess>(
        AsUserCommand(GroupMember, {"flock", "-x", lock, "sh", "-c", "echo held; exec cat"}), dir.File("holder.txt"),
        true);
    ASSERT_TRUE(holder->WaitForOutput("held")) << holder->Output();
    const std::string refused = WriteAs(SettingsOwner, path, "b", 200);
    EXPECT_EQ(0u, refused.find("refused|")) << refused;
    EXPECT_NE(std::string::npos, refused.find("stayed locked by another program for 200 ms")) << refused;
    EXPECT_EQ("[Zentrak]\nbefore=kept\n", ReadFileBytes(path));
    struct stat still = {};
    ASSERT_EQ(0, stat(lock.c_str(), &still));
    EXPECT_EQ(old.st_ino, still.st_ino);
    EXPECT_EQ(0644u, still.st_mode & 07777);
    // Its holder gone (the command it ran ends with its input), the write is served.
    holder.reset();
    ASSERT_TRUE(WaitUntilUnlocked(lock));
    ASSERT_EQ(0u, WriteAs(SettingsOwner, path, "b", 200).find("written|"));
    EXPECT_EQ("[Zentrak]\nbefore=kept\nproxy=b\n", ReadFileBytes(path));
}

// A writer of an older release at work in its turn on a lock file left open to others is not
// overtaken by the one that puts a fresh lock file in its place: that one waits while the
// older writer makes progress, and its write then reads what the older one wrote.
TEST(Configuration, AnOlderWritersTurnOnTheOldLockFileIsWaitedFor)
{
    if (geteuid() != 0 || !KorvexTest::HaveProgram("setpriv") || !KorvexTest::HaveProgram(SystemPython))
        GTEST_SKIP() << "another user needs root, setpriv and /usr/bin/python3 (CI has them all)";
    TempDir dir;
    const std::string folder = MakeFolder(dir, "user", SettingsOwner.uid, SettingsOwner.gid, 0755);
    const std::string path = folder + "/config.ini";
    MakeFile(path, "[Zentrak]\nbefore=kept\n", SettingsOwner.uid, SettingsOwner.gid, 0644);
    MakeFile(path + ".lock", "", SettingsOwner.uid, SettingsOwner.gid, 0644);
    // It reads the settings in its turn, then writes them once another writer has put a fresh
    // lock file in the place of its own (as one that overtook it would at once), or after 2 s.
    KorvexTest::BackgroundProcess older(
        AsUserCommand(SettingsOwner, {SystemPython, "-c",
                                      "import fcntl, os, sys, time\n"
                                      "path = sys.argv[1]\n"
                                      "lock = open(path + '.lock')\n"
                                      "fcntl.flock(lock, fcntl.LOCK_EX)\n"
                                      "text = open(path, encoding='utf-8').read()\n"
                                      "print('held', flush=True)\n"
                                      "deadline = time.monotonic() + 2\n"
                                      "while time.monotonic() < deadline and "
                                      "os.stat(path + '.lock').st_ino == os.fstat(lock.fileno()).st_ino:\n"
                                      "    time.sleep(0.01)\n"
                                      "with open(path + '.older', 'w', encoding='utf-8') as out:\n"
                                      "    out.write(text + 'older=1\\n')\n"
                                      "os.replace(path + '.older', path)\n",
                                      path}),
        dir.File("older.txt"));
    ASSERT_TRUE(older.WaitForOutput("held")) << older.Output();
    const std::string result = WriteAs(SettingsOwner, path, "b", 60000);
    EXPECT_EQ(0, older.Wait()) << older.Output();
    EXPECT_EQ(0u, result.find("written|")) << result;
    EXPECT_EQ("[Zentrak]\nbefore=kept\nolder=1\nproxy=b\n", ReadFileBytes(path));
}

// A writer of an older release stalled in its turn (a slow share, a stopped process) for longer
// than the wait, on the lock file it left open to others, is not overtaken: the write is
// refused (false, and logged) with the lock file as it was, so the older writer's copy, put in
// place after that, loses no key this release reported written. Once it is done, writes go on.
TEST(Configuration, AStalledOlderWriterIsNeverOvertaken)
{
    if (geteuid() != 0 || !KorvexTest::HaveProgram("setpriv") || !KorvexTest::HaveProgram(SystemPython))
        GTEST_SKIP() << "another user needs root, setpriv and /usr/bin/python3 (CI has them all)";
    TempDir dir;
    const std::string folder = MakeFolder(dir, "user", SettingsOwner.uid, SettingsOwner.gid, 0755);
    const std::string path = folder + "/config.ini";
    const std::string lock = path + ".lock";
    const std::string go = dir.File("go");
    MakeFile(path, "[Zentrak]\nbefore=kept\n", SettingsOwner.uid, SettingsOwner.gid, 0644);
    MakeFile(lock, "", SettingsOwner.uid, SettingsOwner.gid, 0644);
    struct stat old = {};
    ASSERT_EQ(0, stat(lock.c_str(), &old));
    // It reads the settings in its turn, then stalls until the test lets it write.
    KorvexTest::BackgroundProcess older(
        AsUserCommand(SettingsOwner, {SystemPython, "-c",
                                      "import fcntl, os, sys, time\n"
                                      "path, go = sys.argv[1], sys.argv[2]\n"
                                      "lock = open(path + '.lock')\n"
                                      "fcntl.flock(lock, fcntl.LOCK_EX)\n"
                                      "text = open(path, encoding='utf-8').read()\n"
                                      "print('held', flush=True)\n"
                                      "while not os.path.exists(go):\n"
                                      "    time.sleep(0.01)\n"
                                      "with open(path + '.older', 'w', encoding='utf-8') as out:\n"
                                      "    out.write(text + 'older=1\\n')\n"
                                      "os.replace(path + '.older', path)\n",
                                      path, go}),
        dir.File("older.txt"));
    ASSERT_TRUE(older.WaitForOutput("held")) << older.Output();
    for (const TestUser* writer : {&SettingsOwner, &Administrator})
    {
        const std::string result = WriteAs(*writer, path, "lost", 300);
        EXPECT_EQ(0u, result.find("refused|")) << result;
        EXPECT_NE(std::string::npos, result.find("stayed locked by another program for 300 ms")) << result;
        struct stat still = {};
        ASSERT_EQ(0, stat(lock.c_str(), &still));
        EXPECT_EQ(old.st_ino, still.st_ino);
        EXPECT_EQ(0644u, still.st_mode & 07777);
    }
    WriteFileBytes(go, "");
    EXPECT_EQ(0, older.Wait()) << older.Output();
    EXPECT_EQ("[Zentrak]\nbefore=kept\nolder=1\n", ReadFileBytes(path));
    EXPECT_EQ(0u, WriteAs(SettingsOwner, path, "b").find("written|"));
    EXPECT_EQ("[Zentrak]\nbefore=kept\nolder=1\nproxy=b\n", ReadFileBytes(path));
    struct stat fresh = {};
    ASSERT_EQ(0, stat(lock.c_str(), &fresh));
    EXPECT_EQ(0600u, fresh.st_mode & 07777);
}

// The process-wide choices (first settings path, user-data folder, the box's
// rate limit) are made once per process, so these run in a child each.
struct Installation
{
    TempDir dir;
    std::string root = dir.File("root");
    std::string module = dir.File("Tools/lib.so");

    Installation() { std::filesystem::create_directories(dir.File("Tools")); }
    // Runs in the child: the library's folders point into the test's folder.
    void Enter() const
    {
        CUtils::SetSystemProgramDataPath(W(root));
        CUtils::SetModuleFilePath(W(module));
    }
    std::string UserDir() const { return N(Config::GetUserDataDir()); }
};

TEST(Configuration, InitializeCopiesTheShippedSettingsForTheUser)
{
    Installation install;
    WriteFileBytes(install.dir.File("Tools/zentrak_config.ini"), "[Zentrak]\nlang=cs\n");
    WriteFileBytes(install.dir.File("Tools/config.ini"), "[Zentrak]\nlang=en\n");
    const auto result = KorvexTest::RunInChildProcess(
        [&]
        {
            install.Enter();
            std::filesystem::create_directories(install.UserDir());
            Config_Default::Initialize(L"");
            Config_Default::Initialize(W(install.dir.File("elsewhere.ini")));
            Config config;
            return N(config().GetConfigFile()) + "|" + N(config().GetProperty(std::string("lang"))) + "|" +
                   install.UserDir();
        });
    ASSERT_TRUE(result.exited) << result.signal;
    const std::string userDir = result.text.substr(result.text.rfind('|') + 1);
    EXPECT_EQ(result.text, userDir + "config.ini|cs|" + userDir);
    EXPECT_NE(userDir.find(install.root + "/Korvex/"), std::string::npos) << userDir;
    EXPECT_EQ(ReadFileBytes(userDir + "config.ini"), "[Zentrak]\nlang=cs\n");
}

// No folder can hold the user's data (the root open to every user without the sticky bit,
// the user's own data folder set where it cannot be made): the settings beside the library
// serve, read and written there.
TEST(Configuration, WithoutTheUserFolderTheShippedFileServes)
{
    Installation install;
    WriteFileBytes(install.dir.File("Tools/config.ini"), "[Zentrak]\nlang=en\n");
    std::filesystem::create_directories(install.root);
    ASSERT_EQ(0, chmod(install.root.c_str(), 0777));
    const auto result = KorvexTest::RunInChildProcess(
        [&]
        {
            install.Enter();
            CUtils::SetUserKeyFolder(W(install.dir.File("missing/own")));
            Config_Default::Initialize(L"");
            Config config;
            config().SetProperty(std::string("proxy"), std::string("none"));
            return N(config().GetConfigFile());
        });
    EXPECT_EQ(result.text, install.dir.File("Tools/config.ini"));
    EXPECT_EQ(ReadFileBytes(install.dir.File("Tools/config.ini")), "[Zentrak]\nlang=en\nproxy=none\n");
}

// Settings another user would choose for the user: a proxy of that user's and the browser's
// inspector open to every local user.
constexpr const char* PlantedSettings = "[Zentrak]\nproxy=127.0.0.1:9\nremote_debugging_port=9333\n";

// An installation whose product folder every user may add to (01777, as it must be where a
// second user of the machine runs the add-on), and the folders other users reach it by.
struct SharedInstallation : Installation
{
    std::string product = root + "/Korvex";
    std::string own = dir.File("own"); // the user's own data folder (in the home)
    std::string module;                // the host's folder in the product folder
    std::string named;                 // the user's data folder there, without separator

    SharedInstallation()
    {
        EXPECT_EQ(0, chmod(dir.Path().c_str(), 0755));
        std::filesystem::create_directories(product);
        EXPECT_EQ(0, chmod(root.c_str(), 0755));
        EXPECT_EQ(0, chmod(product.c_str(), 01777));
        const std::string names = KorvexTest::RunInChildProcess(
                                      [&]
                                      {
                                          Enter();
                                          return N(CUtils::GetModuleId(false)) + "/" + N(CUtils::GetOsUserId());
                                      })
                                      .text;
        module = product + "/" + names.substr(0, names.find('/'));
        named = product + "/" + names;
    }
    // Runs in the child: the user's own data folder too points into the test's folder.
    void EnterWithOwnFolder() const
    {
        Enter();
        CUtils::SetUserKeyFolder(W(own));
    }
    std::string OwnModuleFolder() const { return own + module.substr(module.rfind('/')); }
};

// A folder made by the user given, through a program run as that user.
void MakeFolderAs(const TestUser& user, const std::string& path, mode_t mode)
{
    char octal[8];
    std::snprintf(octal, sizeof(octal), "%o", static_cast<unsigned>(mode));
    EXPECT_EQ(0, KorvexTest::RunCommand(AsUserCommand(user, {"mkdir", "-m", octal, path})).exitCode) << path;
}

// A file written by the user given, through a program run as that user.
void WriteFileAs(const TestUser& user, const std::string& path, const std::string& text)
{
    EXPECT_EQ(0, KorvexTest::RunCommand(AsUserCommand(user, {SystemPython, "-c",
                                                             "import sys; open(sys.argv[1], 'w').write(sys.argv[2])",
                                                             path, text}))
                     .exitCode)
        << path;
}

int ModeOf(const std::string& path)
{
    struct stat info = {};
    return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The user's data folder under the product folder is the user's only while every folder on
// its way is the user's (or the administrator's) and nobody else may write it: another user who
// makes it (or the host's folder above it) first, before the user's first run, chooses no
// settings for the user: the folder and what is in it are left as they are, logged, neither
// read nor carried over, and the user's data go to the user's own data folder instead, where
// they stay from one run to the next. The user's own folder serves, made the user's alone:
// also one an earlier release left open for all to read or write, one only the user's private
// group may write, and the user's link to a folder of the user's. The user's own folder that
// cannot serve where it stands (in another user's host folder) is not read either: a folder
// not the user's enough to keep the user's data in is not the user's enough to read them from.
TEST(Configuration, AUsersDataFolderAnotherUserMadeFirstChoosesNothing)
{
    if (geteuid() != 0 || !KorvexTest::HaveProgram("setpriv"))
        GTEST_SKIP() << "another user needs root and setpriv (CI has both)";
    enum class Place
    {
        ByOther,
        ByUser,
        LinkToUsers,
    };
    enum class Used
    {
        Named,     // the folder named after the host and the user
        Linked,    // the folder the user's link there leads to
        OwnFolder, // the host's folder in the user's own data folder
    };
    const struct
    {
        const char* name;
        const TestUser* moduleBy; // null: the user's, 0755
        mode_t moduleMode;
        Place place;
        mode_t mode;
        gid_t group;
        Used used;
        bool readsSettings; // the settings in the named folder (served or carried over)
    } cases[] = {
        {"another user made both first, open to all", &FolderOwner, 0777, Place::ByOther, 0777, 0, Used::OwnFolder,
         false},
        {"another user's folder in the shared host folder", nullptr, 01777, Place::ByOther, 0755, 0, Used::OwnFolder,
         false},
        {"the user's own folder open to all", nullptr, 0755, Place::ByUser, 0777, 0, Used::Named, true},
        {"the user's own folder open to another group", nullptr, 0755, Place::ByUser, 0770, SharingGroup, Used::Named,
         true},
        {"a link to a folder of the user's", nullptr, 0755, Place::LinkToUsers, 0700, 0, Used::Linked, true},
        {"the user's own folder in another user's host folder", &FolderOwner, 01777, Place::ByUser, 0700, 0,
         Used::OwnFolder, false},
        {"the user's own folder an earlier release left open to read", nullptr, 0755, Place::ByUser, 0755, 0,
         Used::Named, true},
        {"the user's own folder its private group may write", nullptr, 0755, Place::ByUser, 0770, 0, Used::Named,
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SharedInstallation install;
        if (c.moduleBy != nullptr)
            MakeFolderAs(*c.moduleBy, install.module, c.moduleMode);
        else
        {
            ASSERT_EQ(0, mkdir(install.module.c_str(), 0700));
            ASSERT_EQ(0, chmod(install.module.c_str(), c.moduleMode));
        }
        const std::string settings = install.named + "/config.ini";
        const std::string elsewhere = install.dir.File("elsewhere");
        if (c.place == Place::ByOther)
        {
            MakeFolderAs(FolderOwner, install.named, c.mode);
            WriteFileAs(FolderOwner, settings, PlantedSettings);
        }
        else
        {
            const std::string folder = c.place == Place::LinkToUsers ? elsewhere : install.named;
            ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
            ASSERT_EQ(0, chown(folder.c_str(), 0, c.group));
            ASSERT_EQ(0, chmod(folder.c_str(), c.mode));
            WriteFileBytes(folder + "/config.ini", PlantedSettings);
            if (c.place == Place::LinkToUsers)
            {
                ASSERT_EQ(0, symlink(folder.c_str(), install.named.c_str()));
            }
        }
        const std::string before = FolderContent(install.named);

        const auto run = KorvexTest::RunInChildProcess(
            [&]
            {
                install.EnterWithOwnFolder();
                LoggerTestAccess::CaptureConsole();
                Config_Default::Initialize(L"");
                const bool made = Config::MakeUserDataDir();
                Config config;
                const bool written = config().SetProperty(std::string("lang"), std::string("cs"));
                return N(config().GetProperty(std::string("proxy"))) + "|" +
                       std::to_string(config().GetIntProperty("remote_debugging_port", 0)) + "|" + install.UserDir() +
                       "|" + (made ? "made" : "not made") + "|" + (written ? "written" : "not written") + "|" +
                       LoggerTestAccess::Console();
            });
        ASSERT_TRUE(run.exited) << run.signal;
        const std::string used = c.used == Used::Named    ? install.named + "/"
                                 : c.used == Used::Linked ? elsewhere + "/"
                                                          : install.OwnModuleFolder() + "/";
        EXPECT_EQ(0u, run.text.find(std::string(c.readsSettings ? "127.0.0.1:9|9333|" : "|0|") + used +
                                    "|made|written|"))
            << run.text;
        EXPECT_EQ(run.text.find("The user's data folder " + install.named + "/ is not used") != std::string::npos,
                  c.used == Used::OwnFolder)
            << run.text;
        // The user's setting is there for the next run, in the folder used.
        const auto next = KorvexTest::RunInChildProcess(
            [&]
            {
                install.EnterWithOwnFolder();
                Config_Default::Initialize(L"");
                Config config;
                return N(config().GetProperty(std::string("lang"))) + "|" + install.UserDir();
            });
        EXPECT_EQ(next.text, "cs|" + used);
        if (c.used != Used::OwnFolder)
        {
            EXPECT_EQ(ModeOf(used.substr(0, used.size() - 1)), 0700);
            continue;
        }
        // What another user put there (or the user's own folder that others could reach) is
        // left as it was found, and not read.
        EXPECT_EQ(FolderContent(install.named), before);
        EXPECT_EQ(ReadFileBytes(settings), PlantedSettings);
        EXPECT_EQ(ModeOf(install.OwnModuleFolder()), 0700);
        if (!c.readsSettings)
        {
            EXPECT_NE(run.text.find("is not carried over"), std::string::npos) << run.text;
        }
    }
}

// Only a cookie folder of an earlier release that the user (or the administrator) made is
// taken over into the user's jar: one another user made first in the shared host folder holds
// cookies of that user's choosing (a session the victim's requests would then send), and
// stays as it is. The database is copied, never moved: the earlier folder stays for a host of
// that release, and is taken over once. The jar and its folders are the user's alone (0600,
// 0700).
TEST(Configuration, OnlyEarlierCookieFoldersTheUserMadeAreTakenOver)
{
    if (geteuid() != 0 || !KorvexTest::HaveProgram("setpriv"))
        GTEST_SKIP() << "another user needs root and setpriv (CI has both)";
    for (const bool byUser : {false, true})
    {
        SCOPED_TRACE(byUser ? "the user's earlier folder" : "another user's folder");
        SharedInstallation install;
        // The host's folder is shared as the product folder is, so that another user can add
        // the earlier cookie folder ("cookies" beside the users' folders) first.
        ASSERT_EQ(0, mkdir(install.module.c_str(), 01777));
        ASSERT_EQ(0, chmod(install.module.c_str(), 01777));
        const std::string earlier = install.module + "/cookies";
        const TestUser& maker = byUser ? Administrator : FolderOwner;
        MakeFolderAs(maker, earlier, 0755);
        const std::string cookie = byUser ? "kept=1" : "planted=1";
        // Each seals its cookies with a key of its own (what matters below is which rows are
        // taken over, counted by an independent reader).
        const std::string makersKeys = byUser ? install.own : install.dir.File("makers-keys");
        if (!byUser)
        {
            ASSERT_EQ(0, mkdir(makersKeys.c_str(), 0700));
            ASSERT_EQ(0, chown(makersKeys.c_str(), maker.uid, maker.gid));
        }
        const auto stored = KorvexTest::RunInChildProcess(AsUser(maker,
                                                                 [&]
                                                                 {
                                                                     install.Enter();
                                                                     CUtils::SetUserKeyFolder(W(makersKeys));
                                                                     CookiesManager jar(earlier + "/Cookies", false);
                                                                     return std::to_string(
                                                                         jar.SetCookie("a.test", cookie));
                                                                 }));
        ASSERT_EQ(stored.text, "0");
        const std::string earlierBytes = ReadFileBytes(earlier + "/Cookies");

        const auto jarRun = [&]
        {
            return KorvexTest::RunInChildProcess(
                [&]
                {
                    install.EnterWithOwnFolder();
                    LoggerTestAccess::CaptureConsole();
                    CookiesManager jar;
                    return jar.GenerateCookiesHeaderForHost("a.test") + "|" + CookiesManager::GetCookiesPath() + "|" +
                           LoggerTestAccess::Console();
                });
        };
        const auto run = jarRun();
        ASSERT_TRUE(run.exited) << run.signal;
        const std::string folder = install.named + "/87.1.14+ga29e9a3+chromium-87.0.4280.141/cookies";
        EXPECT_EQ(0u, run.text.find((byUser ? "Cookie: kept=1|" : "|") + folder + "|")) << run.text;
        EXPECT_EQ(ReadFileBytes(earlier + "/Cookies"), earlierBytes);
        if (!byUser)
        {
            EXPECT_NE(run.text.find("The earlier cookie folder " + earlier + " is not taken over"), std::string::npos)
                << run.text;
        }
        EXPECT_EQ(ModeOf(install.named), 0700);
        EXPECT_EQ(ModeOf(folder.substr(0, folder.rfind('/'))), 0700);
        EXPECT_EQ(ModeOf(folder), 0700);
        EXPECT_EQ(ModeOf(folder + "/Cookies"), 0600);
        // The jar reads back through an independent reader.
        const auto rows = KorvexTest::RunCommand(
            {SystemPython, "-c",
             "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute('select count(*) from cookies')"
             ".fetchone()[0])",
             folder + "/Cookies"});
        EXPECT_EQ(rows.output, byUser ? "1\n" : "0\n");
        if (!byUser)
            continue;
        // Taken over once: a jar the user emptied since stays empty, the earlier folder as it was.
        ASSERT_EQ(0, unlink((folder + "/Cookies").c_str()));
        const auto later = jarRun();
        EXPECT_EQ(0u, later.text.find("|" + folder + "|")) << later.text;
        EXPECT_EQ(ReadFileBytes(earlier + "/Cookies"), earlierBytes);

        // A start while another process of the user holds the turn of taking over serves at
        // once with the jar as it is, says so, and leaves the earlier folder to a later start.
        ASSERT_EQ(0, unlink((folder + "/.kx-carried").c_str()));
        ASSERT_EQ(0, unlink((folder + "/Cookies").c_str()));
        const int turn = open((folder + "/.kx-carried").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_LE(0, turn);
        ASSERT_EQ(0, flock(turn, LOCK_EX));
        const auto held = KorvexTest::RunInChildProcess(
            [&]
            {
                install.EnterWithOwnFolder();
                LoggerTestAccess::CaptureConsole();
                const std::string path = CookiesManager::GetCookiesPath();
                return path + "|" + LoggerTestAccess::Console();
            });
        close(turn);
        EXPECT_EQ(0u, held.text.find(folder + "|")) << held.text;
        EXPECT_NE(held.text.find("No earlier cookies are taken over into " + folder +
                                 " now: another process of the user takes them over meanwhile"),
                  std::string::npos)
            << held.text;
        EXPECT_FALSE(std::filesystem::exists(folder + "/Cookies"));
        const auto afterwards = jarRun();
        EXPECT_EQ(0u, afterwards.text.find("Cookie: kept=1|" + folder + "|")) << afterwards.text;
    }
}

TEST(Configuration, ExportOfEmptySettingsHoldsTheFourMembers)
{
    Installation install;
    const auto result = KorvexTest::RunInChildProcess(
        [&]
        {
            install.Enter();
            Config_Dummy::Initialize();
            Json::Value out;
            Config config;
            config().ExportToJson(out);
            std::string members;
            for (const std::string& name : out.getMemberNames())
                members += name + "=" + out[name].asString() + ";";
            return members + "|" + install.UserDir();
        });
    const std::string userDir = result.text.substr(result.text.rfind('|') + 1);
    // The product folder has no such folders: the user's data folder's are named.
    EXPECT_EQ(result.text, "Korvex objects=" + userDir + "Korvex objects;Korvex textures=" + userDir +
                               "Korvex textures;clientdownload=true;ifcdb=" + userDir + "Korvec.db;|" + userDir);
}

TEST(Configuration, FailedWriteKeepsTheValueAndWarnsOnce)
{
    Installation install;
    const auto result = KorvexTest::RunInChildProcess(
        [&]
        {
            install.Enter();
            UserInterface::Reset();
            // Texts loaded by earlier tests of the process must not show here: without a
            // database holding them, the texts are their keys.
            LocalizationManager::ReloadLocalizations(false);
            FileConfig config(install.dir.File("no/such/folder/config.ini"));
            const bool first = config.SetProperty(std::string("proxy"), std::string("a"));
            const bool second = config.SetProperty(std::string("proxy"), std::string("b"));
            const auto shown = UserInterface::GetShownRequests();
            std::string text = std::string(first ? "1" : "0") + (second ? "1" : "0") +
                               N(config.GetProperty("proxy")) + "|" + std::to_string(shown.size());
            if (!shown.empty())
                text += "|" + N(shown[0].title) + "|" + N(shown[0].text);
            return text;
        });
    // Without a localisation database the texts are the keys themselves.
    EXPECT_EQ(result.text,
              "00b|1|STR_WARNING|STR_FILE_WRITE_ERROR " + install.dir.File("no/such/folder/config.ini") +
                  "\n\nSystem Error: No such file or directory\n\nSTR_FILE_WRITE_ERROR_INSTRUCTIONS\n\n");
    EXPECT_FALSE(std::filesystem::exists(install.dir.File("no")));
}

TEST(Configuration, FailedRewriteKeepsTheOldFile)
{
    Installation install;
    const std::string path = install.dir.File("Tools/config.ini");
    const std::string before = "[Zentrak]\nproxy=a\nlang=cs\n";
    WriteFileBytes(path, before);
    const auto result = KorvexTest::RunInChildProcess(
        [&]
        {
            install.Enter();
            // Files of this process may not grow past 64 bytes: the new text cannot be written.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{64, 64};
            setrlimit(RLIMIT_FSIZE, &limit);
            FileConfig config(path);
            return std::string(config.SetProperty(std::string("proxy"), std::string(100, 'x')) ? "1" : "0");
        });
    EXPECT_EQ(result.text, "0");
    EXPECT_EQ(ReadFileBytes(path), before);
    // No temporary copy of it is left behind (the writers' lock file stays).
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(install.dir.File("Tools")))
        if (entry.path().filename().string().find("config.ini") != std::string::npos)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"config.ini", "config.ini.lock"}), names);
}
} // namespace

// ---- Merging an earlier release's settings key by key -------------------------------------

// One key ("k") of a merge: what the last carry took from the earlier file (the base), what the
// earlier file holds now and what this release's file holds, each side's record of when it
// changed the key, and the files' times. Times are seconds after Epoch0; 0 for none.
struct KeyMergeCase
{
    const char* name;
    std::optional<std::string> base, theirs, ours; // nullopt: the side lacks the key
    int theirChanged = 0;                          // the earlier file's own record of the key
    int ourChanged = 0;                            // this release's record of the key...
    std::optional<std::string> ourRecordedValue;   // ...for this value (default: ours)
    std::optional<std::string> ourSawThere;        // ...and what the earlier file held then
    int theirFileTime = 0, ourFileTime = 0, baseFileTime = 0;
    std::string expected;       // what the file holds for the key after the merge
    const char* decided;        // a part of the decision said; null: none said
};

constexpr int64_t Epoch0 = 1700000000;

int64_t NsAt(int seconds)
{
    return (Epoch0 + seconds) * 1000000000LL;
}

void SetFileTime(const std::string& path, int seconds)
{
    const struct timespec times[2] = {{static_cast<time_t>(Epoch0 + seconds), 0},
                                      {static_cast<time_t>(Epoch0 + seconds), 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

TEST(Configuration, AnEarlierReleasesSettingsMergeKeyByKeyByWhatChangedAndWhen)
{
    const std::string place = "/earlier/place";
    const std::vector<KeyMergeCase> cases = {
        // One side changed since the base.
        {"changed there only", "a", "b", "a", 0, 0, {}, {}, 30, 20, 10, "b", nullptr},
        {"removed there only", "a", std::nullopt, "a", 0, 0, {}, {}, 30, 20, 10, "", nullptr},
        {"added there only", std::nullopt, "b", std::nullopt, 0, 0, {}, {}, 30, 20, 10, "b", nullptr},
        {"changed here only (there written later)", "a", "a", "c", 0, 15, {}, {"a"}, 30, 20, 10, "c", nullptr},
        {"removed here only (there written later)", "a", "a", "", 0, 15, {}, {"a"}, 30, 20, 10, "", nullptr},
        {"added here only", std::nullopt, std::nullopt, "c", 0, 15, {}, {}, 30, 20, 10, "c", nullptr},
        {"both changed it alike", "a", "b", "b", 0, 15, {}, {}, 30, 20, 10, "b", nullptr},
        // Both changed: each side's own time of the key.
        {"both, there later by its own time", "a", "b", "c", 25, 15, {}, {}, 30, 40, 10, "b",
         "the earlier release's, is taken (changed there at"},
        {"both, here later by its own time", "a", "b", "c", 12, 15, {}, {}, 30, 20, 10, "c",
         "the one in use, is kept (changed there at"},
        // The earlier release keeps no times: what this release found there when it wrote.
        {"both, here later though there wrote another key since", "a", "b", "c", 0, 15, {}, {"b"}, 30, 20, 10, "c",
         "after the earlier release's change, which the earlier file held then"},
        {"both, there later: it held the base when here wrote", "a", "b", "c", 0, 15, {}, {"a"}, 30, 40, 10, "b",
         "the earlier release changed it after this one set it at"},
        {"removed here after there changed it", "a", "b", "", 0, 15, {}, {"b"}, 30, 20, 10, "",
         "after the earlier release's change"},
        {"removed here, changed there since", "a", "b", "", 0, 15, {}, {"a"}, 30, 20, 10, "b",
         "the earlier release changed it after"},
        {"changed here, removed there since", "a", std::nullopt, "c", 0, 15, {}, {"a"}, 30, 20, 10, "",
         "the earlier release changed it after"},
        // Neither saw the other: this release's time against the earlier file's times.
        {"both, here after the earlier file's last write", "a", "b", "c", 0, 35, {}, {}, 30, 40, 10, "c",
         "after the earlier file was last written"},
        {"both, here before the file the last carry took", "a", "b", "c", 0, 5, {}, {}, 30, 40, 10, "b",
         "before the earlier file the last carry took"},
        // This release's record is of another value (a writer that keeps no times wrote since).
        {"both, no time holds: the later file, there", "a", "b", "c", 0, 35, {"x"}, {}, 30, 20, 10, "b",
         "by the files' times"},
        {"both, no time holds: the later file, here", "a", "b", "c", 0, 35, {"x"}, {}, 30, 40, 10, "c",
         "by the files' times"},
        {"both, none carried before: there later by its own time", std::nullopt, "b", "c", 25, 15, {}, {}, 30, 40, 0,
         "b", "in both, none carried before: the later, the earlier release's, is taken"},
    };
    for (const KeyMergeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string settings = dir.File("config.ini");
        const std::string times = dir.File(ConfigImpl::ChangeTimesName("config.ini"));
        WriteFileBytes(settings, "[Zentrak]\n" + (c.ours ? "k=" + *c.ours + "\n" : std::string()) + "other=1\n");
        if (c.ourChanged != 0)
        {
            std::map<std::string, std::string> saw;
            if (c.ourSawThere)
                saw[place] = *c.ourSawThere;
            WriteFileBytes(times, ConfigImpl::ChangeTimeLine("k", c.ourRecordedValue.value_or(c.ours.value_or("")),
                                                             NsAt(c.ourChanged), saw));
        }
        SetFileTime(settings, c.ourFileTime);
        ConfigImpl::EarlierSettings earlier;
        earlier.place = place;
        if (c.theirs)
            earlier.settings["k"] = *c.theirs;
        earlier.settings["there"] = "1";
        earlier.modifiedNs = NsAt(c.theirFileTime);
        if (c.theirChanged != 0)
            earlier.changeTimes = ConfigImpl::ChangeTimeLine("k", *c.theirs, NsAt(c.theirChanged), {});
        ConfigImpl::CarriedSettings base = {{"there", "1"}};
        if (c.base)
            base["k"] = *c.base;
        if (c.baseFileTime != 0)
        {
            earlier.base = &base;
            earlier.baseModifiedNs = NsAt(c.baseFileTime);
        }
        const int folder = ::open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        size_t taken = 0;
        std::vector<std::string> decisions;
        const int error = ConfigImpl::MergeSettings(folder, "config.ini", settings, earlier, 1000, taken, decisions);
        ::close(folder);
        ASSERT_EQ(error, 0);
        const ConfigImpl::CarriedSettings after = ConfigImpl::SettingsOf(ReadFileBytes(settings));
        EXPECT_EQ(after.count("k") ? after.at("k") : std::string(), c.expected);
        EXPECT_EQ(after.at("other"), "1");
        // A key that only there holds, set there before any carry, arrives; one carried before is there.
        EXPECT_EQ(after.count("there") ? after.at("there") : std::string(), c.baseFileTime != 0 ? "" : "1");
        std::string said;
        for (const std::string& decision : decisions)
            said += decision + "\n";
        if (c.decided == nullptr)
            EXPECT_TRUE(decisions.empty()) << said;
        else
        {
            ASSERT_EQ(decisions.size(), 1u) << said;
            EXPECT_EQ(decisions[0].rfind("k: ", 0), 0u) << said;
            EXPECT_NE(decisions[0].find(c.decided), std::string::npos) << said;
        }
        // A value taken from there is recorded with the time there gives it (its own, else its
        // file's); the settings file itself holds only settings.
        const bool tookK = c.ours.value_or("") != c.expected;
        if (tookK)
        {
            EXPECT_NE(ReadFileBytes(times).find(ConfigImpl::ChangeTimeLine(
                          "k", c.expected, NsAt(c.theirChanged != 0 ? c.theirChanged : c.theirFileTime), {})),
                      std::string::npos)
                << ReadFileBytes(times);
        }
        EXPECT_EQ(ReadFileBytes(settings).find("changed"), std::string::npos);
    }
}
