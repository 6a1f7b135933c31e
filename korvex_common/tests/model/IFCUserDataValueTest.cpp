/*
 * Checks how IFC property values and their types are read from XML elements, converted and written
 * back. Each test builds its own small element or document, wraps it in the type, value or
 * property classes, and then looks at the results of the getters, the stored text or the printed
 * subtree. A value finds its type through the property element around it, so the same text can
 * read differently under another primitive type. Setters are judged by three things: the returned
 * flag, the text left in the document, and the error thrown. Refused writes are compared with the
 * earlier text to show that nothing was changed.
 */
#include "IFCUserDataTestSupport.h"
#include "model/IFCUserData.h"
#include "text/LocalizationManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace
{
using namespace IFCTest;

// The attribute text alone decides two things: which primitive type is meant, and whether the type
// counts as derived. Matching is case sensitive, so "integer" gives 0 while "Integer" is taken as
// the name of another type, which cannot be resolved here because the element holds no nested
// type.
TEST(IFCUserDataValueType, PrimitiveTypeTexts)
{
    struct Case
    {
        const char* text; // null: no attribute
        int primitive;    // -1: throws
        bool derived;
    };
    const Case cases[] = {
        {"int", 0, false},     {"integer", 0, false}, {"real", 1, false},    {"double", 1, false},
        {"bool", 2, false},    {"boolean", 2, false}, {"logical", 3, false}, {"string", 4, false},
        {"", 4, false},        {nullptr, 4, false},   {"complex", 5, false}, {"Integer", -1, true},
        {"IfcLabel", -1, true}, {"Real", -1, true},
        // Stored names are read without the blanks and line breaks XML allows around them.
        {" real", 1, false},   {"\treal\n", 1, false}, {" ", 4, false},
    };
    for (const Case& c : cases)
    {
        TiXmlElement element("IFCValueType");
        // Skipped for the null row, so that a missing attribute is tested apart from an empty one;
        // both read as 4, the same as "string".
        if (c.text != nullptr)
            element.SetAttribute("PrimitiveType", c.text);
        const IFCUserDataValueType type(element);
        SCOPED_TRACE(c.text != nullptr ? c.text : "(absent)");
        EXPECT_EQ(type.IsDerived(), c.derived);
        EXPECT_FALSE(type.HasBaseType());
        // Without a nested type, GetBaseType answers with the type itself, on the very same
        // element. Code that walks up a chain must therefore stop on HasBaseType and not wait for
        // a null element.
        EXPECT_EQ(type.GetBaseType().GetTypeElement(), &element);
        if (c.primitive >= 0)
            EXPECT_EQ(type.GetPrimitiveTypeAsEnum(), c.primitive);
        else
            EXPECT_EQ(Thrown([&] { type.GetPrimitiveTypeAsEnum(); }), "*Value primitive base type not found");
        // Holds for every row, "complex" and the unresolved names included.
        EXPECT_EQ(type.GetComplexComponentsCount(), 1);
    }
}

TEST(IFCUserDataValueType, DerivedTypesInheritWhatTheyLack)
{
    // The fixture's types are fetched by property name. Derived shows plain inheritance, OwnLimit
    // a type with a maximum of its own, NotDerived a nested type that is ignored, Chain several
    // levels, and Broken a chain that ends without a primitive type.
    FixtureData f("ifc_value_types.xml");
    const IFCUserDataValueType derived = f.Type(L"Derived");
    EXPECT_TRUE(derived.IsDerived());
    EXPECT_TRUE(derived.HasBaseType());
    EXPECT_EQ(derived.GetPrimitiveTypeAsEnum(), IFCPrimitiveTypeReal);
    EXPECT_EQ(derived.GetRealMaxValue(), 100.0);
    EXPECT_EQ(derived.GetRealMinValue(), 0.5);
    EXPECT_EQ(derived.GetIFCType(), L"IfcPositiveLengthMeasure");
    EXPECT_EQ(derived.GetDisplayName(), L"Length");
    EXPECT_EQ(derived.GetBaseType().GetIFCType(), L"IfcLengthMeasure");
    EXPECT_EQ(derived.GetBaseType().GetDisplayName(), L"IfcLengthMeasure");
    EXPECT_EQ(f.Type(L"OwnLimit").GetRealMaxValue(), 50.0);
    // A limit that is found nowhere comes back as a named constant instead of an error, so callers
    // have to compare with NoRealMin before using the number as a bound.
    EXPECT_EQ(f.Type(L"OwnLimit").GetRealMinValue(), IFCUserDataValueType::NoRealMin);

    // A primitive type holding a nested type inherits nothing from it.
    const IFCUserDataValueType notDerived = f.Type(L"NotDerived");
    EXPECT_FALSE(notDerived.IsDerived());
    EXPECT_EQ(notDerived.GetRealMaxValue(), IFCUserDataValueType::NoRealMax);
    // The unit is empty on the outer type although the nested one has "m": being derived, not
    // merely having a nested type, is what switches inheritance on. GetBaseType still reaches the
    // nested type.
    EXPECT_EQ(notDerived.GetValueUnitName(), L"");
    EXPECT_EQ(notDerived.GetBaseType().GetValueUnitUnit(), L"m");

    // Along a chain: each limit from the nearest type that has it.
    const IFCUserDataValueType chain = f.Type(L"Chain");
    EXPECT_EQ(chain.GetPrimitiveTypeAsEnum(), IFCPrimitiveTypeInteger);
    EXPECT_EQ(chain.GetIntMinValue(), -3);
    EXPECT_EQ(chain.GetIntMaxValue(), 9);
    EXPECT_EQ(chain.GetValueUnitName(), L"pieces");
    EXPECT_EQ(chain.GetValueUnitUnit(), L""); // the unit element is found; it has no "Unit"
    EXPECT_EQ(f.Type(L"OwnLimit").GetIntMinValue(), IFCUserDataValueType::NoIntMin);
    EXPECT_EQ(f.Type(L"Derived").GetIntMinValue(), 0); // "0,5" read as an integer: its leading number

    const IFCUserDataValueType label = f.Type(L"Label");
    // Starts with an entry that belongs to no type, to show that the call replaces the vector's
    // content and does not append. The later call for Chain, which has no listed values, must
    // likewise leave it empty.
    std::vector<std::wstring> possible{L"stale"};
    label.GetPossibleStringValues(possible);
    EXPECT_EQ(possible, (std::vector<std::wstring>{L"North", L"South"}));
    EXPECT_EQ(label.GetMaxLength(), 8);
    EXPECT_EQ(label.GetDefinition(), L"One of a few labels");
    f.Type(L"Chain").GetPossibleStringValues(possible);
    EXPECT_TRUE(possible.empty());
    EXPECT_EQ(f.Type(L"Chain").GetMaxLength(), IFCUserDataValueType::NoMaxLength);

    const IFCUserDataValueType broken = f.Type(L"Broken");
    EXPECT_TRUE(broken.IsDerived());
    EXPECT_EQ(Thrown([&] { broken.GetPrimitiveTypeAsEnum(); }), "*Value primitive base type not found");
    // The unresolved type surfaces only when something needs it: building the property and the
    // value succeeds, then reading the text or writing a number throws the same pointer exception
    // as asking the type directly.
    EXPECT_EQ(Thrown([&] { f.set.GetProperty(L"Broken").GetValue(0, 0).GetValueAsString(); }),
              "*Value primitive base type not found");
    EXPECT_EQ(Thrown([&] { f.set.GetProperty(L"Broken").GetValue(0, 0).SetValue(1LL); }),
              "*Value primitive base type not found");
}

TEST(IFCUserDataValueType, SetTypeWritesTheNameWhereItIsRead)
{
    // The two elements keep their names in different places. The first has the name as its own
    // text; the second already has child elements, so its name belongs in a "Name" child, and its
    // own text stays empty.
    Doc doc("<r><IFCValueType>IfcLabel</IFCValueType><IFCValueType><DisplayName>D</DisplayName></IFCValueType></r>");
    IFCUserDataValueType plain(*doc.Root()->FirstChildElement());
    EXPECT_EQ(plain.GetIFCType(), L"IfcLabel");
    // Returns false for no change even though the element has no PrimitiveType attribute, since a
    // missing one already means "string".
    EXPECT_FALSE(plain.SetType(L"IfcLabel", L"string"));
    EXPECT_TRUE(plain.SetType(L"IfcText", L"string"));
    IFCUserDataValueType withChildren(*doc.Root()->LastChild()->ToElement());
    EXPECT_EQ(withChildren.GetIFCType(), L"");
    EXPECT_EQ(withChildren.GetDisplayName(), L"D");
    EXPECT_TRUE(withChildren.SetType(L"IfcReal", L"real"));
    EXPECT_EQ(Print(doc.Root()), "<r><IFCValueType PrimitiveType=\"string\">IfcText</IFCValueType>"
                                 "<IFCValueType PrimitiveType=\"real\"><DisplayName>D</DisplayName>"
                                 "<Name>IfcReal</Name></IFCValueType></r>");
}

// A type is set only to something that resolves: a listed primitive type, or another
// name where the type has a base to derive from; its name is an IFC type name or none.
// A refusal writes nothing.
TEST(IFCUserDataValueType, SetTypeRefusesWhatWouldNotResolve)
{
    // The first type has no nested type and the second has one, which is the only reason the same
    // primitive text "Length" is refused for the first and accepted for the second further down.
    Doc doc("<r><IFCValueType PrimitiveType=\"real\">IfcReal</IFCValueType>"
            "<IFCValueType PrimitiveType=\"IfcLengthMeasure\"><Name>IfcPositiveLengthMeasure</Name>"
            "<IFCValueType PrimitiveType=\"real\">IfcLengthMeasure</IFCValueType></IFCValueType></r>");
    IFCUserDataValueType plain(*doc.Root()->FirstChildElement());
    IFCUserDataValueType derived(*doc.Root()->LastChild()->ToElement());
    const std::string before = Print(doc.Root());
    // Writing is stricter than reading: " real" with a leading blank is refused here, while a
    // stored " real" is read as real. The expected texts have no leading "*", so these errors are
    // thrown by value, unlike the pointer thrown when a primitive type cannot be resolved.
    const struct
    {
        const wchar_t* name;
        const wchar_t* primitive;
        const char* thrown;
    } refused[] = {
        {L"IfcReal", L"Real", "Unknown primitive type: Real"},
        {L"IfcLogical", L"LOGICAL", "Unknown primitive type: LOGICAL"},
        {L"IfcText", L"text", "Unknown primitive type: text"},
        {L"IfcReal", L" real", "Unknown primitive type:  real"},
        {L"Ifc Label", L"string", "Value type is no IFC type name: Ifc Label"},
        {L"1Label", L"string", "Value type is no IFC type name: 1Label"},
        {L"IfcLabel('x'),$);#999=IFCWALL($", L"string",
         "Value type is no IFC type name: IfcLabel('x'),$);#999=IFCWALL($"},
        {L"Ifc\u010cislo", L"string", "Value type is no IFC type name: Ifc\xC4\x8Cislo"},
    };
    for (const auto& c : refused)
    {
        EXPECT_EQ(Thrown([&] { plain.SetType(c.name, c.primitive); }), c.thrown);
        EXPECT_EQ(Print(doc.Root()), before);
    }

    // Another name on a type with a base derives from it; the listed texts and no name pass.
    EXPECT_TRUE(derived.SetType(L"IfcNonNegativeLengthMeasure", L"Length"));
    // "Length" is no listed primitive type, so the answer comes from the nested type, whose
    // attribute is "real".
    EXPECT_EQ(derived.GetPrimitiveTypeAsEnum(), IFCPrimitiveTypeReal);
    EXPECT_EQ(Thrown([&] { plain.SetType(L"IfcLengthMeasure", L"Length"); }),
              "Unknown primitive type: Length");
    for (const wchar_t* primitive : {L"int", L"integer", L"real", L"double", L"bool", L"boolean", L"logical",
                                     L"string", L"", L"complex"})
        EXPECT_EQ(Thrown([&] { plain.SetType(L"Ifc_Type2", primitive); }), "") << primitive;
    EXPECT_TRUE(plain.SetType(L"", L"string"));
    EXPECT_EQ(plain.GetIFCType(), L"");
}

TEST(IFCUserDataValue, ReadsFollowThePrimitiveType)
{
    // In asLogical, 0 is false, 1 is true and 2 is unknown. The getters are called on every row
    // whatever its primitive type, because none of them may throw when the text does not fit the
    // type asked for.
    struct Case
    {
        const char* primitive;
        const char* text;
        const char* asString;
        bool asBool;
        long long asInt;
        double asReal;
        int asLogical;
    };
    // Integer reading takes the leading number, real reading wants the whole text: "12abc" gives
    // 12 but 0.0. A number too large for 64 bits gives 0 as an integer and still 1e20 as a real.
    // Words are case sensitive, so "TRUE" is not true. Empty text has a default by type when read
    // as a string: "FALSE" for bool and logical, "0" for numbers, nothing for string.
    const Case cases[] = {
        {"logical", "5", "5", false, 5, 5.0, 2},
        {"logical", "-1", "-1", false, -1, -1.0, 0},
        {"logical", "1", "1", true, 1, 1.0, 1},
        {"logical", "true", "true", true, 0, 0.0, 1},
        {"logical", "false", "false", false, 0, 0.0, 0},
        {"logical", "", "FALSE", false, 0, 0.0, 2},
        {"logical", "unknown", "unknown", false, 0, 0.0, 2},
        {"bool", "TRUE", "TRUE", false, 0, 0.0, 2},
        {"bool", "", "FALSE", false, 0, 0.0, 2},
        {"boolean", "1", "1", true, 1, 1.0, 1},
        {"integer", "", "0", false, 0, 0.0, 2},
        {"integer", "12abc", "12abc", false, 12, 0.0, 2},
        {"int", "-9223372036854775808", "-9223372036854775808", false, -9223372036854775807LL - 1,
         -9223372036854775808.0, 2},
        {"integer", "99999999999999999999", "99999999999999999999", false, 0, 1e20, 2},
        {"real", "1,5", "1,5", false, 1, 1.5, 1},
        {"real", "12px", "12px", false, 12, 0.0, 2},
        {"real", "", "0", false, 0, 0.0, 2},
        {"string", "", "", false, 0, 0.0, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.primitive) + " \"" + c.text + "\"");
        const OneValue v(c.primitive, c.text);
        EXPECT_EQ(KorvexTest::N(v.value.GetValueAsString()), c.asString);
        EXPECT_EQ(v.value.GetValueAsBool(), c.asBool);
        EXPECT_EQ(v.value.GetValueAsInt(), c.asInt);
        EXPECT_EQ(v.value.GetValueAsReal(), c.asReal);
        EXPECT_EQ(v.value.GetValueAsLogical(), c.asLogical);
    }
    // A "Name" child is the value's text; the numbers still come from the value's own text.
    OneValue named("integer", "7", "seven");
    EXPECT_EQ(named.value.GetValueAsString(), L"seven");
    EXPECT_EQ(named.value.GetValueAsInt(), 7);
    // The setter writes the value's own text and leaves the "Name" child alone. The number becomes
    // 8 in the document while the string getter goes on answering "seven".
    EXPECT_TRUE(named.value.SetValue(std::wstring(L"8")));
    EXPECT_EQ(named.Stored(), "8");
    EXPECT_EQ(named.value.GetValueAsString(), L"seven");
}

