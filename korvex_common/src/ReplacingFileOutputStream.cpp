/*
 * Passes bytes to a FileReplacement and turns failures of writing and committing into exceptions.
 * Open returns its error number instead, so the caller has to check it.
 */
#include "ReplacingFileOutputStream.h"

#include "CUtils.h"
#include "Exceptions.h"

int ReplacingFileOutputStream::Open(const std::wstring& path)
{
    m_path = CUtils::WstringToStringUTF8(path);
    return m_file.Open(m_path);
}

void ReplacingFileOutputStream::Write(const char* data, size_t count)
{
    if (const int error = m_file.Write(data, count))
        throw KXException(error, ("Failed to write file " + m_path).c_str());
}

void ReplacingFileOutputStream::Commit()
{
    if (const int error = m_file.Commit())
        throw KXException(error, ("Failed to replace file " + m_path).c_str());
}
