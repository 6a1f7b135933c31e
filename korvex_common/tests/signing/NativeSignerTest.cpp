// The native signer package: its argument vector, and runs of the packed stand-in.

#include "NativeSignerTestSupport.h"

#include "KorvexBuiltPaths.h"
#include "Signing/JavaSignerHelper.h"

#include <gtest/gtest.h>

using SigningTest::ErrorOf;

namespace
{
using Args = std::vector<std::string>;

// The first expected entry is the program itself; "S" takes its place in the cases, since the
// function puts in whatever path it is given.
struct ArgumentsCase
{
    const char* name;
    SignerRunParameters parameters;
    Args expected;
};

// Of the negative numbers -1 alone means not given. The cases below show that 0 is passed on as a
// real count and -5 and -2 are passed on as they are.
SignerRunParameters WithNumbers(int remaining, int monthly)
{
    SignerRunParameters p;
    p.remainingTimeStamps = remaining;
    p.monthlyLimit = monthly;
    return p;
}

// The same set of options that the signing flow hands over: configuration, both counts, reset date
// and language.
SignerRunParameters NativePath()
{
    SignerRunParameters p;
    p.config = L"/tmp/x/abc.tmp";
    p.remainingTimeStamps = 3;
    p.monthlyLimit = 50;
    p.resetDate = L"2026-01-01";
    p.language = L"cs";
    return p;
}

// Covers the options that NativePath leaves out and turns both switches on. The counts keep their
// defaults and so must not appear in the result.
SignerRunParameters EveryText()
{
    SignerRunParameters p;
    p.input = L"in.pdf";
    p.directory = L"dir";
    p.filelist = L"list.txt";
    p.output = L"out folder";
    p.image = L"img.png";
    p.thumbprint = L"AB12";
    p.reason = L"Approved by me";
    p.location = L"Praha";
    p.contact = L"a@b.cz";
    p.consoleOutput = true;
    p.includeSignatureText = true;
    return p;
}

// The two switches are written in each case, as "true" or "false", while the other options appear
// only if their field was set. The order is fixed, so the vectors are compared entry by entry.
const ArgumentsCase ArgumentsCases[] = {
    {"defaults", SignerRunParameters(), {"S", "--consoleOutput", "false", "--includeSignatureText", "false"}},
    {"zero stamps present, -1 absent",
     WithNumbers(0, -1),
     {"S", "--consoleOutput", "false", "--includeSignatureText", "false", "--remainingTimeStamps", "0"}},
    {"other negatives passed on",
     WithNumbers(-5, -2),
     {"S", "--consoleOutput", "false", "--includeSignatureText", "false", "--remainingTimeStamps", "-5",
      "--monthlyLimit", "-2"}},
    {"native path in order",
     NativePath(),
     {"S", "--config", "/tmp/x/abc.tmp", "--consoleOutput", "false", "--includeSignatureText", "false",
      "--remainingTimeStamps", "3", "--monthlyLimit", "50", "--resetDate", "2026-01-01", "--language", "cs"}},
    // A value with blanks stays one argument.
    {"every text in order",
     EveryText(),
     {"S",
      "--input",
      "in.pdf",
      "--directory",
      "dir",
      "--filelist",
      "list.txt",
      "--output",
      "out folder",
      "--image",
      "img.png",
      "--thumbprint",
      "AB12",
      "--reason",
      "Approved by me",
      "--location",
      "Praha",
      "--contact",
      "a@b.cz",
      "--consoleOutput",
      "true",
      "--includeSignatureText",
      "true"}},
};

TEST(NativeSignerArguments, OptionsFollowTheFieldsInOrder)
{
    for (const ArgumentsCase& c : ArgumentsCases)
        EXPECT_EQ(JavaSignerHelper::NativeSignerArguments(L"S", c.parameters), c.expected) << c.name;
}

// Makes these helpers public, because the functions in the table of damaged packages stand outside
// the class and call them on the fixture they are given.
class NativeSignerPackageTest : public SigningTest::NativeSignerFixture
{
public:
    using NativeSignerFixture::Encrypt;
    using NativeSignerFixture::PackedStandin;
    using NativeSignerFixture::Zip;
};

TEST_F(NativeSignerPackageTest, ThePackedSignerRunsAndItsExitCodeIsReturned)
{
    setenv("KX_NATIVE_SIGNER_EXIT", "7", 1);
    SignerRunParameters p;
    p.language = L"cs";
    p.resetDate = L"1. 1. 2027"; // blanks reach the signer within one argument
    p.remainingTimeStamps = 0;
    // This run has a listener and the next test passes a null pointer; both are accepted.
    SignerDummyProgressListener listener;
    EXPECT_EQ(JavaSignerHelper::DecompressAndRun(p, &listener), 7);

    const Args argv = ReceiptArguments();
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(std::filesystem::path(argv[0]).filename(), "kxsigner_win.exe");
    EXPECT_EQ(Args(argv.begin() + 1, argv.end()),
              Args({"--consoleOutput", "false", "--includeSignatureText", "false", "--remainingTimeStamps",
                    "0", "--resetDate", "1. 1. 2027", "--language", "cs"}));
    // The signer ran from a run folder of the temporary folder, gone now with tmp.zip.
    EXPECT_EQ(std::filesystem::path(argv[0]).parent_path().parent_path().string() + "/", TempFolder());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(argv[0]).parent_path()));
    EXPECT_EQ(TempEntries(), std::vector<std::string>());
    const std::string log = LogText();
    EXPECT_NE(log.find("Decompressed zip to temp directory: "), std::string::npos);
    EXPECT_NE(log.find("Execution result: 7"), std::string::npos);
    EXPECT_NE(log.find("Temporary directory cleaned up: "), std::string::npos);
}

