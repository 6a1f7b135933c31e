/*
 * Forwards writes, copies and the final commit to a file replacement object and turns its error
 * numbers into KXException, with the path in the message. Open comes first, since it stores that
 * path; it returns its own error number instead of throwing.
 */
#include "streams/ReplacingFileOutputStream.h"

#include "CUtils.h"
#include "Exceptions.h"

int ReplacingFileOutputStream::Open(const std::wstring& path, FileSystem::NewFile kind)
{
    // Kept in native form, so the same text opens the file and appears in later errors.
    m_path = CUtils::ToNativePath(path);
    return m_file.Open(m_path, kind);
}

int ReplacingFileOutputStream::Open(const FileSystem::FilePlace& place, FileSystem::NewFile kind,
                                    const std::string& shown)
{
    m_path = shown;
    return m_file.Open(place, kind);
}

void ReplacingFileOutputStream::Write(const char* data, size_t count)
{
    if (const int error = m_file.Write(data, count))
        throw KXException(error, ("Failed to write file " + m_path).c_str());
}

void ReplacingFileOutputStream::CopyFrom(const std::wstring& source, int64_t length)
{
    if (const int error = m_file.CopyFrom(CUtils::ToNativePath(source), length))
        throw KXException(error, ("Failed to copy into file " + m_path).c_str());
}

void ReplacingFileOutputStream::Commit()
{
    if (const int error = m_file.Commit())
        throw KXException(error, ("Failed to replace file " + m_path).c_str());
}
