#pragma once
// Reads a Czech cadastral exchange file (VFK: header lines "&H", block definitions "&B"
// and data rows "&D", fields separated by ";") into a VfkData, taking only what the map
// drawing needs, and writes a finalized model as an SVG drawing.

#include "KXExport.h"

#include <cstdint>
#include <string>
#include <string_view>

class MKXProgressListener;
class VfkData;

class KX_EXPORT VfkParser
{
public:
    // Files larger than this are refused.
    static constexpr int64_t MaxFileBytes = INT32_MAX;

    // True when the whole file was read and the model finalized. False when the file
    // cannot be read, is empty or too large, when a known block lacks a required column,
    // when a line names a point the file does not hold, when the lines it builds outgrow
    // what a file of its size can hold, or when the listener stops the run; the model is
    // then not finalized and must not be drawn. listener may be null. References between
    // rows (points, lines, parcels, soil units) are resolved once the whole file is read,
    // so the blocks may come in any order.
    static bool Parse(const std::wstring& path, VfkData& data, MKXProgressListener* listener);
    // The same over the file's bytes in memory.
    static bool ParseBytes(std::string bytes, VfkData& data, MKXProgressListener* listener);

    // The code of a block the reader knows (KATUZE 10, SOBR 101, SBP 102, SBM 103, HP 113,
    // OP 114, OB 125, DPM 136, HBPEJ 157, OBPEJ 158, TYPBUD 200, BUD 210, OBDEBO 230);
    // 0 for any other name.
    static int GetBlockCode(std::string_view name);

    // The 64-bit hash by which points and lines are keyed.
    static uint64_t HashId(std::string_view id);

    // Writes the finalized model as an SVG drawing: a temporary file beside path takes the
    // place of path once it is complete, so a failure leaves an older drawing untouched.
    // False when the drawing could not be written.
    static bool WriteSvg(const VfkData& data, const std::wstring& path, int32_t units, bool originAtCentre,
                         double originX, double originY);
};
