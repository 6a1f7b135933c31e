// One start's carry of what an earlier release keeps: beside a store of that many MiB its
// writer (another process) commits to every 20 ms, the start waits at most the carry's bound
// (FolderCarry::DefaultWaitMs) and then puts the store off, so its time stays near the bound
// plus the copies it tried; of an earlier folder of that many page files of which nothing
// changed since the last carry, the start only looks at each (the time per file should stay
// flat as the count grows).

#include "platform/FolderCarry.h"

#include <benchmark/benchmark.h>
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
} // namespace

BENCHMARK(BesideABusyStore)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(NothingChangedSince)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
