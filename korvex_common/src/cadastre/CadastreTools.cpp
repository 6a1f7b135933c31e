#include "CadastreTools.h"

#include "VfkData.h"
#include "VfkParser.h"

#include <string>

namespace
{
// Everything from the last "." on gives way to ".svg".
std::wstring SvgPathFor(const std::wstring& vfkPath)
{
    const size_t dot = vfkPath.rfind(L'.');
    return (dot == std::wstring::npos ? vfkPath : vfkPath.substr(0, dot)) + L".svg";
}
} // namespace

bool CadastreTools_ParseVfk(const char16_t* path, int32_t units, bool originAtCentre)
{
    if (path == nullptr)
        return false;
    // Wide strings hold UTF-16 code units, as the host's char16_t text does.
    std::wstring vfkPath;
    for (const char16_t* unit = path; *unit != u'\0'; ++unit)
        vfkPath += static_cast<wchar_t>(*unit);
    VfkData data;
    if (!VfkParser::Parse(vfkPath, data, nullptr))
        return false;
    return VfkParser::WriteSvg(data, SvgPathFor(vfkPath), units, originAtCentre, 0.0, 0.0);
}
