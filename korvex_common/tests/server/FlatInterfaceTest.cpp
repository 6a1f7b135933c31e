// What every flat export shares: system strings, the export guard and its reports,
// exceptions the host raises inside calls into it, the crash guard during those calls,
// JSON texts for host callbacks, and the waits of the thread that loaded the library.
#include "Addon/CompletableBase.h"
#include "CUtils.h"
#include "Config.h"
#include "ConfigTestHelpers.h"
#include "HandedObjects.h"
#include "DLLExport/CommonExports.h"
#include "DLLExport/ConfigExports.h"
#include "DLLExport/ExportGuard.h"
#include "DLLExport/FlatUserData.h"
#include "DLLExport/FlatViews.h"
#include "DLLExport/HostText.h"
#include "LoggerTestAccess.h"
#include "TestSupport.h"
#include "model/KorvexUserData.h"
#include "platform/CrashHandler.h"
#include "platform/MessageWindow.h"
#include "platform/SystemStrings.h"
#include "xml/KXXMLUtils.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <json/value.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace FlatInterface;

// One call of the report callback, copied into owned strings so that a test can read it after the
// export has returned, however long the pointers given to the callback live.
struct Reported
{
    std::string message;
    int zero = -1;
    std::u16string text;
};
std::vector<Reported> g_reports;

// Builds strings straight from both pointers, so it relies on the export guard passing a message
// and a text that are not null. Reports are appended, which lets a test check their count and
// order.
void RecordReport(const char* message, int32_t zero, const char16_t* text)
{
    g_reports.push_back({message, zero, text});
}

// Copies each UTF-16 unit into one wide character and joins no surrogate pairs itself, which is
// enough for the ASCII texts the tests compare through it.
std::string Narrow(const std::u16string& text)
{
    return CUtils::WstringToStringUTF8(std::wstring(text.begin(), text.end()));
}

// Tests that need reports derive from this fixture. The callback is process-wide state, so it is
// set for each test and removed afterwards, and a test may replace it without putting it back.
class FlatInterfaceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        g_reports.clear();
        RegisterExceptionHandler(&RecordReport);
    }
    void TearDown() override { RegisterExceptionHandler(nullptr); }
};

TEST(SystemStrings, LengthPrefixUnitsAndTerminatorInOneMallocBlock)
{
    // Lengths count UTF-16 units, not characters: the last text has ten units up to its space plus
    // a surrogate pair, so 12 units and a prefix of 24. The empty text must still give a real
    // block, unlike null further down.
    const std::u16string texts[] = {u"", u"abc", u"\u017Dlu\u0165ou\u010Dk\u00FD \U0001F40E"};
    for (const std::u16string& text : texts)
    {
        BSTR copy = SysAllocString(text.c_str());
        ASSERT_NE(copy, nullptr);
        uint32_t prefix = 0;
        // The prefix sits in the four bytes before the returned pointer and counts bytes without
        // the terminator, so "abc" gives 6. It is copied out bytewise rather than read through a
        // cast pointer.
        std::memcpy(&prefix, reinterpret_cast<const char*>(copy) - 4, 4);
        EXPECT_EQ(prefix, text.size() * 2);
        EXPECT_EQ(SysStringLen(copy), text.size());
        EXPECT_EQ(std::u16string(copy, text.size()), text);
        EXPECT_EQ(copy[text.size()], u'\0');
        // The block starts at the prefix: free() of it is what the managed runtime does.
        free(reinterpret_cast<char*>(copy) - 4);
    }
    // Embedded NULs stay with an explicit length; null text gives zero units.
    BSTR embedded = SysAllocStringLen(u"a\0b", 3);
    // The text holds a NUL in its middle, so a length found by searching for the terminator would
    // be 1. The 3 can come only from the stored prefix.
    EXPECT_EQ(SysStringLen(embedded), 3u);
    EXPECT_EQ(embedded[2], u'b');
    SysFreeString(embedded);
    BSTR zeros = SysAllocStringLen(nullptr, 2);
    // Index 2 is the terminator behind the two requested units. The bitwise OR is zero only if all
    // three units are.
    EXPECT_EQ(zeros[0] | zeros[1] | zeros[2], 0);
    SysFreeString(zeros);
    // Null passes through the whole family: allocating from it gives null, its length is 0 and
    // freeing it is allowed. Later tests free results without a null check because of this.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST_F(FlatInterfaceTest, GuardReportsEveryKindOfExceptionOnceAndReturnsTheFailureValue)
{
    struct Case
    {
        const char* name;
        // The throwers capture nothing, so they convert to plain function pointers and the table
        // needs no std::function.
        void (*thrower)();
        const char* message;
        // Only the start of the report text is fixed, since a backtrace may follow it.
        const char* textStart;
    };
    const Case cases[] = {
        {"subclass keeps its code", [] { throw KXIOException(7, "disk gone"); }, "disk gone",
         "Exception: disk gone (7)"},
        {"other throwable", [] { throw KXError("broken"); }, "broken", "Exception: broken"},
        {"standard exception", [] { throw std::runtime_error("Invalid entry"); },
         "std::exception: Invalid entry", "std::exception: Invalid entry"},
        {"anything else", [] { throw 42; }, "Unknown exception", "Unknown exception"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_reports.clear();
        // The final return is not reached, but it gives the lambda its int result type. A result
        // of 5 would mean that the exception was lost, -1 that the guard turned it into the
        // failure value.
        EXPECT_EQ(Guard(-1,
                        [&]
                        {
                            c.thrower();
                            return 5;
                        }),
                  -1);
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0].message, c.message);
        EXPECT_EQ(g_reports[0].zero, 0);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // "starts with" test.
        EXPECT_EQ(Narrow(g_reports[0].text).rfind(c.textStart, 0), 0u) << Narrow(g_reports[0].text);
    }
    g_reports.clear();
    // The opposite case: a body that does not throw has its own value passed on and causes no
    // report.
    EXPECT_EQ(Guard(-1, [] { return 5; }), 5);
    EXPECT_TRUE(g_reports.empty());
    // Without a callback nothing is called (the failure goes to the log).
    RegisterExceptionHandler(nullptr);
    // The failure value must not depend on a callback being registered. The list was emptied
    // above, so an entry now would mean that the removed callback was still called.
    EXPECT_EQ(Guard(-1,
                    []
                    {
                        throw KXException(3, "x");
                        return 5;
                    }),
              -1);
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(FlatInterfaceTest, ExceptionTestReportsWithItsBacktrace)
{
    ExceptionTest();
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].message, "Test KXException");
    // The code 0 shows that this exception carries no error code of its own, and the heading after
    // it shows that the backtrace is part of the text handed to the host.
    EXPECT_EQ(Narrow(g_reports[0].text).rfind("Exception: Test KXException (0))\n [Backtrace]\n", 0), 0u)
        << Narrow(g_reports[0].text);
}

