/*
 * Pins down how JSON members are read, how values are written compactly, and what counts as a
 * parsable document. The GetMember functions fall back to the caller's default for what they
 * cannot convert, while ReadMember and ReadWholeNumber throw and leave the target as it was.
 * Tables of JSON texts are wrapped into one-member objects and pushed through these readers. The
 * compact writer is held against the JSON library's own writer, against literal texts and against
 * Python, partly on random input from fixed seeds, so failures can be repeated. Very deep values
 * need their own dismantling before they go out of scope.
 */
#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "TestSupport.h"
#include "json/JsonUtils.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <utf8.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>

namespace
{
// An object {"m": <memberJson>}, or {} when memberJson is null.
Json::Value ObjectWithMember(const char* memberJson)
{
    // A null pointer means the member is absent, which the readers must tell apart from the text
    // "null", a member that is present and holds JSON null.
    if (memberJson == nullptr)
        return Json::Value(Json::objectValue);
    // The text is pasted in unescaped, so it has to be valid JSON already; a string member brings
    // its own quotes.
    return KorvexTest::ParseJson(std::string("{\"m\":") + memberJson + "}");
}

TEST(JsonUtils, GetMemberBoolValue)
{
    struct Case
    {
        const char* member; // JSON text of the member, null for none
        bool expected;      // with the default false; a default result flips with default true
        bool isDefault;
    };
    // Texts must match exactly, so "TRUE" and " on" give the default. Any number but 0 is true.
    // JSON null counts as a real false, while arrays, objects and an absent member give the
    // default.
    const Case cases[] = {
        {"\"on\"", true, false},   {"\"true\"", true, false},   {"\"1\"", true, false},
        {"\"off\"", false, false}, {"\"false\"", false, false}, {"\"0\"", false, false},
        {"\"TRUE\"", false, true}, {"\"yes\"", false, true},    {"\" on\"", false, true},
        {"2", true, false},        {"0", false, false},         {"-0.5", true, false},
        {"true", true, false},     {"false", false, false},     {"null", false, false},
        {"[1]", false, true},      {"{}", false, true},         {nullptr, false, true},
    };
    for (const Case& c : cases)
    {
        const Json::Value object = ObjectWithMember(c.member);
        const char* label = c.member != nullptr ? c.member : "(missing)";
        EXPECT_EQ(JsonUtils::GetMemberBoolValue(object, "m", false), c.expected) << label;
        // The second call, with the opposite default, separates a real false from a fallback:
        // "off" gives false both times, "yes" gives false and then true.
        EXPECT_EQ(JsonUtils::GetMemberBoolValue(object, "m", true), c.isDefault ? true : c.expected) << label;
    }
}

TEST(JsonUtils, GetMemberDoubleValue)
{
    const double fallback = -123.25;
    struct Case
    {
        const char* member;
        double expected; // fallback for the default
    };
    // Texts are read up to the first character that does not fit, after leading blanks and with
    // commas turned into points. Exponents too large or too small for a double give the fallback,
    // not infinity or 0. JSON null reads as 0, but an absent member gives the fallback.
    const Case cases[] = {
        {"\"1,5\"", 1.5},
        {"\"2.5abc\"", 2.5},
        {"\"abc\"", fallback},
        {"true", 1.0},
        {"false", 0.0},
        {"null", 0.0},
        {"\"  7\"", 7.0},
        {"\"1e999\"", fallback},
        {"\"-1e-999\"", fallback},
        {"3", 3.0},
        {"-0.125", -0.125},
        {"\"\"", fallback},
        {"[]", fallback},
        {"{}", fallback},
        {"\"1,000.5\"", 1.0}, // every comma becomes a point: 1.000.5 reads as 1.000
        {nullptr, fallback},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JsonUtils::GetMemberDoubleValue(ObjectWithMember(c.member), "m", fallback), c.expected)
            << (c.member != nullptr ? c.member : "(missing)");
}

TEST(JsonUtils, GetMemberIntValue)
{
    const int fallback = -77;
    struct Case
    {
        const char* member;
        int expected;
    };
    // Fractions are cut towards zero, so -3.9 gives -3. What lies outside int gives the fallback
    // and is neither wrapped nor clamped: 4294967295 must not turn into -1, and -2147483649 is
    // just one below the lowest int.
    const Case cases[] = {
        {"\"42\"", 42},
        {"\"12abc\"", 12},
        {"3.9", 3},
        {"-3.9", -3},
        {"1e20", fallback},
        {"-1e20", fallback},
        {"\"99999999999\"", fallback},
        {"\"-2147483649\"", fallback},
        {"2147483647", 2147483647},
        {"4294967295", fallback},
        {"\" -17\"", -17},
        {"\"abc\"", fallback},
        {"\"\"", fallback},
        {"true", 1},
        {"null", 0},
        {"[3]", fallback},
        {nullptr, fallback},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JsonUtils::GetMemberIntValue(ObjectWithMember(c.member), "m", fallback), c.expected)
            << (c.member != nullptr ? c.member : "(missing)");
}

TEST(JsonUtils, LenientReadersTreatAnythingButAnObjectAsMemberless)
{
    // The JSON library throws when a member is looked up by name in an array or a text, so the
    // lenient readers have to test the kind of value first.
    Json::Value array(Json::arrayValue);
    array.append(1);
    EXPECT_EQ(JsonUtils::GetMemberIntValue(array, "m", 5), 5);
    EXPECT_EQ(JsonUtils::GetMemberDoubleValue(Json::Value("text"), "m", 2.5), 2.5);
    EXPECT_TRUE(JsonUtils::GetMemberBoolValue(Json::Value(), "m", true));
}

// The text of the Json::LogicError the call throws, or "(no exception)".
template <typename Call> std::string LogicErrorOf(Call call)
{
    // Other exception types are let through on purpose of the type named here: a KXException, as
    // for an identifier that is too long, would not pass for a type error.
    try
    {
        call();
    }
    catch (const Json::LogicError& e)
    {
        return e.what();
    }
    return "(no exception)";
}

TEST(JsonUtils, ReadMember)
{
    const Json::Value object = ObjectWithMember("7");
    // The starting values of i and d are not what a reset would give, so the first checks prove
    // that an absent member leaves its target alone.
    int i = 1;
    double d = 1.5;
    bool b = false;
    JsonUtils::ReadMember(object, "missing", i);
    JsonUtils::ReadMember(object, "missing", d);
    JsonUtils::ReadMember(object, "missing", b);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(d, 1.5);
    EXPECT_FALSE(b);

    JsonUtils::ReadMember(object, "m", i);
    JsonUtils::ReadMember(object, "m", d);
    JsonUtils::ReadMember(object, "m", b);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(d, 7.0);
    EXPECT_TRUE(b);

    // A member that is present but null does overwrite the target, with zero or false, unlike an
    // absent one.
    const Json::Value nullMember = ObjectWithMember("null");
    JsonUtils::ReadMember(nullMember, "m", i);
    JsonUtils::ReadMember(nullMember, "m", d);
    JsonUtils::ReadMember(nullMember, "m", b);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(d, 0.0);
    EXPECT_FALSE(b);

    // The strict reader refuses a number written as text, which GetMemberIntValue would convert.
    EXPECT_THROW(JsonUtils::ReadMember(ObjectWithMember("\"5\""), "m", i), Json::LogicError);
    EXPECT_THROW(JsonUtils::ReadMember(ObjectWithMember("1e20"), "m", i), Json::LogicError);
}

// A value a member cannot take is refused, naming the member and the value: a fraction or a
// number past the int range for a whole number or an id, a text for a number, nothing is
// cut or dropped for the value held before.
TEST(JsonUtils, ReadMemberRefusesWhatTheMemberCannotTakeNamingIt)
{
    struct Case
    {
        const char* member;
        const char* error;
    };
    const Case wholeNumbers[] = {
        {"1.5", "The member \"m\" takes a whole number from -2147483648 to 2147483647, not 1.5"},
        {"2147483648", "The member \"m\" takes a whole number from -2147483648 to 2147483647, not 2147483648"},
        {"\"abc\"", "The member \"m\" takes a whole number from -2147483648 to 2147483647, not \"abc\""},
        {"[1]", "The member \"m\" takes a whole number from -2147483648 to 2147483647, not [1]"},
    };
    for (const Case& c : wholeNumbers)
    {
        // The 9 has to outlive the refusal, so a reader must check the value completely before it
        // assigns anything.
        int value = 9;
        EXPECT_EQ(LogicErrorOf([&] { JsonUtils::ReadMember(ObjectWithMember(c.member), "m", value); }), c.error);
        EXPECT_EQ(value, 9);
        int header = 9;
        EXPECT_EQ(LogicErrorOf([&] { JsonUtils::ReadWholeNumber(ObjectWithMember(c.member), "m", header); }),
                  c.error);
        EXPECT_EQ(header, 9);
    }
    // Identifiers take texts as well as whole numbers, so their message names both.
    const Case ids[] = {
        {"3.9", "The member \"m\" takes a text or a whole number from -2147483648 to 2147483647, not 3.9"},
        {"-2147483649", "The member \"m\" takes a text or a whole number from -2147483648 to 2147483647, not "
                        "-2147483649"},
    };
    for (const Case& c : ids)
    {
        TStringId id("before");
        EXPECT_EQ(LogicErrorOf([&] { JsonUtils::ReadMember(ObjectWithMember(c.member), "m", id); }), c.error);
        EXPECT_STREQ(static_cast<const char*>(id), "before");
    }
    double number = 2.5;
    EXPECT_EQ(LogicErrorOf([&] { JsonUtils::ReadMember(ObjectWithMember("\"x\""), "m", number); }),
              "The member \"m\" takes a number, not \"x\"");
    bool flag = true;
    EXPECT_EQ(LogicErrorOf([&] { JsonUtils::ReadMember(ObjectWithMember("{}"), "m", flag); }),
              "The member \"m\" takes true or false, not {}");
    // A long value is named by its start.
    const std::string text = LogicErrorOf(
        [&] { JsonUtils::ReadMember(ObjectWithMember(("\"" + std::string(100, 'v') + "\"").c_str()), "m", number); });
    // The value is cut after 40 characters, the opening quote and 39 letters, and three dots take
    // the place of the rest. This keeps the message short however long the member is.
    EXPECT_EQ(text, "The member \"m\" takes a number, not \"" + std::string(39, 'v') + "...");
    // What reads: whole numbers as texts for the header's members, null and booleans as before.
    int header = 9;
    // ReadWholeNumber is the more generous of the two: it takes a whole number written as text,
    // which ReadMember refuses for an int.
    JsonUtils::ReadWholeNumber(ObjectWithMember("\"-12\""), "m", header);
    EXPECT_EQ(header, -12);
    // What counts is the value, not the spelling: 3.0 has no fraction and is therefore a whole
    // number.
    JsonUtils::ReadWholeNumber(ObjectWithMember("3.0"), "m", header);
    EXPECT_EQ(header, 3);
    JsonUtils::ReadWholeNumber(ObjectWithMember("null"), "m", header);
    EXPECT_EQ(header, 0);
    JsonUtils::ReadWholeNumber(ObjectWithMember(nullptr), "m", header);
    EXPECT_EQ(header, 0);
}

TEST(JsonUtils, ReadMemberIntoStringIds)
{
    struct Case
    {
        const char* member; // JSON text of the member, null for none
        const char* expected; // read into an id holding "before"
    };
    // An absent member keeps the old text, while null, 0, the null GUID and an empty text clear
    // it. Numbers and booleans are stored as their JSON spelling. The last row has 39 characters,
    // the most a TStringId can hold.
    const Case cases[] = {
        {nullptr, "before"},
        {"null", ""},
        {"42", "42"},
        {"-7", "-7"},
        {"0", ""},
        {"true", "true"},
        {"false", "false"},
        {R"("{00000000-0000-0000-0000-000000000000}")", ""},
        {R"("")", ""},
        {R"("A-17")", "A-17"},
        {R"("012345678901234567890123456789012345678")", "012345678901234567890123456789012345678"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.member != nullptr ? c.member : "(absent)");
        TStringId id("before");
        JsonUtils::ReadMember(ObjectWithMember(c.member), "m", id);
        EXPECT_STREQ(static_cast<const char*>(id), c.expected);
        TLongStringId longId("before");
        JsonUtils::ReadMember(ObjectWithMember(c.member), "m", longId);
        EXPECT_STREQ(static_cast<const char*>(longId), c.expected);
    }

    const std::string forty(40, 'a');
    // Forty characters are one too many for TStringId but fit TLongStringId, so the same object is
    // used for the refusal and for the success below.
    const Json::Value tooLong = ObjectWithMember(("\"" + forty + "\"").c_str());
    TStringId id("kept");
    // Excess length is reported as a KXException, whereas a member of the wrong kind raises
    // Json::LogicError; callers that want to handle both must catch both.
    try
    {
        JsonUtils::ReadMember(tooLong, "m", id);
        ADD_FAILURE() << "a text of 40 characters fits no string id";
    }
    catch (const KXException& e)
    {
        EXPECT_STREQ(e.what(), "Too long string ID");
        EXPECT_EQ(e.GetErrorCode(), 0);
    }
    EXPECT_STREQ(static_cast<const char*>(id), "kept");
    TLongStringId longId;
    JsonUtils::ReadMember(tooLong, "m", longId);
    EXPECT_EQ(std::string(longId), forty);
    EXPECT_THROW(JsonUtils::ReadMember(ObjectWithMember(R"({"a":1})"), "m", id), Json::LogicError);
    EXPECT_THROW(JsonUtils::ReadMember(ObjectWithMember("1e20"), "m", id), Json::LogicError);
}

TEST(JsonUtils, ReadsPointsAndVectors)
{
    // Coordinates that are absent read as 0. Points use x, y, z and vectors dx, dy, dz, so one
    // object can hold both without either reader seeing the other's members.
    Json::Value object(Json::objectValue);
    object["y"] = 2.5;
    object["dz"] = -1;
    const Point3DKX point = JsonUtils::ReadPoint3D(object);
    EXPECT_EQ(point.x, 0.0);
    EXPECT_EQ(point.y, 2.5);
    EXPECT_EQ(point.z, 0.0);
    const Point3DKX vector = JsonUtils::ReadVector3D(object);
    EXPECT_EQ(vector.x, 0.0);
    EXPECT_EQ(vector.y, 0.0);
    EXPECT_EQ(vector.z, -1.0);

    // The default of 0 is for absent coordinates alone; one that is present with the wrong type is
    // an error.
    object["x"] = "not a number";
    EXPECT_THROW(JsonUtils::ReadPoint3D(object), Json::LogicError);
}

TEST(JsonUtils, WritesPointsVectorsAndPaths)
{
    Json::Value target(Json::objectValue);
    target["id"] = "keep";
    JsonUtils::DumpPoint3D(Point3DKX{1, 2, 3}, target);
    JsonUtils::DumpVector3D(Point3DKX{4, 5, 6}, target);
    EXPECT_EQ(target["id"].asString(), "keep");
    for (const char* key : {"x", "y", "z", "dx", "dy", "dz"})
        EXPECT_TRUE(target[key].isDouble()) << key;
    EXPECT_EQ(target["y"].asDouble(), 2.0);
    EXPECT_EQ(target["dz"].asDouble(), 6.0);

    Path3D path;
    path.push_back(Point3DKX{1, 2, 3});
    path.push_back(Point3DKX{-4, 0.5, 0});
    // Left as JSON null on purpose: the first dump has to turn it into an array.
    Json::Value vertices;
    JsonUtils::DumpPath3DVertices(path, vertices);
    ASSERT_TRUE(vertices.isArray());
    ASSERT_EQ(vertices.size(), 2u);
    EXPECT_EQ(vertices[1]["x"].asDouble(), -4.0);
    EXPECT_EQ(vertices[1]["y"].asDouble(), 0.5);

    // A second dump appends to the array instead of replacing it, so the two points become four
    // and element 2 is the first point again.
    JsonUtils::DumpPath3DVertices(path, vertices);
    ASSERT_EQ(vertices.size(), 4u);
    EXPECT_EQ(vertices[0]["z"].asDouble(), 3.0);
    EXPECT_EQ(vertices[2]["z"].asDouble(), 3.0);
}

// The compact writer gives the JSON library's own bytes: a table of the values that have
// their own rules, then random values of every kind, text of random bytes (malformed
// UTF-8 included) and reals of every magnitude, under a decimal-comma locale too.
std::string LibraryText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the library write everything on one line without blanks, the form
    // the compact writer has to match.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string CompactText(const Json::Value& value)
{
    // WriteCompact appends to its target, so a fresh string is needed to get the text of this
    // value alone.
    std::string text;
    JsonUtils::WriteCompact(value, text);
    return text;
}

TEST(JsonUtils, CompactWriterGivesTheLibrarysBytes)
{
    // NaN and the infinities have no JSON form: refused (CompactWriterRefusesNumbersJsonCannotHold).
    const double reals[] = {0.0,  -0.0, 3.0,    0.1,     0.3,     1e21,   1e-7, 123456789012345678.0, 1.5e300,
                            -2.5, 1e17, 5e-324, 1.0 / 3, 2e-310, std::numeric_limits<double>::max(),
                            -std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()};
    // The text with a zero byte is given its length, 12, because a plain literal would end at that
    // byte.
    const std::string texts[] = {"",
                                 "plain",
                                 "quote \" backslash \\ slash /",
                                 std::string("nul \0 inside", 12),
                                 "\b\f\n\r\t\x01\x1f\x7f",
                                 "\xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd k\xc5\xaf\xc5\x88",
                                 "\xf0\x9f\x90\x8e horse"};
    // The values tested one by one are also collected here, so they are checked again inside
    // arrays and, for the texts, as member names, which need the same escaping.
    Json::Value all(Json::objectValue);
    for (const double real : reals)
    {
        EXPECT_EQ(CompactText(Json::Value(real)), LibraryText(Json::Value(real))) << real;
        all["reals"].append(real);
    }
    for (const std::string& text : texts)
    {
        EXPECT_EQ(CompactText(Json::Value(text)), LibraryText(Json::Value(text))) << text;
        all[text] = text;
    }
    // The lowest 64-bit number is built by a subtraction because 9223372036854775808 without its
    // sign does not fit a signed literal.
    all["ints"].append(Json::Value(Json::Int64(-9223372036854775807LL - 1)));
    all["ints"].append(Json::Value(Json::UInt64(18446744073709551615ULL)));
    all["ints"].append(0);
    all["empty"]["array"] = Json::Value(Json::arrayValue);
    all["empty"]["object"] = Json::Value(Json::objectValue);
    all["flags"].append(true);
    all["flags"].append(false);
    all["flags"].append(Json::Value());
    EXPECT_EQ(CompactText(all), LibraryText(all));

    // Random documents.
    std::mt19937_64 random(20261212);
    // Held in a std::function because the lambda calls itself by name, which a plain auto variable
    // would not allow.
    std::function<Json::Value(int)> make = [&](int depth) {
        // Beyond depth 4 the draw covers just the first five kinds, which are all scalars, so the
        // recursion ends after at most five nested containers.
        switch (random() % (depth > 4 ? 5 : 7))
        {
        case 0: return Json::Value(static_cast<Json::Int64>(random()));
        case 1:
        {
            double real;
            // Random bits copied into a double give every exponent a fair chance, the very small
            // subnormal numbers included; a uniform draw between two limits would almost never
            // produce those.
            const uint64_t bits = random();
            std::memcpy(&real, &bits, sizeof real);
            // Infinities and NaN are replaced because the writer refuses them. The substitute is
            // at most 999 * 2^1000, which stays below the largest double.
            if (!std::isfinite(real))
                real = std::ldexp(static_cast<double>(bits % 1000), 1000); // finite, near the top
            // The other half of the draws are numbers with up to three decimals, such as 12.345,
            // where the choice of digits to print matters most to a reader.
            return Json::Value(random() % 2 ? real : static_cast<double>(static_cast<int64_t>(random() % 100000)) / 1000);
        }
        case 2:
        {
            // UTF-8 of characters from every sequence length, control characters too
            // (text that is no UTF-8: CompactWriterReplacesWhatIsNoUtf8ByMaximalSubparts).
            static const char32_t limits[] = {0x80, 0x800, 0x10000, 0x110000};
            std::string text;
            for (int i = static_cast<int>(random() % 8); i > 0; --i)
            {
                // A limit is picked first so that short sequences get their share. A single draw
                // below 0x110000 would give a four-byte character about 16 times out of 17.
                char32_t c = static_cast<char32_t>(random() % limits[random() % 4]);
                // Surrogates are not characters, and utf8::append would throw for them.
                if (c >= 0xD800 && c <= 0xDFFF)
                    c = 0xFFFD;
                utf8::append(c, std::back_inserter(text));
            }
            return Json::Value(text);
        }
        case 3: return Json::Value(random() % 2 == 0);
        case 4: return Json::Value();
        case 5:
        {
            Json::Value array(Json::arrayValue);
            for (int i = static_cast<int>(random() % 5); i > 0; --i)
                array.append(make(depth + 1));
            return array;
        }
        default:
        {
            Json::Value object(Json::objectValue);
            // Names such as "k42" can repeat, in which case the later value replaces the earlier
            // one, so an object may end up with fewer members than rounds.
            for (int i = static_cast<int>(random() % 5); i > 0; --i)
                object[std::string(1, static_cast<char>('a' + random() % 26)) + std::to_string(random() % 100)] =
                    make(depth + 1);
            return object;
        }
        }
    };
    for (int round = 0; round < 2000; ++round)
    {
        const Json::Value value = make(0);
        // An assertion, so the loop stops at the first mismatch instead of printing up to 2000 of
        // them.
        ASSERT_EQ(CompactText(value), LibraryText(value)) << "round " << round;
    }

    // Arrays with elements never set (written as null), and nesting deeper than the
    // random documents.
    Json::Value gaps(Json::arrayValue);
    gaps[3] = 1;
    gaps[5]["x"][2] = "y";
    EXPECT_EQ(CompactText(gaps), R"([null,null,null,1,null,{"x":[null,null,"y"]}])");
    Json::Value deep(Json::objectValue);
    Json::Value* level = &deep;
    for (int i = 0; i < 500; ++i)
    {
        // Each round adds a member holding the array [i, {}] and moves on into that new object, so
        // 500 rounds nest 1000 containers below the root. The pointer refers into the document
        // itself, which must therefore not be copied or replaced meanwhile.
        Json::Value& list = (*level)[i % 2 == 0 ? "a" : "b"];
        list.append(i);
        level = &list.append(Json::Value(Json::objectValue));
    }
    (*level)["end"] = 0.5;
    EXPECT_EQ(CompactText(deep), LibraryText(deep));

    // A decimal comma in the process locale changes neither writer.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr)
    {
        // This part runs just where the system has the German locale installed; elsewhere
        // setlocale returns null and changes nothing.
        EXPECT_EQ(CompactText(Json::Value(0.5)), "0.5");
        EXPECT_EQ(CompactText(Json::Value(0.5)), LibraryText(Json::Value(0.5)));
        // The locale belongs to the whole process, so it is put back before other tests format or
        // read numbers. The checks above do not leave the function when they fail, so this line is
        // reached either way.
        std::setlocale(LC_NUMERIC, "C");
    }
}
// Takes a value apart level by level: the JSON library's own destructor recurses.
void Dismantle(Json::Value& value)
{
    Json::Value current;
    // Values are moved by swap throughout, since a copy of a deep value would recurse just as its
    // destructor does.
    current.swap(value);
    while (current.isArray() || current.isObject())
    {
        // An empty container has no first child to go on with, and destroying it takes no
        // recursion.
        if (current.empty())
            break;
        Json::Value next;
        // The child is taken out and a null left in its place, so the parent dies at the end of
        // the round with nothing deep inside. Just the first child is followed: siblings go the
        // library's recursive way, so depth must lie along the first element or member.
        next.swap(current.isArray() ? current[0] : current[current.getMemberNames().front()]);
        current.swap(next);
    }
}

// Bytes that are no UTF-8 become U+FFFD once for each maximal subpart, and the byte after
// one is read as itself. The expected texts are what Python's UTF-8 decoder makes of the
// bytes (it follows the same rule).
TEST(JsonUtils, CompactWriterReplacesWhatIsNoUtf8ByMaximalSubparts)
{
    const struct
    {
        std::string bytes;
        const char* written;
    } cases[] = {
        {"bad \xFF\xC3 utf8", R"("bad \ufffd\ufffd utf8")"}, // the blank stays, no "\u00e0"
        {"\xe2\x82", R"("\ufffd")"},                         // cut at the end: one subpart
        {"\xe2\x82"
         "A",
         R"("\ufffdA")"},
        {"\xc2", R"("\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"}, // no lead byte of any sequence
        {"\xe0\x80\x80 overlong", R"("\ufffd\ufffd\ufffd overlong")"},
        {"\xed\xa0\x80 surrogate", R"("\ufffd\ufffd\ufffd surrogate")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}, // past U+10FFFF
        {"\xf0\x9f\x98", R"("\ufffd")"},
        {"\xf8 five \xff\xfe", R"("\ufffd five \ufffd\ufffd")"},
        // The Unicode standard's own example.
        {"a\xf1\x80\x80\xe1\x80\xc2"
         "b\x80"
         "c\x80\xbf"
         "d",
         R"("a\ufffd\ufffd\ufffdb\ufffdc\ufffd\ufffdd")"},
        // The limits of what is UTF-8 stay characters.
        {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xf0\x9f\x98\x80",
         R"("\ud7ff\ue000\udbff\udfff\ud83d\ude00")"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(CompactText(Json::Value(c.bytes)), c.written) << c.bytes;
        // WriteString works in the caller's memory, so the array is sized for the longest text
        // that 64 input bytes can turn into. The assertion below has to come before the call,
        // because a longer row could overrun it.
        char memory[JsonUtils::MaxStringText(64)];
        ASSERT_LE(c.bytes.size(), 64u);
        const char* end = JsonUtils::WriteString(c.bytes.data(), c.bytes.data() + c.bytes.size(), memory);
        // The returned pointer marks the end of what was written, so no terminating zero is relied
        // on. The cast gives both ends the same pointer type, which the string constructor
        // requires.
        EXPECT_EQ(std::string(static_cast<const char*>(memory), end), c.written) << c.bytes;
    }

    // Random bytes, each text read back by Python's JSON reader and compared with what its
    // UTF-8 decoder makes of the bytes: one process for all of them.
    std::mt19937_64 random(20260101);
    std::string lines;
    for (int round = 0; round < 3000; ++round)
    {
        std::string bytes(random() % 10, '\0');
        // A quarter of the bytes are forced into 0x80 to 0xBF, the range of continuation bytes, so
        // that complete and half-complete sequences turn up more often than by pure chance.
        for (char& c : bytes)
            c = static_cast<char>(random() % 4 == 0 ? 0x80 + random() % 0x40 : random());
        // The raw bytes travel as hex because they may contain line ends or be unreadable as text,
        // and either would upset the line-by-line reading in Python.
        static const char hex[] = "0123456789abcdef";
        for (const char c : bytes)
        {
            // Where char is signed, a byte above 0x7F is negative, and shifting it without the
            // cast would give an index outside the digits.
            lines += hex[static_cast<unsigned char>(c) >> 4];
            lines += hex[static_cast<unsigned char>(c) & 0xF];
        }
        // A line holds the hex, one blank and the JSON text. Line ends inside the text are escaped
        // by the writer, so a line never breaks early, and Python splits at the first blank alone,
        // which keeps later ones in the text.
        lines += ' ' + CompactText(Json::Value(bytes)) + '\n';
    }
    const KorvexTest::CommandResult checked =
        KorvexTest::RunCommand({"python3", "-c",
                                "import json, sys\n"
                                "bad = 0\n"
                                "for line in sys.stdin:\n"
                                "    raw, text = line.rstrip('\\n').split(' ', 1)\n"
                                "    if json.loads(text) != bytes.fromhex(raw).decode('utf-8', 'replace'):\n"
                                "        bad += 1; print(line, end='')\n"
                                "print('checked', 'bad', bad)\n"},
                               lines);
    EXPECT_EQ(checked.exitCode, 0);
    // Lines that disagree are printed before the summary, so the output shown on failure contains
    // the bytes that went wrong.
    EXPECT_NE(checked.output.find("checked bad 0"), std::string::npos) << checked.output;
}

TEST(JsonUtils, CompactWriterWritesAnyDepth)
{
    // Deeper than any stack would take a recursive writer through.
    constexpr int Depth = 200000;
    // The document is built from the outside in, along with the text expected of it. Odd rounds
    // add an object and an array, even ones an array, which makes 300,000 nested containers in
    // all.
    Json::Value root(Json::arrayValue);
    Json::Value* level = &root;
    std::string expected = "[";
    std::string closing = "]"; // reversed
    for (int i = 1; i < Depth; ++i)
    {
        if (i % 2 == 0)
        {
            level = &level->append(Json::Value(Json::arrayValue));
            expected += "[";
            closing += "]";
        }
        else
        {
            level = &level->append(Json::Value(Json::objectValue));
            level = &(*level)["k"];
            *level = Json::Value(Json::arrayValue);
            expected += "{\"k\":[";
            // This text is reversed at the end, so "}]" comes out as "]}": the inner array closes
            // before the object around it.
            closing += "}]";
        }
    }
    level->append(1);
    expected += "1" + std::string(closing.rbegin(), closing.rend());
    // Existing content has to stay in front of what the writer appends.
    std::string text = "kept ";
    JsonUtils::WriteCompact(root, text);
    // Compared by hand so that a failure prints two lengths instead of two enormous texts. The 5
    // added is the length of "kept ".
    EXPECT_TRUE(text == "kept " + expected) << text.size() << " bytes, " << expected.size() + 5 << " expected";
    // Must run before root goes out of scope, or the library's recursive destructor would exhaust
    // the stack. The check above is therefore an expectation, which does not leave the function
    // when it fails.
    Dismantle(root);
}

TEST(JsonUtils, CompactWriterRefusesNumbersJsonCannotHold)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The sign of a NaN is dropped from the message, while that of an infinity is kept.
    const struct
    {
        double number;
        const char* message;
    } numbers[] = {
        {nan, "JSON cannot hold the number NaN"},
        {-nan, "JSON cannot hold the number NaN"},
        {infinity, "JSON cannot hold the number infinity"},
        {-infinity, "JSON cannot hold the number -infinity"},
    };
    for (const auto& n : numbers)
    {
        Json::Value inArray(Json::arrayValue);
        inArray.append(1);
        // The bad number comes second, so a writer that goes from left to right has already
        // produced "[1," when it meets it and must take that back.
        inArray.append(n.number);
        Json::Value deepInObject(Json::objectValue);
        deepInObject["a"] = "text";
        deepInObject["b"]["c"].append(Json::Value(Json::objectValue))["x"] = n.number;
        deepInObject["d"] = 2;
        for (const Json::Value& value : {Json::Value(n.number), inArray, deepInObject})
        {
            // The library's own writer accepts these numbers, so its text can serve as the label
            // of a value the compact writer refuses.
            SCOPED_TRACE(LibraryText(value));
            std::string text = "before";
            try
            {
                JsonUtils::WriteCompact(value, text);
                ADD_FAILURE() << "written: " << text;
            }
            catch (const KXException& e)
            {
                EXPECT_EQ(std::string(e.what()), n.message);
            }
            EXPECT_EQ(text, "before") << "nothing of the refused value stays written";
        }
    }
    // The largest finite numbers read back as themselves.
    for (const double number : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::denorm_min()})
    {
        Json::Value read;
        // The smallest subnormal is the delicate case: a reader that takes it for an underflow
        // would refuse it or return 0.
        ASSERT_TRUE(JsonUtils::Parse(CompactText(Json::Value(number)), read)) << number;
        EXPECT_EQ(read.asDouble(), number);
    }
}
} // namespace

TEST(JsonUtils, ParseRefusesWhatIsNoJsonAndKeepsTheValue)
{
    struct Case
    {
        std::string text;
        bool parsed;
    };
    const Case cases[] = {
        {R"({"a":[1,2]})", true},
        {"{", false},
        {"", false},
        // One document and nothing after it but blanks.
        {"{\"a\":[1,2]} \t\r\n", true},
        {" \n{\"a\":[1,2]}", true},
        {R"({"a":1} x)", false},
        {R"({"a":1} trailing garbage)", false},
        {R"({"a":1}{"a":2})", false},
        {"{\"a\":1}\n{\"a\":2}\n", false},
        {"[1,2] ]]]", false},
        {"{\"a\":1}}", false},
        {"{\"a\":1},", false},
        {std::string("{\"a\":1}\0", 8), false},
        {std::string("{\"a\":1}\0{\"b\":2}", 15), false},
        {std::string("{\"a\":\"x\0y\"}", 12), false},
        {"{\"a\":\"x\\u0000y\"}", true},
        {"{\"a\":1} 1", false},
        // Deeper than the reader's stack limit: refused, not thrown.
        {std::string(5000, '[') + std::string(5000, ']'), false},
        {"{\"a\":" + std::string(5000, '{'), false},
    };
    for (const Case& c : cases)
    {
        // The label is cut short because two of the rows are thousands of brackets long.
        SCOPED_TRACE(c.text.substr(0, 20));
        // A text is chosen as the old value because the accepted rows all parse to objects, so a
        // refused parse that touched the value could not go unnoticed.
        Json::Value value("kept");
        std::string errors;
        EXPECT_EQ(JsonUtils::Parse(c.text, value, &errors), c.parsed);
        if (c.parsed)
            EXPECT_TRUE(value.isObject());
        else
        {
            EXPECT_EQ(value, Json::Value("kept"));
            EXPECT_FALSE(errors.empty());
        }
    }
}
