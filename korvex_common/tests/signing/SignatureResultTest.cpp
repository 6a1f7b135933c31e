/*
 * Checks how a signer's SignatureResult line becomes a classification and, for some outcomes, a
 * warning event. Payload rows are parsed and classified directly, then handed as text to
 * HandleSignatureResultPayload, whose listener must receive the expected warning or nothing.
 * Further tests take the steps singly: recognising the line, choosing the file name, normalising
 * text, matching member numbers and fields of activity, and picking the warning text. The steps
 * build on each other, since the matching works on normalised text and the warning names the first
 * requirement that is absent.
 */
#include "Signing/SignatureResult.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

namespace
{
using KorvexTest::W;

// A qualified, time-stamped signature whose subject is the given JSON object text.
std::string Qualified(const std::string& subject)
{
    // The subject is pasted in unquoted, so it must be JSON text itself; this also lets a row pass
    // "null".
    return R"({"signatureValid":true,"isQualifiedSignature":true,"hasQualifiedTimestamp":true,"subject":)" +
           subject + "}";
}

// A whole member, name and value, whereas EarUnit below is only a quoted value to be placed in an
// "OU" list. Both must precede PayloadCases, whose initialiser joins them.
const std::string Architects = "\"O\":\"Česká komora architektů\"";
const std::string EarUnit = "\"Elektronické autorizační razítko\"";

struct PayloadCase
{
    const char* name;
    std::string payload;
    int status; // -1: the payload is dropped before it is classified
    const char* reason;
    const char* warning; // UTF-8 text after "Varování:", or null for no event
};

// Test output names a case by its name, never by the bytes of its fields.
void PrintTo(const PayloadCase& c, std::ostream* out)
{
    *out << c.name;
}

// The flags are judged in order, validity, qualification, timestamp, and the first that fails
// decides. After them the subject counts: chamber, stamp unit, member number and field of activity
// give 0; without the field it is 1, and without the unit or the number 3. StrongMatch finds its
// number "12345" among the units, EngineersChamber finds "0012345" in serialNumber. A missing
// timestamp warns about the chamber because the subject has not been evaluated by then.
const PayloadCase PayloadCases[] = {
    {"InvalidSignature", R"({"signatureValid":false})", 2, "INVALID_SIGNATURE", nullptr},
    {"NotQualified", R"({"signatureValid":true})", 2, "NOT_QUALIFIED_SIGNATURE", "Chybí kvalifikovaný podpis"},
    {"NoQualifiedTimestamp", R"({"signatureValid":true,"isQualifiedSignature":true})", 2, "NO_QUALIFIED_TIMESTAMP",
     "Chybí certifikát z České komory architektů nebo inženýrů"},
    {"StrongMatch",
     Qualified("{" + Architects + ",\"OU\":[" + EarUnit + ",\"12345\"],\"title\":\"Autorizovaný architekt\"}"), 0,
     "MATCH_STRONG_PATTERN", nullptr},
    {"NoMemberNumberIsPartial",
     Qualified("{" + Architects + ",\"OU\":[" + EarUnit + "],\"serialNumber\":\"\",\"title\":\"Autorizovaný architekt\"}"),
     3, "PARTIAL_MATCH", "Chybí číslo člena"},
    {"NoFieldOfActivityIsWeak", Qualified("{" + Architects + ",\"OU\":[" + EarUnit + ",\"12345\"],\"title\":\"Ing.\"}"),
     1, "MATCH_WEAK_PATTERN", nullptr},
    {"EngineersChamber",
     Qualified(R"({"O":"Komora inženýrů a techniků činných ve výstavbě","OU":[)" + EarUnit +
               R"(],"serialNumber":"0012345","title":"(A1) Pozemní stavby"})"),
     0, "MATCH_STRONG_PATTERN", nullptr},
    {"UnitsAsOneStringAreNoUnits", Qualified("{" + Architects + ",\"OU\":" + EarUnit + ",\"title\":\"architekt\"}"), 3,
     "PARTIAL_MATCH", "Chybí marker EAR"},
    {"NoChamberNoStamp", Qualified(R"({"O":"ACME s.r.o.","serialNumber":"12345"})"), 2, "NOT_EAR_CERTIFICATE",
     "Chybí certifikát z České komory architektů nebo inženýrů"},
    {"NineDigitsAreNoMemberNumber",
     Qualified("{" + Architects + ",\"OU\":[" + EarUnit + "],\"serialNumber\":\"123456789\",\"title\":\"architekt\"}"), 3,
     "PARTIAL_MATCH", "Chybí číslo člena"},
    {"ThreeDigitsAreAMemberNumber",
     Qualified("{" + Architects + ",\"OU\":[" + EarUnit + "],\"serialNumber\":\"007\",\"title\":\"architekt\"}"), 0,
     "MATCH_STRONG_PATTERN", nullptr},
    {"SubjectMissing", Qualified("null"), 2, "NOT_EAR_CERTIFICATE",
     "Chybí certifikát z České komory architektů nebo inženýrů"},
    // Values of an unexpected type read as their defaults; the run goes on.
    {"ValidFlagAsObject", R"({"signatureValid":{"x":1}})", 2, "INVALID_SIGNATURE", nullptr},
    {"SubjectTextsAsObjects",
     Qualified(R"({"O":{"a":1},"OU":[{"b":2},)" + EarUnit + R"(],"serialNumber":[1],"title":{}})"), 3,
     "PARTIAL_MATCH", "Chybí číslo člena"},
    {"NotJson", "{signatureValid:", -1, "", nullptr},
    {"NotAnObject", "[true]", 2, "INVALID_SIGNATURE", nullptr},
};

// Reports failure through ok and asks for no error text; when ok is false the returned value is
// not to be used.
Json::Value Parse(const std::string& text, bool& ok)
{
    Json::CharReaderBuilder builder;
    // newCharReader hands over ownership, so the reader is held in a unique_ptr.
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    ok = reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
    return root;
}

class SignatureResultPayloads : public ::testing::TestWithParam<PayloadCase>
{
};

TEST_P(SignatureResultPayloads, ClassificationAndWarningEvent)
{
    const PayloadCase& c = GetParam();
    bool parsed = false;
    const Json::Value root = Parse(c.payload, parsed);
    // Works both ways: a row with status -1 must fail to parse, and the others must parse.
    ASSERT_EQ(c.status >= 0, parsed);
    if (parsed)
    {
        const SignatureClassification classification = ClassifySignatureResult(root);
        EXPECT_EQ(c.status, classification.status);
        EXPECT_EQ(c.reason, classification.reason);
    }
    SignerDummyProgressListener listener;
    // Takes the raw text, so the rows that are not JSON run through it as well and must end
    // without an event.
    HandleSignatureResultPayload(c.payload, L"/in/current.pdf", listener);
    if (c.warning == nullptr)
    {
        EXPECT_TRUE(listener.events.empty());
        return;
    }
    ASSERT_EQ(1u, listener.events.size());
    EXPECT_EQ(100, listener.events[0].code);
    EXPECT_EQ(W(std::string("Varování:") + c.warning), listener.events[0].message);
    // No row names a file in its payload, so the name comes from the last part of the current
    // path.
    EXPECT_EQ(L"current.pdf", listener.events[0].fileName);
}

INSTANTIATE_TEST_SUITE_P(Signer, SignatureResultPayloads, ::testing::ValuesIn(PayloadCases),
                         [](const ::testing::TestParamInfo<PayloadCase>& info) { return info.param.name; });

// The first subject passes the three signature flags and has its chamber recognised without a
// stamp unit. The second payload stops at the missing qualification, so the subject fields keep
// their empty defaults.
TEST(SignatureResult, ChamberFlagsOfTheSubject)
{
    bool ok = false;
    const SignatureClassification engineers = ClassifySignatureResult(
        Parse(Qualified(R"({"O":"Komora inženýrů a techniků činných ve výstavbě"})"), ok));
    EXPECT_TRUE(engineers.isCkait);
    EXPECT_FALSE(engineers.isCka);
    EXPECT_FALSE(engineers.hasEarMarker);
    const SignatureClassification stopped = ClassifySignatureResult(Parse(R"({"signatureValid":true})", ok));
    EXPECT_TRUE(stopped.organisation.empty());
    EXPECT_FALSE(stopped.isCka);
}

// Both payloads lack a qualified signature, which is what makes them raise an event at all. The
// first, once unescaped, names C:\docs\x.pdf and gives "x.pdf", so a backslash separates folders
// here too, and the carriage return at its end does no harm. The second names no file and falls
// back to the current one.
TEST(SignatureResult, EventNamesTheFileOfThePayloadOrTheCurrentOne)
{
    SignerDummyProgressListener listener;
    HandleSignatureResultLine(L"SignatureResult: {\"signatureValid\":true,\"file\":\"C:\\\\docs\\\\x.pdf\"}\r",
                              L"/in/current.pdf", listener);
    HandleSignatureResultLine(L"SignatureResult: {\"signatureValid\":true}", L"/in/current.pdf", listener);
    ASSERT_EQ(2u, listener.events.size());
    EXPECT_EQ(L"x.pdf", listener.events[0].fileName);
    EXPECT_EQ(L"current.pdf", listener.events[1].fileName);
}

// Recognising a line and using it are separate: the prefix alone makes it a result line, even with
// nothing or no JSON behind it. The prefix must start the line and match in case.
TEST(SignatureResult, LinesWithoutPayloadAreDropped)
{
    SignerDummyProgressListener listener;
    for (const wchar_t* line : {L"SignatureResult:", L"SignatureResult:\r\n", L"SignatureResult: not json"})
    {
        EXPECT_TRUE(IsSignatureResultLine(line));
        HandleSignatureResultLine(line, L"/in/current.pdf", listener);
    }
    EXPECT_TRUE(listener.events.empty());
    EXPECT_FALSE(IsSignatureResultLine(L" SignatureResult: {}"));
    EXPECT_FALSE(IsSignatureResultLine(L"signatureresult: {}"));
}

// Letters become lower case and accented ones vanish instead of losing their accent, so "razítko"
// turns into "raztko". Patterns compared with normalised text must be spelled the same way.
TEST(SignatureResult, NormalizationDropsAccentedLetters)
{
    const struct
    {
        std::string text;
        std::string normalized;
    } cases[] = {
        {"Elektronické autorizační razítko", "elektronick autorizan raztko"},
        {"ARCHITEKTŮ", "architekt"},
        {"výstavbě", "vstavb"},
        {"\xC2\xA0x", "\xC2\xA0x"}, // a sequence led by 0xC2 stays whole
        {"\xE2\x82\xAC!", "\xAC!"}, // of a longer one only the first two bytes go
        {"ab\xC3", "ab\xC3"},       // a lead byte at the end stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.normalized, NormalizeForMatch(c.text)) << c.text;
}

TEST(SignatureResult, MemberNumbersAndFieldsOfActivity)
{
    // Three to eight digits and nothing else; the refused values below miss this by length, by a
    // letter or by a leading blank.
    for (const char* number : {"007", "12345", "12345678"})
        EXPECT_TRUE(IsMemberNumber(number)) << number;
    for (const char* number : {"", "12", "123456789", "12a45", " 1234"})
        EXPECT_FALSE(IsMemberNumber(number)) << number;
    // Given as normalisation leaves them: "Autorizovaný architekt" arrives as "autorizovan
    // architekt".
    for (const char* text : {"autorizovan architekt", "pozemn stavba", "pozarni bezpecnost", "(a1)", "obor (ip)"})
        EXPECT_TRUE(HasFieldOfActivity(text)) << text;
    EXPECT_FALSE(HasFieldOfActivity("ing. technik"));
}

// One classification gains a flag at a time, so each expected text names the next requirement in
// the order they are tested. The order of these statements therefore matters.
TEST(SignatureResult, WarningTextRules)
{
    SignatureClassification c;
    c.isQualifiedSignature = true;
    EXPECT_EQ(W("Chybí certifikát z České komory architektů nebo inženýrů"), BuildEarWarningText(c));
    c.isCka = true;
    EXPECT_EQ(W("Chybí marker EAR"), BuildEarWarningText(c));
    c.hasEarMarker = true;
    EXPECT_EQ(W("Chybí číslo člena"), BuildEarWarningText(c));
    c.hasMemberNumber = true;
    EXPECT_EQ(W("Chybí obor činnosti"), BuildEarWarningText(c));
    c.hasFieldOfActivity = true;
    EXPECT_EQ(W("Chybí požadavky pro EAR"), BuildEarWarningText(c));
    // With the other flags still set, this shows that the qualified signature is asked for before
    // the rest.
    c.isQualifiedSignature = false;
    EXPECT_EQ(W("Chybí kvalifikovaný podpis"), BuildEarWarningText(c));
}
} // namespace
