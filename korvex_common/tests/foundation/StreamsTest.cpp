/*
 * Pins down the contract of the stream classes and of RefPtr: return values, limits, exception
 * texts, ownership and the moment at which bytes move on. Many tests make a chain of calls on one
 * stream, so an expected number follows from the position the earlier calls left, and adding or
 * moving a call shifts the ones after it. TrickleInputStream forces short reads on the input side,
 * while RecordingOutputStream shows when bytes reach a target and in what portions. Where an inner
 * block ends, the checks behind it look at what a destructor delivered, closed or released.
 */
#include "streams/Streams.h"
#include "CUtils.h"
#include "RefPtr.h"
#include "StreamTestHelpers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/stat.h>

using namespace StreamTest;

namespace
{
using KorvexTest::W;
TEST(StringStreams, ReadSkipAndAvailableFollowThePosition)
{
    const std::string abc = "abc";
    StringInputStream in(abc);
    char buffer[10];
    EXPECT_EQ(in.Read(buffer, 10), 3);
    EXPECT_EQ(in.Read(buffer, 10), -1);
    EXPECT_EQ(in.Available(), -1);
    // Skip returns the signed distance really moved. From the end at 3 it goes back to 1, so "bc"
    // is read next.
    EXPECT_EQ(in.Skip(-2), -2);
    EXPECT_EQ(in.Read(buffer, 10), 2);
    EXPECT_EQ(std::string(buffer, 2), "bc");

    EXPECT_EQ(in.Skip(-100), -3); // stops at the start
    EXPECT_EQ(in.Skip(100), 3);   // and at the end
    // Seek takes an absolute position, limits it to 0 through 3 and returns the position reached.
    EXPECT_EQ(in.Seek(-5), 0);
    EXPECT_EQ(in.Seek(99), 3);
    EXPECT_EQ(in.Seek(1), 1);
    EXPECT_EQ(in.Available(), 2);
    in.Reset();
    EXPECT_EQ(in.Read(buffer, 0), -1); // a request of nothing reports the end, as the class defines
    std::string text;
    // The string is replaced, not extended, and it is emptied when the end is reported.
    EXPECT_EQ(in.ReadToString(text, 2), 2);
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(in.ReadToString(text, 5), 1); // one Read, no loop
    EXPECT_EQ(text, "c");
    EXPECT_EQ(in.ReadToString(text, 5), -1);
    EXPECT_TRUE(text.empty());

    std::string sink = "x";
    // The stream appends to the string it is given, so the x already there stays in front.
    StringOutputStream out(sink);
    out.WriteString("yz");
    // 0x141 & 0xFF is 0x41, the letter A.
    out.WriteByte(0x141); // the low byte only
    out.WriteByte(static_cast<unsigned char>(0xFF));
    EXPECT_EQ(sink, std::string("xyzA\xFF"));
}

TEST(InputStreamBase, DefaultsOfTheRoot)
{
    // This source overrides just Read, Reset and Close, so Skip, ReadTimeout and Available below
    // are those of InputStream.
    TrickleInputStream in("0123456789", 3);
    char buffer[4];
    EXPECT_EQ(CatchKX([&] { in.Skip(-1); }).first, "Invalid negative skip");
    EXPECT_EQ(CatchKX([&] { in.ReadTimeout(buffer, 4, 10); }).first,
              "Timeout read not implemented by current stream class");
    // A timeout of 0 is accepted and acts as a plain Read, which yields 3 bytes because of the
    // step. Skip(5) moves on to 8, so Skip(100) finds only 2 more.
    EXPECT_EQ(in.ReadTimeout(buffer, 4, 0), 3);
    EXPECT_EQ(in.Skip(5), 5); // loops over short reads
    EXPECT_EQ(in.Skip(100), 2);
    EXPECT_EQ(in.Available(), 0);

    // Overrides only Read, so the call reaches the Reset of the root class, which throws.
    struct NoReset : InputStream
    {
        int64_t Read(void*, size_t) override { return -1; }
    } bare;
    EXPECT_EQ(CatchKX([&] { bare.Reset(); }).first,
              "Reset is not implemented by the subclass of InputStream");
}

// Each filter is read with several request sizes and over a source that trickles, so the
// result cannot depend on how the bytes arrive.
struct FilterCase
{
    const char* name;
    std::string source;
    // Builds a new filter for a new source in each round, since both carry a position that the
    // previous round used up.
    std::function<std::unique_ptr<InputStream>(InputStream&)> make;
    std::string expected;
};

TEST(StreamFilters, DeliverTheSameBytesForEveryReadSize)
{
    const std::string letters = "abcdefghij";
    const std::string data25 = Letters(25);
    // PartialInputStream takes the length first and the offset second: 5 from 3 is "defgh", and 50
    // from 8 ends early with the source at "ij". SuffixInputStream holds back the last bytes, so
    // 10 of 25 leaves the first 15.
    const std::vector<FilterCase> cases = {
        {"partial 5 from 3", letters,
         [](InputStream& s) { return std::make_unique<PartialInputStream>(s, 5, 3); }, "defgh"},
        {"partial past the source", letters,
         [](InputStream& s) { return std::make_unique<PartialInputStream>(s, 50, 8); }, "ij"},
        {"partial empty", letters,
         [](InputStream& s) { return std::make_unique<PartialInputStream>(s, 0, 0); }, ""},
        {"suffix 10 of 25", data25, [](InputStream& s) { return std::make_unique<SuffixInputStream>(s, 10); },
         data25.substr(0, 15)},
        {"suffix 10 of 10", letters,
         [](InputStream& s) { return std::make_unique<SuffixInputStream>(s, 10); }, ""},
        {"suffix 0", letters, [](InputStream& s) { return std::make_unique<SuffixInputStream>(s, 0); },
         letters},
    };
    for (const auto& c : cases)
    {
        for (size_t step : {size_t(1), size_t(4), size_t(1000)})
        {
            for (size_t readSize : {1, 3, 7, 64})
            {
                SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step) + " read " +
                             std::to_string(readSize));
                TrickleInputStream source(c.source, step);
                auto filter = c.make(source);
                EXPECT_EQ(ReadAllWith(*filter, readSize), c.expected);
                char byte;
                // ReadAllWith stops at the first negative result; one more Read shows that the end
                // is reported again and no held-back byte slips out.
                EXPECT_EQ(filter->Read(&byte, 1), -1);
            }
        }
    }
}

