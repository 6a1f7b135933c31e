/*
 * Feeds the STEP reader small texts and one real sample, and checks the records, lookups and
 * failures that come out. Most tests wrap data records with WithData, read them through ReadText
 * and compare the arguments as the compact tree that Describe prints, a type number and a value
 * for each node. String arguments keep the text as it stands in the file, and the later tests
 * check the separate step that decodes it into wide characters. The last test closes the circle by
 * writing texts and reading them back. Each test builds its own files, so none depends on another
 * having run.
 */
#include "StepTestSupport.h"

#include <map>

using namespace StepTest;

namespace
{
// The arguments of the only data record of a file around it.
std::string ArgumentsOf(const std::string& record)
{
    const auto file = ReadText(WithData(record));
    // A wrong count is only reported here and the function goes on; at(0) then throws on an empty
    // file instead of reading past the end.
    EXPECT_EQ(file->GetDataRecords().size(), 1u);
    return Describe(file->GetDataRecords().at(0).GetArguments());
}
} // namespace

TEST(StepReaderTest, ReadsEveryArgumentKind)
{
    const auto file = ReadText(WithData("#5=IFCX(1,2.5,-3,'a''b',.T.,$,*,#7,(1,2),IFCLABEL('x'));"));
    ASSERT_EQ(file->GetDataRecords().size(), 1u);
    const StepRecord& record = file->GetDataRecords()[0];
    EXPECT_EQ(record.GetId(), 5);
    EXPECT_EQ(record.GetEntityName(), "IFCX");
    // Lines are counted from the start of the whole file, so the wrapper's lines ahead of the
    // record are included.
    EXPECT_EQ(record.GetLine(), 6);
    const auto& arguments = record.GetArguments();
    ASSERT_EQ(arguments.size(), 10u);
    // The type numbers that Describe prints throughout these tests: 0 for $, 1 for *, 2 string, 3
    // integer, 4 real, 5 constant between dots, 6 reference, 7 list and 8 typed value.
    const std::vector<int> kinds = {3, 4, 3, 2, 5, 0, 1, 6, 7, 8};
    for (size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(arguments[i].GetType(), kinds[i]) << "argument " << i;
    EXPECT_EQ(arguments[0].GetIntegerValue(), 1);
    EXPECT_EQ(arguments[1].GetRealValue(), 2.5);
    EXPECT_EQ(arguments[2].GetIntegerValue(), -3);
    // The doubled quote stays doubled, since GetText gives the string as stored and undoing
    // escapes is a separate step. A constant, in contrast, loses its dots.
    EXPECT_EQ(arguments[3].GetText(), "a''b");
    EXPECT_EQ(arguments[4].GetText(), "T");
    EXPECT_EQ(arguments[7].GetIntegerValue(), 7);
    EXPECT_EQ(Describe(arguments[8]), "7:[3:1 3:2]");
    EXPECT_EQ(Describe(arguments[9]), "8:IFCLABEL[2:'x']");
}

TEST(StepReaderTest, ArgumentListsReadAsTheirTrees)
{
    struct Case
    {
        const char* record;
        const char* arguments;
    };
    const Case cases[] = {
        {"#5 = IFCX ( 1 );", "[3:1]"},
        {"#5=IFCX(1,2,);", "[3:1 3:2]"},
        {"#5=IFCX(1 2);", "[3:1 3:2]"},
        {"#5=IFCX(1.E5,2.5e-3,007,-0.5);", "[4:100000 4:0.0025 3:7 4:-0.5]"},
        {"#5=IFCX(1-1,2.5E1,1.5e+2,-0.,9223372036854775807);", "[3:1 3:-1 4:25 4:150 4:-0 3:9223372036854775807]"},
        {"#5=IFCX(+3,+2.5,+0.,+1.E2,-9223372036854775808);", "[3:3 4:2.5 4:0 4:100 3:-9223372036854775808]"},
        {"#5=IFCX(123456789012345678901234.5);", "[4:1.234567890123e+23]"}, // a real's whole part may be long
        {"#5=IFCX(1) ;", "[3:1]"},
        {"#5=IFCX(1)\r\n ;", "[3:1]"},
        {"#5=IFCX(1)/* c */;", "[3:1]"},
        {"#5=IFCX(1) /* c */ \n /* d */;", "[3:1]"},
        {"#5=IFCX('a\\PA\\','\\PB\\');", "[2:'a\\PA\\' 2:'\\PB\\']"},
        {"#5=IFCX('\\S\\i','\\S\\'','\\S\\\\');", "[2:'\\S\\i' 2:'\\S\\'' 2:'\\S\\\\']"},
        {"#5=IFCX('C:\\\\Temp\\\\X0\\\\',1);", "[2:'C:\\\\Temp\\\\X0\\\\' 3:1]"},
        {"#5=IFCX('\\X2\\0041\\X0\\',1);", "[2:'\\X2\\0041\\X0\\' 3:1]"},
        {"#9223372036854775807=IFCX(#9223372036854775807);", "[6:9223372036854775807]"},
        {"#5=IFCX((#),#/* note */12);", "[7:[6:0] 6:12]"},
        {"#5=IFCX(inf,IFCREAL(inf));", "[4:inf 8:IFCREAL[4:inf]]"},
        {"#5=IFCX(.A_B.,'it''s \\\\ \\X2\\00E9\\X0\\');", "[5:A_B 2:'it''s \\\\ \\X2\\00E9\\X0\\']"},
        {"#5=IFCX(((1,(2))),());", "[7:[7:[3:1 7:[3:2]]] 7:[]]"},
        {"#5=IFCX();", "[]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArgumentsOf(c.record), c.arguments) << c.record;
}

TEST(StepReaderTest, FailuresCarryTheirMessageAndCodeZero)
{
    struct Case
    {
        std::string file;
        std::string message;
    };
    // The first parenthesis opens the record's own argument list, which counts as a level, so this
    // goes exactly one level past the limit.
    const std::string deep(StepFile::kMaxNestingDepth + 1, '(');
    // Typed values count as levels just as lists do: the record's list plus kMaxNestingDepth times
    // "T(" is again one too many.
    std::string typedDeep;
    for (int i = 0; i < StepFile::kMaxNestingDepth; ++i)
        typedDeep += "T(";
    // Messages are compared whole, including the character or word the reader stopped at. An
    // exponent needs a dot before it: in 1E5 the number ends after the 1, E5 is taken as the name
    // of a typed value, and the reader then misses its parenthesis. Input that ends too early must
    // fail with a message at whatever point it stops, which the cases without a closing wrapper
    // try.
    const Case cases[] = {
        {WithData("#1=X(1,,2);"), "Encountered double ,"},
        {WithData("#1=X(,1);"), "Encountered double ,"},
        {WithData("#1=X(1E5);"), "Expecting '(' current: )"},
        {WithData("#1=X(1.5e);"), "Expecting '(' current: )"}, // the e starts a typed value
        {WithData("#1=X(1e+);"), "Expecting '(' current: +"},
        {WithData("#1=X(1) 2;"), "Expecting ';' current: 2"},
        {WithData("#1=X(1)/* c */ #2=X(2);"), "Expecting ';' current: #"},
        {WithData("#1=X('a\xC3\xA9');"), "Failed to parse string value"},
        {WithData("#1=X('open);"), "Failed to parse string value"},
        {WithData("#1=X(.T);"), "Failed to parse constant value"},
        {WithData("#1=X(-);"), "Expected numeric , err: -2"},
        {WithData("#1=X(+);"), "Expected numeric , err: -2"},
        {WithData("#1=X(=1);"), "Function name is empty"},
        {WithData("#99999999999999999999=X(1);"), "Record id out of range: 99999999999999999999"},
        {WithData("#1=X(#9223372036854775808);"), "Record id out of range: 9223372036854775808"},
        {WithData("#1=X(99999999999999999999);"), "Integer out of range: 99999999999999999999"},
        {WithData("#1=X(-9223372036854775809);"), "Integer out of range: -9223372036854775809"},
        {WithData("#1=X('\\S\\');"), "Failed to parse string value"}, // \S\ takes the quote
        {WithData("#1=X(\"a\");"), "Function name is empty"},
        {WithData("#=X(1);"), "Expected numeric integer, err: -2"},
        {WithData("#1 X(1);"), "Expecting '=' current: X"},
        {WithData("X(1);"), "Expecting '#' current: ("},
        {WithData("#1=X 1;"), "Expecting '(' current: 1"},
        {"ISO-10303-21;DATA;#1=X(1);ENDSEC;DATA;#2=X(1);", "Multiple data sections are not supported"},
        {"ISO-10303-21;\nHEADERS;\n", "Unexpected input: HEADERS;"},
        {"ISO-10303-21\nHEADER;\n", "File doesn't start with: ISO-10303-21;"},
        {"", "File doesn't start with: ISO-10303-21;"},
        {"ISO-10303-21;DATA;#1=X(1,", "Encountered EOF during parsing arguments list"},
        {"ISO-10303-21;DATA;#1=X(1,\xC3\xA9)", "Encountered EOF during parsing arguments list"},
        {"ISO-10303-21;DATA;#1=X(#", "Expected numeric integer, err: -1"},
        {"ISO-10303-21;DATA;#", "Expected numeric integer, err: -1"},
        {"ISO-10303-21;DATA;#1=", "Expected function name, err: -1"},
        {"ISO-10303-21;DATA;#1=X" + deep, "Lists nested too deeply"},
        {"ISO-10303-21;DATA;#1=X(" + typedDeep, "Lists nested too deeply"},
    };
    for (const Case& c : cases)
    {
        // Preset to a value other than 0, so the check proves that the failure itself delivered
        // the code.
        int code = -1;
        EXPECT_EQ(FailureOf([&] { ReadText(c.file); }, &code), c.message) << c.file;
        EXPECT_EQ(code, 0) << c.file;
    }
}

TEST(StepReaderTest, NestingUpToTheLimitReads)
{
    const int depth = StepFile::kMaxNestingDepth - 1; // the record's own list is one level
    const auto file =
        ReadText(WithData("#1=X(" + std::string(depth, '(') + "1" + std::string(depth, ')') + ");"));
    // Starts at the outermost list and goes down depth - 1 times to the innermost one, which holds
    // the 1. With a depth of 3, "(((1)))" takes two steps.
    const StepArgument* argument = &file->GetDataRecords().at(0).GetArguments().at(0);
    for (int level = 1; level < depth; ++level)
        argument = &argument->GetItems().at(0);
    EXPECT_EQ(Describe(*argument), "7:[3:1]");
}

TEST(StepReaderTest, TolerantFileShapesRead)
{
    struct Case
    {
        std::string file;
        size_t dataRecords;
    };
    // The header, the ENDSEC and the end line may all be missing, and a last record needs no
    // semicolon when the file ends after it. A second DATA section is accepted here only because
    // the first holds no records; with a record in the first it is an error, as the failure cases
    // show.
    const Case cases[] = {
        {"/* exported by a tool */\nISO-10303-21;\nHEADER;ENDSEC;DATA;#1=X(1);ENDSEC;END-ISO-10303-21;", 1},
        {"ISO-10303-21;\nHEADER;ENDSEC;\nDATA;\n#1=X(1);\n#2=X(2);\n", 2}, // no ENDSEC, no end
        {"ISO-10303-21;\nDATA;\n#1=X(1);\n#2=X(2)", 2},                 // last record at the end
        {"ISO-10303-21;\nDATA;\nENDSEC;\nDATA;\n#1=X(1);\nENDSEC;\n", 1}, // empty section, then one
        {"ISO-10303-21;\nDATA;\n#1=ENDSEC;\nEND-ISO-10303-21;", 0},     // ENDSEC after an id ends it
        {"ISO-10303-21;\nDATA;", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadText(c.file)->GetDataRecords().size(), c.dataRecords) << c.file;
}

TEST(StepReaderTest, HeaderGivesSchemaFileNameAndOriginatingSystem)
{
    const auto file = ReadText("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\n"
                               "FILE_NAME('plan \\X2\\00E9\\X0\\.ifc','t',(''),(''),'p','Tool''s \\X\\E9','a');\n"
                               "FILE_SCHEMA(('IFC2X3'));\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\nENDSEC;\n"
                               "END-ISO-10303-21;\n");
    EXPECT_EQ(file->GetFileSchema(), "IFC4");
    EXPECT_EQ(file->GetFileName(), L"plan \u00e9.ifc");
    EXPECT_EQ(file->GetOriginatingSystem(), L"Tool's \u00e9");
    EXPECT_EQ(file->GetHeaderRecords().size(), 4u);
    // What follows the closing END-ISO-10303-21; is kept, here the final line break.
    EXPECT_EQ(file->GetTrailingText(), "\n");

    // The schema is also accepted as a bare string instead of a list. A record with too few
    // arguments, or no header at all, gives an empty text and not a failure.
    EXPECT_EQ(ReadText("ISO-10303-21;HEADER;FILE_SCHEMA('IFC2X3');ENDSEC;")->GetFileSchema(), "IFC2X3");
    EXPECT_EQ(ReadText("ISO-10303-21;HEADER;FILE_SCHEMA();ENDSEC;")->GetFileSchema(), "");
    EXPECT_EQ(ReadText("ISO-10303-21;HEADER;FILE_NAME('a');ENDSEC;")->GetOriginatingSystem(), L"");
    EXPECT_EQ(ReadText("ISO-10303-21;DATA;ENDSEC;")->GetFileSchema(), "");
}

TEST(StepReaderTest, LastIdIsTheHighestIdReadAndNewRecordsFollowIt)
{
    // The ids leave a gap: numbering goes on from the highest, 250, and does not fill in 2, which
    // stays unknown to the lookup.
    const auto file = ReadText(WithData("#1=X(1);\n#250=X(2);"));
    EXPECT_EQ(file->GetLastId(), 250);
    StepRecord& added = file->AddRecord("IFCY");
    EXPECT_EQ(added.GetId(), 251);
    // A record that was not read from a file has no line, which -1 marks.
    EXPECT_EQ(added.GetLine(), -1);
    EXPECT_EQ(file->FindRecordByRef(251), &added);
    EXPECT_EQ(file->FindRecordByRef(250)->GetArguments().at(0).GetIntegerValue(), 2);
    EXPECT_EQ(file->FindRecordByRef(2), nullptr);

    // Ids that do not ascend: the next id still repeats none of the file's.
    const auto unordered = ReadText(WithData("#10=X(1);\n#3=X(2);\n#3=X(3);"));
    // The highest id counts, not the last one in the file: 10 and not 3, so the next record
    // becomes 11.
    EXPECT_EQ(unordered->GetLastId(), 10);
    EXPECT_EQ(unordered->AddRecord("Y").GetId(), 11);
    EXPECT_EQ(unordered->FindRecordByRef(3)->GetArguments().at(0).GetIntegerValue(), 3); // the later wins
    EXPECT_EQ(unordered->FindRecordByRef(10)->GetArguments().at(0).GetIntegerValue(), 1);
}

TEST(StepReaderTest, TagIndexHoldsGuidsAndIntegerTextsOfTheEighthArgument)
{
    // The length decides whether a text with letters is indexed: 36 characters are enough, even
    // without hyphens, and 35 are not.
    const std::string guid = "0123456789abcdef0123456789abcdef0123";    // 36 characters
    const std::string shortText = "0123456789abcdef0123456789abcdef012"; // 35
    // Seven undefined arguments push the given one into the eighth place, the one the index looks
    // at.
    const auto record = [](int id, const std::string& eighth)
    { return "#" + std::to_string(id) + "=IFCWALL($,$,$,$,$,$,$," + eighth + ");\n"; };
    // Records 5 to 7 are decoys: a reference, a bare integer and a string in the seventh place.
    // Later records replace earlier ones under the same tag, so "12345" still leading to record 2
    // proves that neither 6 nor 7 was indexed.
    const auto file = ReadText(WithData(record(1, "'" + guid + "'") + record(2, "'12345'") + record(3, "'-7'") +
                                        record(4, "'" + shortText + "'") + record(5, "#12345") +
                                        record(6, "12345") + "#7=IFCWALL($,$,$,$,$,$,'12345');\n" +
                                        record(8, "'-7'")));
    EXPECT_EQ(file->FindRecordByTag(guid), file->FindRecordByRef(1));
    EXPECT_EQ(file->FindRecordByTag("12345"), file->FindRecordByRef(2));
    EXPECT_EQ(file->FindRecordByTag("-7"), file->FindRecordByRef(8)); // a later record replaces
    EXPECT_EQ(file->FindRecordByTag(shortText), nullptr);
    EXPECT_EQ(file->FindRecordByTag("#12345"), nullptr);
    EXPECT_EQ(file->FindRecordByTag("abc"), nullptr);

    // The index is filled while reading. A record added afterwards is not found by its tag,
    // although its eighth argument is a string that would have qualified in a file.
    StepRecord& added = file->AddRecord("IFCWALL");
    added.AddUndefinedArgument(7);
    added.GetArguments().emplace_back("99");
    EXPECT_EQ(file->FindRecordByTag("99"), nullptr);
}

TEST(StepReaderTest, NextRecordVisitsEveryRecordOfAnEntityInFileOrder)
{
    const auto file = ReadText(WithData("#1=IFCMATERIAL('a');\n#2=IFCWALL();\n#3=IFCMATERIAL('b');\n"
                                        "#4=ifcmaterial('c');\n#9=IFCMATERIAL('d');"));
    std::string visited;
    // A null start gives the first match, passing the last match back gives the next one, and null
    // ends the walk. Names are compared with their case, so record 4 is skipped and the letters
    // read "abd".
    for (StepRecord* r = file->NextRecord("IFCMATERIAL", nullptr); r != nullptr; r = file->NextRecord("IFCMATERIAL", r))
        visited += r->GetArguments().at(0).GetText();
    EXPECT_EQ(visited, "abd");

    // An empty name matches any entity, so the walk meets all five records.
    size_t all = 0;
    for (StepRecord* r = file->NextRecord("", nullptr); r != nullptr; r = file->NextRecord("", r))
        ++all;
    EXPECT_EQ(all, 5u);
    // A record that does not belong to the file gives no place to continue from, so the search
    // begins at the first record and finds #2.
    const StepRecord stranger;
    EXPECT_EQ(file->NextRecord("IFCWALL", &stranger), file->FindRecordByRef(2));
}

TEST(StepReaderTest, ProgressFollowsTheBytesReadAndAFalseAnswerAborts)
{
    std::string records;
    // Thousands of records make the text long enough for several progress calls; with a single
    // call there would be no order to check.
    for (int i = 1; i <= 3000; ++i)
        records += "#" + std::to_string(i) + "=IFCCARTESIANPOINT((" + std::to_string(i) + ".,0.,0.));\n";
    const std::string text = WithData(records);

    RecordingListener listener;
    const auto file = ReadText(text, &listener);
    EXPECT_EQ(file->GetDataRecords().size(), 3000u);
    ASSERT_GT(listener.calls.size(), 2u);
    for (size_t i = 0; i < listener.calls.size(); ++i)
    {
        // Each call carries the position, the total in bytes and a third value that is 0 here. The
        // position must rise strictly from call to call and may reach the total but not pass it.
        EXPECT_EQ(listener.calls[i][1], static_cast<double>(text.size()));
        EXPECT_EQ(listener.calls[i][2], 0);
        EXPECT_LE(listener.calls[i][0], static_cast<double>(text.size()));
        if (i > 0)
        {
            EXPECT_GT(listener.calls[i][0], listener.calls[i - 1][0]);
        }
    }

    // This listener refuses at its first call. Reading must stop right there, which the single
    // recorded call shows, and the failure carries its own code.
    RecordingListener refusing(1);
    int code = 0;
    EXPECT_EQ(FailureOf([&] { ReadText(text, &refusing); }, &code), "Aborted");
    EXPECT_EQ(code, StepFile::kAbortedCode);
    EXPECT_EQ(refusing.calls.size(), 1u);
}

TEST(StepReaderTest, MissingFileFailsWithTheStreamsError)
{
    KorvexTest::TempDir folder;
    int code = 0;
    const std::string message =
        FailureOf([&] { StepFile file(KorvexTest::W(folder.File("missing.ifc"))); }, &code);
    // FailureOf answers "no exception" when nothing was thrown, so this line proves the
    // constructor failed. The code must differ from 0, the value that the format errors above
    // carry.
    EXPECT_NE(message, "no exception");
    EXPECT_NE(code, 0);
}

TEST(StepReaderTest, EmptyPathMakesAnEmptyFileWhoseFirstRecordIsOne)
{
    StepFile file;
    // With no records the last id is 0, and numbering by last id plus one therefore starts at 1.
    EXPECT_TRUE(file.GetDataRecords().empty());
    EXPECT_EQ(file.GetLastId(), 0);
    EXPECT_EQ(file.AddRecord("IFCX").GetId(), 1);
    EXPECT_EQ(file.AddRecord("IFCX").GetId(), 2);
    EXPECT_NE(file.FindRecordByRef(1), nullptr);
}

TEST(StepReaderTest, TheRealSampleReadsWhole)
{
    StepFile file(KorvexTest::W(SamplePath));
    EXPECT_EQ(file.GetFileSchema(), "IFC4");
    EXPECT_EQ(file.GetOriginatingSystem(), L"ggIFC - Exporter by Geometry Gym Pty Ltd");
    // Ids in the sample are sparse: 51 records, while the highest id is 320. A record must be
    // looked up by its id, never by using the id as an index.
    ASSERT_EQ(file.GetDataRecords().size(), 51u);
    EXPECT_EQ(file.GetDataRecords().front().GetId(), 1);
    EXPECT_EQ(file.GetLastId(), 320);
    std::map<std::string, int> counts;
    for (const StepRecord& record : file.GetDataRecords())
        ++counts[record.GetEntityName()];
    EXPECT_EQ(counts["IFCORGANIZATION"], 2);
    EXPECT_EQ(counts["IFCCARTESIANPOINT"], 4);
    EXPECT_EQ(counts["IFCCARTESIANPOINTLIST2D"], 1);

    // Typed values inside a list keep their own argument lists: each index entry prints as type 8
    // around a list of integers, between the reference to #309 and the constant F.
    EXPECT_EQ(Describe(file.FindRecordByRef(308)->GetArguments()),
              "[6:309 7:[8:IFCLINEINDEX[7:[3:1 3:2]] 8:IFCARCINDEX[7:[3:2 3:3 3:4]] 8:IFCLINEINDEX[7:[3:4 3:5]] "
              "8:IFCARCINDEX[7:[3:5 3:6 3:7]]] 5:F]");
    EXPECT_EQ(file.FindRecordByRef(50)->GetArguments().at(0).GetText(), "385$tKiSf6rQEPOC3cePN3");
    // Walks from the point list to its third point and that point's first coordinate. The
    // comparison is exact, so reading must not lose digits.
    EXPECT_EQ(file.FindRecordByRef(309)->GetArguments().at(0).GetItems().at(2).GetItems().at(0).GetRealValue(),
              1399.99999999987);
}

// What a directive or a doubled character stands for is never read as syntax again: the
// text is decoded in one pass from left to right.
namespace
{
struct Decoding
{
    // The text as it stands between the quotes in the file, before any decoding. In these literals
    // C++ doubles each backslash once more.
    const char* stored;
    std::wstring decoded;
};

void ExpectDecoded(const std::vector<Decoding>& cases)
{
    for (const Decoding& c : cases)
        EXPECT_EQ(StepArgument::UnescapeText(c.stored), c.decoded) << c.stored;
}
} // namespace

TEST(StepReaderTest, EscapesAreDecodedOnce)
{
    ExpectDecoded({
        {"\\X\\27\\X\\27", L"''"},
        {"\\X2\\00270027\\X0\\", L"''"},
        {"\\X2\\005C005C00730072\\X0\\", L"\\\\sr"},
        {"\\X\\5C\\X\\5C", L"\\\\"},
        {"\\X\\5CX2\\X\\5C0041\\X\\5CX0\\X\\5C", L"\\X2\\0041\\X0\\"},
        {"\\X4\\0000005C0000005C\\X0\\", L"\\\\"},
        {"C:\\\\Temp\\\\X0\\\\", L"C:\\Temp\\X0\\"},
        {"\\\\X2\\\\0041\\\\X0\\\\", L"\\X2\\0041\\X0\\"},
        {"\\\\S\\\\i", L"\\S\\i"},
        {"a\\q", L"a\\q"},      // a backslash that starts no directive stays
        {"a\\'b", L"a\\'b"},    // and so does what the reader took after it
    });
}

// \S\ gives the character of its code + 128, in ISO 8859-1 or in the part of ISO 8859
// that the latest \P?\ of the string chose; \P?\ itself stands for nothing.
TEST(StepReaderTest, PageDirectivesDecodeInTheirAlphabet)
{
    ExpectDecoded({
        {"\\S\\i", L"\u00e9"},
        {"\\S\\9", L"\u00b9"},
        {"\\PB\\\\S\\9", L"\u0161"},          // ISO 8859-2
        {"\\PA\\\\S\\9", L"\u00b9"},
        {"\\PE\\\\S\\0", L"\u0410"},          // ISO 8859-5: Cyrillic
        {"\\PG\\\\S\\a", L"\u03b1"},          // ISO 8859-7: Greek
        {"\\PC\\\\S\\%", L"\ufffd"},          // a place ISO 8859-3 leaves empty
        {"\\S\\9\\PB\\\\S\\9\\PA\\\\S\\9", L"\u00b9\u0161\u00b9"},
        {"\\S\\'", L"\u00a7"},                // the quote is the character
        {"\\S\\\\", L"\u00dc"},               // and so is a backslash
        {"x\\PB\\", L"x"},
        {"\\PJ\\", L"\\PJ\\"},               // no such part
        {"\\S\\", L"\\S\\"},                 // no character
    });

    // The same through the reader: the strings end where ISO 10303-21 ends them.
    const auto file = ReadText(WithData("#1=X('\\S\\'','\\PB\\\\S\\9\\PB\\','\\S\\\\');"));
    const auto& arguments = file->GetDataRecords().at(0).GetArguments();
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_EQ(arguments[0].GetUnescapedStringValue(), L"\u00a7");
    EXPECT_EQ(arguments[1].GetUnescapedStringValue(), L"\u0161");
    EXPECT_EQ(arguments[2].GetUnescapedStringValue(), L"\u00dc");
}

// Every text our writer writes reads back as it was given: backslashes, the letters of
// every directive and quotes, alone, at every place of a text and side by side, as
// strings and inside typed values (as property values stand).
TEST(StepReaderTest, EveryTextTheWriterWritesReadsBack)
{
    // Chosen to look like syntax once they stand next to each other: a lone backslash followed by
    // X0, for example, or a directive with a quote behind it. The writer has to escape them so
    // that the reader sees plain characters.
    const std::wstring pieces[] = {L"\\",    L"\\\\",   L"\\X\\",  L"\\X2\\", L"\\X0\\", L"\\X4\\", L"\\S\\",
                                   L"\\PA\\", L"\\P",   L"'",      L"''",     L"X0",     L"\u00e9", L"\\X\\27",
                                   L"\\S\\'", L"\\X0\\'", L"C:\\Temp\\X0\\"};
    std::vector<std::wstring> texts;
    const std::wstring base = L"ab";
    for (const std::wstring& piece : pieces)
    {
        // The bound is inclusive, so the piece goes before, inside and after "ab". With 17 pieces
        // that makes 17 * (3 + 17) = 340 texts, counting the pairs below.
        for (size_t at = 0; at <= base.size(); ++at)
            texts.push_back(base.substr(0, at) + piece + base.substr(at));
        for (const std::wstring& other : pieces)
            texts.push_back(piece + other);
    }
    // All texts share one file, one record each in the order of the vector, so record i can be
    // compared with text i after reading.
    StepFile file;
    for (const std::wstring& text : texts)
    {
        StepRecord& record = file.AddRecord("IFCPROPERTYSINGLEVALUE");
        record.GetArguments().emplace_back(text);
        // The same text goes in a second time inside a typed value, because strings there are
        // nested one level deeper and must survive as well.
        StepArgument typed(StepArgument::TypedValue);
        typed.SetText("IFCLABEL");
        typed.GetItems().emplace_back(text);
        record.GetArguments().push_back(typed);
    }
    const auto again = ReadText(WriteToString(file));
    // A string that ended too early or too late would swallow or break the records behind it, so
    // the count is asserted before the two lists are compared by index.
    ASSERT_EQ(again->GetDataRecords().size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
    {
        const auto& arguments = again->GetDataRecords()[i].GetArguments();
        ASSERT_EQ(arguments.size(), 2u) << KorvexTest::N(texts[i]);
        EXPECT_EQ(arguments[0].GetUnescapedStringValue(), texts[i]) << KorvexTest::N(texts[i]);
        EXPECT_EQ(arguments[1].GetItems().at(0).GetUnescapedStringValue(), texts[i]) << KorvexTest::N(texts[i]);
    }
}