TEST_F(FlatInterfaceTest, HostRaisedExceptionsAreThrownWhenTheHostReturnsAndReportedOutsideCalls)
{
    // Outside a call into the host: reported at once.
    ThrowException(u"disk gone", 7);
    // With no host call running there is no library frame that could receive the exception, so the
    // export delivers it through the report callback before it returns.
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(Narrow(g_reports[0].text).rfind("Exception: disk gone (7)", 0), 0u);
    g_reports.clear();

    // Inside one: thrown by the library when the host returns, not reported.
    bool after = false;
    try
    {
        // ThrowException only notes the exception while a host call is running and returns
        // normally, since a C++ exception must not unwind through the host's frames. CallHost
        // throws it once the lambda has finished, which is why the flag below is set.
        CallHost(
            [&]
            {
                ThrowException(u"nope", 3);
                after = true;
            });
        // Reached only if CallHost returned without throwing.
        FAIL() << "nothing thrown";
    }
    catch (const KXException& e)
    {
        EXPECT_STREQ(e.what(), "nope");
        EXPECT_EQ(e.GetErrorCode(), 3);
    }
    EXPECT_TRUE(after) << "the host's code runs on after raising";
    EXPECT_TRUE(g_reports.empty());
    // CallHost was left by an exception here, and the mark for a running host call must be taken
    // back on that path too. Otherwise later raises would be held back instead of reported.
    EXPECT_FALSE(IsInHostCall());

    // Nested calls each throw their own; an export failing inside a call still reports.
    const int result = CallHost(
        [&]
        {
            // The inner call throws its own pending exception and it is caught here, still inside
            // the outer call. Nothing may stay pending for the outer one, which therefore returns
            // 9 instead of throwing.
            EXPECT_THROW(CallHost([] { ThrowException(u"inner", 1); }), KXException);
            ExceptionTest();
            return 9;
        });
    EXPECT_EQ(result, 9);
    // The single report is from ExceptionTest. The raise in the inner call was thrown, so it must
    // not appear here as well.
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].message, "Test KXException");
}

