/*
 * Checks how exceptions become report text and how their backtraces behave. An exception built
 * while another is being handled takes that one as its cause, so several tests throw inside a
 * handler and then look for both in one report. ToString gives the report, with frames when its
 * second argument is true, and ReportWithoutAddresses gives the same text without memory
 * addresses. The backtrace tests cover capture, limits, trimming and the names that frames resolve
 * to. No test depends on state left by another.
 */
#include "Exceptions.h"
#include "ExceptionReport.h"
#include "text/TStringId.h"

#include <gtest/gtest.h>
#include <regex>

#include <stdexcept>

namespace
{
// Narrows each wide character to one char, so the result is right for ASCII text only.
std::string Utf8(const std::wstring& w)
{
    return std::string(w.begin(), w.end());
}

TEST(Exceptions, FormatMsgCarriesCodeAndHostText)
{
    // The code is negative as a signed 32-bit int: 0x81060066 is 2164654182, and less 4294967296
    // that gives -2130313114, the number expected in the text.
    KXException indexError(static_cast<int>(0x81060066), "m");
    EXPECT_EQ(Utf8(indexError.FormatMsg()), "m (-2130313114) - The passed index is out of range.");

    KXException plain(std::string("plain"));
    EXPECT_TRUE(plain.GetError().empty());
    EXPECT_EQ(Utf8(plain.FormatMsg()), "plain (0)");
    // The report puts its own ")" and line feed after the formatted message, hence two brackets
    // after the code 0.
    EXPECT_EQ(plain.ToString(0, false), "Exception: plain (0))\n");

    EXPECT_STREQ(KXError("").what(), "Unknown exception");
    EXPECT_EQ(KXException(0x7FFFFFF0, "x").GetError(), L"Unknown");
    EXPECT_FALSE(KXException(2, "x").GetError().empty()); // a system error number
}

TEST(Exceptions, CausesOfOtherTypesAreReportedWithoutLineFeed)
{
    auto reportWithCause = [](auto thrower) {
        try
        {
            thrower();
        }
        catch (...)
        {
            // Must be built inside the handler, since the exception being handled at that moment
            // becomes the cause.
            return KXError("e").ToString(0, false);
        }
        return std::string();
    };
    EXPECT_EQ(reportWithCause([] { throw std::runtime_error("boom"); }),
              "Exception: e)\n  std::exception: boom");
    EXPECT_EQ(reportWithCause([] { throw "text"; }), "Exception: e)\n  text");
    EXPECT_EQ(reportWithCause([] { throw 42; }), "Exception: e)\n  generic exception");
}

TEST(Exceptions, BacktraceLimits)
{
    DebugUtils::Backtrace empty(-1);
    EXPECT_EQ(empty.GetFrameCount(), 0u);
    EXPECT_EQ(empty.GetHash(), 0xFFFFFFFFu);

    DebugUtils::Backtrace here(0);
    EXPECT_GT(here.GetFrameCount(), 0u);
    EXPECT_LE(here.GetFrameCount(), 64u);

    // Captures hold at most 64 frames, so -1 and 64 lie just outside the indexes 0 to 63, however
    // deep this stack is.
    for (int index : {-1, 64})
    {
        // The outputs start with values a failed lookup must overwrite, which shows that they are
        // reset and not merely left alone.
        void* address = reinterpret_cast<void*>(1);
        std::wstring file = L"x", function = L"y";
        int line = 0;
        bool own = true;
        EXPECT_FALSE(DebugUtils::BacktraceDecorator::GetDecoratedFrame(here, index, address, file, function, line,
                                                                       own));
        EXPECT_EQ(address, nullptr);
        EXPECT_TRUE(file.empty());
        EXPECT_EQ(line, -1);
    }
}

TEST(Exceptions, BacktraceDropsTheFramesAboveAnAddress)
{
    const DebugUtils::Backtrace here(0);
    ASSERT_GT(here.GetFrameCount(), 2u);
    DebugUtils::Backtrace fromSecond = here;
    // Frames 0 and 1 go and the frame with the given address becomes the first, so a trace of 10
    // would keep 8.
    EXPECT_TRUE(fromSecond.DropFramesAbove(here.GetFrame(2)));
    EXPECT_EQ(fromSecond.GetFrameCount(), here.GetFrameCount() - 2);
    EXPECT_EQ(fromSecond.GetFrame(0), here.GetFrame(2));
    EXPECT_NE(fromSecond.GetHash(), here.GetHash());

    DebugUtils::Backtrace kept = here;
    // A stack variable's address is no code address, so it matches no frame and the trace must
    // stay whole.
    int local = 0;
    EXPECT_FALSE(kept.DropFramesAbove(&local)) << "no frame is there";
    EXPECT_EQ(kept.GetFrameCount(), here.GetFrameCount());
    EXPECT_EQ(kept.GetHash(), here.GetHash());
}

TEST(Exceptions, RethrowOutsideHandlerReturnsAndInsideRethrowsHandled)
{
    // Made before anything is thrown, so the logic_error expected below can only come from the
    // handler active when Rethrow is called.
    KXError e("x");
    EXPECT_NO_THROW(e.Rethrow());
    EXPECT_THROW(
        {
            try
            {
                throw std::logic_error("handled");
            }
            catch (...)
            {
                e.Rethrow();
            }
        },
        std::logic_error);
}
} // namespace

