// The one file of a form body (multipart/form-data), read as it comes: the file part's bytes
// whole and alone, whatever the reads' sizes and wherever a boundary falls, and the bodies
// that hold no one file, or do not read as a form, told apart.
#include "Network/MultipartFilePart.h"
#include "Network/HTTPHeaders.h"
#include "streams/InputStream.h"
#include "streams/StringStreams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using Outcome = MultipartFilePart::Outcome;

// Hands its bytes over a few at a time, the counts going round the list given.
class PacedStream : public InputStream
{
public:
    PacedStream(const std::string& bytes, std::vector<size_t> counts)
        : m_bytes(bytes), m_counts(std::move(counts))
    {
    }
    int64_t Read(void* buffer, size_t count) override
    {
        if (m_at == m_bytes.size())
            return -1;
        const size_t paced = std::min({count, m_counts[m_turn++ % m_counts.size()], m_bytes.size() - m_at});
        std::memcpy(buffer, m_bytes.data() + m_at, paced);
        m_at += paced;
        return static_cast<int64_t>(paced);
    }

private:
    const std::string& m_bytes;
    std::vector<size_t> m_counts;
    size_t m_at = 0;
    size_t m_turn = 0;
};

struct Extracted
{
    Outcome outcome = Outcome::Malformed;
    int begun = 0;
    std::string name; // the file part's Content-Disposition
    std::string bytes;
};

Extracted Extract(InputStream& body, const std::string& boundary)
{
    Extracted result;
    result.outcome = MultipartFilePart::Extract(
        body, boundary,
        [&](const HTTPHeaders& head)
        {
            ++result.begun;
            head.GetHeaderPart("Content-Disposition", "filename", result.name);
        },
        [&](const char* data, size_t count) { result.bytes.append(data, count); });
    return result;
}

Extracted Extract(const std::string& body, const std::string& boundary)
{
    StringInputStream stream(body);
    return Extract(stream, boundary);
}

// A field part and a file part as browsers write them.
std::string Field(const std::string& boundary, const std::string& name, const std::string& value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
}
std::string File(const std::string& boundary, const std::string& fileName, const std::string& bytes)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
}
std::string Close(const std::string& boundary)
{
    return "--" + boundary + "--\r\n";
}