// A report callback that raises the library's exception itself: the raise goes to the log,
// the export still returns its failure value, and the next report reaches the callback.
TEST_F(FlatInterfaceTest, AReportCallbackThatRaisesIsLoggedNotPassedOn)
{
    // The callback records first and raises second, so the list shows that it was reached even
    // though its raise is diverted to the log.
    RegisterExceptionHandler(
        [](const char* message, int32_t zero, const char16_t* text)
        {
            RecordReport(message, zero, text);
            ThrowException(u"report callback failed", 4);
        });
    // Capturing starts before the failing exports run, and the text is fetched before the capture
    // is dropped.
    LoggerTestAccess::CaptureConsole();
    ExceptionTest();
    // A second failure from another export. It shows both that the raise did not disturb the
    // failure value, 0 here, and that the callback is still in use.
    EXPECT_EQ(StringVector_GetSize(nullptr), 0);
    const std::string log = LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0].message, "Test KXException");
    EXPECT_EQ(g_reports[1].message, "Null string vector");
    EXPECT_NE(log.find("the exception callback raised an exception while reporting Test KXException"),
              std::string::npos)
        << log;
    // The raise inside the callback must not leave the thread marked as being in a host call.
    EXPECT_FALSE(IsInHostCall());
}

TEST_F(FlatInterfaceTest, NullPointersAreReportedNotFollowed)
{
    StringVector_Append(nullptr, u"x");
    StringVector items;
    const FlatInterface::LentStrings lent(items); // as a list callback is lent it
    StringVector_Append(lent.Handle(), nullptr);
    EXPECT_EQ(StringVector_Get(nullptr, 0), nullptr);
    // The handle is valid but the vector is empty, so even index 0 is out of range. This is the
    // one call in this test that fails without a null pointer.
    EXPECT_EQ(StringVector_Get(lent.Handle(), 0), nullptr);
    EXPECT_EQ(StringVector_GetSize(nullptr), 0);
    ThrowException(nullptr, 1);
    // In the order of the calls above, one message for each of the six, so a missing or doubled
    // report shows as a wrong count or a shifted entry.
    const char* const expected[] = {"Null string vector", "Null text",
                                    "Null string vector", "String vector index out of range",
                                    "Null string vector", "Null exception text"};
    ASSERT_EQ(g_reports.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(g_reports[i].message, expected[i]);
    // The append of null text must fail before the vector is touched, rather than add an empty
    // string.
    EXPECT_TRUE(items.empty());
}

TEST(HostCalls, RunOutsideTheCrashGuard)
{
    EXPECT_FALSE(IsExceptionFromOwnCode());
    // The scope lasts to the end of the test, so the false seen inside the host call can come only
    // from CallHost suspending the guard, and the true after it from CallHost restoring it.
    CrashHandler::GuardScope guarded;
    EXPECT_TRUE(IsExceptionFromOwnCode());
    // Starts as true so that the check also fails if CallHost does not run the lambda.
    bool inHost = true;
    CallHost([&] { inHost = IsExceptionFromOwnCode(); });
    EXPECT_FALSE(inHost) << "a fault in the host's code is not the library's";
    EXPECT_TRUE(IsExceptionFromOwnCode());
}

// A managed string may hold a lone surrogate. No export takes such text: each reports it
// and returns its failure value, and nothing is stored or written from it.
TEST_F(FlatInterfaceTest, TextThatIsNotUtf16IsReportedAndTheExportFails)
{
    KorvexTest::TempDir dir;
    const std::string path = dir.File("korvex.ini");
    // The exact bytes matter: the file is compared with them after all refused calls, and the
    // second key shows later that a change to one key leaves the others as they were.
    const std::string before = "[Zentrak]\nproxy=a\nlang=cs\n";
    KorvexTest::WriteFileBytes(path, before);
    // The served file must be in place before the handle is created, because the handle works on
    // the settings current at that time.
    KorvexTest::FileConfig::Serve(path);
    Config* config = Config_Create();
    KorvexUserData* userData = KorvexUserData_Create();
    KorvexXMLProperties* properties = KorvexUserData_GetProperties(userData);
    IFCUserData* ifc = IFCUserData_Create();
    StringVector items;
    const FlatInterface::LentStrings lentItems(items);
    // Whether the user data, written as JSON, holds the text.
    const auto userDataHolds = [&](const std::u16string& text)
    {
        BSTR json = KorvexUserData_ToJson(userData);
        const bool holds = json != nullptr && std::u16string(json).find(text) != std::u16string::npos;
        SysFreeString(json);
        return holds;
    };
    const struct
    {
        const char* name;
        // Returns true if the export claimed success or anything of the text was stored, so a
        // single EXPECT_FALSE fits exports with and without a result.
        std::function<bool()> call;
        const char* message;
    } cases[] = {
        {"setting value",
         [&]
         {
             // The literal is split because a hex escape takes every hex digit that follows:
             // written in one piece, the b would become part of the number.
             return Config_SetProperty(config, u"proxy",
                                       u"a\xD800"
                                       u"b");
         },
         "Invalid UTF-16 value"},
        {"setting key", [&] { return Config_SetProperty(config, u"k\xDC00", u"v"); }, "Invalid UTF-16 key"},
        {"high surrogate last", [&] { return Config_SetProperty(config, u"proxy", u"x\xD83D"); },
         "Invalid UTF-16 value"},
        {"unique property",
         [&] { return KorvexXMLProperties_SetUniquePropertyValue(properties, "u", u"x\xD800y"); },
         "Invalid UTF-16 text"},
        {"property set", [&] { return IFCUserData_GetPropertySetByName(ifc, u"Pset_\xD83D") != nullptr; },
         "Invalid UTF-16 text"},
        {"string vector",
         [&]
         {
             // Both halves are present but in the wrong order, low before high, so neither belongs
             // to a pair. A check that only counted halves would let this through.
             StringVector_Append(lentItems.Handle(), u"\xDE00\xD83D");
             return !items.empty();
         },
         "Invalid UTF-16 text"},
        {"user data JSON",
         [&]
         {
             // Here the lone surrogate stands in the text itself, so it can be found before any
             // JSON is parsed.
             KorvexUserData_FromJson(userData, u"{\"properties\":{\"unique\":{\"j\":\"\xDC00\"}}}");
             return userDataHolds(u"\"j\"");
         },
         "Invalid UTF-16 JSON text"},
        {"user data JSON escape",
         [&]
         {
             // The text handed over is pure ASCII and the lone surrogate appears only once the
             // JSON escape is decoded, so a check of the raw text alone would miss it. The array
             // shows that nested values are covered too.
             KorvexUserData_FromJson(userData, u"{\"properties\":{\"unique\":{\"j\":[\"\\udc00x\"]}}}");
             return userDataHolds(u"\"j\"");
         },
         "Invalid UTF-16 JSON text"},
        {"user data JSON escaped name",
         [&]
         {
             // The same for a member name. The lookup searches for the value, because the name
             // itself could not be written as valid text.
             KorvexUserData_FromJson(userData, u"{\"properties\":{\"unique\":{\"\\ude00\":\"v\"}}}");
             return userDataHolds(u"\"v\"");
         },
         "Invalid UTF-16 JSON text"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_reports.clear();
        EXPECT_FALSE(c.call());
        // Exactly one report for each refused call: the failure is neither silent nor reported
        // again by an outer layer.
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0].message, c.message);
    }
    EXPECT_EQ(KorvexTest::ReadFileBytes(path), before);
    // Looking up a property set by name must not leave a new set behind when the name is refused.
    EXPECT_EQ(IFCUserData_GetPropertySetsCount(ifc), 0);
    BSTR stored = KorvexXMLProperties_GetUniquePropertyValue(properties, "u");
    // A length of 0 covers both a null result and an empty one. Either way the text before the bad
    // unit, "x", was not kept.
    EXPECT_EQ(SysStringLen(stored), 0u);
    SysFreeString(stored);

    // A pair in order is text like any other.
    g_reports.clear();
    KorvexUserData_FromJson(userData, u"{\"properties\":{\"unique\":{\"j\":\"\\ud83d\\udc0e\"}}}");
    EXPECT_TRUE(userDataHolds(u"\"j\"")) << "the user data test above could not tell";
    EXPECT_TRUE(Config_SetProperty(config, u"proxy", u"h\xD83D\xDC0E"));
    // The pair D83D DC0E is the one character U+1F40E, four bytes in UTF-8. Only the proxy line
    // differs from the original file.
    EXPECT_EQ(KorvexTest::ReadFileBytes(path), "[Zentrak]\nproxy=h\xF0\x9F\x90\x8E\nlang=cs\n");
    EXPECT_TRUE(g_reports.empty());

    // Each handle has its own delete call, and the properties handle obtained from the user data
    // is given back before the user data itself.
    IFCUserData_Delete(ifc);
    KorvexXMLProperties_Delete(properties);
    KorvexUserData_Delete(userData);
    Config_Delete(config);
    KorvexTest::FileConfig::Release();
}