TEST(StreamFilters, SuffixKeepsTheTailAndRefusesShortSources)
{
    const std::string data = Letters(25);
    for (size_t readSize : {1, 3, 7, 64})
    {
        StringInputStream source(data);
        SuffixInputStream suffix(source, 10);
        EXPECT_EQ(ReadAllWith(suffix, readSize), data.substr(0, 15));
        // Read to its end, the filter keeps the 10 bytes it withheld, here P to Y.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(suffix.GetSuffix()), 10), data.substr(15));
    }
    const std::string seven = "1234567";
    // With 7 bytes the suffix of 10 cannot be filled, so the first Read throws instead of passing
    // on a part.
    StringInputStream shortSource(seven);
    SuffixInputStream suffix(shortSource, 10);
    char buffer[64];
    EXPECT_EQ(CatchKX([&] { suffix.Read(buffer, 64); }).first, "Stream is too short to get whole suffix");

    // Skipping backwards re-reads the suffix; Reset starts over.
    StringInputStream source(data);
    SuffixInputStream again(source, 10);
    EXPECT_EQ(again.Read(buffer, 5), 5);
    // From 5 back to 2, so the 13 bytes from index 2 up to the suffix at index 15 follow.
    EXPECT_EQ(again.Skip(-3), -3);
    EXPECT_EQ(ReadAllWith(again, 4), data.substr(2, 13));
    again.Reset();
    EXPECT_EQ(ReadAllWith(again, 64), data.substr(0, 15));
}

