/*
 * Reads and writes files in three ways: a reader over a C FILE, a reader that shares one open file
 * with others, and a writer over a C FILE. Both readers record the size at opening and keep
 * m_position themselves; Skip, Seek and Available work from these two values, while Read goes on
 * until the file itself ends. The FILE reader must move the C library's position along with its
 * own, whereas the shared reader passes its position to each read. A null m_file means closed,
 * which RequireOpen turns into an exception.
 */
#include "streams/FileStreams.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "platform/ArchiveFiles.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string OpenFailureText(const std::string& pathUtf8)
{
    return "Failed to open file input stream" + pathUtf8;
}

// The C runtime's error number is part of the exception, so it is captured right away.
[[noreturn]] void ThrowOpenFailure(int error, const std::string& pathUtf8)
{
    throw KXException(error, OpenFailureText(pathUtf8).c_str());
}
} // namespace

FileInputStream::FileInputStream(const std::wstring& path)
{
    Open(path, false);
}

FileInputStream::~FileInputStream()
{
    Close();
}

void FileInputStream::Open(const std::wstring& path, bool createMissing)
{
    if (m_file != nullptr)
        throw KXException("File input stream is already opened");
    const std::string pathUtf8 = CUtils::ToNativePath(path);
    struct stat info = {};
    const char* mode = "rbe";
    int64_t size = 0;
    if (stat(pathUtf8.c_str(), &info) == 0)
    {
        size = static_cast<int64_t>(info.st_size);
    }
    else
    {
        if (!createMissing)
            throw KXException(errno, "Failed to read file info");
        mode = "wb+e";
    }
    // The handle goes into a local first, so a failed open leaves the stream closed and Open can
    // be called again.
    FILE* file = std::fopen(pathUtf8.c_str(), mode);
    if (file == nullptr)
        ThrowOpenFailure(errno, pathUtf8);
    // A reopened stream starts afresh.
    m_file = file;
    m_size = size;
    m_position = 0;
}

void FileInputStream::RequireOpen() const
{
    if (m_file == nullptr)
        throw KXException("File input stream is not opened");
}

// Returns what fread delivered, even if short; the end shows as -1 on the call that gets nothing.
// The end-of-file flag is tested before count, so a zero-length read gives -1 once the end has
// been hit and 0 before that.
int64_t FileInputStream::Read(void* buffer, size_t count)
{
    RequireOpen();
    const size_t got = std::fread(buffer, 1, count, m_file);
    if (got > 0)
    {
        m_position += static_cast<int64_t>(got);
        return static_cast<int64_t>(got);
    }
    if (std::feof(m_file))
        return -1;
    if (count == 0)
        return 0;
    throw KXException("File input stream read error" + std::to_string(std::ferror(m_file)));
}