// Reals an earlier release stored through a process with a decimal comma ("%.17Lf" there)
// read as they were meant, by the value and in the JSON hosts and pages get, in the C locale
// and in a German one; a text whose point and comma could each be the separator is no number.
TEST(IFCUserDataValue, RealsStoredWithADecimalCommaReadAsMeant)
{
    const struct
    {
        const char* text;
        double expected;
    } cases[] = {
        {"2,50000000000000000", 2.5},
        {"-0,10000000000000001", -0.1},
        {"123456789,12500000000000000", 123456789.125},
        {"10000000000000000905969664,00000000000000000", 1e25},
        {"1,5", 1.5},
        {"2.50000000000000000", 2.5},
        {"1.234,5", 0.0},
        {"1,234.5", 0.0},
    };
    // Kept as a lambda so that the same rows run once before the locale object exists and once
    // while it is alive. A failed ASSERT inside leaves only the lambda, not the whole test.
    const auto check = [&cases]
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.text);
            const OneValue v("real", c.text);
            // Bit patterns are compared instead of values, so a result that is off in the last
            // digit, or a zero of the wrong sign, does not pass.
            EXPECT_EQ(KorvexTest::DoubleBits(v.value.GetValueAsReal()), KorvexTest::DoubleBits(c.expected));
            Json::Value json;
            v.value.ToJSON(json);
            ASSERT_TRUE(json.isDouble());
            EXPECT_EQ(KorvexTest::DoubleBits(json.asDouble()), KorvexTest::DoubleBits(c.expected));
        }
    };
    check();
    KorvexTest::DecimalCommaProcess german;
    // The first pass has already been checked at this point, so a machine without the locale loses
    // only the second one.
    if (!german.Active())
        GTEST_SKIP() << "localedef or the de_DE locale sources (package locales) are missing";
    check();
}

