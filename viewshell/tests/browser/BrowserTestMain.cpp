// The browser tests' program: listing its tests needs no display; running them, it starts
// itself again on a display server of its own (xvfb-run picks a free display number),
// under a time limit.
#include "OwnFolders.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace
{
// Set in the program started on the display server.
const char* const OnDisplayServer = "VIEWSHELL_TESTS_ON_XVFB";
// Seconds before the whole run is ended (a hanging engine).
const char* const TimeLimitSeconds = "170";

// The display server's arguments: its screen, 1920 x 1080 at 96 dpi or at the dpi a test's
// name ends in ("...At144Dpi"), and no reset when its last client leaves. A server that
// resets refuses a client that connects meanwhile, and the tests' own looks at the display
// (xprop, xwininfo: clients that come and go) leave it without clients just as a peer they
// started (a window manager) or a one-shot look of theirs connects. A user's display, which
// the session's clients keep, does not reset under its windows; the browser's answer to a
// display that does has a test of its own.
std::string ServerArguments(int argc, char** argv)
{
    std::string dpi = "96";
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        const size_t suffix = argument.rfind("Dpi");
        const size_t at = argument.rfind("At", suffix);
        if (argument.rfind("--gtest_filter=", 0) == 0 && suffix != std::string::npos && at != std::string::npos &&
            suffix + 3 == argument.size())
        {
            const std::string digits = argument.substr(at + 2, suffix - at - 2);
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
                dpi = digits;
        }
    }
    return "-screen 0 1920x1080x24 -dpi " + dpi + " -noreset";
}

bool Listing(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    }
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    if (std::getenv(OnDisplayServer) == nullptr && !Listing(argc, argv))
    {
        ::setenv(OnDisplayServer, "1", 1);
        // No accessibility bus and no session bus here: the toolkit would wait for them.
        ::setenv("GTK_A11Y", "none", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
#if defined(__SANITIZE_ADDRESS__)
        // The engine runs in this process too, and neither it nor the libraries it loads and
        // unloads are built with the sanitizers: their leaks can't be told from ours, so
        // these tests look for memory errors only (the other test programs check for leaks).
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
        std::vector<std::string> words = {"timeout", "--kill-after=10", TimeLimitSeconds, "xvfb-run", "-a", "-s",
                                          ServerArguments(argc, argv), "/proc/self/exe"};
        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length > 0)
            words.back().assign(self, static_cast<size_t>(length));
        for (int i = 1; i < argc; ++i)
            words.emplace_back(argv[i]);
        std::vector<char*> arguments;
        for (std::string& word : words)
            arguments.push_back(word.data());
        arguments.push_back(nullptr);
        ::execvp(arguments[0], arguments.data());
        return 127; // neither timeout nor xvfb-run
    }
    // The engine's processes outlive a bridge the test started: they come to this process,
    // which waits for their end before it removes the folders they write to.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Under the sanitizers the engine's processes, not built with them, load the library
    // that is as their extension: its runtime goes first.
    const std::string runtime = KorvexTest::SanitizerRuntimeFile();
    if (!runtime.empty())
        ::setenv("LD_PRELOAD", runtime.c_str(), 1);
    testing::InitGoogleTest(&argc, argv);
    KorvexTest::MoveDefaultFoldersForTheRun();
    return RUN_ALL_TESTS();
}
