#pragma once
// Prepares a folder of drawings before a host imports it: every cadastral VFK file
// ("x.vfk") becomes an SVG drawing of the library's dialect in the scale unit of the
// drawings already there. When a clip side file "x.clip" lies beside it, the drawing is
// cropped to that box and saved as "x_cropped.svg", and the VFK file and the uncropped
// drawing go; without one, "x.svg" stays beside the VFK file. A run never replaces a file
// it did not make: where the name is taken (the user's own "x.svg"), the next free one of
// "x (2).svg", "x (3).svg", ... is used, and is what the host finds in the folder.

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
    // with its last extension replaced by ".svg", or the next free name after it
    // (ReserveNewFile). False when the file does not parse or the drawing cannot be written
    // (svgPath then stays as it was, and no file is left).
    static bool ConvertVfkToSvg(const std::wstring& vfkPath, std::wstring& svgPath, double originX,
                                double originY, int unit);

    // The scale unit a drawing's "units" value stands for: its whole part, except that a
    // value that is not finite or whose whole part lies outside 1 ... 2147483647 counts as 1.
    static int32_t UnitFromUnitsValue(double units);

    // Makes a new empty file (mode 0600) at the path, or, when a file is there, at the first
    // free one of "name (2).ext", "name (3).ext", ... up to MaxNameNumber; its path, empty
    // when none could be made.
    static std::wstring ReserveNewFile(const std::wstring& path);
    static constexpr int MaxNameNumber = 1000;

    // Appended to the VFK file's name (without ".vfk") for its cropped drawing.
    static constexpr const wchar_t* CroppedSuffix = L"_cropped.svg";
};
