// The host allocator hook.

#include "CUtils.h"
#include "MTUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace
{
const char* const RefusedText = "Set allocator prior to usw of the library in order to avoid mispamtched "
                                "alloc/free using default and custom allocator";

void* NeverAllocate(size_t)
{
    return nullptr;
}
void NeverRelease(void*) {}

TEST(AllocatorHookTest, RefusedAfterTheFirstAllocation)
{
    // This program has long allocated (gtest itself, this string).
    const std::string text = CUtils::GetRandomASCIIString(64, 62);
    try
    {
        SetAllocator(&NeverAllocate, &NeverRelease);
        FAIL() << "SetAllocator was accepted";
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), RefusedText);
    }
    // The C runtime still serves: allocation works and nothing went to the hook.
    std::string copy = text + text;
    EXPECT_EQ(copy.size(), 128u);
}

// A program whose first act is to install the hook, built (without sanitizers) with the
// hook's own source alone (the library as a whole may allocate in its static initialisers, which rightly
// makes the hook unavailable there). With the argument "late" it allocates first.
const char* const HookProgram = R"(
#include "MTUtils.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static long allocations = 0;
static long releases = 0;
static void* Allocate(size_t size) { ++allocations; return std::malloc(size); }
static void Release(void* memory) { ++releases; std::free(memory); }

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "late") == 0)
        delete new int(1);
    try { SetAllocator(&Allocate, &Release); }
    catch (const std::exception& e) { std::printf("refused: %s\n", e.what()); return 3; }
    int* number = new int(5);
    const long afterNew = allocations;
    delete number;
    const long afterDelete = releases;
    {
        std::vector<std::string> texts(10, std::string(200, 'x')); // containers and strings too
        int* numbers = new int[100];
        delete[] numbers;
    }
    std::printf("new=%ld delete=%ld more=%ld/%ld\n", afterNew, afterDelete, allocations - afterNew,
                releases - afterDelete);
    try { SetAllocator(nullptr, nullptr); std::printf("second accepted\n"); return 4; }
    catch (const std::exception& e) { std::printf("second refused\n"); }
    return 0;
}
)";

TEST(AllocatorHookTest, InstalledFirstItServesNewAndDelete)
{
    if (!KorvexTest::HaveProgram("g++"))
        GTEST_SKIP() << "g++ is needed to build the helper program";
    KorvexTest::TempDir dir;
    KorvexTest::WriteFileBytes(dir.File("hook.cpp"), HookProgram);
    const std::string sources = KorvexTest::DataFile("../../src");
    const KorvexTest::CommandResult build =
        KorvexTest::RunCommand({"g++", "-std=c++17", "-I" + sources, dir.File("hook.cpp"),
                                sources + "/AllocatorHook.cpp", "-o", dir.File("hook"), "-ldl"});
    ASSERT_EQ(build.exitCode, 0) << build.output;

    const KorvexTest::CommandResult run = KorvexTest::RunCommand({dir.File("hook")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    int afterNew = 0, afterDelete = 0, more = 0, moreReleases = 0;
    ASSERT_EQ(std::sscanf(run.output.c_str(), "new=%d delete=%d more=%d/%d", &afterNew, &afterDelete, &more,
                          &moreReleases),
              4)
        << run.output;
    EXPECT_EQ(afterNew, 1);
    EXPECT_EQ(afterDelete, 1);
    EXPECT_GE(more, 12); // the vector, ten strings and the array
    EXPECT_EQ(more, moreReleases);
    // Once the hook has handed out memory, replacing it would mismatch too.
    EXPECT_NE(run.output.find("second refused"), std::string::npos) << run.output;

    const KorvexTest::CommandResult late = KorvexTest::RunCommand({dir.File("hook"), "late"});
    EXPECT_EQ(late.exitCode, 3) << late.output;
    EXPECT_EQ(late.output, std::string("refused: ") + RefusedText + "\n");
}
} // namespace