// JSON a host hands a document is taken whole or not at all: text that is no JSON (a page's
// text cut short, blanks) and JSON the document refuses are reported, the document as it
// was, so that the host does not store its old value as the page's; null, what ToJson gives
// for a document without a JSON form, takes nothing and is no error, whether the host hands
// it back as null or as an empty text. What ToJson wrote, IFC properties included, is taken
// (a host's restore or copy) and reads back as written.
TEST_F(FlatInterfaceTest, UserDataJsonNotTakenIsReported)
{
    KorvexUserData* userData = KorvexUserData_Create();
    ASSERT_EQ(KorvexUserData_ReadFromMemory(
                  userData, "<KorvexUserData><Properties><Unique><note>old</note></Unique></Properties></KorvexUserData>"),
              0);
    // Serializing takes two calls: with a null buffer it returns the size needed, then it fills a
    // buffer of that size. Comparing this text shows any change to the document.
    const auto text = [&]
    {
        std::string written(static_cast<size_t>(KorvexUserData_Serialize(userData, nullptr, 0)), '\0');
        KorvexUserData_Serialize(userData, written.data(), static_cast<int32_t>(written.size()));
        return written;
    };
    const std::string before = text();
    // Columns count from 1. The first text is 37 characters long, so the missing brace is reported
    // at column 38; with its three braces and a blank the third has 41, so the extra object starts
    // at column 42.
    const struct
    {
        const char16_t* json;
        const char* message;
    } cases[] = {
        {u"{\"properties\":{\"unique\":{\"note\":\"new\"",
         "Invalid JSON text: Line 1, Column 38: Missing ',' or '}' in object declaration"},
        {u" ", "Invalid JSON text: Line 1, Column 2: Syntax error: value, object or array expected."},
        {u"{\"properties\":{\"unique\":{\"note\":\"new\"}}} {}",
         "Invalid JSON text: Line 1, Column 42: Extra non-whitespace after JSON value."},
        {u"{\"properties\":{\"unique\":{\"note\":\"new\",\"b c\":\"x\"}}}", "Invalid XML name: b c"},
        {u"{\"properties\":{\"unique\":{\"note\":\"new\"}},\"ifc_properties\":{\"psets\":{\"A\":5}}}",
         "The user data member \"ifc_properties\" is not taken: psets/A is no JSON object"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        g_reports.clear();
        KorvexUserData_FromJson(userData, c.json);
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0].message, c.message);
        // The refused texts other than the blank one give the note a new value before the point
        // where they fail, so applying members one by one would show here. In the last one even
        // the valid "properties" member must wait until "ifc_properties" is accepted.
        EXPECT_EQ(text(), before);
    }
    g_reports.clear();
    for (const char16_t* nothing : {static_cast<const char16_t*>(nullptr), u""})
    {
        KorvexUserData_FromJson(userData, nothing);
        EXPECT_EQ(text(), before);
    }
    KorvexUserData_FromJson(userData, u"{\"properties\":{\"unique\":{\"note\":\"new\"}}}");
    // The same change without a faulty part is taken, so the refusals above were due to those
    // parts and not to the note.
    EXPECT_NE(text().find("<note>new</note>"), std::string::npos) << text();
    EXPECT_TRUE(g_reports.empty());

    // A host's copy of a document with IFC properties, made through their JSON form.
    IFCUserData* ifc = KorvexUserData_GetIfcProperties(userData);
    // Fills the IFC data behind the handle directly, and 0 means that it parsed. The handle is
    // deleted before the JSON is made, yet the property still appears there, so the data belongs
    // to the document and not to the handle.
    ASSERT_EQ(0, KorvexTest::HandedObject<DocumentIfcData>(ifc).Parse("<IFC><IFCPropertySet><Name>Pset_WallCommon</Name><IFCProperty><Name>FireRating</Name>"
                            "<IFCValueType PrimitiveType=\"string\">IfcLabel</IFCValueType><NominalValue>EI 60"
                            "</NominalValue></IFCProperty></IFCPropertySet></IFC>"));
    IFCUserData_Delete(ifc);
    char16_t* written = KorvexUserData_ToJson(userData);
    ASSERT_NE(written, nullptr);
    KorvexUserData* copy = KorvexUserData_Create();
    KorvexUserData_FromJson(copy, written);
    char16_t* again = KorvexUserData_ToJson(copy);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::u16string(again), std::u16string(written));
    // Two documents that both lost their IFC properties would also compare equal, so the property
    // is looked for by name.
    EXPECT_NE(std::u16string(again).find(u"\"FireRating\""), std::u16string::npos);
    EXPECT_TRUE(g_reports.empty());
    SysFreeString(again);
    SysFreeString(written);
    KorvexUserData_Delete(copy);
    KorvexUserData_Delete(userData);
}

