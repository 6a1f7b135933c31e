#pragma once
// Streams over files of the file system. Paths are wide (UTF-16) and are opened as
// UTF-8; offsets are 64-bit.

#include "KXExport.h"
#include "streams/InputStream.h"
#include "streams/OutputStream.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace ArchiveFiles
{
class SharedReadFile;
}
namespace FileSystem
{
struct FileVersion;
}

// How FileOutputStream opens its file.
enum TFileOpenMode
{
    FileOpenMode_CreateOrTruncate = 0, // create, or empty an existing file
    FileOpenMode_Append = 1,           // open an existing file and write at its end
    FileOpenMode_CreateNew = 2,        // create; refuse when the file already exists
};

class KX_EXPORT FileInputStream : public SeekableInputStream
{
public:
    FileInputStream() = default;
    explicit FileInputStream(const std::wstring& path);
    ~FileInputStream() override;

    // Opens the file; with createMissing a missing file is created empty.
    void Open(const std::wstring& path, bool createMissing);

    int64_t Read(void* buffer, size_t count) override;
    void Close() override;
    int64_t Skip(int64_t count) override;
    // Bytes left, measured against the size seen when the file was opened.
    int64_t Available() override;
    void Reset() override;
    int64_t Seek(int64_t position) override;

    int64_t GetReadBytes() const { return m_position; }

private:
    void RequireOpen() const;
    void SeekTo(int64_t target, const char* failureText);

    FILE* m_file = nullptr;
    int64_t m_size = 0;
    int64_t m_position = 0;
};

// A file read with positioned reads through a descriptor that its readers share: each
// reader (NewReader) keeps a position of its own, so one open file serves many streams at
// once, e.g. every entry of an archive, and closing one reader leaves the others working.
class SharedFileInputStream : public SeekableInputStream
{
public:
    SharedFileInputStream() = default;

    // Opens the file as FileInputStream::Open does, with the same errors.
    void Open(const std::wstring& path, bool createMissing);
    // Another reader of the same open file, at its start.
    std::unique_ptr<SharedFileInputStream> NewReader() const;
    // What the file was when it was opened: which file, its size and its time.
    FileSystem::FileVersion OpenedVersion() const;
    // Whether another program wrote the file in place since it was opened
    // (ArchiveFiles::SharedReadFile::ChangedSinceOpened).
    bool ChangedSinceOpened() const;

    int64_t Read(void* buffer, size_t count) override;
    // Lets go of this reader's share of the file.
    void Close() override;
    int64_t Skip(int64_t count) override;
    // Bytes left, measured against the size seen when the file was opened.
    int64_t Available() override;
    void Reset() override;
    int64_t Seek(int64_t position) override;

private:
    void RequireOpen() const;

    std::shared_ptr<const ArchiveFiles::SharedReadFile> m_file;
    int64_t m_size = 0;
    int64_t m_position = 0;
};

class KX_EXPORT FileOutputStream : public OutputStream
{
public:
    FileOutputStream(const std::wstring& path, TFileOpenMode mode);
    // Takes over a descriptor opened for writing (closed with the stream, also on failure).
    explicit FileOutputStream(int descriptor);
    ~FileOutputStream() override;

    void Write(const char* data, size_t count) override;
    // Both throw KXIOException with the system error number when bytes held back could not
    // be written (a full disk); Close lets go of the file either way. The destructor closes
    // without a word, so a writer that must know calls Close.
    void Close() override;
    void Flush() override;
    // Moves to an absolute position from the start of the file.
    virtual void Seek(int64_t position);

private:
    void RequireOpen() const;

    FILE* m_file = nullptr;
};
