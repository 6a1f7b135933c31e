// One start's carry of what an earlier release keeps: beside a store of that many MiB its
// writer (another process) commits to every 20 ms, the start waits at most the carry's bound
// (FolderCarry::DefaultWaitMs) and then puts the store off, so its time stays near the bound
// plus the copies it tried; of an earlier folder of that many page files of which nothing
// changed since the last carry, the start only looks at each (the time per file should stay
// flat as the count grows). A first carry of that many page files: the carry itself (every file
// copied, the time per file should stay flat), and a host's start over it, which carries the
// settings and stores and leaves the page files its share of time (the carry's bound) does not
// reach to be carried beside it: the start's time (the benchmark's) should stay near the bound
// whatever the count, the whole carry's ("whole s") grows with it.

#include "CUtils.h"
#include "UserDataFolder.h"
#include "platform/FolderCarry.h"
#include "platform/UserFolders.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;

std::string MakeFolder()
{
    char pattern[] = "/tmp/korvex-carry-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made != nullptr ? made : std::string();
}

int Held(const std::string& path)
{
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A store of that many MiB, then a writer that commits a change to it every 20 ms until it is
// stopped: its process id.
pid_t StartWriter(const std::string& store, int mib)
{
    sqlite3* db = nullptr;
    sqlite3_open(store.c_str(), &db);
    sqlite3_exec(db, "create table t(b blob); begin", nullptr, nullptr, nullptr);
    for (int i = 0; i < mib; ++i)
        sqlite3_exec(db, "insert into t values (randomblob(1048576))", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    const pid_t writer = ::fork();
    if (writer != 0)
        return writer;
    sqlite3_open(store.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    for (;;)
    {
        sqlite3_exec(db, "update t set b = randomblob(1048576) where rowid = abs(random()) % 16 + 1", nullptr,
                     nullptr, nullptr);
        ::usleep(20000);
    }
}

void BesideABusyStore(benchmark::State& state)
{
    const std::string top = MakeFolder();
    const std::string earlier = top + "/earlier";
    ::mkdir(earlier.c_str(), 0700);
    const pid_t writer = StartWriter(earlier + "/store", static_cast<int>(state.range(0)));
    const int source = Held(earlier);
    int start = 0, putOff = 0;
    for (auto _ : state)
    {
        const std::string now = top + "/now" + std::to_string(start++);
        ::mkdir(now.c_str(), 0700);
        const int target = Held(now);
        {
            FolderCarry::SourceRecord record;
            FolderCarry::Carry carry(source, target, earlier, now, FolderCarry::Bounds(), &record);
            putOff += carry.Sync("store", FolderCarry::Kind::Database) == FolderCarry::Outcome::PutOff;
        }
        ::close(target);
        state.PauseTiming();
        fs::remove_all(now);
        state.ResumeTiming();
    }
    state.counters["put off"] = putOff;
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ::close(source);
    fs::remove_all(top);
}

void NothingChangedSince(benchmark::State& state)
{
    const std::string top = MakeFolder();
    const std::string earlier = top + "/earlier", now = top + "/now";
    fs::create_directories(earlier + "/Korvex Tools");
    ::mkdir(now.c_str(), 0700);
    const auto files = static_cast<int>(state.range(0));
    for (int i = 0; i < files; ++i)
        std::ofstream(earlier + "/Korvex Tools/page" + std::to_string(i) + ".json")
            << "{\"note\":\"a page's file\"}";
    const int source = Held(earlier);
    const int target = Held(now);
    const auto start = [&]
    {
        FolderCarry::Record record;
        record.Read(target);
        FolderCarry::Carry carry(source, target, earlier, now, FolderCarry::Bounds(), &record.Of(earlier));
        std::unique_ptr<FolderCarry::Carry> inner = carry.Into("Korvex Tools");
        std::vector<std::string> names, folders;
        inner->List(names, folders);
        int unchanged = 0;
        for (const std::string& name : names)
            unchanged += inner->Sync(name, FolderCarry::Kind::File) == FolderCarry::Outcome::Unchanged;
        record.Write(target);
        return unchanged;
    };
    start(); // the first carry
    for (auto _ : state)
        benchmark::DoNotOptimize(start());
    state.SetItemsProcessed(state.iterations() * files);
    ::close(source);
    ::close(target);
    fs::remove_all(top);
}

// An earlier folder of that many page files (a page's small JSON each), "Korvex Tools" in it.
void LayPageFiles(const std::string& earlier, int files)
{
    fs::create_directories(earlier + "/Korvex Tools");
    for (int i = 0; i < files; ++i)
        std::ofstream(earlier + "/Korvex Tools/page" + std::to_string(i) + ".json")
            << "{\"note\":\"a page's file\",\"number\":" << i << "}";
}

void FirstCarryOfPageFiles(benchmark::State& state)
{
    const std::string top = MakeFolder();
    const std::string earlier = top + "/earlier";
    const auto files = static_cast<int>(state.range(0));
    LayPageFiles(earlier, files);
    const int source = Held(earlier);
    int round = 0, copied = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const std::string now = top + "/now" + std::to_string(round++);
        ::mkdir(now.c_str(), 0700);
        const int target = Held(now);
        state.ResumeTiming();
        {
            FolderCarry::Record record;
            record.Read(target);
            FolderCarry::Carry carry(source, target, earlier, now, FolderCarry::Bounds(), &record.Of(earlier));
            std::unique_ptr<FolderCarry::Carry> inner = carry.Into("Korvex Tools");
            std::vector<std::string> names, folders;
            inner->List(names, folders);
            for (const std::string& name : names)
                copied += inner->Sync(name, FolderCarry::Kind::File) == FolderCarry::Outcome::Copied;
            record.Write(target);
        }
        state.PauseTiming();
        ::close(target);
        fs::remove_all(now);
        state.ResumeTiming();
    }
    state.counters["copied"] = benchmark::Counter(copied, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * files);
    ::close(source);
    fs::remove_all(top);
}

// One host's first start, in a process of its own (the choice is made once per process): the
// seconds until the user's data folder is had, and until the carry beside it marked the earlier
// folder carried; negative when it never did.
std::pair<double, double> FirstStart(const std::string& top, const std::string& own, const std::string& earlier)
{
    int report[2];
    if (::pipe(report) != 0)
        return {-1, -1};
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(report[0]);
        CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(top + "/root"));
        CUtils::SetModuleFilePath(CUtils::StringUTF8ToWstring(top + "/Tools/lib.so"));
        UserFolders::SetData(own);
        const auto start = std::chrono::steady_clock::now();
        const UserDataFolder& folder = UserDataFolder::Get();
        const std::chrono::duration<double> held = std::chrono::steady_clock::now() - start;
        double whole = -1;
        // Carried once the earlier folder is marked so (the carry's last step).
        for (int polls = 0; polls < 600000 && folder.Descriptor() >= 0; ++polls)
        {
            std::ifstream marks(folder.Path() + "/.kx-carried");
            const std::string text((std::istreambuf_iterator<char>(marks)), std::istreambuf_iterator<char>());
            if (text.find(earlier + "\n") != std::string::npos)
            {
                whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double times[2] = {held.count(), whole};
        if (::write(report[1], times, sizeof times) != static_cast<ssize_t>(sizeof times))
            ::_exit(1);
        std::exit(0);
    }
    ::close(report[1]);
    double times[2] = {-1, -1};
    if (child < 0 || ::read(report[0], times, sizeof times) != static_cast<ssize_t>(sizeof times))
        times[0] = times[1] = -1;
    ::close(report[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return {times[0], times[1]};
}

void FirstStartOverPageFiles(benchmark::State& state)
{
    const auto files = static_cast<int>(state.range(0));
    double whole = 0;
    int round = 0, unfinished = 0;
    for (auto _ : state)
    {
        const std::string top = MakeFolder() + "/" + std::to_string(round++);
        fs::create_directories(top + "/Tools");
        std::ofstream(top + "/Tools/lib.so") << "a library";
        ::chmod(top.c_str(), 0755);
        // The earlier place: the module's folder in the user's own data folder, which the
        // release before kept the user's data in; the product folder serves now.
        const std::string own = top + "/own";
        ::mkdir(own.c_str(), 0700);
        CUtils::SetModuleFilePath(CUtils::StringUTF8ToWstring(top + "/Tools/lib.so"));
        const std::string earlier = own + "/" + CUtils::WstringToStringUTF8(CUtils::GetModuleId(false));
        LayPageFiles(earlier, files);
        std::ofstream(earlier + "/config.ini") << "[Zentrak]\nlang=de\n";
        const std::pair<double, double> times = FirstStart(top, own, earlier);
        state.SetIterationTime(times.first);
        whole += times.second;
        unfinished += times.first < 0 || times.second < 0;
        fs::remove_all(fs::path(top).parent_path());
    }
    state.counters["whole s"] = benchmark::Counter(whole, benchmark::Counter::kAvgIterations);
    state.counters["unfinished"] = unfinished;
}
} // namespace

BENCHMARK(BesideABusyStore)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(NothingChangedSince)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstCarryOfPageFiles)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FirstStartOverPageFiles)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
