/*
 * Loads the whole stream into memory, lists the archive's file entries once, and then works as a
 * cursor over that list. Moving the cursor closes the open entry; OpenFile opens the one it stands
 * on and ReadFile draws from it. Exceptions of the ZIP code stop here and become null, false or
 * -1.
 */
#include "platform/CefZipReader.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "streams/InputStream.h"
#include "streams/StringStreams.h"
#include "zip/MZipAuthentizationCache.h"
#include "zip/TZipFileEntryIterator.h"
#include "zip/ZipFile.h"

#include <cwctype>
#include <vector>

// The archive over the stream's bytes, its entries in order, the current one and its
// open data; the password of OpenFile is what the archive asks for.
struct CefZipReader::Archive : MZipAuthentizationCache
{
    // Declared in order of dependence: the stream reads the bytes, the zip the stream, the data
    // the zip. Destruction runs in reverse, so keep this order.
    std::string bytes;
    std::unique_ptr<StringInputStream> stream;
    std::unique_ptr<ZipFile> zip;
    std::vector<TZipFileIteratorEntry> entries;
    size_t current = 0;
    std::wstring password;
    std::unique_ptr<InputStream> data;

    // Answers from the password field, so OpenFile must set that before it opens the entry.
    int GetPassword(ZipFile*, const std::wstring&, int, bool, std::wstring& given) override
    {
        if (password.empty())
            return Password_None;
        given = password;
        return Password_Given;
    }
    void FillSalt(std::string&) override {}
    int GetEncryptionMode(ZipFile*, const std::wstring&) override { return 0; }
    void PasswordAccepted(ZipFile*, const std::wstring&, const std::wstring&) override {}

    // False for an empty archive and once the cursor has passed the last entry, where current
    // equals the entry count.
    bool Valid() const { return current < entries.size(); }
    // No separator is added, so dir has to end with its own.
    static std::wstring FullPath(const TZipFileIteratorEntry& entry) { return entry.dir + entry.name; }
};

CefRefPtr<CefZipReader> CefZipReader::Create(CefRefPtr<CefStreamReader> stream)
{
    if (!stream)
        return nullptr;
    CefRefPtr<CefZipReader> reader(new CefZipReader());
    auto archive = std::make_unique<Archive>();
    archive->bytes.resize(stream->GetSize());
    // Trims to what was really read: 80 bytes out of an announced 100 leave 80. No resize may
    // follow, as the stream is built on this buffer.
    archive->bytes.resize(stream->Read(archive->bytes.data(), 1, archive->bytes.size()));
    try
    {
        archive->stream = std::make_unique<StringInputStream>(archive->bytes.data(), archive->bytes.size());
        // The archive is its own password callback; the pointer stays good after the std::move
        // below, which moves only the ownership.
        archive->zip = std::make_unique<ZipFile>(*archive->stream, archive.get());
        std::unique_ptr<TZipFileEntryIterator> entries(
            archive->zip->IterateEntries(L"", TZipFileEntryIterator::Flag_Files));
        TZipFileIteratorEntry entry;
        while (entries && entries->NextEntry(entry))
            archive->entries.push_back(entry);
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
    // Set only on success, so a reader handed out has an archive and the other methods use it
    // unchecked.
    reader->m_archive = std::move(archive);
    return reader;
}

// Defined here because unique_ptr needs Archive complete to delete it.
CefZipReader::~CefZipReader() = default;

bool CefZipReader::MoveToFirstFile()
{
    CloseFile();
    m_archive->current = 0;
    return m_archive->Valid();
}

bool CefZipReader::MoveToNextFile()
{
    CloseFile();
    // Stops one past the end: with 2 entries current goes 0, 1, 2 and stays at 2, and further
    // calls keep returning false.
    if (m_archive->current < m_archive->entries.size())
        ++m_archive->current;
    return m_archive->Valid();
}

bool CefZipReader::MoveToFile(const CefString& fileName, bool caseSensitive)
{
    // The open entry is closed even when the name is not found; the cursor then stays where it
    // was.
    CloseFile();
    std::wstring wanted = CUtils::StringUTF8ToWstring(fileName);
    auto fold = [caseSensitive](std::wstring text) {
        if (!caseSensitive)
            for (wchar_t& c : text)
                c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        return text;
    };
    wanted = fold(wanted);
    for (size_t i = 0; i < m_archive->entries.size(); ++i)
    {
        // The first match wins when names repeat or differ only in case.
        if (fold(Archive::FullPath(m_archive->entries[i])) == wanted)
        {
            m_archive->current = i;
            return true;
        }
    }
    return false;
}

CefString CefZipReader::GetFileName() const
{
    return m_archive->Valid() ? CUtils::WstringToStringUTF8(Archive::FullPath(m_archive->entries[m_archive->current]))
                              : CefString();
}

int64_t CefZipReader::GetFileSize() const
{
    return m_archive->Valid() ? static_cast<int64_t>(m_archive->entries[m_archive->current].uncompressedSize) : -1;
}

bool CefZipReader::OpenFile(const CefString& password)
{
    CloseFile();
    if (!m_archive->Valid())
        return false;
    m_archive->password = CUtils::StringUTF8ToWstring(password);
    try
    {
        // The archive lives in memory: the entry's data reads from it directly.
        uint64_t size = 0;
        // The entry's own index in the archive, not its position in this list, which holds only
        // what the iterator returned.
        const auto index = static_cast<int>(m_archive->entries[m_archive->current].index);
        m_archive->data.reset(m_archive->zip->OpenMemberData(index, size, false));
    }
    catch (const std::exception&)
    {
        m_archive->data.reset();
    }
    return m_archive->data != nullptr;
}

int CefZipReader::ReadFile(void* buffer, size_t bufferSize)
{
    if (!m_archive->data || buffer == nullptr)
        return -1;
    try
    {
        const int64_t count = m_archive->data->Read(buffer, bufferSize);
        // A negative count from the stream is reported as the end (0); -1 is left for exceptions
        // and for calls without open data or a buffer.
        return count < 0 ? 0 : static_cast<int>(count);
    }
    catch (const std::exception&)
    {
        return -1;
    }
}

bool CefZipReader::CloseFile()
{
    const bool wasOpen = m_archive && m_archive->data != nullptr;
    if (m_archive)
        m_archive->data.reset();
    return wasOpen;
}
