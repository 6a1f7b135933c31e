#pragma once
// An output stream that replaces a whole file: the bytes go to a new file beside it,
// which takes the file's place on Commit. Destroyed without Commit (a failure, an abort),
// it removes the new file and the old one stays as it was.

#include "OutputStream.h"
#include "platform/FileSystem.h"

#include <string>

class ReplacingFileOutputStream : public OutputStream
{
public:
    ReplacingFileOutputStream() = default;

    // 0, or the system error number when the new file cannot be made.
    int Open(const std::wstring& path);
    // Throws KXException with the system error number.
    void Write(const char* data, size_t count) override;
    // Moves the new file over the old one; throws KXException with the error number.
    void Commit();

private:
    FileSystem::FileReplacement m_file;
    std::string m_path;
};
