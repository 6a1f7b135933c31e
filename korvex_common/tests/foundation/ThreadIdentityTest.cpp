// The thread id the library reports is remembered per thread; it must stay the kernel's id
// of the calling thread, also in a forked child.

#include "CUtils.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
uint64_t KernelThreadId()
{
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

TEST(ThreadIdentityTest, EachThreadGetsItsOwnKernelId)
{
    EXPECT_EQ(CUtils::GetCurrentThreadId(), KernelThreadId());
    EXPECT_EQ(CUtils::GetCurrentThreadId(), KernelThreadId()); // asked again: the same
    uint64_t reported[2] = {};
    uint64_t kernel[2] = {};
    std::thread first([&] { reported[0] = CUtils::GetCurrentThreadId(), kernel[0] = KernelThreadId(); });
    std::thread second([&] { reported[1] = CUtils::GetCurrentThreadId(), kernel[1] = KernelThreadId(); });
    first.join();
    second.join();
    EXPECT_EQ(reported[0], kernel[0]);
    EXPECT_EQ(reported[1], kernel[1]);
    EXPECT_NE(reported[0], reported[1]);
    EXPECT_NE(reported[0], CUtils::GetCurrentThreadId());
}

TEST(ThreadIdentityTest, ForkedChildReportsItsOwnThread)
{
    const uint64_t parent = CUtils::GetCurrentThreadId(); // remembered before the fork
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child's only thread has the child's process id as its id; so has its own child's.
        const uint64_t id = CUtils::GetCurrentThreadId();
        if (id != static_cast<uint64_t>(getpid()) || id == parent)
            _exit(1);
        const pid_t grandchild = fork();
        if (grandchild == 0)
            _exit(CUtils::GetCurrentThreadId() == static_cast<uint64_t>(getpid()) ? 0 : 1);
        int grandchildStatus = 0;
        _exit(grandchild > 0 && waitpid(grandchild, &grandchildStatus, 0) == grandchild &&
                      WIFEXITED(grandchildStatus) && WEXITSTATUS(grandchildStatus) == 0 &&
                      CUtils::GetCurrentThreadId() == id
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(CUtils::GetCurrentThreadId(), parent);
}
} // namespace
