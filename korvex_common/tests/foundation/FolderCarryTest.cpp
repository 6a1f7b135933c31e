// What a carry from an earlier folder takes, run as a user of the test's own: the regular
// files and folders that are the user's or root's and that nobody else may write, never
// through a link; everything else is refused with its reason and left as it was; what the
// target holds already is kept; marks tell what was carried. Each start carries what changed
// since the last by a file synchroniser's rule, a store's rows merged; what cannot arrive
// whole now is put off and never recorded as carried.
#include "platform/FolderCarry.h"
#include "platform/FolderTrust.h"

#include "BackgroundProcess.h"
#include "TestAccounts.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
using KorvexTest::Alice;
using KorvexTest::Bob;
using KorvexTest::ReadFileBytes;
using KorvexTest::WriteFileBytes;

void Folder(const std::string& path, uid_t owner, mode_t mode)
{
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << path << ": " << std::strerror(errno);
    ASSERT_EQ(0, ::chown(path.c_str(), owner, owner)) << path;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

void File(const std::string& path, const std::string& text, uid_t owner, mode_t mode)
{
    WriteFileBytes(path, text);
    ASSERT_EQ(0, ::chown(path.c_str(), owner, owner)) << path;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

const char* Said(FolderCarry::Outcome outcome)
{
    switch (outcome)
    {
    case FolderCarry::Outcome::Unchanged:
        return "unchanged";
    case FolderCarry::Outcome::Copied:
        return "copied";
    case FolderCarry::Outcome::Merged:
        return "merged";
    case FolderCarry::Outcome::Kept:
        return "kept";
    case FolderCarry::Outcome::Absent:
        return "absent";
    case FolderCarry::Outcome::Present:
        return "present";
    case FolderCarry::Outcome::PutOff:
        return "put off";
    case FolderCarry::Outcome::Refused:
        return "refused";
    }
    return "?";
}

// Every case is a name in the earlier folder; what the carry does with it, and why it refuses.
TEST(FolderCarry, OnlyTheUsersRegularFilesAndFoldersWithinTheBoundsAreCarried)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    KorvexTest::TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
    const std::string from = dir.File("earlier");
    const std::string to = dir.File("now");
    Folder(from, Alice, 0755);
    Folder(to, Alice, 0700);
    File(from + "/own", "own bytes", Alice, 0644);
    File(from + "/roots", "root's bytes", 0, 0644);
    File(from + "/bobs", "bob's bytes", Bob, 0644);
    File(from + "/open", "anyone's bytes", Alice, 0666);
    File(from + "/kept", "earlier bytes", Alice, 0644);
    File(to + "/kept", "the folder's own", Alice, 0600);
    ASSERT_EQ(0, ::symlink("own", (from + "/link").c_str()));
    ASSERT_EQ(0, ::lchown((from + "/link").c_str(), Alice, Alice));
    ASSERT_EQ(0, ::mkfifo((from + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, ::chown((from + "/fifo").c_str(), Alice, Alice));
    File(from + "/database", "no database", Alice, 0644);
    Folder(from + "/addon", Alice, 0755);
    File(from + "/addon/page.json", "page", Alice, 0644);
    Folder(from + "/bobsfolder", Bob, 0755);
    File(from + "/bobsfolder/page.json", "bob's page", Bob, 0644);

    const auto run = KorvexTest::RunAsAccount(
        KorvexTest::StandardAccounts(), "kxalice", 022,
        [&]
        {
            const FolderTrust::Folder source = FolderTrust::OpenForReading(from);
            const FolderTrust::Folder target = FolderTrust::Open(to, FolderTrust::End::Own);
            if (!source.IsOpen() || !target.IsOpen())
                return "not open: " + source.WhyNot() + target.WhyNot();
            FolderCarry::Bounds bounds;
            FolderCarry::Carry carry(source.Descriptor(), target.Descriptor(), source.Path(), target.Path(),
                                     bounds);
            std::string seen;
            for (const char* name :
                 {"own", "roots", "bobs", "open", "kept", "link", "fifo", "missing"})
                seen += std::string(name) + " " + Said(carry.CopyFile(name)) + "\n";
            seen += std::string("database ") + Said(carry.CopyDatabase("database")) + "\n";
            for (const char* folder : {"addon", "bobsfolder"})
            {
                std::unique_ptr<FolderCarry::Carry> inner = carry.Into(folder);
                seen += std::string(folder) + (inner ? " opened" : " refused") + "\n";
                if (inner)
                    seen += std::string("page ") + Said(inner->CopyFile("page.json")) + "\n";
            }
            std::vector<std::string> files, folders;
            carry.List(files, folders);
            seen += "listed " + std::to_string(files.size()) + " files, " + std::to_string(folders.size()) +
                    " folders\n";
            // In the order they came, but for the listing's, whose order is the folder's own.
            std::vector<std::string> refusals = carry.Done().refusals;
            std::sort(refusals.begin(), refusals.end());
            for (const std::string& refusal : refusals)
                seen += "why " + refusal.substr(refusal.rfind('/') + 1) + "\n";
            seen += "bytes " + std::to_string(carry.Done().bytes) + "\n";
            // The marks: what is added is there for the next carry, which waits for this one.
            FolderCarry::CarriedMarks marks;
            if (marks.Take(target.Descriptor(), 1000) != 0 || marks.Has(from) || marks.Add(from) != 0)
                return seen + "marks failed";
            FolderCarry::CarriedMarks busy;
            const int waited = busy.Take(target.Descriptor(), 50);
            return seen + "second carry meanwhile: " + std::strerror(waited) + "\n";
        });
    if (run.text.rfind(KorvexTest::AccountsUnavailable, 0) == 0)
        GTEST_SKIP() << run.text;
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.text, "own copied\n"
                        "roots copied\n"
                        "bobs refused\n"
                        "open refused\n"
                        "kept present\n"
                        "link refused\n"
                        "fifo refused\n"
                        "missing absent\n"
                        "database refused\n"
                        "addon opened\n"
                        "page copied\n"
                        "bobsfolder refused\n"
                        "listed 6 files, 2 folders\n"
                        "why bobs: it belongs to user 61002\n"
                        "why bobsfolder: it belongs to user 61002\n"
                        "why database: it is no SQLite database\n"
                        "why fifo: no file or folder\n"
                        "why fifo: no regular file\n"
                        "why link: a link, not followed\n"
                        "why link: a link, not followed\n"
                        "why open: every user may write it\n"
                        "bytes 25\n"
                        "second carry meanwhile: " +
                            std::string(std::strerror(EWOULDBLOCK)) + "\n");
    // Copied, the user's alone; nothing at the source changed; the target's own kept.
    struct stat st = {};
    ASSERT_EQ(0, ::stat((to + "/roots").c_str(), &st));
    EXPECT_EQ(st.st_uid, Alice);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFileBytes(to + "/own"), "own bytes");
    EXPECT_EQ(ReadFileBytes(to + "/kept"), "the folder's own");
    EXPECT_EQ(ReadFileBytes(to + "/addon/page.json"), "page");
    EXPECT_EQ(ReadFileBytes(from + "/kept"), "earlier bytes");
    EXPECT_EQ(KorvexTest::FileNames(to),
              (std::vector<std::string>{".kx-carried", "addon", "kept", "own", "roots"}));
    EXPECT_EQ(ReadFileBytes(to + "/.kx-carried"), from + "\n");
}

// The earlier folder and the folder in use, the test user's both; each start reads the record
// from the folder in use and writes it back, as a start of the add-on does.
constexpr time_t Epoch = 1700000000;

struct Folders
{
    KorvexTest::TempDir dir;
    std::string from = dir.File("earlier");
    std::string to = dir.File("now");

    Folders()
    {
        EXPECT_EQ(0, ::mkdir(from.c_str(), 0700));
        EXPECT_EQ(0, ::mkdir(to.c_str(), 0700));
    }

    // One start's carry of the names, each as its kind says: the outcomes, one a line, then
    // what was put off, refused and decided, a line each with its count.
    std::string Start(const std::vector<std::pair<std::string, FolderCarry::Kind>>& names,
                      const FolderCarry::Bounds& bounds = FolderCarry::Bounds())
    {
        const int source = ::open(from.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int target = ::open(to.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::string seen;
        {
            FolderCarry::Record record;
            if (const int error = record.Read(target))
                seen = std::string("record unread: ") + std::strerror(error) + "\n";
            FolderCarry::Carry carry(source, target, from, to, bounds, &record.Of(from));
            for (const auto& [name, kind] : names)
                seen += std::string(Said(carry.Sync(name, kind))) + "\n";
            seen += "put off " + std::to_string(carry.Done().putOff.size()) + ", refused " +
                    std::to_string(carry.Done().refusals.size()) + ", decided " +
                    std::to_string(carry.Done().decisions.size()) + "\n";
            if (const int error = record.Write(target))
                seen += std::string("record unwritten: ") + std::strerror(error) + "\n";
        }
        ::close(source);
        ::close(target);
        return seen;
    }
    std::string Start(const std::string& name, FolderCarry::Kind kind = FolderCarry::Kind::File,
                      const FolderCarry::Bounds& bounds = FolderCarry::Bounds())
    {
        return Start({{name, kind}}, bounds);
    }
};

// Writes the file whole (a new file, as a writer that replaces files does) with its time.
void Put(const std::string& path, const std::string& text, time_t seconds)
{
    const std::string temp = path + ".new";
    WriteFileBytes(temp, text);
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, temp.c_str(), times, 0));
    ASSERT_EQ(0, ::rename(temp.c_str(), path.c_str()));
}

std::string Text(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0 ? ReadFileBytes(path) : std::string("none");
}

// A file each folder may change between two starts, as the user and a host of the previous
// release do: the later start takes the earlier folder's where only it changed, keeps the
// one in use where only that changed, and where both changed (or nothing was carried before)
// takes the later and says so; nothing removed on either side comes back or goes, and a third
// start changes nothing.
TEST(FolderCarry, EachStartTakesWhatOnlyTheEarlierFolderChangedAndTheLaterWhereBothDid)
{
    struct Case
    {
        const char* name;
        bool carriedBefore;
        std::function<void(Folders&)> meanwhile;
        const char* outcome;
        const char* now;
        bool decided;
    };
    const auto earlier = [](const char* text, time_t at)
    { return [=](Folders& f) { Put(f.from + "/page", text, Epoch + at); }; };
    const auto inUse = [](const char* text, time_t at)
    { return [=](Folders& f) { Put(f.to + "/page", text, Epoch + at); }; };
    const auto both = [](std::function<void(Folders&)> first, std::function<void(Folders&)> second)
    {
        return [=](Folders& f)
        {
            first(f);
            second(f);
        };
    };
    const auto removedInUse = [](Folders& f) { ASSERT_EQ(0, ::unlink((f.to + "/page").c_str())); };
    const auto touched = [](const std::string& path, time_t at)
    {
        const struct timespec times[2] = {{Epoch + at, 0}, {Epoch + at, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
    };
    const auto earlierTouched = [=](time_t at) { return [=](Folders& f) { touched(f.from + "/page", at); }; };
    const auto inUseTouched = [=](time_t at) { return [=](Folders& f) { touched(f.to + "/page", at); }; };
    const Case cases[] = {
        {"the earlier folder's changed", true, earlier("v2", 10), "copied", "v2", false},
        {"the earlier folder's rewritten with the same size and time", true, earlier("v9", 0), "copied", "v9",
         false},
        {"the one in use changed", true, inUse("t2", 10), "unchanged", "t2", false},
        {"both changed, the earlier folder's later", true, both(inUse("t2", 10), earlier("v2", 20)), "copied", "v2",
         true},
        {"both changed, the one in use later", true, both(earlier("v2", 10), inUse("t2", 20)), "kept", "t2", true},
        {"neither changed", true, [](Folders&) {}, "unchanged", "v1", false},
        {"removed in use, the earlier unchanged", true, removedInUse, "unchanged", "none", false},
        {"removed in use, the earlier changed", true, both(removedInUse, earlier("v2", 10)), "copied", "v2", true},
        {"removed in the earlier folder", true,
         [](Folders& f) { ASSERT_EQ(0, ::unlink((f.from + "/page").c_str())); }, "absent", "v1", false},
        {"not carried before, the one in use older", false, inUse("t", -10), "copied", "v1", true},
        {"not carried before, the one in use later", false, inUse("t", 10), "kept", "t", true},
        {"not carried before, none in use", false, [](Folders&) {}, "copied", "v1", false},
        // A carry killed before it wrote its record left the file: the same bytes, nothing to decide.
        {"not carried before, the same bytes in use, older", false, inUse("v1", -10), "unchanged", "v1", false},
        {"not carried before, the same bytes in use, later", false, inUse("v1", 10), "unchanged", "v1", false},
        // What a file holds decides, not its time: a touch or a rewrite with the same bytes is no change.
        {"the earlier folder's touched after the one in use changed", true,
         both(inUse("t2", 10), earlierTouched(20)), "unchanged", "t2", false},
        {"the earlier folder's rewritten with its bytes after the one in use changed", true,
         both(inUse("t2", 10), earlier("v1", 20)), "unchanged", "t2", false},
        {"the one in use touched, the earlier changed", true, both(inUseTouched(30), earlier("v2", 20)), "copied",
         "v2", false},
        {"the one in use rewritten with its bytes, the earlier changed", true,
         both(inUse("v1", 30), earlier("v2", 20)), "copied", "v2", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Folders f;
        Put(f.from + "/page", "v1", Epoch);
        if (c.carriedBefore)
        {
            ASSERT_EQ(f.Start("page"), "copied\nput off 0, refused 0, decided 0\n");
            struct stat st = {};
            ASSERT_EQ(0, ::stat((f.to + "/page").c_str(), &st));
            EXPECT_EQ(st.st_mtime, Epoch) << "the earlier file's time";
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        c.meanwhile(f);
        EXPECT_EQ(f.Start("page"), std::string(c.outcome) + "\nput off 0, refused 0, decided " +
                                       (c.decided ? "1" : "0") + "\n");
        EXPECT_EQ(Text(f.to + "/page"), c.now);
        const std::string again = std::string(c.outcome) == "absent" ? "absent" : "unchanged";
        EXPECT_EQ(f.Start("page"), again + "\nput off 0, refused 0, decided 0\n");
        EXPECT_EQ(Text(f.to + "/page"), c.now);
    }
}

std::string Sqlite(const std::string& database, const std::string& statements)
{
    return KorvexTest::RunCommand({"sqlite3", database, statements}).output;
}

// Runs the statements on the database through SQLite: empty, or the error.
std::string Write(const std::string& database, const std::string& statements)
{
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK)
        error = db != nullptr ? sqlite3_errmsg(db) : "cannot be opened";
    else if (sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return error;
}

// The browser's storage of the pages names each page's folder by a hash salted with the key in
// its "salt": the earlier release's tree arrives where the storage in use has the same key, or
// none yet, or its key alone (a browser that started and stored nothing: it takes the earlier
// key with the tree); a storage in use that holds pages' data under a key of its own keeps
// all of it, and the earlier tree is refused, never mixed in where its pages could not be
// found and its key would hide the ones in use.
TEST(FolderCarry, APagesStorageArrivesOnlyUnderTheKeyItsFoldersAreNamedBy)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string& storage)> inUse;
        const char* key;   // the storage in use's key after the carry
        const char* page;  // the earlier page's file there
        const char* own;   // the page file of the storage in use
        const char* counts;
    };
    const auto withKey = [](const char* key) { return [=](const std::string& s) { WriteFileBytes(s + "/salt", key); }; };
    const auto withPage = [](const char* key)
    {
        return [=](const std::string& s)
        {
            WriteFileBytes(s + "/salt", key);
            std::filesystem::create_directories(s + "/Hb/Hc/LocalStorage");
            WriteFileBytes(s + "/Hb/Hc/LocalStorage/values", "own");
        };
    };
    const Case cases[] = {
        {"none in use yet", [](const std::string&) {}, "K1", "earlier", "none", "refused 0, decided 0"},
        {"the same key in use", withPage("K1"), "K1", "earlier", "own", "refused 0, decided 0"},
        {"another key alone in use", withKey("K2"), "K1", "earlier", "none", "refused 0, decided 1"},
        {"pages under another key in use", withPage("K2"), "K2", "none", "own", "refused 1, decided 0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Folders f;
        WriteFileBytes(f.from + "/salt", "K1");
        std::filesystem::create_directories(f.from + "/Ha/Hc/LocalStorage");
        WriteFileBytes(f.from + "/Ha/Hc/LocalStorage/values", "earlier");
        const std::string storage = f.to + "/storage";
        if (std::string(c.name) != "none in use yet")
        {
            ASSERT_EQ(0, ::mkdir(storage.c_str(), 0700));
            c.inUse(storage);
        }
        // The earlier folder is the storage itself, carried from the folder that holds it.
        ASSERT_EQ(0, ::rename(f.from.c_str(), f.dir.File("storage").c_str()));
        const int source = ::open(f.dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int target = ::open(f.to.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::string counts;
        std::string refusals;
        {
            FolderCarry::Carry carry(source, target, f.dir.Path(), f.to, FolderCarry::Bounds());
            carry.SyncKeyedTree("storage", "salt");
            counts = "refused " + std::to_string(carry.Done().refusals.size()) + ", decided " +
                     std::to_string(carry.Done().decisions.size());
            for (const std::string& refusal : carry.Done().refusals)
                refusals += refusal + "\n";
        }
        ::close(source);
        ::close(target);
        EXPECT_EQ(counts, c.counts) << refusals;
        EXPECT_EQ(Text(storage + "/salt"), c.key);
        EXPECT_EQ(Text(storage + "/Ha/Hc/LocalStorage/values"), c.page);
        EXPECT_EQ(Text(storage + "/Hb/Hc/LocalStorage/values"), c.own);
        if (!refusals.empty())
        {
            EXPECT_NE(refusals.find("/storage: made apart from the one in " + f.to + "/storage"), std::string::npos)
                << refusals;
        }
    }
}

// A store of the previous release a writer holds part-way through a transaction at this
// release's first start is put off, not recorded; the browser of this release makes its own
// store meanwhile; the next start merges the earlier rows into it: of two rows of one cookie
// (host, name and path) or one name the later stays, the rows only one side has all stay (a
// carried cookie whose creation time the store's own holds gets a time past them), read back
// by sqlite3.
TEST(FolderCarry, AStorePutOffAndMadeMeanwhileGetsTheEarlierRowsTheLaterWinning)
{
    if (!KorvexTest::HaveProgram("sqlite3") || !KorvexTest::HaveProgram("python3"))
        GTEST_SKIP() << "sqlite3 or python3 is missing (scripts/setup installs them)";
    struct Case
    {
        const char* name;
        FolderCarry::Kind kind;
        std::string schema;
        std::string earlierRows; // the rows of the previous release's store
        std::string ownRows;     // the rows this release's browser stored meanwhile
        std::string query;
        std::string merged;
    };
    const std::string cookies =
        "CREATE TABLE cookies(creation_utc INTEGER NOT NULL UNIQUE PRIMARY KEY, host_key TEXT NOT NULL, name TEXT "
        "NOT NULL, value TEXT NOT NULL, path TEXT NOT NULL, expires_utc INTEGER NOT NULL, is_secure INTEGER NOT "
        "NULL, is_httponly INTEGER NOT NULL, last_access_utc INTEGER NOT NULL, has_expires INTEGER NOT NULL "
        "DEFAULT 1, is_persistent INTEGER NOT NULL DEFAULT 1, priority INTEGER NOT NULL DEFAULT 1, "
        "encrypted_value BLOB DEFAULT '', firstpartyonly INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);";
    // The change time (the last update or use) decides where both hold a cookie, never its expiry:
    // each "later" here expires first.
    const auto cookie = [](int created, const char* host, const char* name, const char* path, int used,
                           const char* value)
    {
        return "INSERT INTO cookies (creation_utc, host_key, name, value, path, expires_utc, is_secure, is_httponly, "
               "last_access_utc) VALUES (" + std::to_string(created) + ", '" + host + "', '" + name + "', '" + value +
               "', '" + path + "', " + std::to_string(1000 - used) + ", 0, 0, " + std::to_string(used) + ");";
    };
    const auto browserCookie = [](const char* host, const char* name, const char* path, int used, const char* value)
    {
        return "INSERT INTO moz_cookies VALUES (NULL, '" + std::string(name) + "', '" + value + "', '" + host + "', '" +
               path + "', " + std::to_string(1000 - used) + ", " + std::to_string(used) + ", 0, 0, 0);";
    };
    const auto stored = [](const char* name, const char* value, const char* modified)
    {
        return "INSERT INTO encrypted_storage (name, value, created, modified) VALUES ('" + std::string(name) +
               "', X'" + value + "', '2026-01-01 00:00:00.000', '" + modified + "');";
    };
    const Case cases[] = {
        {"the library's cookies", FolderCarry::Kind::Cookies, cookies,
         cookie(1, "a.test", "s", "/", 200, "earlier-later") + cookie(2, "a.test", "k", "/", 100, "earlier-older") +
             cookie(3, "b.test", "only", "/", 100, "earlier-only") + cookie(4, "a.test", "s", "/sub", 100, "path"),
         cookie(10, "a.test", "s", "/", 100, "own-older") + cookie(11, "a.test", "k", "/", 300, "own-later") +
             cookie(3, "c.test", "mine", "/", 100, "own-only"),
         "select host_key, name, path, value from cookies order by host_key, name, path; "
         "select count(distinct creation_utc) from cookies;",
         "a.test|k|/|own-later\na.test|s|/|earlier-later\na.test|s|/sub|path\nb.test|only|/|earlier-only\n"
         "c.test|mine|/|own-only\n5\n"},
        {"the browser's cookies", FolderCarry::Kind::BrowserCookies,
         "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT, expiry "
         "INTEGER, lastAccessed INTEGER, isSecure INTEGER, isHttpOnly INTEGER, sameSite INTEGER);",
         browserCookie("a.test", "s", "/", 200, "earlier-later") + browserCookie("a.test", "k", "/", 100, "earlier-older") +
             browserCookie("b.test", "only", "/", 100, "earlier-only"),
         browserCookie("a.test", "s", "/", 100, "own-older") + browserCookie("a.test", "k", "/", 300, "own-later") +
             browserCookie("c.test", "mine", "/", 100, "own-only"),
         "select host, name, path, value from moz_cookies order by host, name, path;",
         "a.test|k|/|own-later\na.test|s|/|earlier-later\nb.test|only|/|earlier-only\nc.test|mine|/|own-only\n"},
        {"the page's stored values", FolderCarry::Kind::StoredValues,
         "CREATE TABLE encrypted_storage (name TEXT NOT NULL UNIQUE PRIMARY KEY,value BLOB NOT NULL,created DATETIME "
         "NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')),modified DATETIME NOT NULL DEFAULT "
         "(strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')),last_accessed DATETIME NULL);",
         stored("s", "01", "2026-03-01 00:00:00.000") + stored("k", "02", "2026-01-01 00:00:00.000") +
             stored("only", "03", "2026-01-01 00:00:00.000"),
         stored("s", "11", "2026-02-01 00:00:00.000") + stored("k", "12", "2026-02-01 00:00:00.000") +
             stored("mine", "13", "2026-02-01 00:00:00.000"),
         "select name, hex(value) from encrypted_storage order by name;",
         "k|12\nmine|13\nonly|03\ns|01\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Folders f;
        const std::string source = f.from + "/store";
        ASSERT_EQ(Sqlite(source, c.schema + c.earlierRows), "");
        // A host of the previous release holds a transaction open over the first start.
        const std::string done = f.dir.File("done");
        KorvexTest::BackgroundProcess writer(
            {"python3", "-c",
             "import os, sqlite3, sys, time\n"
             "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
             "db.execute('begin exclusive')\n"
             "db.execute('create table scratch(x)')\n"
             "print('holding', flush=True)\n"
             "while not os.path.exists(sys.argv[2]):\n"
             "    time.sleep(0.01)\n"
             "db.execute('rollback')\n",
             source, done},
            f.dir.File("writer.log"));
        ASSERT_TRUE(writer.WaitForOutput("holding")) << writer.Output();
        FolderCarry::Bounds noWait;
        noWait.waitsEnd = std::chrono::steady_clock::now();
        EXPECT_EQ(f.Start("store", c.kind, noWait), "put off\nput off 1, refused 0, decided 0\n");
        EXPECT_EQ(KorvexTest::FileNames(f.to), (std::vector<std::string>{".kx-carry", ".kx-carry-base"}))
            << "nothing carried";
        // This release's browser makes its store meanwhile.
        ASSERT_EQ(Sqlite(f.to + "/store", c.schema + c.ownRows), "");
        WriteFileBytes(done, "");
        EXPECT_EQ(writer.Wait(), 0) << writer.Output();
        // Both hold "s" and "k", none carried before: decided, and said.
        EXPECT_EQ(f.Start("store", c.kind), "merged\nput off 0, refused 0, decided 2\n");
        EXPECT_EQ(Sqlite(f.to + "/store", c.query), c.merged);
        EXPECT_EQ(Sqlite(f.to + "/store", "pragma integrity_check"), "ok\n");
        // Merged once: the next start finds nothing new there.
        EXPECT_EQ(f.Start("store", c.kind), "unchanged\nput off 0, refused 0, decided 0\n");
        EXPECT_EQ(Sqlite(source, c.query.substr(0, c.query.find(';') + 1)).find("own"), std::string::npos)
            << "nothing of the store in use went back";
    }
}

// What cannot arrive whole now is put off, not recorded, and tried again: a file the disk has
// no room for beside its reserve, a database its writer holds part-way through a transaction.
// A page file of 300 MiB arrives whole and stays sparse; a database its writer left with a
// transaction cut off, or with committed changes in its log, arrives as its next writer would
// read it (the cut transaction rolled back, the log's changes in).
TEST(FolderCarry, WhatCannotArriveWholeNowIsPutOffAndWhatArrivesIsWhole)
{
    if (!KorvexTest::HaveProgram("sqlite3") || !KorvexTest::HaveProgram("python3"))
        GTEST_SKIP() << "sqlite3 or python3 is missing (scripts/setup installs them)";
    {
        SCOPED_TRACE("no room for it");
        Folders f;
        Put(f.from + "/page", "page", Epoch);
        FolderCarry::Bounds full;
        full.minFreeBytes = int64_t(1) << 62;
        EXPECT_EQ(f.Start("page", FolderCarry::Kind::File, full), "put off\nput off 1, refused 0, decided 0\n");
        EXPECT_EQ(Text(f.to + "/page"), "none");
        EXPECT_EQ(f.Start("page"), "copied\nput off 0, refused 0, decided 0\n");
        EXPECT_EQ(Text(f.to + "/page"), "page");
    }
    {
        SCOPED_TRACE("a page file of 300 MiB");
        Folders f;
        constexpr off_t Size = 300LL << 20;
        const std::string page = f.from + "/large.bin";
        {
            const int fd = ::open(page.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(0, ::ftruncate(fd, Size));
            for (const off_t at : {off_t(0), Size / 2 + 7, Size - 5})
                ASSERT_EQ(5, ::pwrite(fd, "data!", 5, at));
            ::close(fd);
        }
        EXPECT_EQ(f.Start("large.bin"), "copied\nput off 0, refused 0, decided 0\n");
        struct stat st = {};
        ASSERT_EQ(0, ::stat((f.to + "/large.bin").c_str(), &st));
        EXPECT_EQ(st.st_size, Size);
        EXPECT_LT(st.st_blocks * 512, 16LL << 20) << "the holes stay holes";
        const KorvexTest::CommandResult compared = KorvexTest::RunCommand({"cmp", page, f.to + "/large.bin"});
        EXPECT_EQ(compared.exitCode, 0) << compared.output;
    }
    struct Ended
    {
        const char* name;
        std::string script; // ends without its database's end: what it leaves beside it stays
        std::string rows;
    };
    const Ended ended[] = {
        {"a transaction cut off",
         "db.execute('begin')\n"
         "db.execute(\"insert into t values ('cut off')\")\n"
         "db.execute('pragma cache_spill=1')\n"
         "for i in range(3000):\n"
         "    db.execute('insert into t values (?)', ('x' * 900,))\n",
         "kept\n"},
        {"committed changes in its log",
         "db.execute('pragma journal_mode=wal')\n"
         "db.execute('pragma wal_autocheckpoint=0')\n"
         "db.execute(\"insert into t values ('in the log')\")\n",
         "in the log\nkept\n"},
    };
    for (const Ended& e : ended)
    {
        SCOPED_TRACE(e.name);
        Folders f;
        const std::string source = f.from + "/store";
        ASSERT_EQ(Sqlite(source, "create table t(v); insert into t values ('kept');"), "");
        const KorvexTest::CommandResult writer = KorvexTest::RunCommand(
            {"python3", "-c",
             "import os, sqlite3, sys\n"
             "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n" +
                 e.script + "os._exit(0)\n",
             source});
        ASSERT_EQ(writer.exitCode, 0) << writer.output;
        EXPECT_EQ(f.Start("store", FolderCarry::Kind::Database), "copied\nput off 0, refused 0, decided 0\n");
        EXPECT_EQ(Sqlite(f.to + "/store", "select v from t where v != '" + std::string(900, 'x') + "' order by v"),
                  e.rows);
        EXPECT_EQ(KorvexTest::FileNames(f.to), (std::vector<std::string>{".kx-carry", ".kx-carry-base", "store"}));
        // What the writer left beside it stays, and is no change at the next start.
        EXPECT_EQ(f.Start("store", FolderCarry::Kind::Database), "unchanged\nput off 0, refused 0, decided 0\n");
    }
}

// The record reads back every name and setting as it was written, whatever bytes they hold;
// one that is no record is an error, never an empty base.
// Three starts of each store, row by row against the base the first carry left: a row the
// earlier release changed since is taken; one this release changed or removed since stays as
// it is here (a cookie dropped at logout, a value a page removed, never back); where both
// changed one row, the later change by the row's own time wins and is said (a cookie's last
// update or use, never its expiry; a stored value's modification; for rows that keep no time,
// when each store was written); a use alone is no change; the third start changes nothing.
TEST(FolderCarry, EachRowIsDecidedByWhatChangedSinceTheLastCarry)
{
    if (!KorvexTest::HaveProgram("sqlite3"))
        GTEST_SKIP() << "sqlite3 is missing (scripts/setup installs it)";
    struct StoreCase
    {
        const char* name;
        FolderCarry::Kind kind;
        const char* file;
        std::string schema;
        std::string rows; // both sides hold these after the first carry
        std::string query;
    };
    const StoreCase cookies = {
        "the library's cookies", FolderCarry::Kind::Cookies, "Cookies",
        "CREATE TABLE cookies(creation_utc INTEGER NOT NULL UNIQUE PRIMARY KEY, host_key TEXT NOT NULL, name TEXT "
        "NOT NULL, value TEXT NOT NULL, path TEXT NOT NULL, expires_utc INTEGER NOT NULL, is_secure INTEGER NOT "
        "NULL, is_httponly INTEGER NOT NULL, last_access_utc INTEGER NOT NULL, has_expires INTEGER NOT NULL "
        "DEFAULT 1, is_persistent INTEGER NOT NULL DEFAULT 1, priority INTEGER NOT NULL DEFAULT 1, "
        "encrypted_value BLOB DEFAULT '', firstpartyonly INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);",
        "INSERT INTO cookies (creation_utc, host_key, name, value, path, expires_utc, is_secure, is_httponly, "
        "last_access_utc) VALUES (1, 'a.test', 'session', 's1', '/', 9000, 1, 1, 100), "
        "(2, 'a.test', 'lang', 'en', '/', 9000, 0, 0, 100);",
        "select name, value from cookies order by name;"};
    const auto cookieSet = [](const char* name, const char* value, int used, int expires)
    {
        return "UPDATE cookies SET value = '" + std::string(value) + "', last_access_utc = " + std::to_string(used) +
               ", expires_utc = " + std::to_string(expires) + " WHERE name = '" + name + "';";
    };
    const auto cookieAdd = [](int created, const char* name, const char* value, int used)
    {
        return "INSERT INTO cookies (creation_utc, host_key, name, value, path, expires_utc, is_secure, is_httponly, "
               "last_access_utc) VALUES (" + std::to_string(created) + ", 'a.test', '" + name + "', '" + value +
               "', '/', 9000, 0, 0, " + std::to_string(used) + ");";
    };
    const std::string cookieDrop = "DELETE FROM cookies WHERE name = 'session';";
    const StoreCase browserCookies = {
        "the browser's cookies", FolderCarry::Kind::BrowserCookies, "cookies.sqlite",
        "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT, expiry "
        "INTEGER, lastAccessed INTEGER, isSecure INTEGER, isHttpOnly INTEGER, sameSite INTEGER);",
        "INSERT INTO moz_cookies VALUES (NULL, 'session', 's1', 'a.test', '/', 9000, 100, 1, 1, 0), "
        "(NULL, 'lang', 'en', 'a.test', '/', 9000, 100, 0, 0, 0);",
        "select name, value from moz_cookies order by name;"};
    const StoreCase stored = {
        "the page's stored values and saved credentials", FolderCarry::Kind::StoredValues, "persistent_storage",
        "CREATE TABLE encrypted_storage (name TEXT NOT NULL UNIQUE PRIMARY KEY,value BLOB NOT NULL,created DATETIME "
        "NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')),modified DATETIME NOT NULL DEFAULT "
        "(strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')),last_accessed DATETIME NULL);"
        "CREATE TABLE credentials (target TEXT NOT NULL PRIMARY KEY, secret BLOB NOT NULL);",
        "INSERT INTO encrypted_storage (name, value, created, modified) VALUES "
        "('token', X'01', '2026-01-01 00:00:00.000', '2026-01-01 00:00:00.000'), "
        "('theme', X'02', '2026-01-01 00:00:00.000', '2026-01-01 00:00:00.000');"
        "INSERT INTO credentials VALUES ('https://a.test', X'AA');",
        "select name, hex(value) from encrypted_storage order by name; select target, hex(secret) from credentials;"};
    const auto storedSet = [](const char* name, const char* value, const char* modified)
    {
        return "INSERT OR REPLACE INTO encrypted_storage (name, value, created, modified) VALUES ('" +
               std::string(name) + "', X'" + value + "', '2026-01-01 00:00:00.000', '" + modified + "');";
    };
    const StoreCase local = {"a page's local storage", FolderCarry::Kind::LocalStorage, "localstorage.sqlite3",
                             "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON "
                             "CONFLICT FAIL);",
                             "INSERT INTO ItemTable VALUES ('draft', 'd1'), ('cart', 'c1');",
                             "select key, value from ItemTable order by key;"};
    const StoreCase host = {"the host's database", FolderCarry::Kind::Rows, "Korvec.db",
                            "CREATE TABLE user_data (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, name TEXT, "
                            "value TEXT);",
                            "INSERT INTO user_data VALUES (1, 'a', 'a1'), (2, 'b', 'b1');",
                            "select id, name, value from user_data order by id;"};
    struct Case
    {
        const StoreCase* store;
        const char* name;
        std::string earlier; // what the previous release writes into its store meanwhile
        std::string inUse;   // what this release writes into its own meanwhile
        const char* now;
        int decided;
    };
    const Case cases[] = {
        {&cookies, "the earlier changed a cookie", cookieSet("lang", "de", 200, 9000), "", "lang|de\nsession|s1\n", 0},
        {&cookies, "this one changed a cookie", "", cookieSet("lang", "fr", 200, 9000), "lang|fr\nsession|s1\n", 0},
        {&cookies, "dropped at logout here, another cookie changed there", cookieSet("lang", "de", 200, 9000),
         cookieDrop, "lang|de\n", 0},
        {&cookies, "dropped there, unchanged here", cookieDrop, "", "lang|en\n", 0},
        {&cookies, "dropped there, changed here", cookieDrop, cookieSet("session", "s2", 200, 9000),
         "lang|en\nsession|s2\n", 1},
        {&cookies, "dropped here, changed there since", cookieSet("session", "s3", 300, 9000), cookieDrop,
         "lang|en\nsession|s3\n", 1},
        {&cookies, "both changed, the earlier's later", cookieSet("lang", "de", 300, 9000),
         cookieSet("lang", "fr", 200, 9500), "lang|de\nsession|s1\n", 1},
        {&cookies, "both changed, the one-hour cookie set here last", cookieSet("lang", "de", 200, 99999),
         cookieSet("lang", "fr", 300, 400), "lang|fr\nsession|s1\n", 1},
        {&cookies, "both changed to the same", cookieSet("lang", "de", 300, 9000), cookieSet("lang", "de", 200, 9000),
         "lang|de\nsession|s1\n", 0},
        {&cookies, "used here, changed there", cookieSet("lang", "de", 200, 9000),
         "UPDATE cookies SET last_access_utc = 500 WHERE name = 'lang';", "lang|de\nsession|s1\n", 0},
        {&cookies, "added on both sides, the earlier's later", cookieAdd(5, "new", "there", 300),
         cookieAdd(5, "new", "here", 200), "lang|en\nnew|there\nsession|s1\n", 1},
        {&cookies, "added there", cookieAdd(7, "new", "there", 300), "", "lang|en\nnew|there\nsession|s1\n", 0},
        {&browserCookies, "dropped at logout here, another cookie changed there",
         "UPDATE moz_cookies SET value = 'de', lastAccessed = 200 WHERE name = 'lang';",
         "DELETE FROM moz_cookies WHERE name = 'session';", "lang|de\n", 0},
        {&browserCookies, "both changed, the one set here last",
         "UPDATE moz_cookies SET value = 'de', lastAccessed = 200, expiry = 99999 WHERE name = 'lang';",
         "UPDATE moz_cookies SET value = 'fr', lastAccessed = 300, expiry = 400 WHERE name = 'lang';",
         "lang|fr\nsession|s1\n", 1},
        {&stored, "a token the page removed here, another value changed there",
         storedSet("theme", "22", "2026-02-01 00:00:00.000"), "DELETE FROM encrypted_storage WHERE name = 'token';",
         "theme|22\nhttps://a.test|AA\n", 0},
        {&stored, "both changed a value, this one's later", storedSet("theme", "22", "2026-02-01 00:00:00.000"),
         storedSet("theme", "33", "2026-03-01 00:00:00.000"), "theme|33\ntoken|01\nhttps://a.test|AA\n", 1},
        {&stored, "a credential saved there, one removed here",
         "INSERT INTO credentials VALUES ('https://b.test', X'BB');", "DELETE FROM credentials;",
         "theme|02\ntoken|01\nhttps://b.test|BB\n", 0},
        {&local, "an item removed here, one added there", "INSERT INTO ItemTable VALUES ('new', 'n1');",
         "DELETE FROM ItemTable WHERE key = 'draft';", "cart|c1\nnew|n1\n", 0},
        {&local, "items changed on each side", "UPDATE ItemTable SET value = 'd2' WHERE key = 'draft';",
         "UPDATE ItemTable SET value = 'c2' WHERE key = 'cart';", "cart|c2\ndraft|d2\n", 0},
        {&host, "a row added here, one changed there", "UPDATE user_data SET value = 'a2' WHERE id = 1;",
         "INSERT INTO user_data (name, value) VALUES ('c', 'c1');", "1|a|a2\n2|b|b1\n3|c|c1\n", 0},
        {&host, "a row removed here, none changed there", "", "DELETE FROM user_data WHERE id = 2;", "1|a|a1\n", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.store->name) + ": " + c.name);
        Folders f;
        const std::string source = f.from + "/" + c.store->file;
        const std::string target = f.to + "/" + c.store->file;
        // The stores are written through SQLite here (fast) and read back with the sqlite3 program.
        ASSERT_EQ(Write(source, c.store->schema + c.store->rows), "");
        ASSERT_EQ(f.Start(c.store->file, c.store->kind), "copied\nput off 0, refused 0, decided 0\n");
        if (!c.earlier.empty())
        {
            ASSERT_EQ(Write(source, c.earlier), "");
        }
        if (!c.inUse.empty())
        {
            ASSERT_EQ(Write(target, c.inUse), "");
        }
        const std::string second = f.Start(c.store->file, c.store->kind);
        EXPECT_EQ(second, std::string(c.earlier.empty() ? "unchanged" : "merged") +
                              "\nput off 0, refused 0, decided " + std::to_string(c.decided) + "\n");
        EXPECT_EQ(Sqlite(target, c.store->query + "pragma integrity_check;"), std::string(c.now) + "ok\n");
        // Nothing new since: a rewrite of the earlier store that changes no row changes nothing either.
        ASSERT_EQ(Write(source, "CREATE TABLE scratch(x); DROP TABLE scratch;"), "");
        EXPECT_EQ(f.Start(c.store->file, c.store->kind), "merged\nput off 0, refused 0, decided 0\n");
        EXPECT_EQ(Sqlite(target, c.store->query), c.now);
    }
}

TEST(FolderCarry, TheRecordReadsBackWhatItWrote)
{
    KorvexTest::TempDir dir;
    const int folder = ::open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::string names[] = {"plain", "with blanks  ", "100% _\"quoted\"", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                 "\xFF\xFE raw", "line\nbreak", std::string("nul\0inside", 11), ""};
    FolderCarry::Record written;
    for (const std::string& source : {std::string("/earlier/one"), std::string("/earlier/tw%o \xC3\xA9")})
    {
        FolderCarry::SourceRecord& record = written.Of(source);
        int64_t n = 1;
        for (const std::string& name : names)
        {
            record.files[name] = FolderCarry::CarriedFile{{uint64_t(n), n * 10, -n}, {uint64_t(n + 1), 0, n * 1000}, {}, {}};
            record.settings[name] = name + "=" + name;
            ++n;
        }
        record.hasSettings = true;
    }
    written.Of("/earlier/none");
    ASSERT_EQ(written.Write(folder), 0);
    FolderCarry::Record read;
    ASSERT_EQ(read.Read(folder), 0);
    for (const std::string& source : {std::string("/earlier/one"), std::string("/earlier/tw%o \xC3\xA9")})
    {
        SCOPED_TRACE(source);
        ASSERT_TRUE(read.Has(source));
        const FolderCarry::SourceRecord& back = read.Of(source);
        const FolderCarry::SourceRecord& sent = written.Of(source);
        EXPECT_TRUE(back.hasSettings);
        EXPECT_EQ(back.settings, sent.settings);
        ASSERT_EQ(back.files.size(), sent.files.size());
        for (const auto& [name, carried] : sent.files)
        {
            SCOPED_TRACE(name);
            ASSERT_EQ(back.files.count(name), 1u);
            EXPECT_EQ(back.files.at(name).source, carried.source);
            EXPECT_EQ(back.files.at(name).target, carried.target);
        }
    }
    EXPECT_TRUE(read.Has("/earlier/none"));
    EXPECT_FALSE(read.Of("/earlier/none").hasSettings);
    for (const char* broken : {"no record\n", "korvex-carry 1\nfile x 1 2 3 4 5 6\n",
                               "korvex-carry 1\nsource :/a\nfile :x%G0 1 2 3 4 5 6\n", "korvex-carry 1\nsource /a\n",
                               "korvex-carry 1\nsource :/a\nfile :x 1 2\n"})
    {
        SCOPED_TRACE(broken);
        WriteFileBytes(dir.File(".kx-carry"), broken);
        FolderCarry::Record record;
        EXPECT_EQ(record.Read(folder), EILSEQ);
    }
    ::close(folder);
}
} // namespace