TEST(StreamFilters, PartialSkipsResetsAndReportsWhatIsLeft)
{
    const std::string letters = "abcdefghij";
    StringInputStream source(letters);
    PartialInputStream part(source, 5, 3);
    char buffer[8];
    // The source has 7 bytes from offset 3 on, but the range limits the answer to 5.
    EXPECT_EQ(part.Available(), 5);
    // Positions are relative to the range: 2, then back to 0, then on to 5, with the distance
    // moved as the result.
    EXPECT_EQ(part.Skip(2), 2);
    EXPECT_EQ(part.Skip(-10), -2); // not before the range
    EXPECT_EQ(part.Skip(10), 5);   // not past it
    EXPECT_EQ(part.Read(buffer, 0), -1);
    part.Reset();
    EXPECT_EQ(ReadAllWith(part, 2), "defgh");

    const std::string ab = "ab";
    StringInputStream tooShort(ab);
    // The constructor itself moves the source to the offset. Two bytes do not reach offset 5, so
    // no object comes into being.
    EXPECT_EQ(CatchKX([&] { PartialInputStream p(tooShort, 1, 5); }).first,
              "Failed to reset partial input stream");

    // A borrowed source is closed, not destroyed, when the filter goes.
    TrickleInputStream borrowed("xyz", 1);
    {
        PartialInputStream p(borrowed, 2, 0);
        EXPECT_EQ(ReadAllWith(p, 8), "xy");
        // Reading to the end does not close the source; only the end of the filter does.
        EXPECT_EQ(borrowed.closes, 0);
    }
    EXPECT_EQ(borrowed.closes, 1);
    // Given a pointer instead of a reference, the filter owns the source and deletes it.
    PartialInputStream owning(new TrickleInputStream("xyz", 1), 1,
                              1); // the sanitizers see a leak if not freed
    EXPECT_EQ(ReadAllWith(owning, 8), "y");
}

TEST(FileStreams, ReadSkipSeekAndErrors)
{
    KorvexTest::TempDir dir;
    const std::string path = dir.File("data.bin");
    const std::string content = Letters(100);
    KorvexTest::WriteFileBytes(path, content);

    FileInputStream in(W(path));
    char buffer[64];
    // Before the end has been seen, a request of nothing returns 0; the same request further down
    // returns -1.
    EXPECT_EQ(in.Read(buffer, 0), 0);
    EXPECT_EQ(in.Read(buffer, 40), 40);
    EXPECT_EQ(in.GetReadBytes(), 40);
    EXPECT_EQ(in.Available(), 60);
    // GetReadBytes follows the position and is no running total: going back 40 brings it to 0.
    EXPECT_EQ(in.Skip(-100), -40);
    EXPECT_EQ(in.GetReadBytes(), 0);
    EXPECT_EQ(in.Skip(1000), 100);
    EXPECT_EQ(in.Read(buffer, 10), -1);
    EXPECT_EQ(in.Read(buffer, 0), -1); // the end has been seen
    // Seek also lifts the end state left by the failed reads, so the last 2 of the 100 bytes can
    // be read again.
    EXPECT_EQ(in.Seek(98), 98);
    EXPECT_EQ(in.Read(buffer, 64), 2);
    EXPECT_EQ(std::string(buffer, 2), content.substr(98));
    in.Reset();
    EXPECT_EQ(ReadAllWith(in, 7), content);
    // An open stream has to be closed before Open may be called again.
    EXPECT_EQ(CatchKX([&] { in.Open(W(path), false); }).first, "File input stream is already opened");
    in.Close();
    EXPECT_EQ(CatchKX([&] { in.Read(buffer, 1); }).first, "File input stream is not opened");
    EXPECT_EQ(CatchKX([&] { in.Seek(0); }).first, "File input stream is not opened");
    in.Open(W(path), false); // reopening starts afresh
    EXPECT_EQ(in.GetReadBytes(), 0);
    EXPECT_EQ(in.Available(), 100);

    // The error code comes from the system, so a caller can tell a missing file from other
    // failures.
    const auto missing = CatchKX([&] { FileInputStream f(W(dir.File("missing"))); });
    EXPECT_EQ(missing, std::make_pair(std::string("Failed to read file info"), ENOENT));

    // The second argument of Open asks for a missing file to be created. It is empty, so the first
    // Read reports the end.
    FileInputStream created;
    created.Open(W(dir.File("created")), true);
    EXPECT_EQ(created.Read(buffer, 4), -1);
    struct stat info = {};
    EXPECT_EQ(stat(dir.File("created").c_str(), &info), 0);
}

