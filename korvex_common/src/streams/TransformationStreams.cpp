/*
 * Runs bytes through an MTransformation on their way from a source or to a target, so that callers
 * may read and write pieces of whatever size. Reading pulls: Read hands out the decoded bytes left
 * in m_output, then FillInput tops up m_input and a Transform call decodes more. Writing pushes:
 * Write gathers bytes in m_input, and Pump sends them through m_output on to the target. Input
 * that a Transform call leaves stays at the front of m_input and is offered again. A writer must
 * end with Flush, which passes on the short tail, before Close.
 */
#include "streams/TransformationStreams.h"

#include "Exceptions.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace
{
// Both buffers of a transformation stream hold this many blocks.
constexpr size_t kBlocksPerBuffer = 64;

// A block size of 16 gives 1024 bytes; zero or a negative size counts as 1 and gives 64, so a
// buffer is never empty.
size_t BufferSize(int blockSize)
{
    return kBlocksPerBuffer * static_cast<size_t>(std::max(blockSize, 1));
}
} // namespace

void TransformationBuffer::Consume(size_t count)
{
    // Clamping keeps m_length from wrapping below zero. The rest is moved with memmove, since
    // source and destination overlap when more is kept than dropped.
    count = std::min(count, m_length);
    if (count == 0)
        return;
    m_length -= count;
    if (m_length > 0)
        std::memmove(m_bytes.data(), m_bytes.data() + count, m_length);
}

// ---- TransformationInputStream --------------------------------------------------------

TransformationInputStream::TransformationInputStream(InputStream& source, bool ownsSource,
                                                     MTransformation& transformation, bool ownsTransformation)
    : FilterInputStream(source, ownsSource), m_output(BufferSize(transformation.GetOutputBlockSize())),
      m_input(BufferSize(transformation.GetInputBlockSize())), m_transformation(&transformation),
      m_ownsTransformation(ownsTransformation)
{
}

TransformationInputStream::TransformationInputStream(InputStream& source, MTransformation& transformation)
    : TransformationInputStream(source, false, transformation, false)
{
}

// The pointer is dereferenced at once, so it must not be null; the same holds for the other
// constructors that take over a pointer.
TransformationInputStream::TransformationInputStream(InputStream* source, MTransformation& transformation)
    : TransformationInputStream(*source, true, transformation, false)
{
}

TransformationInputStream::TransformationInputStream(InputStream& source, MTransformation* transformation)
    : TransformationInputStream(source, false, *transformation, true)
{
}

TransformationInputStream::TransformationInputStream(InputStream* source, MTransformation* transformation)
    : TransformationInputStream(*source, true, *transformation, true)
{
}

TransformationInputStream::~TransformationInputStream()
{
    if (m_ownsTransformation)
        delete m_transformation;
}

void TransformationInputStream::FillInput()
{
    // Short reads are joined until the buffer is full, so the transformation sees small pieces
    // only near the end of the source. A result of zero or less ends the filling.
    while (m_input.Room() > 0)
    {
        const int64_t got = m_source->Read(m_input.End(), m_input.Room());
        if (got <= 0)
            break;
        m_input.Grow(static_cast<size_t>(got));
    }
}

int64_t TransformationInputStream::Read(void* buffer, size_t count)
{
    if (count == 0)
        return 0;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t delivered = 0;
    for (;;)
    {
        // With 1024-byte buffers, a request for 100 bytes decodes up to 1024 into m_output, and
        // the next turn copies 100 and leaves 924 for later calls.
        const size_t take = std::min(count - delivered, m_output.Length());
        std::memcpy(out + delivered, m_output.Data(), take);
        m_output.Consume(take);
        delivered += take;
        if (delivered == count)
            break;

        // The output side is empty here. A request at least as large as it is decoded
        // straight into the caller's buffer, which saves a copy and nothing else changes.
        FillInput();
        const bool pending = m_input.Length() > 0;
        // Decoding directly only when the request holds a full output buffer also keeps the output
        // from getting too small: ZlibTransformation refuses fewer than 16 bytes.
        const bool direct = count - delivered >= m_output.Capacity();
        unsigned char* target = direct ? out + delivered : m_output.Data();
        int produced =
            static_cast<int>(direct ? std::min<size_t>(count - delivered, INT_MAX) : m_output.Capacity());
        const int consumed = m_transformation->Transform(m_input.Data(), static_cast<int>(m_input.Length()),
                                                         target, &produced);
        // An error counts only while input was pending. Without input, inflate reports that it
        // could make no progress, which is the normal way to the end here.
        if (consumed < 0)
        {
            if (pending)
                throw KXException(consumed, "");
            break; // nothing left to decode: the data has ended
        }
        m_input.Consume(static_cast<size_t>(consumed));
        produced = std::max(produced, 0);
        if (direct)
            delivered += static_cast<size_t>(produced);
        else
            m_output.Grow(static_cast<size_t>(produced));
        if (consumed == 0 && produced == 0)
            break; // neither consumed nor produced: no more data
    }
    // The end is -1 only when this call delivered nothing; a short count comes first, and 0 is
    // kept for a request of no bytes.
    return delivered > 0 ? static_cast<int64_t>(delivered) : -1;
}

void TransformationInputStream::Reset()
{
    // Both buffers must be emptied along with the source, or bytes decoded before the reset would
    // be delivered ahead of the new ones.
    m_source->Reset();
    m_input.Clear();
    m_output.Clear();
    m_transformation->Reset();
}

// ---- TransformationOutputStream -------------------------------------------------------