TEST_F(NativeSignerPackageTest, EveryOptionReachesTheSignerAsGiven)
{
    // The stand-in refuses options it does not know, so this run shows the options are the signer's.
    const auto unknown = KorvexTest::RunCommand({KORVEX_NATIVE_SIGNER_STANDIN, "--nonsense", "1"});
    EXPECT_EQ(unknown.exitCode, 2) << unknown.output;
    EXPECT_EQ(JavaSignerHelper::DecompressAndRun(EveryText(), nullptr), 0);
    const Args argv = ReceiptArguments();
    ASSERT_FALSE(argv.empty());
    // The expected vector is built from the path the signer really had, as the run folder's name
    // is not known beforehand. Order and values of the options are compared with it.
    EXPECT_EQ(JavaSignerHelper::NativeSignerArguments(KorvexTest::W(argv[0]), EveryText()), argv);
}

struct DamagedPackage
{
    const char* name;
    // A function and not a finished package, because the table is built before a fixture exists.
    // The lambdas capture nothing; otherwise they would not convert to this pointer.
    std::string (*make)(NativeSignerPackageTest&);
    std::string error; // the start of the error text
};

// The last decrypted byte gives the length of the padding, 1 to 16. In the first two cases 31
// letters and one chosen byte fill two blocks of 16 with no padding added, so 0 and 17 are read as
// lengths just outside the range. The 40 bytes of the partial block are two blocks and a half. The
// last two cases decrypt properly and fail at unpacking, which their other error text shows.
const DamagedPackage DamagedPackages[] = {
    {"last byte 0", [](NativeSignerPackageTest& t) { return t.Encrypt(std::string(31, 'z') + '\0', false); },
     "Invalid padding length during AES decryption."},
    {"last byte 17",
     [](NativeSignerPackageTest& t) { return t.Encrypt(std::string(31, 'z') + '\x11', false); },
     "Invalid padding length during AES decryption."},
    {"empty", [](NativeSignerPackageTest&) { return std::string(); },
     "Invalid padding length during AES decryption."},
    {"partial block", [](NativeSignerPackageTest& t) { return t.PackedStandin().substr(0, 40); },
     "Invalid padding length during AES decryption."},
    {"not an archive", [](NativeSignerPackageTest& t) { return t.Encrypt("no zip here"); },
     "Failed to decompress zip file: "},
    {"archive cut short", [](NativeSignerPackageTest& t) { return t.Encrypt(t.Zip().substr(0, 200)); },
     "Failed to decompress zip file: "},
};