TEST(IFCUserDataValue, EnumerationItemsWithANameReadItsText)
{
    // An enumeration item differs from a nominal value here: its "Name" child replaces its own
    // text for numbers too. The item's own text is 3 and its name 4, and GetValueAsInt gives 4,
    // where a NominalValue of 7 named "seven" still gives 7.
    Doc doc("<IFCProperty Type='EnumeratedValue'><IFCValueType PrimitiveType='integer'/>"
            "<EnumerationValue>3<Name>4</Name><DisplayName>four</DisplayName><Definition>d</Definition>"
            "</EnumerationValue></IFCProperty>");
    const IFCUserDataValue item = IFCUserDataProperty(*doc.Root()).GetValue(0, 0);
    EXPECT_EQ(item.GetValueAsInt(), 4);
    EXPECT_EQ(item.GetValueAsString(), L"4");
    EXPECT_EQ(item.GetValueDisplayString(), L"four");
    EXPECT_EQ(item.GetValueDefinition(), L"d");
    // A value that is not complex has no parts, so asking for any index, even 3, hands back the
    // value itself.
    EXPECT_EQ(item.GetSubValue(3).GetValueElement(), item.GetValueElement());
}

TEST(IFCUserDataValue, DisplayTextsAreLocalised)
{
    using LSC = LocalizedStringCode;
    struct Case
    {
        const char* primitive;
        const char* text;
        const char* display; // null: none
        std::wstring expected;
    };
    // A "DisplayName" child wins over the localised word. Without one, empty text differs by type:
    // a bool shows the word for no, a logical the word for undefined.
    const Case cases[] = {
        {"bool", "", nullptr, LocalizationManager::GetW(LSC::STR_NO)},
        {"bool", "true", nullptr, LocalizationManager::GetW(LSC::STR_YES)},
        {"logical", "", nullptr, LocalizationManager::GetW(LSC::STR_UNDEFINED)},
        {"logical", "0", nullptr, LocalizationManager::GetW(LSC::STR_NO)},
        {"logical", "true", nullptr, LocalizationManager::GetW(LSC::STR_YES)},
        {"bool", "", "Nope", L"Nope"},
        {"logical", "", "Maybe", L"Maybe"},
        {"real", "", nullptr, L"0"},
        {"string", "s", nullptr, L"s"},
    };
    for (const Case& c : cases)
    {
        OneValue v(c.primitive, c.text, nullptr, c.display);
        EXPECT_EQ(v.value.GetValueDisplayString(), c.expected) << c.primitive << " " << c.text;
    }
    // Guards the rows above: if both words were the same text, they could not tell a yes from a
    // no.
    EXPECT_NE(LocalizationManager::GetW(LSC::STR_YES), LocalizationManager::GetW(LSC::STR_NO));
}