TEST(FileStreams, OutputModes)
{
    KorvexTest::TempDir dir;
    const std::string path = dir.File("out.bin");
    {
        FileOutputStream out(W(path), FileOpenMode_CreateOrTruncate);
        out.WriteString("hello");
        // Writing goes on at the position sought and replaces one byte; the rest of "hello" stays.
        out.Seek(0);
        out.WriteString("J");
    }
    EXPECT_EQ(KorvexTest::ReadFileBytes(path), "Jello");
    {
        FileOutputStream out(W(path), FileOpenMode_Append);
        out.WriteString(" world");
        // After an explicit Close, writing, flushing and seeking all throw, and the destructor at
        // the end of the block has to cope with the closed file.
        out.Close();
        EXPECT_EQ(CatchKX([&] { out.WriteString("x"); }).first, "File output stream already closed");
        EXPECT_EQ(CatchKX([&] { out.Flush(); }).first, "File output stream already closed");
        EXPECT_EQ(CatchKX([&] { out.Seek(0); }).first, "File output stream already closed");
    }
    EXPECT_EQ(KorvexTest::ReadFileBytes(path), "Jello world");

    // CreateNew refuses an existing file, and the check after it shows that the refusal comes
    // before any truncation.
    EXPECT_EQ(CatchKX([&] { FileOutputStream out(W(path), FileOpenMode_CreateNew); }).first,
              "File output stream file already exists" + path);
    EXPECT_EQ(KorvexTest::ReadFileBytes(path), "Jello world"); // untouched

    // The parent folder does not exist. Append can create a file but no folder, hence ENOENT.
    const std::string missing = dir.File("nowhere/x");
    EXPECT_EQ(CatchKX([&] { FileOutputStream out(W(missing), FileOpenMode_Append); }),
              std::make_pair("Failed to open file input stream" + missing, ENOENT));
    {
        // Opening is enough to empty the file, without a single write.
        FileOutputStream out(W(path), FileOpenMode_CreateOrTruncate);
    }
    EXPECT_EQ(KorvexTest::ReadFileBytes(path), "");
    {
        FileOutputStream out(W(dir.File("new")), FileOpenMode_CreateNew);
        out.WriteString("n");
    }
    EXPECT_EQ(KorvexTest::ReadFileBytes(dir.File("new")), "n");
}

// What a file stream answers when the device under it takes nothing: each step's failure
// (its message and code), one line per way of ending the writing.
std::string FullDeviceOutcomes(const std::string& path)
{
    // Turns a step into text so that the results can be compared as one string, also when they
    // come back from RunOnSmallFileSystem. Handlers are tried from the top, so the I/O type stands
    // before the general one.
    const auto outcome = [](const std::function<void()>& step) -> std::string
    {
        try
        {
            step();
            return "done";
        }
        catch (const KXIOException& e)
        {
            return std::string(e.what()) + " (" + std::to_string(e.GetErrorCode()) + ")";
        }
        catch (const KXException& e)
        {
            return std::string("not an I/O failure: ") + e.what();
        }
    };
    std::string outcomes;
    {
        FileOutputStream out(W(path), FileOpenMode_CreateOrTruncate);
        // So short a text stays in the C library's buffer, and the write succeeds even on a full
        // device. It is not wrapped in outcome, so a failure here would escape the function.
        out.WriteString("held back by the C library");
        // The stream then leaves its block still open after a failed flush, so its destructor must
        // not throw.
        outcomes += "flush: " + outcome([&] { out.Flush(); }) + "\n";
    }
    {
        FileOutputStream out(W(path), FileOpenMode_CreateOrTruncate);
        out.WriteString("held back by the C library");
        outcomes += "close: " + outcome([&] { out.Close(); }) + "\n";
        // The failed close let go of the file all the same.
        outcomes += "write after: " + outcome([&] { out.WriteString("x"); }) + "\n";
        // A second Close finds nothing left to do and does not repeat the error.
        outcomes += "close again: " + outcome([&] { out.Close(); }) + "\n";
    }
    return outcomes;
}

TEST(FileStreams, FlushAndCloseReportWhatTheDiskRefused)
{
    const std::string full = "flush: Failed to flush file output stream (" + std::to_string(ENOSPC) +
                             ")\nclose: Failed to close file output stream (" + std::to_string(ENOSPC) +
                             ")\nwrite after: not an I/O failure: File output stream already closed\n"
                             "close again: done\n";
    // On Linux, writes to this device fail with ENOSPC, which gives a full disk without filling
    // one.
    EXPECT_EQ(FullDeviceOutcomes("/dev/full"), full);

    // The same steps on a real file system of 256 KiB, filled up first. If filling fails, the
    // returned sentence differs from the expected text and the test reports it.
    const KorvexTest::ChildResult filled = KorvexTest::RunOnSmallFileSystem(
        256 * 1024,
        [](const std::string& folder) -> std::string
        {
            if (!KorvexTest::FillFileSystem(folder))
                return "the file system could not be filled";
            return FullDeviceOutcomes(folder + "/out.bin");
        });
    // rfind with position 0 tests for a prefix. Where such a file system cannot be set up, the
    // test is skipped and not failed.
    if (filled.text.rfind(KorvexTest::SmallFileSystemUnavailable, 0) == 0)
        GTEST_SKIP() << filled.text;
    EXPECT_EQ(filled.text, full);

    // Where the bytes do fit, both answer as before.
    KorvexTest::TempDir dir;
    FileOutputStream out(W(dir.File("fits")), FileOpenMode_CreateOrTruncate);
    out.WriteString("fits");
    // The file is read back while the stream is still open, so it is Flush and not Close that has
    // to bring the bytes there.
    out.Flush();
    EXPECT_EQ(KorvexTest::ReadFileBytes(dir.File("fits")), "fits");
    out.Close();
}

