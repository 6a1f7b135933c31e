/*
 * Checks the text a StepFile writes, and that reading that text gives the same model back. The
 * early tests build records in memory and compare single arguments, escaped strings and reals with
 * their exact written forms. Later ones send text through ReadText and WriteToString and compare
 * bytes, because a record read and left alone must come back as it was, while a changed one takes
 * the writer's form. Writing the result a second time is a recurring check: the written form has
 * to reproduce itself. The path tests at the end write to a real file and look at its permissions,
 * at what an abort leaves behind and at the error for a missing folder.
 */
#include "StepTestSupport.h"

#include "streams/Reader.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <utility>

using namespace StepTest;

// The whole text is compared, so the blank line between header and data is part of the
// expectation, and so is the absence of a line end after the closing END-ISO-10303-21.
TEST(StepWriterTest, EmptyModelHasTheFixedLayout)
{
    const StepFile file;
    EXPECT_EQ(WriteToString(file),
              "ISO-10303-21;\r\nHEADER;ENDSEC;\r\n\r\nDATA;\r\nENDSEC;\r\nEND-ISO-10303-21;");
}

TEST(StepWriterTest, RecordOfEveryKindIsWrittenWithoutSpaces)
{
    StepFile file;
    // Ids count up from 1, so six fillers give the record under test id 7, a number that no other
    // value in its expected text uses.
    for (int i = 0; i < 6; ++i)
        file.AddRecord("IFCFILLER");
    StepRecord& record = file.AddRecord("IFCX");
    ASSERT_EQ(record.GetId(), 7);
    record.AddUndefinedArgument(1);
    record.AddOmmitedArgument(1);
    record.GetArguments().emplace_back("a'b");
    record.GetArguments().emplace_back(int64_t{-3});
    record.GetArguments().emplace_back(2.0);
    record.AddConstantArgument("T");
    record.AddRefArgument(9);
    // An empty reference list still takes a place among the arguments and is written "()";
    // dropping it would shift the arguments after it.
    record.AddRefArgumentList(std::vector<int64_t>{});
    StepArgument label(StepArgument::TypedValue);
    label.SetText("IFCLABEL");
    label.GetItems().emplace_back("x");
    record.GetArguments().push_back(label);

    const std::string text = WriteToString(file);
    // The search text begins and ends with CR LF, so the record must fill a line of its own with
    // nothing before or after it.
    EXPECT_NE(text.find("\r\n#7=IFCX($,*,'a''b',-3,2.,.T.,#9,(),IFCLABEL('x'));\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n#1=IFCFILLER();\r\n"), std::string::npos) << text;
}