TEST(IFCUserDataValue, SettersWriteTheValuesOwnText)
{
    struct Case
    {
        double value;
        const char* text;
    };
    // The usual form is fixed with 17 decimals. For 1e-20 that would print only zeros, so the
    // short exponent form is stored instead. 4.9e-324 and "5e-324" are the same double, the
    // smallest one above zero.
    const Case doubles[] = {
        {2.5, "2.50000000000000000"},
        {-0.1, "-0.10000000000000001"},
        {0.0, "0.00000000000000000"},
        {123456789.125, "123456789.12500000000000000"},
        // Where 17 decimals would lose digits, the shortest text that keeps them all.
        {1e-20, "1e-20"},
        {1.2345678901234561e-12, "1.234567890123456e-12"},
        {-0.0012345678901234567, "-0.0012345678901234567"},
        {4.9e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
    };
    std::vector<std::string> texts;
    for (const Case& c : doubles)
    {
        OneValue v("real");
        EXPECT_TRUE(v.value.SetValue(c.value));
        EXPECT_EQ(v.Stored(), c.text);
        // Setting the same number again returns false, because the flag reports whether the stored
        // text changed, not whether the call succeeded.
        EXPECT_FALSE(v.value.SetValue(c.value));
        EXPECT_EQ(KorvexTest::DoubleBits(v.value.GetValueAsReal()), KorvexTest::DoubleBits(c.value)) << c.text;
        texts.push_back(v.Stored());
    }
    // Python reads every stored text as the same double.
    const std::vector<std::string> bits = KorvexTest::PythonDoubleBits(texts);
    // Must stop the test on a mismatch, since the loop below indexes doubles and texts by the size
    // of bits.
    ASSERT_EQ(bits.size(), std::size(doubles));
    for (size_t i = 0; i < bits.size(); ++i)
        EXPECT_EQ(bits[i], KorvexTest::DoubleBits(doubles[i].value)) << texts[i];
    // Magnitudes whose fixed text passes 80 characters are written whole and read back exactly.
    for (double big : {1e61, -1e61, 1.7976931348623157e308, -1e300})
    {
        OneValue v("real");
        EXPECT_TRUE(v.value.SetValue(big));
        const std::string text = v.Stored();
        // The last 18 characters are the point and 17 zeros. The largest double has 309 digits
        // before the point, so its text is 327 characters long, and a cut text would lose this
        // ending.
        EXPECT_EQ(text.substr(text.size() - 18), ".00000000000000000");
        EXPECT_EQ(v.value.GetValueAsReal(), big) << text;
    }

    OneValue v("integer");
    EXPECT_TRUE(v.value.SetValue(-5LL));
    EXPECT_EQ(v.Stored(), "-5");
    // The text setter does not compare the text with the primitive type: a letter is accepted for
    // an integer and stored as UTF-8.
    EXPECT_TRUE(v.value.SetValue(std::wstring(L"\u0160")));
    EXPECT_EQ(v.Stored(), "\xC5\xA0");
    EXPECT_TRUE(v.value.SetBoolValue(true));
    EXPECT_EQ(v.Stored(), "true");
    EXPECT_TRUE(v.value.SetBoolValue(false));
    EXPECT_EQ(v.Stored(), "false");
    // Anything other than 0 and 1 is written as "unknown". This is not the mirror of reading,
    // where a stored "-1" on a logical counts as false.
    const std::pair<int, const char*> logicals[] = {{1, "true"}, {0, "false"}, {2, "unknown"}, {7, "unknown"},
                                                    {-1, "unknown"}};
    for (const auto& [logical, text] : logicals)
    {
        v.value.SetLogicalValue(logical);
        EXPECT_EQ(v.Stored(), text) << logical;
    }

    // On a complex value the value setters return false and write nothing; they do not throw. The
    // Referenced flag is separate from the value's text and can still be set.
    OneValue complex("complex", "keep");
    const std::string before = Print(complex.doc.Root());
    EXPECT_FALSE(complex.value.SetValue(std::wstring(L"x")));
    EXPECT_FALSE(complex.value.SetValue(2.5));
    EXPECT_FALSE(complex.value.SetValue(3LL));
    EXPECT_FALSE(complex.value.SetBoolValue(true));
    EXPECT_FALSE(complex.value.SetLogicalValue(1));
    EXPECT_EQ(Print(complex.doc.Root()), before);

    EXPECT_TRUE(complex.value.SetReferenced(true));
    EXPECT_FALSE(complex.value.SetReferenced(true));
    EXPECT_TRUE(complex.value.IsReferenced());
    EXPECT_TRUE(complex.value.SetReferenced(false));
    // Clearing the flag writes "0" and keeps the attribute instead of removing it.
    EXPECT_STREQ(complex.value.GetValueElement()->Attribute("Referenced"), "0");
}

// A value's text reads back as given, from the printed document too (read by xmllint); a
// text the document cannot hold is refused with the data's error and the
// value keeps its text: a lone surrogate, a NUL, a control character XML has no place for.
// Reals that are not finite have no IFC or JSON form: refused too.
TEST(IFCUserDataValue, TextsTheDocumentCannotHoldAreRefused)
{
    const std::wstring stored[] = {L"tab\tline\nreturn\r", std::wstring{0xD83D, 0xDE00}, L" a <b> & \"c\" ",
                                   L"100% a_b 'q'"};
    KorvexTest::TempDir folder;
    for (const std::wstring& text : stored)
    {
        OneValue v("string", "before");
        EXPECT_TRUE(v.value.SetValue(text));
        const std::string printed = Print(v.doc.Root());
        KorvexTest::WriteFileBytes(folder.File("value.xml"), printed);
        EXPECT_EQ(KorvexTest::XmlLintComplaint(folder.File("value.xml")), "");
        // An XML reader turns a bare carriage return into a line feed, so this matches for the
        // first text only if the return was written as a character reference.
        EXPECT_EQ(KorvexTest::XPath(folder.File("value.xml"), "string(//NominalValue)"), KorvexTest::N(text))
            << printed;
        EXPECT_EQ(v.value.GetValueAsString(), text);
    }

    // Two messages keep two causes apart: half of a surrogate pair cannot be turned into UTF-8 at
    // all, while the other rows are proper characters that XML 1.0 excludes.
    const struct
    {
        std::wstring text;
        const char* thrown;
    } refused[] = {
        {std::wstring{L'a', 0xD800}, IFCUserDataException::InvalidText},
        {std::wstring{0xDFFF, L'a'}, IFCUserDataException::InvalidText},
        {std::wstring{L'a', L'\0', L'b'}, IFCUserDataException::NotXmlText},
        {L"\u0001", IFCUserDataException::NotXmlText},
        {L"esc\u001B", IFCUserDataException::NotXmlText},
        {L"\uFFFF", IFCUserDataException::NotXmlText},
    };
    for (const auto& row : refused)
    {
        OneValue v("string", "before");
        EXPECT_EQ(Thrown([&] { v.value.SetValue(row.text); }), row.thrown);
        EXPECT_EQ(v.Stored(), "before");
    }
    for (const double value : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::nan("")})
    {
        OneValue v("real", "1.5");
        EXPECT_EQ(Thrown([&] { v.value.SetValue(value); }), IFCUserDataException::NotFiniteNumber);
        EXPECT_EQ(v.Stored(), "1.5");
    }

    // A real whose stored text is no finite number is absent from the JSON (JSON has no
    // infinity); a finite one keeps every digit.
    for (const char* text : {"inf", "-inf", "nan"})
    {
        OneValue v("real", text);
        // Filled with 1 beforehand, so that a null afterwards proves ToJSON overwrote it and did
        // not just leave it untouched.
        Json::Value out(1);
        v.value.ToJSON(out);
        EXPECT_TRUE(out.isNull()) << text;
    }
    const std::pair<const char*, double> finite[] = {{"1e-300", 1e-300}, {"5e-324", 4.9e-324}, {"-0.25", -0.25}};
    for (const auto& [text, number] : finite)
    {
        OneValue v("real", text);
        Json::Value out;
        v.value.ToJSON(out);
        EXPECT_EQ(KorvexTest::DoubleBits(out.asDouble()), KorvexTest::DoubleBits(number)) << text;
    }
}

