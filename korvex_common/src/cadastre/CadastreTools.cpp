/*
 * Converts one VFK file to SVG by passing a null-terminated UTF-16 path through the parser and
 * then the writer.
 */
#include "CadastreTools.h"

#include "CUtils.h"
#include "VfkData.h"
#include "VfkParser.h"

#include <string>

bool CadastreTools_ParseVfk(const char16_t* path, int32_t units, bool originAtCentre)
{
    if (path == nullptr)
        return false;
    // Wide strings hold UTF-16 code units, as the host's char16_t text does.
    std::wstring vfkPath;
    for (const char16_t* unit = path; *unit != u'\0'; ++unit)
        vfkPath += static_cast<wchar_t>(*unit);
    VfkData data;
    // Writing starts only after the parse has succeeded, so a failed parse creates no drawing.
    if (!VfkParser::Parse(vfkPath, data, nullptr))
        return false;
    return VfkParser::WriteSvg(data, CUtils::RemoveFileExtension(vfkPath) + L".svg", units, originAtCentre,
                               0.0, 0.0);
}