TEST(MultipartFilePart, FormsAreToldApartAndTheFileIsHandedOverAlone)
{
    const std::string b = "----WebKitFormBoundaryq1w2e3r4t5y6u7i8";
    const std::string csv = "wall;W1\r\n--" + b.substr(0, 10) + "\r\n\r\n--";
    const std::string whole = File(b, "a.txt", "AAAA");
    struct Case
    {
        const char* name;
        std::string body;
        Outcome outcome;
        std::string fileName;
        std::string bytes;
    };
    const Case cases[] = {
        {"a file beside fields",
         Field(b, "note", "hello") + File(b, "walls \xC5\xBE.csv", csv) + Field(b, "n", "2") + Close(b),
         Outcome::OneFile, "walls \xC5\xBE.csv", csv},
        {"an empty file", File(b, "empty.bin", "") + Close(b), Outcome::OneFile, "empty.bin", ""},
        {"a preamble and an epilogue", "preamble\r\n" + File(b, "a.txt", "A") + Close(b) + "epilogue --" + b,
         Outcome::OneFile, "a.txt", "A"},
        {"padding after a boundary",
         "--" + b + " \t\r\nContent-Disposition: form-data; name=f; filename=p.txt\r\n\r\nP\r\n" + Close(b),
         Outcome::OneFile, "p.txt", "P"},
        {"a file field left empty beside the file", File(b, "", "") + File(b, "x.zip", "PK") + Close(b),
         Outcome::OneFile, "x.zip", "PK"},
        {"fields only", Field(b, "note", "hello") + Close(b), Outcome::NoFile, "", ""},
        {"no part", Close(b), Outcome::NoFile, "", ""},
        {"two files", File(b, "a.txt", "A") + File(b, "b.txt", "B") + Close(b), Outcome::SeveralFiles,
         "a.txt", "A"},
        {"no closing boundary", File(b, "a.txt", "A"), Outcome::Malformed, "a.txt", "A"},
        {"cut in the file", whole.substr(0, whole.size() - 4), Outcome::Malformed, "a.txt", ""},
        {"no boundary at all", "just bytes", Outcome::Malformed, "", ""},
        {"a boundary not ending its line", "--" + b + "x\r\n\r\nA\r\n" + Close(b), Outcome::Malformed, "",
         ""},
        {"a header block without its end",
         "--" + b + "\r\nContent-Disposition: form-data; filename=a\r\n" +
             std::string(MultipartFilePart::MaxPartHeadBytes, 'h'),
         Outcome::Malformed, "", ""},
        {"a header block past its bound",
         "--" + b + "\r\nX: " + std::string(MultipartFilePart::MaxPartHeadBytes, 'h') + "\r\n\r\nA\r\n" +
             Close(b),
         Outcome::Malformed, "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Read in one go, and a byte or a few at a time: the same.
        for (const std::vector<size_t>& counts : {std::vector<size_t>{SIZE_MAX}, {1}, {3, 1, 7}})
        {
            PacedStream stream(c.body, counts);
            const Extracted got = Extract(stream, b);
            EXPECT_EQ(got.outcome, c.outcome) << counts.front();
            EXPECT_EQ(got.name, c.fileName);
            if (c.outcome == Outcome::OneFile || c.outcome == Outcome::SeveralFiles)
            {
                EXPECT_EQ(got.bytes, c.bytes);
            }
            EXPECT_EQ(got.begun, c.fileName.empty() ? 0 : 1);
        }
    }
}

TEST(MultipartFilePart, OnlyBoundariesALineCanCarryAreUsed)
{
    EXPECT_TRUE(MultipartFilePart::IsUsableBoundary("b"));
    EXPECT_TRUE(MultipartFilePart::IsUsableBoundary(std::string(MultipartFilePart::MaxBoundaryLength, 'b')));
    for (const std::string& refused :
         {std::string(), std::string(MultipartFilePart::MaxBoundaryLength + 1, 'b'), std::string("a\r\nb"),
          std::string("a\0b", 3)})
    {
        EXPECT_FALSE(MultipartFilePart::IsUsableBoundary(refused));
        EXPECT_EQ(Extract(File("b", "a.txt", "A") + Close("b"), refused).outcome, Outcome::Malformed);
    }
}

// A file of megabytes whose bytes look like the boundary's beginning everywhere (CR LF and
// dashes, the boundary less its last character): handed over whole, with the closing
// boundary at every offset of a read block around the block's end.
TEST(MultipartFilePart, ALargeFileWithNearBoundariesEverywhereIsHandedOverWhole)
{
    const std::string b = "XyZ0123456789";
    const std::string near = "\r\n--" + b.substr(0, b.size() - 1);
    std::string bytes;
    for (size_t i = 0; bytes.size() < 3 * 1024 * 1024; ++i)
        bytes += near + static_cast<char>('a' + i % 26) + "\r\n-" + static_cast<char>(i % 251);
    const std::string head =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n";
    const size_t block = MultipartFilePart::ReadBlockBytes;
    for (size_t shift = 0; shift < near.size() + 8; ++shift)
    {
        // The file ends (and the closing boundary begins) this far around a block's end.
        const size_t length =
            (bytes.size() / block) * block - head.size() - 2 + shift - (near.size() + 4) / 2;
        const std::string file = bytes.substr(0, length);
        const std::string body = head + file + "\r\n" + Close(b);
        const Extracted got = Extract(body, b);
        ASSERT_EQ(got.outcome, Outcome::OneFile) << shift;
        ASSERT_TRUE(got.bytes == file)
            << shift << ": " << got.bytes.size() << " of " << file.size() << " bytes";
    }
}
} // namespace