void FileInputStream::Close()
{
    if (m_file != nullptr)
    {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

// fseeko also clears the end-of-file flag, so reading works again after moving back from the end.
// m_position changes only once the move has succeeded and so keeps matching the FILE.
void FileInputStream::SeekTo(int64_t target, const char* failureText)
{
    if (fseeko(m_file, static_cast<off_t>(target), SEEK_SET) != 0)
        throw KXException(failureText + std::to_string(std::ferror(m_file)));
    m_position = target;
}

int64_t FileInputStream::Skip(int64_t count)
{
    RequireOpen();
    int64_t target = 0;
    // The count is compared with the room on its side before adding, so extreme values cannot
    // overflow: at position 10, INT64_MIN is below -10 and gives 0; with size 100, INT64_MAX
    // exceeds the 90 left and gives 100.
    if (count < 0)
        target = count < -m_position ? 0 : m_position + count;
    else
        target = count > m_size - m_position ? m_size : m_position + count;
    target = std::clamp<int64_t>(target, 0, std::max<int64_t>(m_size, 0));
    const int64_t old = m_position;
    SeekTo(target, "File input stream skip failed ");
    return target - old;
}

int64_t FileInputStream::Available()
{
    RequireOpen();
    return m_size - m_position;
}

void FileInputStream::Reset()
{
    // The lowest count lies below -m_position for every position, so Skip picks target 0; it also
    // checks that the stream is open.
    Skip(INT64_MIN);
}

int64_t FileInputStream::Seek(int64_t position)
{
    RequireOpen();
    // Out-of-range positions are pulled in, not refused: with size 100, Seek(150) moves to 100 and
    // returns 100.
    const int64_t target = position < 0 ? 0 : std::min(position, m_size);
    SeekTo(target, "File input stream seek failed ");
    return target;
}

void SharedFileInputStream::Open(const std::wstring& path, bool createMissing)
{
    if (m_file)
        throw KXException("File input stream is already opened");
    const std::string pathUtf8 = CUtils::ToNativePath(path);
    std::shared_ptr<ArchiveFiles::SharedReadFile> file;
    bool statFailed = false;
    const int error = ArchiveFiles::SharedReadFile::Open(pathUtf8, createMissing, file, statFailed);
    // statFailed tells which step the error number belongs to, so the message matches the one
    // FileInputStream::Open gives.
    if (statFailed)
        throw KXException(error, "Failed to read file info");
    if (error != 0)
        ThrowOpenFailure(error, pathUtf8);
    m_file = std::move(file);
    m_size = m_file->Size();
    m_position = 0;
}

// The new reader gets the shared file and the recorded size but keeps its default position 0,
// wherever this reader stands. It holds its own reference, so it may outlive this reader.
std::unique_ptr<SharedFileInputStream> SharedFileInputStream::NewReader() const
{
    RequireOpen();
    auto reader = std::make_unique<SharedFileInputStream>();
    reader->m_file = m_file;
    reader->m_size = m_size;
    return reader;
}

FileSystem::FileVersion SharedFileInputStream::OpenedVersion() const
{
    RequireOpen();
    return FileSystem::FileVersion::Of(m_file->OpenedStatus());
}

bool SharedFileInputStream::ChangedSinceOpened() const
{
    RequireOpen();
    return m_file->ChangedSinceOpened();
}

void SharedFileInputStream::RequireOpen() const
{
    if (!m_file)
        throw KXException("File input stream is not opened");
}

int64_t SharedFileInputStream::Read(void* buffer, size_t count)
{
    RequireOpen();
    // Must come before the read: a result of 0 from ReadAt is taken as the end of the data, which
    // an empty request would otherwise report.
    if (count == 0)
        return 0;
    const int64_t got = m_file->ReadAt(m_position, buffer, count);
    if (got < 0)
        throw KXException("File input stream read error" + std::to_string(errno));
    if (got == 0)
        return -1;
    m_position += got;
    return got;
}

void SharedFileInputStream::Close()
{
    // Drops one reference; the file object lives until the last reader lets go of it.
    m_file.reset();
}

int64_t SharedFileInputStream::Skip(int64_t count)
{
    RequireOpen();
    const int64_t old = m_position;
    // Only the number moves, no file call is made. If reads went past the recorded size because
    // the file grew, a forward skip stays put: with size 100 and position 120, Skip(5) keeps 120
    // and returns 0.
    if (count < 0)
        m_position = count < -m_position ? 0 : m_position + count;
    else
        m_position = count > m_size - m_position ? std::max(m_size, m_position) : m_position + count;
    return m_position - old;
}

int64_t SharedFileInputStream::Available()
{
    RequireOpen();
    return m_size - m_position;
}

void SharedFileInputStream::Reset()
{
    RequireOpen();
    m_position = 0;
}

int64_t SharedFileInputStream::Seek(int64_t position)
{
    RequireOpen();
    m_position = position < 0 ? 0 : std::min(position, m_size);
    return m_position;
}

FileOutputStream::FileOutputStream(const std::wstring& path, TFileOpenMode mode)
{
    const std::string pathUtf8 = CUtils::ToNativePath(path);
    if (mode == FileOpenMode_Append)
    {
        // Not mode "ab": that would create a missing file and force each write to the end,
        // whatever Seek had set. This mode needs an existing file and leaves the position free.
        m_file = std::fopen(pathUtf8.c_str(), "rb+e");
        if (m_file == nullptr)
            ThrowOpenFailure(errno, pathUtf8);
        if (fseeko(m_file, 0, SEEK_END) != 0)
        {
            // Saved first, since closing may overwrite errno. The explicit Close is needed because
            // the destructor does not run when a constructor throws.
            const int error = errno;
            Close();
            ThrowOpenFailure(error, pathUtf8);
        }
        return;
    }
    if (mode == FileOpenMode_CreateNew)
    {
        // Exclusive creation: the existence check and the creation are one step.
        m_file = std::fopen(pathUtf8.c_str(), "wbxe");
        if (m_file == nullptr && errno == EEXIST)
            throw KXException("File output stream file already exists" + pathUtf8);
    }
    else
    {
        m_file = std::fopen(pathUtf8.c_str(), "wbe");
    }
    if (m_file == nullptr)
        ThrowOpenFailure(errno, pathUtf8);
}

FileOutputStream::FileOutputStream(int descriptor)
{
    m_file = ::fdopen(descriptor, "wb");
    if (m_file == nullptr)
    {
        // A failed fdopen leaves the descriptor open, so it is closed here to keep the promise of
        // taking it over; the error number is saved before close can change it.
        const int error = errno;
        if (descriptor >= 0)
            ::close(descriptor);
        throw KXException(error, "Failed to open file output stream");
    }
}

FileOutputStream::~FileOutputStream()
{
    // A destructor must not throw: a writer that needs to know calls Close itself.
    if (m_file != nullptr)
        std::fclose(m_file);
}

void FileOutputStream::RequireOpen() const
{
    if (m_file == nullptr)
        throw KXException("File output stream already closed");
}

void FileOutputStream::Write(const char* data, size_t count)
{
    RequireOpen();
    size_t done = 0;
    while (done < count)
    {
        // A short write continues after the bytes already taken; a result of 0 means no progress
        // and ends the loop.
        const size_t written = std::fwrite(data + done, 1, count - done, m_file);
        if (written == 0)
            break;
        done += written;
    }
    if (done < count)
        throw KXException(std::ferror(m_file), "Failed to write all data to file outptu stream");
}

// The C library keeps written bytes in its buffer: a full disk or a failing device shows
// only when they are passed on, so flushing and closing report it.
void FileOutputStream::Close()
{
    if (m_file == nullptr)
        return;
    FILE* file = m_file;
    // Cleared before fclose, which gives up the FILE even when it fails; otherwise the destructor
    // would close it a second time.
    m_file = nullptr;
    if (std::fclose(file) != 0)
        throw KXIOException(errno, "Failed to close file output stream");
}

void FileOutputStream::Flush()
{
    RequireOpen();
    if (std::fflush(m_file) != 0)
        throw KXIOException(errno, "Failed to flush file output stream");
}

void FileOutputStream::Seek(int64_t position)
{
    RequireOpen();
    // Unlike the readers, nothing is clamped here: a negative position makes fseeko fail, and one
    // past the end is accepted. Buffered bytes are written out at their old place before the move.
    if (fseeko(m_file, static_cast<off_t>(position), SEEK_SET) != 0)
        throw KXException("Failed to seek to desired position");
}