// Outside the anonymous namespace so that its frame has an exported name.
TEST(Exceptions, ExceptionMadeWhileHandlingAnotherCarriesItAsCause)
{
    try
    {
        try
        {
            throw KXException(1, "inner");
        }
        catch (const KXException&)
        {
            throw KXError("outer");
        }
    }
    catch (const KXError& e)
    {
        ASSERT_TRUE(e.GetCause());
        const std::string report = e.ToString(0, true);
        const size_t outer = report.find("Exception: outer)\n [Backtrace]\n");
        // Stops before the description of code 1, which is the host's text.
        const size_t inner = report.find("  Exception: inner (1) - ");
        ASSERT_NE(outer, std::string::npos) << report;
        ASSERT_NE(inner, std::string::npos) << report;
        EXPECT_LT(outer, inner);
        // Searching from the inner message on finds the cause's own backtrace, not the outer one.
        EXPECT_NE(report.find("  [Backtrace]\n", inner), std::string::npos) << report;
        // The frames name functions of the test and the library, not the constructors.
        EXPECT_NE(report.find("ExceptionMadeWhileHandlingAnotherCarriesItAsCause"), std::string::npos) << report;
        EXPECT_EQ(report.find("KXError::KXError"), std::string::npos) << report;
    }
}

// A report without addresses has the same frames, numbered alike, its cause's too, without
// where the code lies in memory; an undecorated frame is only counted.
TEST(Exceptions, ReportWithoutAddressesKeepsFunctionsAndLines)
{
    std::string full;
    std::string bare;
    try
    {
        throw KXException(7, "cause");
    }
    catch (const KXException&)
    {
        const KXException e(3, "no addresses");
        full = e.ToString(0, true);
        // Both reports come from the same object, so their frames can be compared line by line.
        bare = ReportWithoutAddresses(e, 0);
    }
    ASSERT_NE(bare.find("  Exception: cause (7)"), std::string::npos) << bare;
    const std::regex address("0x[0-9A-F]{16}");
    EXPECT_TRUE(std::regex_search(full, address)) << full;
    EXPECT_FALSE(std::regex_search(bare, std::regex("0x[0-9A-Fa-f]{4,}"))) << bare;
    // Each line of the full report is the line without addresses once the address is cut.
    std::string cut = std::regex_replace(full, std::regex(" 0x[0-9A-F]{16} "), " ");
    // The first replacement needs a space after the address, so addresses ending a line, those of
    // undecorated frames, are left for this one, which puts "?" in their place.
    cut = std::regex_replace(cut, std::regex(" 0x[0-9A-F]{16}\n"), " ?\n");
    EXPECT_EQ(cut, bare);
    EXPECT_NE(bare.find("ReportWithoutAddressesKeepsFunctionsAndLines"), std::string::npos) << bare;
}

// A throw inside the library: the report's backtrace names the library's own function.
TEST(Exceptions, BacktraceNamesTheLibraryFunctionThatThrew)
{
    TStringId id;
    try
    {
        // Forty characters, as many as the template argument in the expected function name, are
        // already too long for Set.
        id.Set(std::string(40, 'x'));
        FAIL() << "no exception";
    }
    catch (const KXException& e)
    {
        const std::string report = e.ToString(0, true);
        EXPECT_NE(report.find("TStringIdBase<40ul>::Set"), std::string::npos) << report;
    }
}
