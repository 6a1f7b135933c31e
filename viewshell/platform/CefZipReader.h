#pragma once
// A ZIP archive read from a stream: moves to an entry, opens it (with a password when it
// is encrypted) and reads its bytes. Over the library's own ZipFile.

#include "platform/CefBase.h"
#include "platform/CefResourceHandler.h"

#include <cstdint>
#include <memory>

class CefZipReader : public CefBaseRefCounted
{
public:
    // Null when the bytes are no ZIP archive.
    static CefRefPtr<CefZipReader> Create(CefRefPtr<CefStreamReader> stream);
    ~CefZipReader() override;

    bool MoveToFirstFile();
    bool MoveToNextFile();
    // The entry of that name (a path inside the archive, "/" separated).
    bool MoveToFile(const CefString& fileName, bool caseSensitive);
    CefString GetFileName() const;
    int64_t GetFileSize() const;
    // Opens the current entry; an empty password for entries that are not encrypted.
    bool OpenFile(const CefString& password);
    // Up to bufferSize bytes: the count, 0 at the end, negative on failure (a wrong
    // password).
    int ReadFile(void* buffer, size_t bufferSize);
    bool CloseFile();

private:
    struct Archive;
    CefZipReader() = default;
    std::unique_ptr<Archive> m_archive;
};
