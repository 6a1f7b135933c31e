#include "Network/MultipartFilePart.h"

#include "CUtils.h"
#include "streams/InputStream.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace
{
using Searcher = std::boyer_moore_searcher<const char*>;

// The body as it is read: the bytes not yet taken, a block at a time. Taken bytes are
// dropped before the next block comes, so what is kept is the block and at most one header
// block or one delimiter's length before it.
class BodyReader
{
public:
    // The CR LF a delimiter begins with stands for the line end before the first one too.
    explicit BodyReader(InputStream& body) : m_body(body), m_buffer("\r\n") {}

    const char* Data() const { return m_buffer.data() + m_position; }
    size_t Available() const { return m_buffer.size() - m_position; }
    void Take(size_t count) { m_position += count; }

    // One more block; false at the end of the body.
    bool More()
    {
        if (m_ended)
            return false;
        m_buffer.erase(0, m_position);
        m_position = 0;
        const size_t kept = m_buffer.size();
        m_buffer.resize(kept + MultipartFilePart::ReadBlockBytes);
        const int64_t count = m_body.Read(&m_buffer[kept], MultipartFilePart::ReadBlockBytes);
        m_buffer.resize(kept + (count > 0 ? static_cast<size_t>(count) : 0));
        m_ended = count < 0;
        return !m_ended || m_buffer.size() > kept;
    }

    // At least count bytes at hand; false when the body ends before.
    bool Ensure(size_t count)
    {
        while (Available() < count)
            if (!More())
                return false;
        return true;
    }

    // Goes on to the next delimiter, handing what comes before it to the sink (if any);
    // false when the body ends without one.
    bool SkipTo(const Searcher& delimiter, size_t delimiterLength, const MultipartFilePart::FileBytes* sink)
    {
        for (;;)
        {
            const char* begin = Data();
            const char* end = begin + Available();
            const char* found = delimiter(begin, end).first;
            // Without it, the last bytes may be the delimiter's start: they wait for the next block.
            const size_t before = found != end ? static_cast<size_t>(found - begin)
                                               : Available() - std::min(Available(), delimiterLength - 1);
            if (sink != nullptr && before > 0)
                (*sink)(begin, before);
            Take(before);
            if (found != end)
                return true;
            if (!More())
                return false;
        }
    }

private:
    InputStream& m_body;
    std::string m_buffer;
    size_t m_position = 0;
    bool m_ended = false;
};

// The part's header block with its empty line (an empty block is that line alone); false
// when it is longer than its bound or the body ends first.
bool ReadPartHead(BodyReader& reader, HTTPHeaders& head)
{
    if (!reader.Ensure(2))
        return false;
    if (reader.Data()[0] == '\r' && reader.Data()[1] == '\n')
    {
        reader.Take(2);
        return true;
    }
    const std::string_view emptyLine("\r\n\r\n");
    size_t searched = 0;
    for (;;)
    {
        const std::string_view text(reader.Data(),
                                    std::min(reader.Available(), MultipartFilePart::MaxPartHeadBytes));
        const size_t end = text.find(emptyLine, searched > 3 ? searched - 3 : 0);
        if (end != std::string_view::npos)
        {
            head.Parse(std::string(text.substr(0, end + emptyLine.size())), false);
            reader.Take(end + emptyLine.size());
            return true;
        }
        if (text.size() >= MultipartFilePart::MaxPartHeadBytes)
            return false;
        searched = text.size();
        if (!reader.More())
            return false;
    }
}

// After a delimiter: "--" ends the body; otherwise blanks may pad the line before its end.
enum class LineEnd
{
    Part,
    Close,
    Malformed
};

LineEnd ReadDelimiterLineEnd(BodyReader& reader)
{
    if (!reader.Ensure(2))
        return LineEnd::Malformed;
    if (reader.Data()[0] == '-' && reader.Data()[1] == '-')
        return LineEnd::Close;
    size_t padding = 0;
    while (reader.Ensure(padding + 1) && (reader.Data()[padding] == ' ' || reader.Data()[padding] == '\t'))
        if (++padding > MultipartFilePart::MaxPartHeadBytes)
            return LineEnd::Malformed;
    if (!reader.Ensure(padding + 2) || reader.Data()[padding] != '\r' || reader.Data()[padding + 1] != '\n')
        return LineEnd::Malformed;
    reader.Take(padding + 2);
    return LineEnd::Part;
}
} // namespace

bool MultipartFilePart::IsUsableBoundary(const std::string& boundary)
{
    if (boundary.empty() || boundary.size() > MaxBoundaryLength)
        return false;
    // No line break or control character: the delimiter is a line of its own.
    for (const char c : boundary)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool MultipartFilePart::NamesAFile(const HTTPHeaders& partHead)
{
    std::string name;
    for (const char* parameter : {"filename*", "filename"})
        if (partHead.GetHeaderPart("Content-Disposition", parameter, name) &&
            !CUtils::Trim(name, " \"").empty())
            return true;
    return false;
}

MultipartFilePart::Outcome MultipartFilePart::Extract(InputStream& body, const std::string& boundary,
                                                      const BeginFile& begin, const FileBytes& bytes)
{
    if (!IsUsableBoundary(boundary))
        return Outcome::Malformed;
    const std::string delimiter = "\r\n--" + boundary;
    // Linear in the body whatever it holds: the search never goes back further than the
    // delimiter's length.
    const Searcher searcher(delimiter.data(), delimiter.data() + delimiter.size());
    BodyReader reader(body);
    // The preamble, if any, is skipped.
    if (!reader.SkipTo(searcher, delimiter.size(), nullptr))
        return Outcome::Malformed;
    bool haveFile = false;
    for (;;)
    {
        reader.Take(delimiter.size());
        const LineEnd lineEnd = ReadDelimiterLineEnd(reader);
        if (lineEnd == LineEnd::Malformed)
            return Outcome::Malformed;
        if (lineEnd == LineEnd::Close)
            return haveFile ? Outcome::OneFile : Outcome::NoFile; // the epilogue is not read
        HTTPHeaders head;
        if (!ReadPartHead(reader, head))
            return Outcome::Malformed;
        const bool file = NamesAFile(head);
        if (file && haveFile)
            return Outcome::SeveralFiles;
        if (file)
        {
            haveFile = true;
            begin(head);
        }
        if (!reader.SkipTo(searcher, delimiter.size(), file ? &bytes : nullptr))
            return Outcome::Malformed;
    }
}