TEST_F(NativeSignerPackageTest, ADamagedPackageFailsAndLeavesNoRunFolder)
{
    for (const DamagedPackage& c : DamagedPackages)
    {
        WritePackage(c.make(*this));
        const std::string error =
            ErrorOf([] { JavaSignerHelper::DecompressAndRun(SignerRunParameters(), nullptr); });
        // Looks for the table's text at the very beginning only, since the unpacking errors go on
        // after it.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
        EXPECT_EQ(TempEntries(), std::vector<std::string>()) << c.name;
        EXPECT_NE(LogText().find("DecompressAndRun encountered an error: " + error), std::string::npos)
            << c.name;
    }
    // Checked once for all cases: none of them came as far as starting the signer.
    EXPECT_FALSE(std::filesystem::exists(ReceiptPath()));
}

TEST_F(NativeSignerPackageTest, AMissingPackageFailsToRead)
{
    std::filesystem::remove(PackagePath());
    const std::string error =
        ErrorOf([] { JavaSignerHelper::DecompressAndRun(SignerRunParameters(), nullptr); });
    // A missing file is reported as such, with its path, and not as the padding error that an
    // empty package gives.
    EXPECT_EQ(error, "Failed to read file: " + PackagePath());
    EXPECT_EQ(TempEntries(), std::vector<std::string>());
}

TEST_F(NativeSignerPackageTest, AnArchiveWithoutTheSignerGivesMinusOne)
{
    const std::string folder = m_dir.File("other");
    std::filesystem::create_directories(folder);
    KorvexTest::WriteFileBytes(folder + "/readme.txt", "no signer here");
    // The archive itself is sound and merely lacks the signer, so decryption and unpacking
    // succeed. With -j the file is stored without its folder.
    ASSERT_EQ(KorvexTest::RunCommand({"zip", "-j", "-q", folder + "/o.zip", folder + "/readme.txt"}).exitCode,
              0);
    WritePackage(Encrypt(KorvexTest::ReadFileBytes(folder + "/o.zip")));
    // This outcome is a return value and no exception, unlike a package that cannot be unpacked.
    EXPECT_EQ(JavaSignerHelper::DecompressAndRun(SignerRunParameters(), nullptr), -1);
    EXPECT_EQ(TempEntries(), std::vector<std::string>());
}

TEST_F(NativeSignerPackageTest, ThePackageKeyIsASetting)
{
    const std::string otherKey = "00112233445566778899aabbccddeeff";
    WritePackage(Encrypt(Zip(), true, otherKey));
    // Under the built-in key it decrypts to nothing usable.
    EXPECT_NE(ErrorOf([] { JavaSignerHelper::DecompressAndRun(SignerRunParameters(), nullptr); }),
              "(no exception)");
    // No receipt exists up to here, so the one found at the end must come from the second run.
    EXPECT_TRUE(ReceiptArguments().empty());
    // The package on disk stays the same; the key in the settings is all that changes between the
    // two runs.
    KorvexTest::ServedSettings settings(m_dir.File("config.ini"),
                                        "[Zentrak]\nSignerPackageKey=" + otherKey + "\n");
    EXPECT_EQ(JavaSignerHelper::DecompressAndRun(SignerRunParameters(), nullptr), 0);
    EXPECT_FALSE(ReceiptArguments().empty());
}
} // namespace