TransformationOutputStream::TransformationOutputStream(OutputStream& target, bool ownsTarget,
                                                       MTransformation& transformation,
                                                       bool ownsTransformation)
    : FilterOutputStream(target, ownsTarget), m_output(BufferSize(transformation.GetOutputBlockSize())),
      m_input(BufferSize(transformation.GetInputBlockSize())), m_transformation(&transformation),
      m_ownsTransformation(ownsTransformation)
{
}

TransformationOutputStream::TransformationOutputStream(OutputStream& target, MTransformation& transformation)
    : TransformationOutputStream(target, false, transformation, false)
{
}

TransformationOutputStream::TransformationOutputStream(OutputStream* target, MTransformation& transformation)
    : TransformationOutputStream(*target, true, transformation, false)
{
}

TransformationOutputStream::TransformationOutputStream(OutputStream& target, MTransformation* transformation)
    : TransformationOutputStream(target, false, *transformation, true)
{
}

TransformationOutputStream::TransformationOutputStream(OutputStream* target, MTransformation* transformation)
    : TransformationOutputStream(*target, true, *transformation, true)
{
}

TransformationOutputStream::~TransformationOutputStream()
{
    try
    {
        // Flush needs the transformation, so it runs before the delete. After an earlier Flush
        // with no Write since, it returns at once.
        Flush();
    }
    catch (const std::exception&)
    {
        // A destructor must not throw; the target could not take the tail.
    }
    if (m_ownsTransformation)
        delete m_transformation;
}

int TransformationOutputStream::TransformOnce(const unsigned char* input, size_t length, int& produced)
{
    // The count goes in as the room available and comes back as the bytes written. m_output is
    // scratch space here: its length stays 0 and each call starts at its front.
    produced = static_cast<int>(m_output.Capacity());
    const int consumed =
        m_transformation->Transform(input, static_cast<int>(length), m_output.Data(), &produced);
    if (consumed < 0)
        throw KXException(consumed, "");
    if (produced > 0)
        m_target->Write(reinterpret_cast<const char*>(m_output.Data()), static_cast<size_t>(produced));
    return consumed;
}

size_t TransformationOutputStream::Pump(const unsigned char* input, size_t length)
{
    const size_t block = static_cast<size_t>(std::max(m_transformation->GetInputBlockSize(), 1));
    // Tells a run of whole blocks from a tail. A run must stop before a remainder shorter than a
    // block, because ZlibTransformation takes such a piece as the end of the stream. Of 1024 bytes
    // it takes 1016, and the 8 left over wait in m_input.
    const bool startedWithBlock = length >= block;
    const int outputCapacity = static_cast<int>(m_output.Capacity());
    size_t total = 0;
    for (;;)
    {
        int produced = 0;
        const int consumed = TransformOnce(input + total, length - total, produced);
        total += static_cast<size_t>(consumed);
        const bool outputFull = produced >= outputCapacity;
        if (consumed == 0 && !outputFull)
            return total; // no progress possible now
        if (length - total >= block)
            continue;
        // A tail is offered again as long as the output came back full, since the transformation
        // may hold more: this drains what deflate still has to write when it finishes.
        if (startedWithBlock || !outputFull)
            return total;
    }
}

void TransformationOutputStream::Pump()
{
    m_input.Consume(Pump(m_input.Data(), m_input.Length()));
}

void TransformationOutputStream::Write(const char* data, size_t count)
{
    m_flushed = false;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    while (count > 0)
    {
        // Only an empty m_input allows the shortcut, or the bytes would overtake those waiting.
        // Writing 3000 bytes to a deflater takes it once, keeps 8, then fills the buffer with 1016
        // more, pumps, and leaves 960 added to the 8 kept.
        if (m_input.Length() == 0 && count >= m_input.Capacity())
        {
            // A whole buffer's worth is transformed where it lies: the same calls a full
            // input buffer would get, without copying it there first.
            const size_t chunk = m_input.Capacity();
            const size_t consumed = Pump(bytes, chunk);
            std::memcpy(m_input.End(), bytes + consumed, chunk - consumed);
            m_input.Grow(chunk - consumed);
            bytes += chunk;
            count -= chunk;
        }
        else
        {
            const size_t piece = std::min(count, m_input.Room());
            std::memcpy(m_input.End(), bytes, piece);
            m_input.Grow(piece);
            bytes += piece;
            count -= piece;
        }
        if (m_input.Room() == 0)
        {
            Pump();
            // With no room left the next piece would be empty and the loop would never end.
            if (m_input.Room() == 0)
                throw KXException("Transformation output stream cannot accept more data");
        }
    }
}

void TransformationOutputStream::Flush()
{
    if (m_flushed)
        return;
    const size_t block = static_cast<size_t>(std::max(m_transformation->GetInputBlockSize(), 1));
    // Taken before the loop empties the buffer. With 40 bytes, zlib gets 32 and then 8, which
    // finishes the stream; with 16 it gets one whole block, and the empty call below has to finish
    // it.
    const size_t pendingAtStart = m_input.Length();
    while (m_input.Length() > 0)
    {
        const size_t before = m_input.Length();
        Pump();
        if (m_input.Length() == before)
            break; // the transformation takes nothing more
    }
    // An empty call lets deflate finish its stream when the last piece it saw was a
    // whole block (it only finishes on a short piece).
    if (pendingAtStart % block == 0)
        Pump();
    m_input.Clear();
    // Set before the target is flushed: if that throws, the destructor does not end the
    // transformation a second time.
    m_flushed = true;
    m_target->Flush();
}

void TransformationOutputStream::Close()
{
    m_target->Close();
}
