/*
 * Builds the thermal simulation's XML document by appending text to a string the caller owns, so
 * the order of the calls is the order of the document. WriteXml leads: it writes the solid blocks
 * first and then, on request, the climate attributes and the boundary groups of each composite,
 * outside before inside. Numbers pass through the two number formatters, which split a value into
 * integer digits and fraction digits and leave the sign and the decimal comma to AppendNumber.
 * Free text is escaped before it reaches AppendAttribute. A number that is not finite throws in
 * the middle of the work, and the string then keeps the part already written.
 */
#include "geometry/ThermalXml.h"

#include "Exceptions.h"
#include "geometry/GeometryConvertorContext.h"
#include "xml/KXXMLUtils.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace
{
// Indexed by the number of decimals, so it needs MaxDecimals + 1 entries; raising MaxDecimals
// means extending this table.
const uint64_t PowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Keeps decimals a valid index into PowersOfTen: -1 becomes 0 and 12 becomes 8.
int ClampDecimals(int decimals)
{
    return std::clamp(decimals, 0, ThermalXml::MaxDecimals);
}

// The fraction's digits (fraction < 10^decimals) without trailing zeros; empty when
// they are all zero.
std::string FractionDigits(uint64_t fraction, int decimals)
{
    // Leaving here also protects the padding below: with 0 decimals the fraction can only be 0,
    // and its one digit would make the size subtraction wrap around.
    if (fraction == 0)
        return {};
    std::string digits = std::to_string(fraction);
    // to_string drops leading zeros, which carry the place value: 50 with 4 decimals is "50",
    // padded to "0050" and then trimmed to "005".
    digits.insert(0, static_cast<std::size_t>(decimals) - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
}

// ` name="value"`.
void AppendAttribute(std::string& text, const char* name, std::string_view value)
{
    text += ' ';
    text += name;
    text += "=\"";
    // Appended as it is, so the caller must hand over text that is already escaped or cannot
    // contain markup.
    text += value;
    text += '"';
}

// The common end of both number formatters. The value consists of digits, a minus and a comma, so
// it needs no escaping.
void AppendNumber(std::string& text, const char* name, bool negative, const std::string& integer,
                  const std::string& fraction)
{
    std::string value;
    if (negative)
        value += '-';
    value += integer;
    if (!fraction.empty())
    {
        // The comma is written only together with a fraction: "3" and "005" give 3,005, while "3"
        // and an empty fraction give 3.
        value += ',';
        value += fraction;
    }
    AppendAttribute(text, name, value);
}

// "#AARRGGBB" with eight hexadecimal digits, upper- or lower-case.
std::string HexColour(uint32_t colour, bool upper)
{
    char buffer[16];
    // The width of eight keeps leading zeros, so 0x00ff0000 becomes #00ff0000; with the '#' and
    // the terminator that is ten characters, within the buffer.
    std::snprintf(buffer, sizeof buffer, upper ? "#%08" PRIX32 : "#%08" PRIx32, colour);
    return buffer;
}

// The group colours of the boundary conditions, taken in turn.
const uint32_t BoundaryGroupColours[] = {0xc8616d8c, 0xc88dc890, 0xc8465064,
                                         0xc883fca2, 0xc8655cfc, 0xc8fcb683};
// The alpha every block colour is written with.
constexpr uint32_t BlockAlpha = 0xC8000000;

// Site and climate settings: the key in the thermal properties and the attribute it is
// written as; a null key is an attribute always written as 0.
struct ClimateAttribute
{
    const char* key;
    const char* attribute;
};
// The attributes are written in the order of this table.
const ClimateAttribute ClimateAttributes[] = {
    {"Country", "Stat"},
    {"City", "Lokalita"},
    {"ClimaticArea", "KlimOblast"},
    {"Exterior", "Exterier"},
    {"GroundType", "TypZeminy"},
    {"GroundCRo", "cRoZeminy"},
    {"GroundLambda", "lambdaZeminy"},
    {nullptr, "ObvodKce"},
    {nullptr, "plochaKce"},
    {nullptr, "tloustkaObvodZdi"},
    {"Altitude", "nadmVyska"},
    {"ExteriorTemperature", "TeplotaVenkovni"},
    {"TemperatureCycle", "PeriodaTeplotnihoKmitu"},
    {"HeatingType", "ZpusobVytapeni"},
    {"RhClass", "RhTrida"},
    {"ProjectedRhInterior", "RhNavrhovaVnitrni"},
    {"AirTemperatureInternal", "teplotaVzduchuVnitrni"},
    {"ProjectedAirTemperatureInternal", "teplotaNavrhVnitrni"},
    {"BuildingConstruction", "StavebniKonstrukce"},
};

// Condition periods: the period name in the conditions and its element.
struct ConditionPeriod
{
    const char* key;
    const char* element;
};
// The elements of a group follow the order of this table, not the order in which the conditions
// are stored.
const ConditionPeriod ConditionPeriods[] = {
    {"Projected", "Navrhove"}, {"January", "January"},
    {"February", "February"},  {"March", "March"},
    {"April", "April"},        {"May", "May"},
    {"June", "June"},          {"July", "July"},
    {"August", "August"},      {"September", "September"},
    {"October", "Oktober"},    {"November", "November"},
    {"December", "December"},  {"U", "U"},
    {"period1", "obdobi1"},    {"period2", "obdobi2"},
    {"period3", "obdobi3"},    {"period4", "obdobi4"},
    {"period5", "obdobi5"},    {"period6", "obdobi6"},
    {"period7", "obdobi7"},    {"period8", "obdobi8"},
    {"period9", "obdobi9"},
};
// The quantities of a period written with three decimals, after "days".
const char* const PeriodQuantities[] = {"Te", "Rse", "RseSummer", "Sd", "Rh"};

// Both name tables are indexed by the axis, in step with min and max of a box.
const char* const AxisMinNames[] = {"xMin", "yMin", "zMin"};
const char* const AxisMaxNames[] = {"xMax", "yMax", "zMax"};

// Box coordinates are integers with four implied decimals, so 12500 is written as 1,25. Blocks and
// boundaries share this form.
void AppendBox(std::string& text, const FixedAABB& box)
{
    for (int axis = 0; axis < 3; ++axis)
    {
        ThermalXml::AppendFixedAttribute(text, AxisMinNames[axis], box.min[axis], 4);
        ThermalXml::AppendFixedAttribute(text, AxisMaxNames[axis], box.max[axis], 4);
    }
}

void WriteBlock(const Block3D& block, std::string& text)
{
    const std::string name = ThermalXml::EscapeQuotes(block.material_name);
    text += "\t\t<!--Blok materiálu '";
    // An XML comment has rules of its own, such as no double hyphen inside, so the raw name goes
    // through the comment helper instead of reusing the escaped attribute value.
    text += KXXMLUtils::XmlCommentText(block.material_name);
    text += "'-->\n\t\t<Block3D materialName=\"";
    text += name;
    text += '"';
    AppendBox(text, block);
    const struct
    {
        const char* name;
        double value;
    } properties[] = {{"lambda", block.lambda},
                      {"mju", block.mju},
                      {"emissivity1", block.emissivity1},
                      {"emissivity2", block.emissivity2},
                      {"density", block.density},
                      {"Sd", block.sd},
                      {"R", block.r},
                      {"cp", block.cp}};
    // Each property has three decimals at most; one that is not finite throws here and ends the
    // whole document, not just this block.
    for (const auto& property : properties)
        ThermalXml::AppendDecimalAttribute(text, property.name, property.value, 3);
    text += " color=\"";
    // The alpha of the block's own colour is masked off and replaced: 0xFF112233 is written as
    // #C8112233.
    text += HexColour((static_cast<uint32_t>(block.color) & 0xFFFFFFu) | BlockAlpha, true);
    // The tool identifies a block's material by its name.
    text += "\" materialID=\"";
    text += name;
    text += "\" />\n";
}

// A period the side has no conditions for gets no element, whereas a quantity missing from an
// existing period is written as 0.
void WriteConditionPeriod(const SandwichSideConditions& side, const ConditionPeriod& period,
                          std::string& text)
{
    const auto found = side.conditions.find(period.key);
    if (found == side.conditions.end())
        return;
    const SandwichSideConditions::Period& values = found->second;
    text += "\t\t\t<";
    text += period.element;
    ThermalXml::AppendDecimalAttribute(text, "days",
                                       SandwichSideConditions::GetConditionValue(values, "days", 0.0), 0);
    for (const char* quantity : PeriodQuantities)
        ThermalXml::AppendDecimalAttribute(
            text, quantity, SandwichSideConditions::GetConditionValue(values, quantity, 0.0), 3);
    text += " />\n";
}

// The material of a boundary is compared with the index of a composite in sandwich_properties;
// boundaries that are not flat belong to no group.
bool InGroup(const Boundary3D& boundary, int composite)
{
    return boundary.IsFlat() && boundary.material == composite;
}

// The boundaries of one side of composite j, with that side's conditions; nothing when
// the composite has no boundary on that side.
void WriteBoundaryGroup(const std::vector<Boundary3D>& boundaries, const SandwichSideConditions& side, int j,
                        std::string& text, bool internal, uint32_t colour)
{
    // Checked before anything is appended, because the group's opening tag and conditions would
    // otherwise stand there without a boundary.
    if (std::none_of(boundaries.begin(), boundaries.end(),
                     [j](const Boundary3D& boundary) { return InGroup(boundary, j); }))
        return;
    // Composite 0 has the plain name and later ones add their index, such as Vnitřní_2, which
    // keeps the IDs of the groups apart. Fixed text and digits need no escaping.
    std::string id = internal ? "Vnitřní" : "Vnější";
    if (j > 0)
        id += "_" + std::to_string(j);
    text += "\t\t<!--Skupina okrajových podmínek s definicí '";
    text += id;
    text += "'-->\n\t\t<Boundary3DGroup ID=\"";
    text += id;
    text += '"';
    ThermalXml::AppendStringAttribute(text, "IsInternal", internal ? "True" : "False");
    ThermalXml::AppendDecimalAttribute(text, "safetyRhMargin", side.safety_rh_margin, 3);
    ThermalXml::AppendDecimalAttribute(text, "Rhsicr", side.rhsicr, 3);
    ThermalXml::AppendStringAttribute(text, "color", HexColour(colour, false));
    text += ">\n";
    // The conditions come once, ahead of the boundaries they apply to.
    for (const ConditionPeriod& period : ConditionPeriods)
        WriteConditionPeriod(side, period, text);
    for (const Boundary3D& boundary : boundaries)
    {
        if (!InGroup(boundary, j))
            continue;
        text +=
            "\t\t\t<!--Skupina okrajových podmínek-->\n\t\t\t<Block3DGroup>\n\t\t\t<!--Okrajová podmínka-->\n"
            "\t\t\t\t<Boundary3D";
        AppendBox(text, boundary);
        // The normal is the axis on which the box has no extent, 1 to 3 for x to z: from (0, 5, 0)
        // to (10, 5, 30) gives 2. The last case is not tested, so it relies on InGroup having let
        // only flat boundaries through.
        const int normal = boundary.min[0] == boundary.max[0]   ? 1
                           : boundary.min[1] == boundary.max[1] ? 2
                                                                : 3;
        AppendAttribute(text, "normal", std::to_string(normal));
        text += " />\n\t\t\t</Block3DGroup>\n";
    }
    text += "\t\t</Boundary3DGroup>\n";
}
} // namespace

std::string ThermalXml::EscapeQuotes(std::string_view text)
{
    return KXXMLUtils::XmlText(text);
}

void ThermalXml::AppendStringAttribute(std::string& text, const char* name, std::string_view value)
{
    AppendAttribute(text, name, EscapeQuotes(value));
}

// Works on the magnitude and adds the sign last, so negative values round like positive ones:
// -2.9996 with 3 decimals splits into 2 and 1000, carries to 3 and 0, and is written as -3.
void ThermalXml::AppendDecimalAttribute(std::string& text, const char* name, double value, int decimals)
{
    decimals = ClampDecimals(decimals);
    // Written as 0 it would be a material or condition the building does not have, taken
    // for a conversion that succeeded: refused, as the JSON writer refuses it.
    if (!std::isfinite(value))
        throw KXException(std::string("The thermal XML cannot hold the number ") +
                          (std::isnan(value) ? "NaN"
                           : value < 0       ? "-infinity"
                                             : "infinity") +
                          " of " + name);
    // Integer part and fraction apart, so that magnitudes beyond 64 bits keep every digit.
    const double magnitude = std::fabs(value);
    double integer = std::floor(magnitude);
    const uint64_t scale = PowersOfTen[decimals];
    auto fraction =
        static_cast<uint64_t>(std::floor((magnitude - integer) * static_cast<double>(scale) + 0.5));
    // Rounding can fill the fraction completely, as 0.9996 does with 3 decimals; without the carry
    // the fraction would have one digit too many for FractionDigits.
    if (fraction >= scale)
    {
        integer += 1.0;
        fraction = 0;
    }
    // The first call only measures the length, since a large double can have over 300 digits; the
    // second fills the string, its terminator landing on the string's own.
    std::string digits(static_cast<std::size_t>(std::snprintf(nullptr, 0, "%.0f", integer)), '\0');
    std::snprintf(digits.data(), digits.size() + 1, "%.0f", integer);
    // The sign depends on the rounded parts, so -0.0004 with 3 decimals is written as 0 and not as
    // -0.
    AppendNumber(text, name, value < 0.0 && (integer != 0.0 || fraction != 0), digits,
                 FractionDigits(fraction, decimals));
}

// Pure integer arithmetic without rounding: -12500 with 4 decimals splits into 1 and 2500 and is
// written as -1,25.
void ThermalXml::AppendFixedAttribute(std::string& text, const char* name, int64_t value, int decimals)
{
    decimals = ClampDecimals(decimals);
    // Unsigned, so that the smallest 64-bit value has a magnitude too.
    const uint64_t magnitude = value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const uint64_t scale = PowersOfTen[decimals];
    AppendNumber(text, name, value < 0, std::to_string(magnitude / scale),
                 FractionDigits(magnitude % scale, decimals));
}

// Appends to text without clearing it and returns the same string.
std::string& GeometryConvertorContext::WriteXml(std::string& text, bool exportBoundaryConditions) const
{
    const std::string name = ThermalXml::EscapeQuotes(project_name);
    text += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!--Software: 'Brenwick-Quillet' Exporter: '";
    text += KXXMLUtils::XmlCommentText(signer);
    text += "'-->\n<MeshBlock3D name=\"";
    text += name;
    text += "\" structure.type=\"0\" comment=\"\">\n\t<!--Nehomogenní blok-->\n\t<Block3DGroup name=\"";
    text += name;
    text += "\" layer.type=\"0\" lambda=\"0\" mju=\"0\" density=\"0\" cp=\"0\">\n";
    // Flat blocks have no volume; empty ones (taken over from the input) no place.
    for (const Block3D& block : blocks)
        if (!block.IsFlat() && !block.IsEmpty())
            WriteBlock(block, text);
    text += "\t</Block3DGroup>\n";
    if (exportBoundaryConditions)
    {
        // This second group carries the climate settings as attributes and encloses the boundary
        // groups.
        text += "\t<Block3DGroup";
        for (const ClimateAttribute& climate : ClimateAttributes)
        {
            if (climate.key == nullptr)
                AppendAttribute(text, climate.attribute, "0");
            else
                ThermalXml::AppendStringAttribute(text, climate.attribute,
                                                  GetThermalProperty(climate.key, {}));
        }
        text += " >\n";
        // Each composite takes two neighbouring colours, the even one outside and the odd one
        // inside: composite 1 has colours 2 and 3, and composite 3 starts again with 0 and 1. The
        // 6 is the length of BoundaryGroupColours and must change with it.
        for (std::size_t j = 0; j < sandwich_properties.size(); ++j)
        {
            const int composite = static_cast<int>(j);
            WriteBoundaryGroup(outside_boundaries, sandwich_properties[j].external, composite, text, false,
                               BoundaryGroupColours[(2 * j) % 6]);
            WriteBoundaryGroup(inside_boundaries, sandwich_properties[j].internal, composite, text, true,
                               BoundaryGroupColours[(2 * j + 1) % 6]);
        }
        text += "\t</Block3DGroup>\n";
    }
    text += "</MeshBlock3D>";
    return text;
}