TEST(StepWriterTest, ArgumentHelpersAndConstructorsGiveTheirForms)
{
    struct Case
    {
        std::vector<StepArgument> arguments;
        const char* written;
    };
    // Both overloads give a list, so the single reference 5 becomes (#5) and not #5. The counts 0
    // and -1 add nothing, which is why the expected text ends after the second list.
    StepRecord lists;
    lists.AddRefArgumentList(std::vector<int64_t>{1, 2});
    lists.AddRefArgumentList(int64_t{5});
    lists.AddUndefinedArgument(0);
    lists.AddOmmitedArgument(-1);
    // The accented letter is given once as the UTF-8 bytes C3 A9 and once as the single byte E9,
    // and both must end as 00E9. The emoji is given as two surrogates and as one literal, and both
    // must end in the same X4 directive.
    const Case cases[] = {
        {{StepArgument(true), StepArgument(false)}, "(.T.,.F.)"},
        {{StepArgument("it's"), StepArgument(std::string("a\\b")), StepArgument(L"line\nend")},
         "('it''s','a\\\\b','line\\X2\\000A\\X0\\end')"},
        {{StepArgument("caf\xC3\xA9"), StepArgument("caf\xE9"), StepArgument(std::wstring{0xD83D, 0xDE00}),
          StepArgument(L"\U0001F600")},
         "('caf\\X2\\00E9\\X0\\','caf\\X2\\00E9\\X0\\','\\X4\\0001F600\\X0\\','\\X4\\0001F600\\X0\\')"},
        {{StepArgument(7), StepArgument(int64_t{-9000000000}), StepArgument()}, "(7,-9000000000,$)"},
        {lists.GetArguments(), "((#1,#2),(#5))"},
        {{}, "()"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArgumentsText(c.arguments), c.written);

    // A constant's text goes through the same escaping as a string: the stored text has the quote
    // doubled. Describe prints it without quotes and without an item list, which shows that the
    // argument is an enumeration.
    StepRecord constant;
    constant.AddConstantArgument("it's");
    EXPECT_EQ(Describe(constant.GetArguments()), "[5:it''s]");
}

TEST(StepWriterTest, RealsKeepADecimalPoint)
{
    struct Case
    {
        double value;
        const char* written;
    };
    // The point goes before the exponent, so 0.00005 gives "5.e-05", while 1.5e-05 has one already
    // and gets no second. 1399.99999999987 has 15 digits; cut to 13 it rounds up to 1400, whereas
    // 1234.567890123 has exactly 13 and stays whole.
    const Case cases[] = {
        {100, "100."},
        {-3, "-3."},
        {0.25, "0.25"},
        {0.00005, "5.e-05"},
        {0.000015, "1.5e-05"},
        {1e20, "1.e+20"},
        {0, "0."},
        {1399.99999999987, "1400."}, // 13 significant digits
        {1234.567890123, "1234.567890123"},
        {1.0 / 3.0, "0.3333333333333"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArgumentsText({StepArgument(c.value)}), "(" + std::string(c.written) + ")") << c.value;
}

// Infinities and NaN have no form in the file: written unset, a mandatory value would be
// lost; written "inf", no other reader takes it. The write fails instead, in a list and in
// a typed value too, and a file stops at the record.
TEST(StepWriterTest, ARealThatIsNotFiniteFailsTheWrite)
{
    const double values[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::nan("")};
    for (const double value : values)
    {
        SCOPED_TRACE(value);
        StepArgument list(StepArgument::List);
        list.GetItems().emplace_back(value);
        StepArgument typed(StepArgument::TypedValue);
        typed.SetText("IFCREAL");
        typed.GetItems().emplace_back(value);
        // The value is tried bare, inside a list and inside a typed value, since the check has to
        // reach nested items as well as the top level.
        for (const StepArgument& argument : {StepArgument(value), list, typed})
            EXPECT_EQ(FailureOf([&] { ArgumentsText({argument}); }), StepFile::kNotFiniteMessage);

        StepFile file;
        file.AddRecord("IFCREAL").GetArguments().emplace_back(value);
        std::string written;
        StringOutputStream stream(written);
        EXPECT_EQ(FailureOf([&] { file.Write(stream, nullptr); }), StepFile::kNotFiniteMessage);
        // What reached the stream before the failure must not contain even the entity name, so no
        // half-written record is left at the end of the text.
        EXPECT_EQ(written.find("IFCREAL"), std::string::npos) << written;
    }
}

TEST(StepWriterTest, EveryWrittenRealReadsBack)
{
    // No value here has more than 13 significant digits, so the writer's rounding loses nothing
    // and the comparison can be as strict as EXPECT_DOUBLE_EQ.
    const double values[] = {100, -3, 0.25, 0.00005, 1e20, -1.5e-300, 1234.567890123};
    StepFile file;
    StepRecord& record = file.AddRecord("X");
    for (const double value : values)
        record.GetArguments().emplace_back(value);
    // The reread file has to stay alive in a variable, because the arguments below are a reference
    // into its records.
    const auto again = ReadText(WriteToString(file));
    const auto& read = again->GetDataRecords().at(0).GetArguments();
    ASSERT_EQ(read.size(), std::size(values));
    for (size_t i = 0; i < read.size(); ++i)
    {
        // The type matters for values such as 100 and -3: it is the decimal point in "100." that
        // makes them come back as reals and not as integers.
        EXPECT_EQ(read[i].GetType(), StepArgument::Real) << values[i];
        EXPECT_DOUBLE_EQ(read[i].GetRealValue(), values[i]);
    }
}

TEST(StepWriterTest, StringsEscapeAndDecodeAsAMatchedPair)
{
    struct Case
    {
        std::wstring text;
        const char* escaped;
    };
    // A surrogate pair combines as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00): D840 DC00
    // gives 0x10000 + 0x40 * 0x400 + 0 = 0x20000. Each character gets a directive of its own, also
    // when two of the same kind stand side by side. Text that merely looks like a directive has
    // its backslashes doubled, so that decoding gives the text back and not the character.
    const Case cases[] = {
        {L"it's", "it''s"},
        {L"\n", "\\X2\\000A\\X0\\"},
        {L"\u00e9", "\\X2\\00E9\\X0\\"},
        {L"a\\b", "a\\\\b"},
        // A character beyond the basic plane (an emoji, CJK Extension B) takes an X4
        // directive; those of the basic plane X2.
        {std::wstring{0xD83D, 0xDE00}, "\\X4\\0001F600\\X0\\"},
        {std::wstring{L'a', 0xD840, 0xDC00, 0x4E2D, 0xD869, 0xDED6, 0xD83D, 0xDE00, 0xD83D, 0xDE00, L'z'},
         "a\\X4\\00020000\\X0\\\\X2\\4E2D\\X0\\\\X4\\0002A6D6\\X0\\\\X4\\0001F600\\X0\\\\X4\\0001F600\\X0\\"
         "z"},
        {std::wstring{0xDBFF, 0xDFFF}, "\\X4\\0010FFFF\\X0\\"},
        {L"\\X2\\0041\\X0\\", "\\\\X2\\\\0041\\\\X0\\\\"},
        {L"\\X\\E9 \u00e9", "\\\\X\\\\E9 \\X2\\00E9\\X0\\"},
        {L"", ""},
    };
    for (const Case& c : cases)
    {
        // Starting from an enumeration shows that SetStringValue replaces only the text: the
        // argument must keep its type and not turn into a string.
        StepArgument argument(StepArgument::Enumeration);
        argument.SetStringValue(c.text);
        EXPECT_EQ(argument.GetType(), StepArgument::Enumeration);
        EXPECT_EQ(argument.GetText(), c.escaped);
        // Decoding gives characters beyond the basic plane back as two surrogate units, the form
        // in which the cases hold them.
        EXPECT_EQ(argument.GetUnescapedStringValue(), c.text) << c.escaped;
    }
    // Half a surrogate pair is no character, which readers refuse in an X2 group: it is
    // written as U+FFFD, as the text conversions make it.
    const Case lone[] = {
        {std::wstring{0xD83D}, "\\X2\\FFFD\\X0\\"},
        {std::wstring{0xDE00, 0xD83D}, "\\X2\\FFFD\\X0\\\\X2\\FFFD\\X0\\"},
        {std::wstring{0xD83D, L'x', 0xDE00}, "\\X2\\FFFD\\X0\\x\\X2\\FFFD\\X0\\"},
        {std::wstring{L'a', 0xDBFF}, "a\\X2\\FFFD\\X0\\"},
    };
    for (const Case& c : lone)
    {
        StepArgument argument(c.text);
        EXPECT_EQ(argument.GetText(), c.escaped);
        // The cases contain no high surrogate directly followed by a low one, so replacing unit by
        // unit gives the right expectation. The pair in reverse order, DE00 D83D, counts as two
        // halves and becomes two U+FFFD.
        std::wstring replaced = c.text;
        for (wchar_t& unit : replaced)
            unit = unit >= 0xD800 && unit <= 0xDFFF ? wchar_t(0xFFFD) : unit;
        EXPECT_EQ(argument.GetUnescapedStringValue(), replaced) << c.escaped;
    }
}

// Texts beyond the basic plane in a written file: the bytes hold one \X4\ directive per
// such character, and the reader gives the texts back.
TEST(StepWriterTest, CharactersBeyondTheBasicPlaneRoundTripThroughTheFile)
{
    const std::string texts[] = {
        u8"smile \U0001F600 twice \U0001F600\U0001F600",
        u8"\U00020000\U0002A6D6 \u4E2D \U0002B740", // CJK Extension B around a basic-plane ideograph
        u8"\U0001F468\u200D\U0001F469",             // a sequence joined by U+200D
    };
    StepFile file;
    StepRecord& record = file.AddRecord("IFCLABELS");
    for (const std::string& text : texts)
        record.GetArguments().emplace_back(KorvexTest::W(text));
    const std::string written = WriteToString(file);
    EXPECT_NE(written.find(
                  "#1=IFCLABELS('smile \\X4\\0001F600\\X0\\ twice \\X4\\0001F600\\X0\\\\X4\\0001F600\\X0\\',"
                  "'\\X4\\00020000\\X0\\\\X4\\0002A6D6\\X0\\ \\X2\\4E2D\\X0\\ \\X4\\0002B740\\X0\\',"
                  "'\\X4\\0001F468\\X0\\\\X2\\200D\\X0\\\\X4\\0001F469\\X0\\');\r\n"),
              std::string::npos)
        << written;
    // The high surrogates of the characters used here are D83D, D840, D869 and D86D, so a pair
    // written as an X2 group would show up as a group starting with D8.
    EXPECT_EQ(written.find("\\X2\\D8"), std::string::npos) << "no surrogate is written as a character";
    const auto read = ReadText(written);
    const std::vector<StepArgument>& arguments = read->GetDataRecords().at(0).GetArguments();
    ASSERT_EQ(arguments.size(), std::size(texts));
    // The comparison relies on W giving the same surrogate units as the decoder does for an X4
    // directive.
    for (size_t i = 0; i < arguments.size(); ++i)
        EXPECT_EQ(arguments[i].GetUnescapedStringValue(), KorvexTest::W(texts[i])) << i;
}

TEST(StepWriterTest, DecodingTakesEveryDirectiveAndLeavesBrokenOnesAsWritten)
{
    struct Case
    {
        const char* stored;
        std::wstring decoded;
    };
    const Case cases[] = {
        {"\\X\\E9", L"\u00e9"},
        {"\\X\\e9t\\X\\", L"\u00e9t\\X\\"},
        {"\\X2\\00E900E8\\X0\\", L"\u00e9\u00e8"},
        {"\\X2\\00e9\\X0\\", L"\u00e9"},
        {"\\X4\\0001F600\\X0\\", std::wstring{0xD83D, 0xDE00}},
        {"\\X4\\0001f6000002A6D6\\X0\\", std::wstring{0xD83D, 0xDE00, 0xD869, 0xDED6}},
        // Characters beyond the basic plane as files written before carry them: a group
        // per surrogate, in a directive each or both in one.
        {"\\X2\\D83D\\X0\\\\X2\\DE00\\X0\\", std::wstring{0xD83D, 0xDE00}},
        {"\\X2\\D840DC00\\X0\\", std::wstring{0xD840, 0xDC00}},
        {"\\X2\\00E9", L"\\X2\\00E9"},           // not closed
        {"\\X2\\00E\\X0\\", L"\\X2\\00E\\X0\\"}, // incomplete group
        {"\\X2\\\\X0\\", L"\\X2\\X0\\"},         // no group; the doubled backslash then halves
        {"\\X2\\00G9\\X0\\", L"\\X2\\00G9\\X0\\"},
        {"\\X4\\00110000\\X0\\", L"\\X4\\00110000\\X0\\"}, // beyond Unicode
        {"\\S\\a \\P", L"\u00e1 \\P"},
        {"a''b\\\\c", L"a'b\\c"},
        {"''''", L"''"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StepArgument::UnescapeText(c.stored), c.decoded) << c.stored;
}

TEST(StepWriterTest, ProgressEveryThousandRecordsThenAFinalHundred)
{
    StepFile file;
    for (int i = 0; i < 2500; ++i)
        file.AddRecord("IFCX").AddRefArgument(i);
    RecordingListener listener;
    WriteToString(file, &listener);
    // Each entry is value, max, min as the listener received them. With 2500 records the reports
    // come at records 1, 1001 and 2001, and the last one is 100 of 100 whatever the number of
    // records.
    const std::vector<std::vector<double>> expected = {
        {1, 2500, 0}, {1001, 2500, 0}, {2001, 2500, 0}, {100, 100, 0}};
    EXPECT_EQ(listener.calls, expected);

    // Call 1 is the first record's report and call 4 the final one, so a refusal counts even when
    // every record has already been passed.
    for (size_t refuse : {1, 4})
    {
        RecordingListener refusing(refuse);
        int code = 0;
        EXPECT_EQ(FailureOf([&] { WriteToString(file, &refusing); }, &code), "Aborted");
        EXPECT_EQ(code, StepFile::kAbortedCode);
    }
}

TEST(StepWriterTest, ReadThenWriteKeepsRecordsIdsTextsAndTrailingText)
{
    // In this input record 3 stands before record 1, and the expected text keeps that order:
    // records are written as they were read, not sorted by id.
    const auto file = std::make_unique<StepFile>(
        KorvexTest::W(KorvexTest::DataFile("ifc/spaces-comments-leading-zeros-and-trailing-text.ifc")));
    const std::string written = WriteToString(*file);
    // Records nobody changed keep their spaces, comments and number forms.
    EXPECT_EQ(written, "ISO-10303-21;\r\nHEADER;FILE_NAME('x \\X2\\00E9\\X0\\', /* c */ 't');\r\nENDSEC;\r\n\r\n"
                       "DATA;\r\n#3 = IFCX(007, 'a''b\\\\', .E., #1, (1., -2.50), IFCLABEL(''));\r\n#1=IFCY($,*);\r\n"
                       "ENDSEC;\r\nEND-ISO-10303-21;\n\ntrailing words\n");
    // Besides the bytes, the values must agree: the spaces, the comment and a number such as 007
    // have to be understood the same way on the second reading.
    EXPECT_EQ(DescribeRecords(ReadText(written)->GetDataRecords()), DescribeRecords(file->GetDataRecords()));
}

// A record is written as read until its arguments differ from those read; then all of it
// takes the writer's form.
TEST(StepWriterTest, OnlyChangedRecordsTakeTheWrittenForm)
{
    // Nearly every part of this record differs from what the writer would produce: the spaces, 007
    // for 7, 1.50 for 1.5, 0.0 for 0. and 1.E-3 for 0.001. A record rewritten without need is
    // therefore visible at once.
    const std::string asRead = "#3 = IFCX(007, 1.50, (0.0,1.E-3), 'a', #1)";
    // Asking for the arguments through a non-const record is not yet a change; the values decide.
    // Setting 1.5 where 1.50 was read keeps the original bytes. Setting -0.0 over 0.0 has to count
    // as a change although the two compare equal, so the sign must be looked at too.
    const struct
    {
        const char* what;
        std::function<void(StepRecord&)> change;
        std::string expected;
    } cases[] = {
        {"untouched", [](StepRecord&) {}, asRead},
        {"looked at", [](StepRecord& r) { EXPECT_EQ(std::as_const(r).GetArguments().size(), 5u); }, asRead},
        {"expanded, same values", [](StepRecord& r) { r.GetArguments()[1].SetRealValue(1.5); }, asRead},
        {"a real changed", [](StepRecord& r) { r.GetArguments()[1].SetRealValue(2.25); },
         "#3=IFCX(7,2.25,(0.,0.001),'a',#1)"},
        {"a nested item changed", [](StepRecord& r) { r.GetArguments()[2].GetItems()[0].SetRealValue(-0.0); },
         "#3=IFCX(7,1.5,(-0.,0.001),'a',#1)"},
        {"an argument added", [](StepRecord& r) { r.AddRefArgument(9); }, "#3=IFCX(7,1.5,(0.,0.001),'a',#1,#9)"},
        {"an item removed", [](StepRecord& r) { r.GetArguments()[2].GetItems().pop_back(); },
         "#3=IFCX(7,1.5,(0.),'a',#1)"},
        {"a text changed", [](StepRecord& r) { r.GetArguments()[3].SetStringValue(L"it's"); },
         "#3=IFCX(7,1.5,(0.,0.001),'it''s',#1)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The second record is touched in none of the cases. Its 2.50 must survive, which shows
        // that a change to one record does not make its neighbour take the writer's form.
        const auto file = ReadText(WithData(asRead + ";\n#1=IFCY(2.50);"));
        c.change(*file->FindRecordByRef(3));
        const std::string written = WriteToString(*file);
        EXPECT_NE(written.find("DATA;\r\n" + c.expected + ";\r\n#1=IFCY(2.50);\r\n"), std::string::npos) << written;
        const std::string again = WriteToString(*ReadText(written));
        EXPECT_EQ(again, written) << "the written form is a fixed point";
    }
}

// The data section of a file written without changes, against the file's own: line ends
// are the writer's (CR LF), everything else is byte for byte what was read.
std::string DataSection(const std::string& text, bool toCrLf)
{
    // The search for ENDSEC starts at the data section, or it would stop at the one that closes
    // the header. The result ends before ENDSEC, unlike that of DataSectionOf, which includes it.
    const size_t start = text.find("DATA;");
    const size_t end = text.find("ENDSEC;", start);
    std::string section = text.substr(start, end - start);
    if (!toCrLf)
        return section;
    // The conversion expects bare LF line ends; a text that already has CR LF would get a second
    // CR on each line.
    std::string converted;
    for (const char c : section)
    {
        if (c == '\n')
            converted += '\r';
        converted += c;
    }
    return converted;
}

// The real sample's data records repeated, the ids of each copy moved past those before it.
std::string Tiled(const std::string& sample, int tiles)
{
    // The 6 is the length of "DATA;\n", so the header is copied once and only the records are
    // repeated.
    const size_t start = sample.find("DATA;\n") + 6;
    const std::string data = sample.substr(start, sample.find("ENDSEC;", start) - start);
    const int64_t span = 320; // the highest id of the sample
    std::string text = sample.substr(0, start);
    for (int tile = 0; tile < tiles; ++tile)
        for (size_t i = 0; i < data.size(); ++i)
        {
            text += data[i];
            if (data[i] != '#')
                continue;
            // Definitions and references move by the same amount, so each copy refers only to
            // itself: #309 in tile 2 becomes 309 + 2 * 320 = 949. Each '#' in the data must be
            // followed by a digit, as std::stoll throws on an empty text.
            size_t digits = i + 1;
            while (digits < data.size() && std::isdigit(static_cast<unsigned char>(data[digits])))
                ++digits;
            text += std::to_string(std::stoll(data.substr(i + 1, digits - i - 1)) + tile * span);
            // The loop's own increment then lands on the first character after the number, so the
            // old digits are not copied as well.
            i = digits - 1;
        }
    return text + "ENDSEC;\nEND-ISO-10303-21;\n";
}

TEST(StepWriterTest, TheRealSampleReadsWritesAndReadsAgainToTheSameRecords)
{
    const std::string sample = KorvexTest::ReadFileBytes(SamplePath);
    StepFile file(KorvexTest::W(SamplePath));
    const std::string written = WriteToString(file);
    // The sample has LF line ends, so it is converted for the comparison, while the written text
    // is taken as it is.
    EXPECT_EQ(DataSection(written, false), DataSection(sample, true));
    const auto again = ReadText(written);
    EXPECT_EQ(DescribeRecords(again->GetDataRecords()), DescribeRecords(file.GetDataRecords()));
    EXPECT_EQ(DescribeRecords(again->GetHeaderRecords()), DescribeRecords(file.GetHeaderRecords()));
    EXPECT_EQ(again->GetDataRecords().size(), 51u);
    EXPECT_EQ(again->GetFileSchema(), "IFC4");
    EXPECT_EQ(WriteToString(*again), written); // the written form is a fixed point
    // These coordinates could not have come from the writer's own number form, which would give
    // "1000." and, at 13 digits, "1400." for 1399.99999999987.
    EXPECT_NE(written.find("#309= IFCCARTESIANPOINTLIST2D(((0.0,0.0),(1000.0,0.0),(1399.99999999987,2000.0),"),
              std::string::npos);

    // 10000 copies of 51 records make the 510000 expected below, with ids up to 3200000.
    const std::string tiled = Tiled(sample, 10000);
    const auto large = ReadText(tiled);
    ASSERT_EQ(large->GetDataRecords().size(), 510000u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, many megabytes each,
    // on a failure.
    EXPECT_TRUE(DataSection(WriteToString(*large), false) == DataSection(tiled, true));
}

// Every record read and not changed is written back as its own bytes wherever the
// reader's buffer boundaries fall: the header grows byte by byte across one buffer, so the
// end of the first buffer meets every byte of records of random length.
TEST(StepWriterTest, UnchangedRecordsKeepTheirBytesAtEveryBufferOffset)
{
    // The records take more than one buffer, so with no padding the first boundary already falls
    // among them; each further byte of padding moves it one byte towards their start. The fixed
    // seed makes a failing offset repeatable.
    const std::vector<std::string> records = RandomRecords(65).Make(StreamReader::kDefaultBufferSize + 512);
    const std::string data = [&]
    {
        std::string text;
        for (const std::string& record : records)
            text += record + ";\r\n";
        return text;
    }();
    const std::string expected = WrittenDataSection(records);
    for (size_t pad = 0; pad < StreamReader::kDefaultBufferSize; ++pad)
    {
        const std::string description = "FILE_DESCRIPTION(('" + std::string(pad, 'd') + "'),'2;1')";
        const std::string written =
            WriteToString(*ReadText("ISO-10303-21;\r\nHEADER;\r\n" + description +
                                    ";\r\nFILE_SCHEMA(('IFC4'));\r\nENDSEC;\r\nDATA;\r\n" + data +
                                    "ENDSEC;\r\nEND-ISO-10303-21;\r\n"));
        const std::string section = DataSectionOf(written);
        // The search for the record that differs runs only after a mismatch. FAIL leaves the test,
        // so only the first offset that goes wrong is reported.
        if (section != expected)
            FAIL() << "header padded by " << pad
                   << " bytes: record not kept: " << FirstRecordNotKept(records, section);
        // The padded header record is itself cut by the boundary at many offsets, so it must be
        // kept byte for byte as well.
        ASSERT_NE(written.find("HEADER;" + description + ";\r\nFILE_SCHEMA(('IFC4'));\r\nENDSEC;"),
                  std::string::npos)
            << "header padded by " << pad;
    }
}

// A generated export of several megabytes is written back record for record and reads
// again to the same text. Records longer than the reader's buffer come last: a buffer
// that grew for them meets fewer record ends at its boundaries.
TEST(StepWriterTest, AMultiMegabyteFileIsWrittenBackRecordForRecord)
{
    std::vector<std::string> records = RandomRecords(2026).Make(3 << 20);
    // Odds of 1 make every one of these records a long one. Their ids continue after the first
    // batch, so no id occurs twice; the start id is computed once, before the loop begins to
    // append.
    for (std::string& record : RandomRecords(7, 1).Make(1 << 17, records.size() + 1))
        records.push_back(std::move(record));
    std::string text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC2X3'));\nENDSEC;\nDATA;\n";
    // Every seventh record is followed by an empty line, which belongs to no record and must be
    // gone from the written section.
    for (size_t i = 0; i < records.size(); ++i)
        text += records[i] + (i % 7 == 0 ? ";\n\n" : ";\n");
    text += "ENDSEC;\nEND-ISO-10303-21;\n";

    const auto file = ReadText(text);
    ASSERT_EQ(file->GetDataRecords().size(), records.size());
    const std::string written = WriteToString(*file);
    // This check names the first record that differs, which keeps a failure readable. The next one
    // compares the whole section and so also covers what follows the last record.
    EXPECT_EQ(FirstRecordNotKept(records, DataSectionOf(written)), "");
    EXPECT_TRUE(DataSectionOf(written) == WrittenDataSection(records));
    EXPECT_TRUE(WriteToString(*ReadText(written)) == written) << "the written file reads again to itself";
}

// A file that ends right after a record's closing parenthesis keeps that record whole,
// in the header and in the data section alike.
TEST(StepWriterTest, ARecordCutOffAtTheEndOfTheFileIsWrittenWhole)
{
    // Both texts stop before the semicolon of their last record. The written form has to supply
    // it, along with the ENDSEC that the input never reached.
    const struct
    {
        const char* what;
        std::string text;
        std::string written;
    } cases[] = {
        {"header record",
         "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1')",
         "HEADER;FILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');\r\nENDSEC;"},
        {"data record", "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n#1=IFCX('a');\n#2 = IFCY((1., 2.), 'b''c')",
         "DATA;\r\n#1=IFCX('a');\r\n#2 = IFCY((1., 2.), 'b''c');\r\nENDSEC;"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Cut off after a first buffer full of whitespace as well, where the end is found
        // by a refill.
        for (const std::string& lead :
             {std::string(), std::string(StreamReader::kDefaultBufferSize - 20, ' ')})
        {
            std::string text = c.text;
            text.insert(text.find('\n') + 1, lead);
            const std::string written = WriteToString(*ReadText(text));
            EXPECT_NE(written.find(c.written), std::string::npos) << written;
            EXPECT_EQ(WriteToString(*ReadText(written)), written);
        }
    }
}

TEST(StepWriterTest, RecordsAddedAfterReadingFollowThoseRead)
{
    const auto file = ReadText(WithData("#1=X(1);\n#2=X(2);"));
    // The new record is added before record 1 is changed, and neither affects the order: those
    // read come first in their places, then the new one with the next id, 3.
    file->AddRecord("IFCNEW").AddRefArgumentList(std::vector<int64_t>{1, 2});
    file->FindRecordByRef(1)->GetArguments().emplace_back("changed");
    const std::string written = WriteToString(*file);
    EXPECT_NE(written.find("#1=X(1,'changed');\r\n#2=X(2);\r\n#3=IFCNEW((#1,#2));\r\nENDSEC;"), std::string::npos)
        << written;
}

// A record made in memory is kept compact once the next one is added; it is written, and
// read back through GetArguments, exactly as it was built, also where the compact form
// has no room for a value and the record stays as built.
TEST(StepWriterTest, RecordsMadeInMemoryKeepEveryValueOnceTheNextIsAdded)
{
    const auto typed = [](const char* name, StepArgument item)
    {
        StepArgument value(StepArgument::TypedValue);
        value.SetText(name);
        value.GetItems().push_back(std::move(item));
        return value;
    };
    // A list holding an integer, a typed value and an empty list, so that nesting and a list
    // without items both have to survive the compact form.
    StepArgument nested(StepArgument::List);
    nested.GetItems().emplace_back(int64_t{-7});
    nested.GetItems().push_back(typed("IFCREAL", StepArgument(0.25)));
    nested.GetItems().emplace_back(StepArgument::List);
    StepArgument stringWithItems("s"); // a string's items are never written
    stringWithItems.GetItems().emplace_back(int64_t{1});
    // Setting the real value leaves the type as it is, so the argument is still written "$" while
    // carrying 2.5, a value that must not get lost when the next record is added.
    StepArgument unsetWithValue(StepArgument::Unset);
    unsetWithValue.SetRealValue(2.5);

    const struct
    {
        const char* what;
        std::vector<StepArgument> arguments;
        std::string written;
    } cases[] = {
        {"every kind",
         {StepArgument(StepArgument::Unset), StepArgument(StepArgument::Omitted), StepArgument("it's"),
          StepArgument(int64_t{INT64_MIN}), StepArgument(true), nested,
          typed("IFCLABEL", StepArgument(L"\u00e9"))},
         "($,*,'it''s',-9223372036854775808,.T.,(-7,IFCREAL(0.25),()),IFCLABEL('\\X2\\00E9\\X0\\'))"},
        {"reals", {StepArgument(100.0), StepArgument(-0.0), StepArgument(1e20), StepArgument(0.1), StepArgument(1e300)},
         "(100.,-0.,1.e+20,0.1,1.e+300)"},
        {"no arguments", {}, "()"},
        {"a string with items", {stringWithItems}, "('s')"},
        {"an unset argument with a value", {unsetWithValue}, "($)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        StepFile file;
        StepRecord& record = file.AddRecord("IFCX");
        // The arguments are put in place before the next AddRecord, since that call is what makes
        // the record compact. The reference is not used after it; the record is looked up again by
        // id.
        record.GetArguments() = c.arguments;
        file.AddRecord("IFCNEXT");
        EXPECT_NE(WriteToString(file).find("#1=IFCX" + c.written + ";\r\n#2=IFCNEXT();"), std::string::npos);
        const StepRecord& kept = *file.FindRecordByRef(1);
        EXPECT_EQ(Describe(kept.GetArguments()), Describe(c.arguments));
        ASSERT_EQ(kept.GetArguments().size(), c.arguments.size());
        // Describe leaves out the items of a string and the value of an unset argument, so those
        // are compared here directly. The sign is checked separately because -0.0 and 0.0 compare
        // equal.
        for (size_t i = 0; i < c.arguments.size(); ++i)
        {
            EXPECT_EQ(kept.GetArguments()[i].GetItems().size(), c.arguments[i].GetItems().size());
            EXPECT_EQ(std::signbit(kept.GetArguments()[i].GetRealValue()),
                      std::signbit(c.arguments[i].GetRealValue()));
            EXPECT_EQ(kept.GetArguments()[i].GetRealValue(), c.arguments[i].GetRealValue());
        }
        // Changed after it was kept compact, it is written as changed.
        file.FindRecordByRef(1)->AddRefArgument(5);
        // Only the end of the record is searched for, which fits every case: without earlier
        // arguments the record reads (#5), otherwise the reference follows a comma.
        EXPECT_NE(WriteToString(file).find("#5);\r\n#2=IFCNEXT();"), std::string::npos);
    }
}

TEST(StepWriterTest, CopiedRecordsAreDeepAndIndependent)
{
    const auto file = ReadText(WithData("#1=X((1,2),'a');"));
    const StepRecord packed = file->GetDataRecords()[0]; // copied before anybody expanded it
    StepRecord copy = *file->FindRecordByRef(1);
    // The item goes into a nested list, so a copy that shared its inner lists would show the 3 in
    // the other two records as well.
    copy.GetArguments()[0].GetItems().emplace_back(3);
    EXPECT_EQ(Describe(copy.GetArguments()), "[7:[3:1 3:2 3:3] 2:'a']");
    EXPECT_EQ(Describe(packed.GetArguments()), "[7:[3:1 3:2] 2:'a']");
    EXPECT_EQ(Describe(file->FindRecordByRef(1)->GetArguments()), "[7:[3:1 3:2] 2:'a']");
    EXPECT_EQ(packed.GetArgumentCount(), 2u);
    EXPECT_EQ(copy.GetId(), 1);
    EXPECT_EQ(copy.GetLine(), 6);
}

// Gives each test a folder of its own that holds nothing but one small model file. The tests rely
// on that when they take a count of 1 to mean that no temporary file was left. The mode 0640 is
// set explicitly because a newly created file would get 0644 under the common umask 022, so a lost
// permission can be noticed.
class StepWriterPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = m_folder.File("model.ifc");
        KorvexTest::WriteFileBytes(m_path, WithData("#1=X(1);\n#2=X('two');"));
        ::chmod(m_path.c_str(), 0640);
    }

    size_t FilesInFolder() const
    {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_folder.Path()))
            ++count;
        return count;
    }

    KorvexTest::TempDir m_folder;
    std::string m_path;
};

TEST_F(StepWriterPathTest, WritesOverTheFileItReadAndKeepsItsPermissions)
{
    StepFile file(KorvexTest::W(m_path));
    file.AddRecord("IFCNEW");
    // Without a stream the model goes back to the path it was read from.
    file.Write(nullptr);
    EXPECT_EQ(DescribeRecords(StepFile(KorvexTest::W(m_path)).GetDataRecords()),
              "1 X[3:1]\n2 X[2:'two']\n3 IFCNEW[]\n");
    // The word struct is needed because stat is also the name of the function called below.
    struct stat st
    {
    };
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(FilesInFolder(), 1u);
}

TEST_F(StepWriterPathTest, AnAbortLeavesTheOldFileAndNoTemporaryFile)
{
    const std::string before = KorvexTest::ReadFileBytes(m_path);
    StepFile file(KorvexTest::W(m_path));
    file.AddRecord("IFCNEW");
    // The file has three records, so call 1 comes at the first of them and call 2 is the final
    // report. A refusal that late must still leave the old file in place. The second round also
    // shows that the model can be written again after an abort.
    for (size_t refuse : {1, 2})
    {
        RecordingListener refusing(refuse);
        int code = 0;
        EXPECT_EQ(FailureOf([&] { file.Write(&refusing); }, &code), "Aborted");
        EXPECT_EQ(code, StepFile::kAbortedCode);
        EXPECT_EQ(KorvexTest::ReadFileBytes(m_path), before);
        EXPECT_EQ(FilesInFolder(), 1u);
    }
}

TEST_F(StepWriterPathTest, AnUnwritableTargetFailsWithErrnoAndThePath)
{
    StepFile file(KorvexTest::W(m_path));
    // The folder goes away after the file was read, so the write fails with ENOENT, and that errno
    // must arrive as the exception's code. The path follows the message text directly, with no
    // separator.
    std::filesystem::remove_all(m_folder.Path());
    int code = 0;
    EXPECT_EQ(FailureOf([&] { file.Write(nullptr); }, &code), "Failed to open file input stream" + m_path);
    EXPECT_EQ(code, ENOENT);
}
