#pragma once
// An output stream that replaces a whole file: the bytes go to a new file beside it,
// which takes the file's place on Commit. Destroyed without Commit (a failure, an abort),
// it removes the new file and the old one stays as it was.

#include "platform/FileSystem.h"
#include "streams/OutputStream.h"

#include <string>

class ReplacingFileOutputStream : public OutputStream
{
public:
    ReplacingFileOutputStream() = default;

    // 0, or the system error number when the new file cannot be made. A file that is not
    // there yet is made as kind says (the user's document by default).
    int Open(const std::wstring& path, FileSystem::NewFile kind = FileSystem::NewFile::Document);
    // The same at a file's place (FileSystem::FileReplacement::Open of a place); shown is the
    // path the errors name.
    int Open(const FileSystem::FilePlace& place, FileSystem::NewFile kind, const std::string& shown);
    // Throws KXException with the system error number.
    void Write(const char* data, size_t count) override;
    // Appends the first length bytes of another file; throws KXException with the error.
    void CopyFrom(const std::wstring& source, int64_t length);
    // Commit only over the file as it was read (FileSystem::FileReplacement::RequireVersion).
    void RequireVersion(const FileSystem::FileVersion& read) { m_file.RequireVersion(read); }
    // Moves the new file over the old one; throws KXException with the error number.
    void Commit();
    const FileSystem::FileVersion& CommittedVersion() const { return m_file.CommittedVersion(); }

private:
    FileSystem::FileReplacement m_file;
    std::string m_path;
};