TEST(IFCUserDataValue, ComplexValuesAreTheirOwnText)
{
    // The "Name" child is ignored for a complex value, and the parts are not split: sub-value 0 of
    // "(1, 2)" is the whole text again.
    OneValue v("complex", "(1, 2)", "named");
    EXPECT_EQ(v.value.GetValueAsString(), L"(1, 2)");
    EXPECT_EQ(v.value.GetValueDisplayString(), L"(1, 2)");
    Json::Value json;
    v.value.ToJSON(json);
    EXPECT_EQ(json, Json::Value("(1, 2)"));
    EXPECT_EQ(v.value.GetSubValue(0).GetValueAsString(), L"(1, 2)");
    EXPECT_TRUE(v.value.GetDataType().IsComplex());
}

TEST(IFCUserDataValue, DataTypeComesFromTheEnclosingProperty)
{
    Doc doc(Fixture("ifc_property_kinds.xml"));
    IFCUserData data(*doc.Root());
    // The second index of GetValue picks the column of a table row, and each column has a type of
    // its own: 0 is the defining side, a label, and 1 the defined side, a boolean.
    IFCUserDataProperty table = data.GetPropertySet(0).GetProperty(L"Table");
    EXPECT_EQ(table.GetValue(0, 0).GetDataType().GetIFCType(), L"IfcLabel");
    EXPECT_EQ(table.GetValue(0, 1).GetDataType().GetIFCType(), L"IfcBoolean");
    EXPECT_TRUE(table.GetValue(2, 1).GetValueAsBool());
    EXPECT_EQ(table.GetValue(2, 1).GetIntMaxValue(), IFCUserDataValueType::NoIntMax);

    // An element without a parent has no property to take a type from. Calls that need the type
    // throw, GetValueAsString among them, while GetValueAsInt works from the text alone and gives
    // 0 for the empty element.
    TiXmlElement loose("NominalValue");
    const IFCUserDataValue orphan(loose);
    EXPECT_EQ(Thrown([&] { orphan.GetDataType(); }), "*Orphaned data value. (Not under IFCproperty element)");
    EXPECT_EQ(Thrown([&] { orphan.GetValueAsString(); }), "*Orphaned data value. (Not under IFCproperty element)");
    EXPECT_EQ(orphan.GetValueAsInt(), 0);
}

