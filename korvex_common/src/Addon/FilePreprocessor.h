#pragma once
// Prepares a folder of drawings before a host imports it: every cadastral VFK file
// ("x.vfk") becomes an SVG drawing of the library's dialect in the scale unit of the
// drawings already there. When a clip side file "x.clip" lies beside it, the drawing is
// cropped to that box and saved as "x_cropped.svg", and the VFK file and the uncropped
// drawing go; without one, "x.svg" stays beside the VFK file.

#include "KXExport.h"

#include <cstdint>
#include <string>

class KX_EXPORT FilePreprocessor
{
public:
    FilePreprocessor() = delete;

    // Converts the folder's VFK files as above. Always true: a VFK file that does not
    // parse is skipped, and what else fails ends the run with an error in the log, the
    // files handled before staying handled. A missing folder holds nothing to do.
    static bool PreprocessFilesOfDirectory(const std::wstring& folder);

    // Reads the VFK file and writes its drawing beside it: svgPath becomes the VFK path
    // with its last extension replaced by ".svg". False when the file does not parse (svgPath
    // then stays as it was) or the drawing cannot be written.
    static bool ConvertVfkToSvg(const std::wstring& vfkPath, std::wstring& svgPath, double originX,
                                double originY, int unit);

    // The scale unit a drawing's "units" value stands for: its whole part, except that a
    // value that is not finite or whose whole part lies outside 1 ... 2147483647 counts as 1.
    static int32_t UnitFromUnitsValue(double units);

    // Appended to the drawing's name (without ".svg") for its cropped copy.
    static constexpr const wchar_t* CroppedSuffix = L"_cropped.svg";
};