namespace
{
// Narrows each wide character to one UTF-16 unit and makes no surrogate pairs, so it fits
// characters that need only one unit, as the accented letters here do.
std::u16string Utf16(const std::string& utf8)
{
    const std::wstring wide = CUtils::StringUTF8ToWstring(utf8);
    return std::u16string(wide.begin(), wide.end());
}

std::string Written(KorvexUserData* userData)
{
    std::string written(static_cast<size_t>(KorvexUserData_Serialize(userData, nullptr, 0)), '\0');
    KorvexUserData_Serialize(userData, written.data(), static_cast<int32_t>(written.size()));
    return written;
}
} // namespace

// A host's section text is taken as UTF-8 whatever its XML declaration names ("utf-16", as a
// managed host's string writer declares it, "utf8", "windows-1250", "iso-8859-1"), with
// blanks or a line break before it, and a text of references to blanks is those blanks: the
// document written reads back with the section as given. Markup the reader refuses, and
// entities that would expand beyond their bound, are reported with the reader's message and
// change nothing.
TEST_F(FlatInterfaceTest, SectionTextsAreTakenAsUtf8AndReadBack)
{
    // The bytes are UTF-8. Read as the declared iso-8859-1, the first two would become two
    // separate letters instead of one, so the text read back shows whether the declaration was
    // ignored.
    const std::string view = "<View a=\"1\">\xC5\xBElu\xC5\xA5</View>";
    const auto declared = [](const std::string& encoding)
    { return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>"; };
    const struct
    {
        std::string section;
        std::string xml;
        std::string text; // of the section, read back
    } taken[] = {
        {"View", view, "\xC5\xBElu\xC5\xA5"},
        {"View", declared("utf-16") + view, "\xC5\xBElu\xC5\xA5"},
        {"View", "\r\n" + declared("utf-16") + view, "\xC5\xBElu\xC5\xA5"},
        {"View", " \t" + declared("utf8") + view, "\xC5\xBElu\xC5\xA5"},
        {"View", declared("windows-1250") + "\n" + view, "\xC5\xBElu\xC5\xA5"},
        {"View", "\xEF\xBB\xBF" + declared("iso-8859-1") + view, "\xC5\xBElu\xC5\xA5"},
        {"Data", "<Data>&#13;</Data>", "\r"},
        {"Data", "<Data>&#10;</Data>", "\n"},
        {"Data", "<Data>&#x20;&#x20;</Data>", "  "},
    };
    for (const auto& c : taken)
    {
        SCOPED_TRACE(c.xml);
        g_reports.clear();
        KorvexUserData* userData = KorvexUserData_Create();
        KorvexUserData_SetData(userData, c.section.c_str(), Utf16(c.xml).c_str());
        EXPECT_TRUE(g_reports.empty()) << (g_reports.empty() ? "" : g_reports[0].message);
        const std::string written = Written(userData);
        // The declaration must not be copied in with the section: XML allows it only at the very
        // start of a document, so the written text could not be read again.
        EXPECT_EQ(written.find("<?xml"), std::string::npos) << written;
        KorvexUserData again;
        ASSERT_EQ(0, again.ReadFromMemory(written.c_str())) << again.GetLastParseErrorMsg();
        // "(none)" differs from every expected text, so a section lost on the way cannot pass for
        // blanks. The carriage return case needs a character reference in the written document,
        // since an XML reader turns a literal one into a line feed.
        EXPECT_EQ(KXXMLUtils::GetElementTextValue(&again.GetData(c.section.c_str()), "(none)"), c.text) << written;
        KorvexUserData_Delete(userData);
    }

    const std::string amplifying = KorvexTest::ReadFileBytes(
        KorvexTest::DataFile("fuzz/user_data/entity_text_expanding_beyond_the_bound.xml"));
    const struct
    {
        std::string xml;
        std::string message;
    } refused[] = {
        {declared("utf-16") + "<View><3DView/></View>", "Invalid XML data: line 1: StartTag: invalid element name"},
        {declared("utf-16") + "<View/><Second/>", "Invalid XML data: line 1: Extra content at the end of the document"},
        {"<View>&unknown;</View>", "Invalid XML data: line 1: Entity 'unknown' not defined"},
        {"<View>&#0;x</View>", "Invalid XML data: line 1: xmlParseCharRef: invalid xmlChar value 0"},
        {amplifying, "Invalid XML data: XML document type not read: its entities expand to more than 1000000 bytes"},
    };
    KorvexUserData* userData = KorvexUserData_Create();
    // The section has content beforehand, so the comparison after each refusal shows both a
    // section that was replaced and one that was removed.
    KorvexUserData_SetData(userData, "View", Utf16("<View kept=\"1\"/>").c_str());
    const std::string before = Written(userData);
    for (const auto& c : refused)
    {
        // Cut short so that a long document does not flood the failure output.
        SCOPED_TRACE(c.xml.substr(0, 80));
        g_reports.clear();
        KorvexUserData_SetData(userData, "View", Utf16(c.xml).c_str());
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0].message, c.message);
        EXPECT_EQ(Written(userData), before);
    }
    KorvexUserData_Delete(userData);
}

