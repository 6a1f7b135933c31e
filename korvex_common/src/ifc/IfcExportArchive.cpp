// The decorated export: the host's IFC file read, decorated through the
// add-on's handlers and delivered as a ZIP archive beside it, with the material
// report.

#include "ifc/IfcExport.h"

#include "Addon/AddonBase.h"
#include "Addon/ProgressOperation.h"
#include "CUtils.h"
#include "CountingOutputStream.h"
#include "Exceptions.h"
#include "LocalizationManager.h"
#include "ZipFile.h"
#include "ZipFileMemberOutputStream.h"
#include "platform/FileSystem.h"

#include <cerrno>

namespace
{
// Paths longer than this lose their last 4 characters (the extension) to
// ".zip".
constexpr size_t kShortPathLength = 8;
constexpr size_t kExtensionLength = 4;
// The write buffer of each archive member.
constexpr unsigned kMemberBufferSize = 65536;
// Names tried for the temporary archive before giving up.
constexpr int kTemporaryNameAttempts = 16;
// Random characters in a temporary archive's name.
constexpr int kTemporaryNameLength = 8;

// The archive being written, under a name of its own beside the target; removed
// unless it took the target's place.
class TemporaryArchive
{
public:
    explicit TemporaryArchive(const std::wstring& target) : m_target(CUtils::ToSystemPath(target))
    {
        for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt)
        {
            const std::wstring path =
                m_target + L"." + CUtils::GetRandomASCIIWString(kTemporaryNameLength, 62) + L".tmp";
            const int error = FileSystem::CreateNewPrivateFile(CUtils::WstringToStringUTF8(path));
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
            FileSystem::RemoveFile(CUtils::WstringToStringUTF8(m_path));
    }
    TemporaryArchive(const TemporaryArchive&) = delete;
    TemporaryArchive& operator=(const TemporaryArchive&) = delete;

    const std::wstring& GetPath() const { return m_path; }

    // Replaces the target whole, on the disk before it takes the target's name. A new
    // archive gets the mode of the user's other new files (the temporary file was
    // private while it was written); one already there keeps its permissions.
    void Place()
    {
        const std::string from = CUtils::WstringToStringUTF8(m_path);
        const std::string to = CUtils::WstringToStringUTF8(m_target);
        int error = FileSystem::SetModeForTarget(from, to);
        if (error == 0)
            error = FileSystem::SyncFile(from);
        if (error == 0)
            error = FileSystem::Rename(from, to);
        if (error != 0)
            throw KXException(error, "Failed to save the archive file");
        m_placed = true;
    }

private:
    std::wstring m_target;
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
    const std::wstring stem =
        source.size() > kShortPathLength ? source.substr(0, source.size() - kExtensionLength) : source;
    return stem + L".zip";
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
    const std::wstring archivePath = ArchivePathFor(source);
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
    {
        TemporaryArchive temporary(archivePath);
        {
            ZipFile archive(temporary.GetPath(), nullptr, true, false, false);
            AddMember(archive, CUtils::GetFileNameFromPath(source),
                      [&](OutputStream& stream) { file.Write(stream, listener); });
            AddMember(archive, ReportFileName,
                      [&](OutputStream& stream) { exporter.WriteQuantitiesReport(stream); });
            if (const int result = archive.Close())
                throw KXException(result, "Failed to write the archive file");
        }
        temporary.Place();
    }
    // The source goes only once its decorated copy is safe in the archive.
    if (deleteSource && CUtils::ToSystemPath(archivePath) != CUtils::ToSystemPath(source))
        CUtils::DeleteFileKX(source);
    return CUtils::GetFileNameFromPath(archivePath);
}