TEST(StreamsHelpers, TransferReadStreamAndIntegers)
{
    std::string five = "12345";
    StringInputStream a(five);
    std::string sink;
    StringOutputStream out(sink);
    // An exact count the source cannot supply is an error. The sink may hold part of the data by
    // then, so it is cleared before the next use.
    EXPECT_EQ(CatchKX([&] { Streams::Transfer(a, out, 10); }).first, "transfer error");
    StringInputStream b(five);
    sink.clear();
    // A count of -1 copies up to the end and returns the number of bytes copied.
    EXPECT_EQ(Streams::Transfer(b, out, -1), 5);
    EXPECT_EQ(sink, five);
    StringInputStream c(five);
    sink.clear();
    EXPECT_EQ(Streams::Transfer(c, out, 3), 3);
    EXPECT_EQ(sink, "123");

    const std::string big = Letters(200000);
    // At most 70000 bytes come per Read, so ReadStream needs at least three of them and must not
    // take a short one for the end.
    TrickleInputStream trickle(big, 70000);
    EXPECT_EQ(Streams::ReadStream(trickle), big);

    RecordingOutputStream rec;
    // The flag selects big-endian order: false writes 04 03 02 01, true writes 01 02 03 04. Each
    // integer arrives as a single Write of 4 or 8 bytes.
    Streams::WriteUint32(rec, 0x01020304u, false);
    Streams::WriteUint32(rec, 0x01020304u, true);
    Streams::WriteUint64(rec, 0x0102030405060708ull, true);
    EXPECT_EQ(rec.bytes, std::string("\x04\x03\x02\x01\x01\x02\x03\x04\x01\x02\x03\x04\x05\x06\x07\x08", 16));
    EXPECT_EQ(rec.writeSizes, (std::vector<size_t>{4, 4, 8}));
}

TEST(StreamsHelpers, CountingAndBufferedWriters)
{
    RecordingOutputStream target;
    {
        // With a buffer of 4, the 10 bytes pass on as two blocks of 4 and "89" stays behind.
        // GetWrittenBytes counts what was accepted, so it already says 10.
        BufferedOutputStream buffered(target, false, 4);
        buffered.Write("0123456789", 10);
        EXPECT_EQ(target.writeSizes, (std::vector<size_t>{4, 4}));
        EXPECT_EQ(buffered.GetWrittenBytes(), 10);
        buffered.Close(); // closes the target only
        EXPECT_EQ(target.closes, 1);
        EXPECT_EQ(target.bytes, "01234567");
    }
    // The recording target still accepts writes after Close, which makes the late delivery of "89"
    // visible.
    EXPECT_EQ(target.bytes, "0123456789"); // the destructor passes the rest on
    EXPECT_EQ(target.flushes, 1);

    RecordingOutputStream t2;
    BufferedOutputStream b2(t2, false, 8);
    b2.Write("abc", 3);
    // Three bytes do not fill the buffer of 8; Flush passes them on and flushes the target too.
    b2.Flush();
    EXPECT_EQ(t2.bytes, "abc");
    EXPECT_EQ(t2.flushes, 1);

    auto* owned = new RecordingOutputStream;
    // The flag hands the target over to the counting stream, so the pointer may be used only while
    // that stream lives.
    CountingOutputStream counting(*owned, true);
    counting.Write("abcd", 4);
    counting.Write("", 0);
    EXPECT_EQ(counting.GetWrittenBytes(), 4);
    EXPECT_EQ(owned->bytes, "abcd");
}