// Every change a settings handle cannot store reaches the report callback; false without a
// report means the key already held the value.
TEST_F(FlatInterfaceTest, SettingsThatCannotBeStoredAreReported)
{
    KorvexTest::TempDir dir;
    const std::string path = dir.File("korvex.ini");
    KorvexTest::WriteFileBytes(path, "[Zentrak]\nproxy=a\n");
    const struct
    {
        const char* name;
        std::function<void()> settings; // which settings the handle reads
        const char16_t* value;
        bool result;
        // Decides between the outcomes that all return false: a change that failed has a message
        // here, while a value already present has none.
        const char* report; // null: none
    } cases[] = {
        {"no Config_Initialize before", [] { Config_Dummy::Initialize(); }, u"b", false,
         "The configuration has no settings file: Config_Initialize names it before settings are changed"},
        {"a file that cannot be written", [&] { KorvexTest::FileConfig::Serve(dir.File("missing/korvex.ini")); },
         u"b", false, "The settings file could not be written"},
        {"the value it holds", [&] { KorvexTest::FileConfig::Serve(path); }, u"a", false, nullptr},
        {"a new value", [&] { KorvexTest::FileConfig::Serve(path); }, u"b", true, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Runs before Config_Create, since the handle takes the settings in force when it is made.
        // The order of the last two cases matters as well: "a" must still be in the file when it
        // is set again, before "b" replaces it.
        c.settings();
        Config* config = Config_Create();
        // Cleared after the handle exists, so that only reports from Config_SetProperty are
        // counted.
        g_reports.clear();
        EXPECT_EQ(Config_SetProperty(config, u"proxy", c.value), c.result);
        Config_Delete(config);
        ASSERT_EQ(g_reports.size(), c.report != nullptr ? 1u : 0u);
        if (c.report != nullptr)
        {
            EXPECT_EQ(g_reports[0].message, c.report);
        }
    }
    // Four attempts, one change: only the last case may reach this file.
    EXPECT_EQ(KorvexTest::ReadFileBytes(path), "[Zentrak]\nproxy=b\n");
    KorvexTest::FileConfig::Release();
}

TEST(HostJson, NullIsBracesAndOthersAreCompactLines)
{
    // Takes over the string: copies it by its stored length and then frees it, so the calls below
    // can pass results straight in.
    const auto text = [](BSTR value)
    {
        std::u16string copy(value, SysStringLen(value));
        SysFreeString(value);
        return Narrow(copy);
    };
    EXPECT_EQ(text(JsonToHostString(Json::Value())), "{}\n");
    Json::Value object(Json::objectValue);
    object["a"] = 1;
    // Appending to a member that does not exist yet turns it into an array. The letter U+017D
    // comes out as an ASCII escape, so the text handed to the host holds no raw non-ASCII
    // characters from it.
    object["b"].append("\xC5\xBD");
    EXPECT_EQ(text(JsonToHostString(object)), "{\"a\":1,\"b\":[\"\\u017d\"]}\n");

    Json::Value target(Json::objectValue);
    target["kept"] = true;
    EXPECT_TRUE(ParseHostJson(u"{\"x\": /* note */ [1]}", target));
    EXPECT_EQ(target["x"][0].asInt(), 1);
    // Parsing replaces the target instead of merging into it, so earlier members are gone.
    EXPECT_FALSE(target.isMember("kept"));
    EXPECT_FALSE(ParseHostJson(u"{\"x\":", target));
    // A failed parse empties the target too: "x" from the successful parse must not remain, so a
    // caller that ignores the result does not work on old values.
    EXPECT_TRUE(target.empty());
    EXPECT_FALSE(ParseHostJson(nullptr, target));
    // Filled again so that being empty at the end proves that the refused text cleared it.
    target["kept"] = true;
    EXPECT_FALSE(ParseHostJson(u"{\"x\":\"\xD800\"}", target));
    EXPECT_TRUE(target.empty());
}

// ---- Waits on the thread that loaded the library ---------------------------------------

std::atomic<int> g_pumpCalls{0};
// Answers true, which tells the wait to go on calling it. The counter is atomic because the
// completing thread reads it while the waiting thread counts.
bool CountingPump()
{
    ++g_pumpCalls;
    return true;
}
bool RefusingPump()
{
    ++g_pumpCalls;
    return false;
}

// Atomic because one thread moves the time while the waiting thread reads it through TestClock.
std::atomic<int64_t> g_now{0};
int64_t TestClock()
{
    return g_now;
}

class MainThreadWait : public testing::Test
{
protected:
    void SetUp() override
    {
        // The pump is used only for waits on the thread that loaded the library, so on another
        // thread these tests would check nothing. A failed assertion here keeps the test body from
        // running.
        ASSERT_EQ(CUtils::GetCurrentThreadId(), CUtils::GetMainThreadId())
            << "gtest runs tests on the loading thread";
        g_pumpCalls = 0;
    }
    // The pump is a static of the class, so one left in place would be called by waits in later
    // tests.
    void TearDown() override { CompletableBase::SetMessagePump(nullptr); }
};

TEST_F(MainThreadWait, CompletionFromAnotherThreadEndsTheWaitWhileThePumpRuns)
{
    CompletableBase::SetMessagePump(&CountingPump);
    auto* record = new IntCallback();
    // Taken before the thread starts, so that the completer works with the number alone and does
    // not touch the record, whose lifetime the waiting side controls.
    const int id = record->GetId();
    // Completed once the wait has pumped a few times (or, should it never pump, after a
    // bound that keeps the test from hanging).
    std::thread completer(
        [id]
        {
            // Ends once a third pump call has been counted. Otherwise it gives up after 3000 steps
            // of 10 ms, about 30 seconds, and completes anyway so that the check at the end fails
            // instead of the test hanging.
            for (int i = 0; i < 3000 && g_pumpCalls <= 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            CompletableBase::CompleteById(id, 12, nullptr, nullptr);
        });
    EXPECT_TRUE(record->WaitForCompletion(-1));
    completer.join();
    // The result must be read before ReleaseWaiter, which gives up this side's hold on the record.
    EXPECT_EQ(record->GetResult(), 12);
    record->ReleaseWaiter();
    EXPECT_GT(g_pumpCalls, 2) << "pumped while waiting";
}

TEST_F(MainThreadWait, PumpThatAnswersFalseFirstIsNotCalledAgain)
{
    CompletableBase::SetMessagePump(&RefusingPump);
    auto* record = new IntCallback();
    std::thread completer(
        [id = record->GetId()]
        {
            // The delay leaves the wait time to call the pump again if it were going to.
            // Completing at once could hide such a second call.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            CompletableBase::CompleteById(id, 0, nullptr, nullptr);
        });
    EXPECT_TRUE(record->WaitForCompletion(-1));
    completer.join();
    record->ReleaseWaiter();
    EXPECT_EQ(g_pumpCalls, 1);
}

TEST_F(MainThreadWait, MessagesOfTheThreadsWindowsRunAndMayComplete)
{
    auto* record = new StringCallback();
    const int id = record->GetId();
    int error = 0;
    std::unique_ptr<MessageWindow> window = MessageWindow::Create(
        "wait test",
        [id](unsigned int message, uintptr_t, intptr_t)
        {
            CompletableBase::CompleteById(id, static_cast<int>(message), L"from the queue", nullptr);
            return true;
        },
        error);
    // Checked before the poster starts, because leaving the test with a thread still joinable
    // would end the process.
    ASSERT_TRUE(window) << error;
    std::thread poster(
        [&window]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The thread uses the window by reference, so it must be joined before the window goes
            // out of scope.
            window->Post(MessageWindow::UserMessage, 74561, 0);
        });
    EXPECT_TRUE(record->WaitForCompletion(-1));
    poster.join();
    EXPECT_EQ(record->GetResult(), static_cast<int>(MessageWindow::UserMessage));
    EXPECT_EQ(record->GetFirstText(), L"from the queue");
    record->ReleaseWaiter();
}

TEST_F(MainThreadWait, TimeLimitCountsOnTheRecordsClock)
{
    // Set before the record is made, so that it sees the same start time whenever it first reads
    // its clock.
    g_now = 0;
    auto* record = new IntCallback(&TestClock);
    std::thread mover(
        []
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // One microsecond past the limit. Only about 100 ms really pass, so the wait can end
            // in time only by reading the record's clock and not the system's.
            g_now = HTTPRequestCallback::TimeoutMicro + 1;
        });
    EXPECT_FALSE(record->WaitForCompletion(HTTPRequestCallback::TimeoutMicro));
    mover.join();
    // Running out of time leaves the record uncompleted, so it is handed to CancelPendingRequest
    // rather than released like the completed ones above.
    EXPECT_EQ(record->GetState(), CompletableBase::Pending);
    CancelPendingRequest(record);
}
} // namespace
