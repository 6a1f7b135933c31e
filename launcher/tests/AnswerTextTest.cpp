/*
 * Checks the answer texts that AnswerText builds: the timing member added to a finished answer,
 * the error objects and the backtraces inside them. The first three tests compare whole strings,
 * so a change in spacing, member order or number of digits fails them. The last two parse the text
 * as JSON and compare it with the exception or backtrace object it was made from, since frame
 * addresses are not known in advance.
 */
#include "AnswerText.h"
#include "JsonTestSupport.h"

#include <gtest/gtest.h>

namespace
{
// The last closing brace gives way to the member and a new brace. The comma is left out only when
// nothing but white space follows the opening brace: "{ \n\t}" gets none, while a lone "}" does.
TEST(AnswerTextTest, TimingMemberClosesTheLastObject)
{
    const struct
    {
        const char* answer;
        const char* timed;
    } cases[] = {
        {"{\"ok\":1,\"n\":2}", "{\"ok\":1,\"n\":2,\"exec_time_ms\":12.500000}"},
        {"{}", "{\"exec_time_ms\":12.500000}"},
        {"{ \n\t}", "{ \n\t\"exec_time_ms\":12.500000}"},
        {"{\"a\":1}\n", "{\"a\":1\n,\"exec_time_ms\":12.500000}"}, // text after the brace stays before
        {"[{\"a\":1},{\"b\":2}]", "[{\"a\":1},{\"b\":2}]"},        // not an object: unchanged
        {"}", ",\"exec_time_ms\":12.500000}"},
        {"plain text", "plain text"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        std::string answer = c.answer;
        AnswerText::AppendExecutionTime(answer, 12.5);
        EXPECT_EQ(answer, c.timed) << c.answer;
    }
}

// Six decimals whatever the size: 0.0000004 rounds down to 0.000000, and large values never switch
// to an exponent.
TEST(AnswerTextTest, MillisecondsAreWrittenAsPercentF)
{
    const struct
    {
        double milliseconds;
        const char* text;
    } cases[] = {
        {0.0, "0.000000"},
        {12.5, "12.500000"},
        {0.0000004, "0.000000"},
        {1234567.25, "1234567.250000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AnswerText::FormatMilliseconds(c.milliseconds), c.text);
}

TEST(AnswerTextTest, TextsAreEscapedOnlyForQuotesAndBackslashes)
{
    // The line break passes through raw, so such a text is not strict JSON.
    EXPECT_EQ(AnswerText::Error("say \"hi\"\\now\nnext"), "{\"error\":\"say \\\"hi\\\"\\\\now\nnext\"}");
    EXPECT_EQ(AnswerText::ErrorWithoutBacktrace("bad"), "{\"error\":\"bad\",\"backtrace\":[]}");
    EXPECT_EQ(AnswerText::StartupFailure("Failed to load library \"x\"", 126),
              "{\"status\":\"startup_failed\",\"error\":\"Failed to load library \\\"x\\\"\",\"code\":126}");
}

TEST(AnswerTextTest, FailureAndCrashReportParseWithTheirBacktraces)
{
    const PluginException exception(-7, "a \"quoted\" message");
    const Json::Value failure = KorvexTest::ParseJson(AnswerText::Failure(exception));
    EXPECT_EQ(failure["error"].asString(), "a \"quoted\" message");
    EXPECT_EQ(failure["code"].asInt(), -7);
    ASSERT_TRUE(failure["backtrace"].isArray());
    EXPECT_EQ(failure["backtrace"].size(), exception.backtrace.GetFrameCount());
    // Without frames the comparisons of the two backtraces would pass while proving nothing.
    ASSERT_GT(failure["backtrace"].size(), 0u);

    const Json::Value report =
        KorvexTest::ParseJson(AnswerText::CrashReport(3221225477u, exception.backtrace));
    EXPECT_EQ(report["error"].asString(), "Plugin crashed.");
    // The code is above 2147483647, so it has to be written and read as unsigned.
    EXPECT_EQ(report["code"].asUInt(), 3221225477u);
    EXPECT_EQ(report["backtrace"], failure["backtrace"]);
}

TEST(AnswerTextTest, FramesNameTheirModuleAndFunctionOrOnlyTheirAddress)
{
    const DebugUtils::Backtrace here(0);
    const std::string text = AnswerText::BacktraceToJson(here);
    const Json::Value frames = KorvexTest::ParseJson(text);
    ASSERT_EQ(frames.size(), here.GetFrameCount());
    // The tests are built with debug information: this test's own frame names its line.
    bool ownFrame = false;
    for (Json::ArrayIndex i = 0; i < frames.size(); ++i)
    {
        const Json::Value& frame = frames[i];
        EXPECT_EQ(frame["address"].asUInt64(),
                  reinterpret_cast<uintptr_t>(here.GetFrame(static_cast<int>(i))));
        if (frame.isMember("function"))
        {
            EXPECT_EQ(frame["file"].asString().find('/'), std::string::npos) << "file name without folders";
            // The TEST macro builds its class name from the test's name, so this part of it
            // appears in the frame's function.
            if (frame["function"].asString().find("FramesNameTheirModuleAndFunction") != std::string::npos)
            {
                ownFrame = true;
                EXPECT_EQ(frame["file"].asString(), "AnswerTextTest.cpp");
                EXPECT_GT(frame["line"].asInt(), 0);
            }
            else
                EXPECT_FALSE(frame["file"].asString().empty());
        }
        else
            EXPECT_EQ(frame.size(), 1u) << "an undecorated frame holds its address alone";
    }
    // The checks inside the loop pass even if this test's frame was never found; the flag makes
    // that a failure.
    EXPECT_TRUE(ownFrame) << text;
    EXPECT_EQ(AnswerText::BacktraceToJson(DebugUtils::Backtrace(-1)), "[]");
}
} // namespace
