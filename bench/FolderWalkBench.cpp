// How long the rule of trust takes to judge a folder (FolderTrust::Open), as it does on every
// request for the user's data and every opening of the cookie jar: a path of six steps from
// "/", one of them open to the user's private group (which asks the account databases whether
// that group is the user's alone), with the machine's accounts and with 100,000 more (a
// password database bound over the machine's in a mount namespace of this process, which
// needs root).

#include "platform/FolderTrust.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr int ManyAccounts = 100000;

// "<tmp>/korvex-bench-XXXXXX/one/two/three/four", "two" open to the user's own group.
class Tree
{
public:
    Tree()
    {
        char top[] = "/tmp/korvex-bench-XXXXXX";
        if (::mkdtemp(top) == nullptr)
            return;
        m_top = top;
        m_path = m_top;
        for (const char* step : {"/one", "/two", "/three", "/four"})
        {
            m_path += step;
            ::mkdir(m_path.c_str(), 0700);
        }
        ::chmod(m_top.c_str(), 0755);
        ::chmod((m_top + "/one/two").c_str(), 0770);
    }
    ~Tree()
    {
        for (std::string path = m_path; path.size() > m_top.size(); path.erase(path.rfind('/')))
            ::rmdir(path.c_str());
        ::rmdir(m_top.c_str());
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_top;
    std::string m_path;
};

void Walk(benchmark::State& state, const Tree& tree)
{
    for (auto _ : state)
    {
        const FolderTrust::Folder folder = FolderTrust::Open(tree.Path(), FolderTrust::End::Own);
        if (!folder.IsOpen())
        {
            state.SkipWithError(folder.WhyNot().c_str());
            return;
        }
        benchmark::DoNotOptimize(folder.Descriptor());
    }
}

void BM_WalkWithTheMachinesAccounts(benchmark::State& state)
{
    const Tree tree;
    Walk(state, tree);
}
BENCHMARK(BM_WalkWithTheMachinesAccounts)->Unit(benchmark::kMicrosecond);

// The machine's accounts and 100,000 more, bound over /etc/passwd for this process alone.
bool BindManyAccounts(std::string& why)
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        why = "a mount namespace of its own needs root";
        return false;
    }
    char path[] = "/dev/shm/korvex-bench-passwd-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
    {
        why = "no file for the accounts";
        return false;
    }
    ::close(fd);
    {
        std::ifstream machine("/etc/passwd");
        std::ofstream accounts(path);
        accounts << machine.rdbuf();
        for (int i = 0; i < ManyAccounts; ++i)
            accounts << "bench" << i << ":x:" << 200000 + i << ":" << 200000 + i
                     << "::/nonexistent:/bin/false\n";
    }
    ::chmod(path, 0644);
    const bool bound = ::mount(path, "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(path);
    if (!bound)
        why = "the accounts cannot be bound over /etc/passwd";
    return bound;
}

void BM_WalkWithManyAccounts(benchmark::State& state)
{
    static std::string why;
    static const bool bound = BindManyAccounts(why);
    if (!bound)
    {
        state.SkipWithError(why.c_str());
        return;
    }
    const Tree tree;
    Walk(state, tree);
}
BENCHMARK(BM_WalkWithManyAccounts)->Unit(benchmark::kMicrosecond);
} // namespace