TEST(IFCUserDataProperty, TextsOfWholeProperties)
{
    // Built from the localised words, so the expected text does not depend on the language in use.
    const std::string yesNo = KorvexTest::N(LocalizationManager::GetW(LocalizedStringCode::STR_YES) + L", " +
                                            LocalizationManager::GetW(LocalizedStringCode::STR_NO));
    struct Case
    {
        const char* property;
        std::string text;
        std::string display;
    };
    // For an enumeration the first referenced item with a text is taken, and an empty referenced
    // item is passed over. With none referenced, the first item is used, and with no items at all
    // the call throws, whereas an empty list gives empty text. In the bool list the plain text
    // keeps the stored "1" and only the display text turns it into a word.
    const Case cases[] = {
        {"<IFCProperty Type='TableValue'><TableValue><DefiningValue>a</DefiningValue><DefinedValue>b</DefinedValue>"
         "</TableValue><TableValue><DefiningValue>c</DefiningValue><DefinedValue>d</DefinedValue></TableValue>"
         "</IFCProperty>",
         "(a => b), (c => d)", "(a => b), (c => d)"},
        {"<IFCProperty Type='EnumeratedValue'><EnumerationValue>A</EnumerationValue>"
         "<EnumerationValue Referenced='1'>B</EnumerationValue></IFCProperty>",
         "B", "B"},
        {"<IFCProperty Type='EnumeratedValue'><EnumerationValue Referenced='1'>A</EnumerationValue>"
         "<EnumerationValue Referenced='1'>B</EnumerationValue></IFCProperty>",
         "A", "A"},
        {"<IFCProperty Type='EnumeratedValue'><EnumerationValue>A</EnumerationValue>"
         "<EnumerationValue>B</EnumerationValue></IFCProperty>",
         "A", "A"},
        {"<IFCProperty Type='EnumeratedValue'><EnumerationValue Referenced='1'/>"
         "<EnumerationValue Referenced='true'>B<DisplayName>Bee</DisplayName></EnumerationValue></IFCProperty>",
         "B", "Bee"},
        {"<IFCProperty Type='EnumeratedValue'/>", "*Out of range index for EnumeratedValue Property",
         "*Out of range index for EnumeratedValue Property"},
        {"<IFCProperty Type='BoundedValue'><LowerBoundValue>1</LowerBoundValue><UpperBoundValue>5</UpperBoundValue>"
         "</IFCProperty>",
         "1, 5", "1, 5"},
        {"<IFCProperty Type='ListValue'><IFCValueType PrimitiveType='bool'/><ListValue>1</ListValue>"
         "<ListValue/></IFCProperty>",
         "1, FALSE", yesNo},
        {"<IFCProperty Type='ListValue'/>", "", ""},
        {"<IFCProperty Type='ReferenceValue'><ReferenceValue>r</ReferenceValue></IFCProperty>", "r", "r"},
        {"<IFCProperty/>", "", ""},
    };
    for (const Case& c : cases)
    {
        Doc doc(c.property);
        const IFCUserDataProperty property(*doc.Root());
        std::wstring text;
        std::string thrown = Thrown([&] { text = property.GetValueAsString(); });
        // When the call throws, text was not assigned, so the message is compared in its place.
        // Its leading "*" keeps it apart from an ordinary property text.
        EXPECT_EQ(thrown.empty() ? KorvexTest::N(text) : thrown, c.text) << c.property;
        thrown = Thrown([&] { text = property.GetValueDisplayString(); });
        EXPECT_EQ(thrown.empty() ? KorvexTest::N(text) : thrown, c.display) << c.property;
    }
}
} // namespace
