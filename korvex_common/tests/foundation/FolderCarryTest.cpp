// What a carry from an earlier folder takes, run as a user of the test's own: the regular
// files and folders that are the user's or root's and that nobody else may write, within the
// bounds, never through a link; everything else is refused with its reason and left as it
// was; what the target holds already is kept; marks tell what was carried.
#include "platform/FolderCarry.h"
#include "platform/FolderTrust.h"

#include "TestAccounts.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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

// Every case is a name in the earlier folder; what the carry does with it, and why it refuses.
TEST(FolderCarry, OnlyTheUsersRegularFilesAndFoldersWithinTheBoundsAreCarried)
{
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
    File(from + "/large", std::string(2048, 'x'), Alice, 0644);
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
            bounds.fileBytes = 1024;
            FolderCarry::Carry carry(source.Descriptor(), target.Descriptor(), source.Path(), target.Path(),
                                     bounds);
            std::string seen;
            const char* outcomes[] = {"copied", "absent", "present", "refused"};
            for (const char* name :
                 {"own", "roots", "bobs", "open", "large", "kept", "link", "fifo", "missing"})
                seen += std::string(name) + " " + outcomes[static_cast<int>(carry.CopyFile(name))] + "\n";
            seen +=
                std::string("database ") + outcomes[static_cast<int>(carry.CopyDatabase("database"))] + "\n";
            for (const char* folder : {"addon", "bobsfolder"})
            {
                std::unique_ptr<FolderCarry::Carry> inner = carry.Into(folder);
                seen += std::string(folder) + (inner ? " opened" : " refused") + "\n";
                if (inner)
                    seen += std::string("page ") + outcomes[static_cast<int>(inner->CopyFile("page.json"))] +
                            "\n";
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
    EXPECT_EQ(run.text, "own copied\n"
                        "roots copied\n"
                        "bobs refused\n"
                        "open refused\n"
                        "large refused\n"
                        "kept present\n"
                        "link refused\n"
                        "fifo refused\n"
                        "missing absent\n"
                        "database refused\n"
                        "addon opened\n"
                        "page copied\n"
                        "bobsfolder refused\n"
                        "listed 7 files, 2 folders\n"
                        "why bobs: it belongs to user 61002\n"
                        "why bobsfolder: it belongs to user 61002\n"
                        "why database: it is no SQLite database\n"
                        "why fifo: no file or folder\n"
                        "why fifo: no regular file\n"
                        "why large: larger than 1024 bytes\n"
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
} // namespace