TEST(StreamBuffers, IstreamOverInputStreamReadsAndSeeks)
{
    const std::string data = Letters(3000);
    // On the heap because the buffer from ToStreambuf takes the stream over; the test does not
    // delete it.
    auto* source = new StringInputStream(data);
    std::unique_ptr<InputStreamBuffer> buffer(source->ToStreambuf());
    std::istream in(buffer.get());
    std::string first(10, '\0');
    in.read(first.data(), 10);
    EXPECT_EQ(first, data.substr(0, 10));
    in.seekg(2000); // forward beyond the buffered bytes
    EXPECT_EQ(static_cast<int64_t>(in.tellg()), 2000);
    EXPECT_EQ(in.get(), data[2000]);
    in.seekg(1990); // before the buffered bytes: rewinds the stream
    EXPECT_EQ(in.get(), data[1990]);
    // The get before it left the position at 1991, so 5 further is 1996, and the remainder starts
    // at 1997.
    in.seekg(5, std::ios_base::cur);
    EXPECT_EQ(in.get(), data[1996]);
    // The extra parentheses around the first iterator are needed; without them this line would
    // declare a function.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, data.substr(1997));
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
}

TEST(StreamBuffers, OstreamOverOutputStreamDeliversOnFillAndDestruction)
{
    RecordingOutputStream target;
    {
        std::unique_ptr<OutputStreamBuffer> buffer(target.ToStreambufRef());
        // Declared after the buffer and so destroyed before it; the stream does not outlive the
        // buffer it points to.
        std::ostream out(buffer.get());
        out << "hello " << 42;
        out.flush(); // no sync of its own: nothing passes yet
        EXPECT_TRUE(target.bytes.empty());
        // "hello 42" and 2000 more make 2008 characters: one full block of 1024 goes out, and the
        // other 984 wait for the buffer's destructor.
        out << std::string(2000, 'x');
        EXPECT_EQ(target.bytes.size(), 1024u);
    }
    EXPECT_EQ(target.bytes, "hello 42" + std::string(2000, 'x'));
    EXPECT_EQ(target.flushes, 1);

    struct Failing : OutputStream
    {
        void Write(const char*, size_t) override { throw KXIOException("broken"); }
    } failing;
    std::unique_ptr<OutputStreamBuffer> buffer(failing.ToStreambufRef());
    std::ostream out(buffer.get());
    // 1500 characters overflow the block of 1024, so Write is called and throws. A standard stream
    // catches this and sets its bad bit, as its exception mask is empty by default.
    out << std::string(1500, 'y');
    EXPECT_TRUE(out.bad());
}

TEST(StdInputStream, ReadsSkipsAndResets)
{
    auto* text = new std::istringstream("0123456789");
    // The flag passes ownership of the string stream to the wrapper.
    StdInputStream in(*text, true);
    char buffer[16];
    EXPECT_EQ(in.Read(buffer, 4), 4);
    EXPECT_EQ(in.Skip(3), 3);
    // After 4 read and 3 skipped, 3 of the 10 remain, and a short read is a success.
    EXPECT_EQ(in.Read(buffer, 16), 3);
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_EQ(in.Read(buffer, 16), -1);
    // The wrapped stream has run into its end by now, and a standard stream in a failed state does
    // not seek until that state is cleared. Skip has to deal with this to get from 10 back to 6.
    EXPECT_EQ(in.Skip(-4), -4);
    EXPECT_EQ(in.Read(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "67");
    in.Reset();
    EXPECT_EQ(Streams::ReadStream(in), "0123456789");
}

TEST(RefPtr, LastHandleDestroysTheObject)
{
    // Declared before the handles so that it outlives them; the destructor of Probe writes through
    // a pointer to it.
    int destroyed = 0;
    struct Probe
    {
        int* counter;
        ~Probe() { ++*counter; }
    };
    RefPtr<Probe> a(new Probe{&destroyed});
    {
        RefPtr<Probe> b = a;
        RefPtr<Probe> c;
        // Copy construction and assignment to an empty handle both add an owner: a, b and c make
        // 3.
        c = b;
        EXPECT_EQ(a.UseCount(), 3);
    }
    EXPECT_EQ(a.UseCount(), 1);
    EXPECT_EQ(destroyed, 0);
    // A move passes the object on and leaves the source empty, so moved is the sole owner and its
    // Release destroys the probe at once.
    RefPtr<Probe> moved = std::move(a);
    EXPECT_FALSE(a);
    moved.Release();
    EXPECT_EQ(destroyed, 1);
}
} // namespace
