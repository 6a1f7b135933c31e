// The decorated export: the host's IFC file read, decorated through the
// add-on's handlers and delivered as a ZIP archive beside it, with the material
// report.

#include "ifc/IfcExport.h"

#include "Addon/AddonBase.h"
#include "Addon/ProgressOperation.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "platform/FileSystem.h"
#include "streams/CountingOutputStream.h"
#include "text/LocalizationManager.h"
#include "zip/ZipFile.h"
#include "zip/ZipFileMemberOutputStream.h"

#include <cerrno>

namespace
{
// Names tried beside the source before giving up: "house.zip", "house (1).zip", ...
constexpr int kArchiveNameAttempts = 1000;
// The write buffer of each archive member.
constexpr unsigned kMemberBufferSize = 65536;
// Names tried for the temporary archive before giving up.
constexpr int kTemporaryNameAttempts = 16;
// Random characters in a temporary archive's name.
constexpr int kTemporaryNameLength = 8;

// The archive's path for the given attempt: the plain name first, then numbered ones.
std::wstring ArchiveCandidate(const std::wstring& stem, int attempt)
{
    if (attempt == 0)
        return stem + L".zip";
    return stem + L" (" + std::to_wstring(attempt) + L").zip";
}

// The archive being written, under a name of its own beside the source; removed unless it
// took a name of its own.
class TemporaryArchive
{
public:
    explicit TemporaryArchive(const std::wstring& stem) : m_stem(stem)
    {
        for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt)
        {
            const std::wstring path =
                m_stem + L"." + CUtils::GetRandomASCIIWString(kTemporaryNameLength, 62) + L".zip.tmp";
            const int error = FileSystem::CreateNewPrivateFile(CUtils::ToNativePath(path));
            if (error == 0)
            {
                m_path = path;
                return;
            }
            if (error != EEXIST)
                throw KXException(error, "Failed to create the archive file");
        }
        throw KXException(EEXIST, "Failed to create the archive file");
    }
    ~TemporaryArchive()
    {
        if (!m_placed)
            FileSystem::RemoveFile(CUtils::ToNativePath(m_path));
    }
    TemporaryArchive(const TemporaryArchive&) = delete;
    TemporaryArchive& operator=(const TemporaryArchive&) = delete;

    const std::wstring& GetPath() const { return m_path; }

    // Gives the archive, on the disk first, the first of its names that nothing has: a
    // file there, whoever made it, is never replaced. The archive gets the mode of the
    // user's other new files (it was private while it was written). Returns its path.
    std::wstring Place()
    {
        const std::string from = CUtils::ToNativePath(m_path);
        int error = FileSystem::SetNewFileMode(from);
        if (error == 0)
            error = FileSystem::SyncFile(from);
        for (int attempt = 0; error == 0 && attempt < kArchiveNameAttempts; ++attempt)
        {
            const std::wstring target = ArchiveCandidate(m_stem, attempt);
            error = FileSystem::RenameNoReplace(from, CUtils::ToNativePath(target));
            if (error == 0)
            {
                m_placed = true;
                return target;
            }
            if (error == EEXIST)
                error = 0;
        }
        throw KXException(error != 0 ? error : EEXIST, "Failed to save the archive file");
    }

private:
    std::wstring m_stem;
    std::wstring m_path;
    bool m_placed = false;
};

// Adds a streamed member and writes it whole; a member that could not be
// completed fails.
template <typename Writer> void AddMember(ZipFile& archive, const std::wstring& name, Writer write)
{
    RefPtr<OutputStream> member = archive.AddFile(name, nullptr, nullptr);
    {
        BufferedOutputStream buffered(*member, false, kMemberBufferSize);
        write(static_cast<OutputStream&>(buffered));
        buffered.Flush();
    }
    if (auto* streamed = dynamic_cast<ZipFileMemberOutputStream*>(&*member))
        streamed->Finish();
}
} // namespace

std::wstring IfcExport::ArchivePathFor(const std::wstring& source)
{
    return ArchiveCandidate(CUtils::RemoveFileExtension(source), 0);
}

std::wstring IfcExport::DecorateExportArchive(AddonBase& addon, const std::wstring& source,
                                              const std::wstring& title, bool deleteSource)
{
    ElementHandlerBase* elements = addon.GetElementHandler();
    AttributeHandlerBase* attributes = addon.GetAttributeHandler();
    if (elements == nullptr || attributes == nullptr)
        throw KXException(MissingHandlersMessage);
    // Ended also when an exception leaves: the window goes and the add-on hears of the end.
    ProgressOperation progress(addon, title, 3);
    return DecorateExport(*elements, *attributes, source, deleteSource, &progress);
}

std::wstring IfcExport::DecorateExport(ElementHandlerBase& elements, AttributeHandlerBase& attributes,
                                       const std::wstring& source, bool deleteSource,
                                       MKXPhasedProgressListener* listener)
{
    const std::wstring stem = CUtils::RemoveFileExtension(CUtils::ToSystemPath(source));
    const auto phase = [listener](LocalizedStringCode text)
    {
        if (listener != nullptr)
            listener->NewProgressPhase(LocalizationManager::GetW(text));
    };

    phase(LocalizedStringCode::STR_PROCESSING_IN_PROGRESS_LONG);
    IfcStepFile file(source, listener);

    phase(LocalizedStringCode::extending_parameters);
    IfcExport exporter(elements, attributes);
    exporter.DecorateStepFile(file, listener);

    phase(LocalizedStringCode::writing_data);
    std::wstring archivePath;
    {
        TemporaryArchive temporary(stem);
        try
        {
            ZipFile archive(temporary.GetPath(), nullptr, true, false, false);
            AddMember(archive, CUtils::GetFileNameFromPath(source),
                      [&](OutputStream& stream) { file.Write(stream, listener); });
            AddMember(archive, ReportFileName,
                      [&](OutputStream& stream) { exporter.WriteQuantitiesReport(stream); });
            if (const int result = archive.Close())
                throw KXException(result, "Failed to write the archive file");
        }
        catch (const KXException& e)
        {
            // The archive's own failures carry a code alone: the message says what failed.
            if (e.GetErrorCode() == StepFile::kAbortedCode)
                throw;
            throw KXException(e.GetErrorCode(), (std::string(ArchiveFailureMessage) + e.what()).c_str());
        }
        archivePath = temporary.Place();
    }
    // The source goes only once its decorated copy is safe in the archive (which never
    // takes the source's own name: that one is taken).
    if (deleteSource)
        CUtils::DeleteFileKX(source);
    return CUtils::GetFileNameFromPath(archivePath);
}
