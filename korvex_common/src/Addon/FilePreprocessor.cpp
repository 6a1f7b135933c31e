#include "Addon/FilePreprocessor.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "cadastre/VfkData.h"
#include "cadastre/VfkParser.h"
#include "documents/DocumentCreatorBase.h"
#include "documents/XMLParser.h"
#include "platform/FileSystem.h"
#include "ui/MKXProgressListener.h"

#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

namespace
{
// The folder's files (full paths), grouped by extension as the host's import expects.
std::vector<std::wstring> SortedFiles(const std::wstring& folder)
{
    std::vector<std::wstring> files;
    CUtils::GetFilesInDirectory(files, folder);
    CUtils::SortFileNamesByExtensions(files);
    return files;
}

// Exactly this extension, in this case: "A.VFK" and "x.vfk.bak" are not VFK files here.
bool HasExtension(const std::wstring& path, const wchar_t* extension)
{
    const std::wstring ending = extension;
    return path.size() > ending.size() && path.compare(path.size() - ending.size(), ending.size(), ending) == 0;
}

// The unit of the drawings already in the folder; the last drawing read decides.
int32_t UnitOfDrawings(const std::vector<std::wstring>& files)
{
    int32_t unit = 1;
    for (const std::wstring& path : files)
    {
        if (!HasExtension(path, L".svg"))
            continue;
        CKXDummyProgressListener listener;
        CDocumentXMLParser parser(path, listener);
        for (const CACDocument* document : parser.GetDocuments())
            unit = FilePreprocessor::UnitFromUnitsValue(document->scale);
    }
    return unit;
}

// Crops the drawing written for the VFK file to the clip box beside the VFK file, when it
// has one, into a file of its own; the VFK file and the whole drawing are removed only once
// the cropped copy is written.
void CropDrawing(const std::wstring& vfkPath, const std::wstring& svgPath)
{
    CKXDummyProgressListener listener;
    CDocumentXMLParser parser(svgPath, listener);
    CCommonDocumentProcessor processor;
    // The side files are the VFK file's, whatever name its drawing got.
    const std::wstring stem = CUtils::RemoveFileExtension(vfkPath);
    const std::wstring sideFilesOf = stem + L".svg";
    const TACBoundingBox clip = parser.ParseClip(sideFilesOf);
    if (clip.min.x > clip.max.x)
        return;
    TACTransformation transformation = parser.ParseTransformation(sideFilesOf);
    const std::wstring croppedPath = FilePreprocessor::ReserveNewFile(stem + FilePreprocessor::CroppedSuffix);
    if (croppedPath.empty())
    {
        KX_LOG_ERROR("FileProcessor::PreprocessFilesOfDirectory found no free name for the cropped drawing of {0}",
                     vfkPath);
        return;
    }
    bool saved = false;
    bool failed = false;
    for (CACDocument* document : parser.GetDocuments())
    {
        double maxTextHeight = 0.0;
        processor.GetDocumentAABB(*document, 1.0, transformation, maxTextHeight, clip);
        std::string name;
        std::vector<TTextureImageInfo> textures;
        processor.CreateDocument(*document, name, 1.0, transformation, false, true, maxTextHeight, textures,
                                 listener, 0, clip);
        if (parser.SaveCopyWithoutNodes(document->xmlDocument, processor.GetXMLNodesOutsideCrop(), croppedPath))
            saved = true;
        else
            failed = true;
    }
    if (!saved || failed)
    {
        KX_LOG_ERROR("FileProcessor::PreprocessFilesOfDirectory failed to write the cropped drawing {0}",
                     croppedPath);
        // Only the name this run took goes; the whole drawing stays.
        CUtils::DeleteFileKX(croppedPath);
        return;
    }
    KX_LOG_INFO("FileProcessor::PreprocessFilesOfDirectory wrote {0}", croppedPath);
    CUtils::DeleteFileKX(svgPath);
    CUtils::DeleteFileKX(vfkPath);
}
} // namespace

bool FilePreprocessor::PreprocessFilesOfDirectory(const std::wstring& folder)
{
    KX_LOG_INFO("FileProcessor::PreprocessFilesOfDirectory path: {0}", folder);
    try
    {
        const int32_t unit = UnitOfDrawings(SortedFiles(folder));
        // Listed again: the drawings read above may be what a host wrote meanwhile.
        for (const std::wstring& path : SortedFiles(folder))
        {
            if (!HasExtension(path, L".vfk"))
                continue;
            std::wstring svgPath;
            if (!ConvertVfkToSvg(path, svgPath, 0.0, 0.0, unit))
            {
                KX_LOG_INFO("FileProcessor::PreprocessFilesOfDirectory skipped {0}", path);
                continue;
            }
            KX_LOG_INFO("FileProcessor::PreprocessFilesOfDirectory wrote {0}", svgPath);
            CropDrawing(path, svgPath);
        }
    }
    catch (const KXException& e)
    {
        KX_LOG_ERROR("Error - KXException in PreprocessFilesOfDirectory {0}", e.ToString(0, false));
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("Error - std::exception in PreprocessFilesOfDirectory {0}", std::string(e.what()));
    }
    catch (...)
    {
        KX_LOG_ERROR("Error - Exception while processing request");
    }
    return true;
}

bool FilePreprocessor::ConvertVfkToSvg(const std::wstring& vfkPath, std::wstring& svgPath, double originX,
                                       double originY, int unit)
{
    VfkData data;
    CKXDummyProgressListener listener;
    if (!VfkParser::Parse(vfkPath, data, &listener))
        return false;
    // Never over a file the run did not make: the user's own drawing of that name stays.
    const std::wstring target = ReserveNewFile(CUtils::RemoveFileExtension(vfkPath) + L".svg");
    if (target.empty())
    {
        KX_LOG_ERROR("FileProcessor::ConvertVfkToSvg found no free name for the drawing of {0}", vfkPath);
        return false;
    }
    if (!VfkParser::WriteSvg(data, target, unit, false, originX, originY))
    {
        CUtils::DeleteFileKX(target);
        return false;
    }
    svgPath = target;
    return true;
}

std::wstring FilePreprocessor::ReserveNewFile(const std::wstring& path)
{
    const std::wstring stem = CUtils::RemoveFileExtension(path);
    const std::wstring extension = CUtils::GetFileExtensionWithDot(path);
    for (int number = 1; number <= MaxNameNumber; ++number)
    {
        const std::wstring candidate = number == 1 ? path : stem + L" (" + std::to_wstring(number) + L")" + extension;
        const int error = FileSystem::CreateNewPrivateFile(CUtils::ToNativePath(candidate));
        if (error == 0)
            return candidate;
        if (error != EEXIST)
            break;
    }
    return std::wstring();
}

int32_t FilePreprocessor::UnitFromUnitsValue(double units)
{
    // A whole part outside the int range cannot be converted at all; 0.5 would be 0.
    if (!std::isfinite(units))
        return 1;
    const double whole = std::trunc(units);
    if (whole < 1.0 || whole > static_cast<double>(std::numeric_limits<int32_t>::max()))
        return 1;
    return static_cast<int32_t>(whole);
}
