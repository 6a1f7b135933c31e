/*
 * Decides whether a type name may tag a property value in a given IFC schema, and which kind of
 * STEP value must then follow it. The knowledge sits in one constant table that maps an upper-case
 * name to its kind and to a flag for types that came with IFC4. Find brings the name to upper
 * case, looks it up, and then lets the schema text veto entries that carry the flag. An unknown
 * name and a name too new for the schema both give None, so a caller can't tell the two apart.
 * Nothing here reads a file or keeps state between calls beyond the table itself.
 */
#include "ifc/IfcValueTypes.h"

#include "CUtils.h"

#include <strings.h>
#include <unordered_map>

namespace
{
// One table row, filled by position as in {K::Real, true}, so the order of the two fields must
// stay in step with the rows below.
struct ValueType
{
    // No row holds None here: that value is kept for Find to report a refusal.
    IfcValueTypes::Kind kind;
    bool sinceIfc4; // not in IFC2X3
};

using K = IfcValueTypes::Kind;

// Every type of IfcMeasureValue, IfcSimpleValue and IfcDerivedMeasureValue, by upper-case
// name, with its underlying type.
const std::unordered_map<std::string, ValueType>& Types()
{
    // Built on the first call and constant afterwards; the language makes that first
    // initialisation thread-safe. Keys must be written in upper case, since Find converts the name
    // it is given and a mixed-case key would never match. A name entered twice would not fail to
    // compile: the map silently keeps one of the two rows.
    static const std::unordered_map<std::string, ValueType> types{
        // Simple values.
        {"IFCBINARY", {K::Aggregate, true}},
        {"IFCBOOLEAN", {K::Boolean, false}},
        {"IFCDATE", {K::String, true}},
        {"IFCDATETIME", {K::String, true}},
        {"IFCDURATION", {K::String, true}},
        {"IFCIDENTIFIER", {K::String, false}},
        {"IFCINTEGER", {K::Integer, false}},
        {"IFCLABEL", {K::String, false}},
        {"IFCLOGICAL", {K::Logical, false}},
        {"IFCPOSITIVEINTEGER", {K::Integer, true}},
        {"IFCREAL", {K::Real, false}},
        {"IFCTEXT", {K::String, false}},
        {"IFCTIME", {K::String, true}},
        {"IFCTIMESTAMP", {K::Integer, false}},
        // Measures.
        {"IFCAMOUNTOFSUBSTANCEMEASURE", {K::Real, false}},
        {"IFCAREAMEASURE", {K::Real, false}},
        {"IFCCOMPLEXNUMBER", {K::Aggregate, false}},
        {"IFCCONTEXTDEPENDENTMEASURE", {K::Real, false}},
        {"IFCCOUNTMEASURE", {K::Number, false}},
        {"IFCDESCRIPTIVEMEASURE", {K::String, false}},
        {"IFCELECTRICCURRENTMEASURE", {K::Real, false}},
        {"IFCLENGTHMEASURE", {K::Real, false}},
        {"IFCLUMINOUSINTENSITYMEASURE", {K::Real, false}},
        {"IFCMASSMEASURE", {K::Real, false}},
        {"IFCNONNEGATIVELENGTHMEASURE", {K::Real, true}},
        {"IFCNORMALISEDRATIOMEASURE", {K::Real, false}},
        {"IFCNUMERICMEASURE", {K::Number, false}},
        {"IFCPARAMETERVALUE", {K::Real, false}},
        {"IFCPLANEANGLEMEASURE", {K::Real, false}},
        {"IFCPOSITIVELENGTHMEASURE", {K::Real, false}},
        {"IFCPOSITIVEPLANEANGLEMEASURE", {K::Real, false}},
        {"IFCPOSITIVERATIOMEASURE", {K::Real, false}},
        {"IFCRATIOMEASURE", {K::Real, false}},
        {"IFCSOLIDANGLEMEASURE", {K::Real, false}},
        {"IFCTHERMODYNAMICTEMPERATUREMEASURE", {K::Real, false}},
        {"IFCTIMEMEASURE", {K::Real, false}},
        {"IFCVOLUMEMEASURE", {K::Real, false}},
        // Derived measures.
        {"IFCABSORBEDDOSEMEASURE", {K::Real, false}},
        {"IFCACCELERATIONMEASURE", {K::Real, false}},
        {"IFCANGULARVELOCITYMEASURE", {K::Real, false}},
        {"IFCAREADENSITYMEASURE", {K::Real, true}},
        {"IFCCOMPOUNDPLANEANGLEMEASURE", {K::Aggregate, false}},
        {"IFCCURVATUREMEASURE", {K::Real, false}},
        {"IFCDOSEEQUIVALENTMEASURE", {K::Real, false}},
        {"IFCDYNAMICVISCOSITYMEASURE", {K::Real, false}},
        {"IFCELECTRICCAPACITANCEMEASURE", {K::Real, false}},
        {"IFCELECTRICCHARGEMEASURE", {K::Real, false}},
        {"IFCELECTRICCONDUCTANCEMEASURE", {K::Real, false}},
        {"IFCELECTRICRESISTANCEMEASURE", {K::Real, false}},
        {"IFCELECTRICVOLTAGEMEASURE", {K::Real, false}},
        {"IFCENERGYMEASURE", {K::Real, false}},
        {"IFCFORCEMEASURE", {K::Real, false}},
        {"IFCFREQUENCYMEASURE", {K::Real, false}},
        {"IFCHEATFLUXDENSITYMEASURE", {K::Real, false}},
        {"IFCHEATINGVALUEMEASURE", {K::Real, false}},
        {"IFCILLUMINANCEMEASURE", {K::Real, false}},
        {"IFCINDUCTANCEMEASURE", {K::Real, false}},
        {"IFCINTEGERCOUNTRATEMEASURE", {K::Integer, false}},
        {"IFCIONCONCENTRATIONMEASURE", {K::Real, false}},
        {"IFCISOTHERMALMOISTURECAPACITYMEASURE", {K::Real, false}},
        {"IFCKINEMATICVISCOSITYMEASURE", {K::Real, false}},
        {"IFCLINEARFORCEMEASURE", {K::Real, false}},
        {"IFCLINEARMOMENTMEASURE", {K::Real, false}},
        {"IFCLINEARSTIFFNESSMEASURE", {K::Real, false}},
        {"IFCLINEARVELOCITYMEASURE", {K::Real, false}},
        {"IFCLUMINOUSFLUXMEASURE", {K::Real, false}},
        {"IFCLUMINOUSINTENSITYDISTRIBUTIONMEASURE", {K::Real, false}},
        {"IFCMAGNETICFLUXDENSITYMEASURE", {K::Real, false}},
        {"IFCMAGNETICFLUXMEASURE", {K::Real, false}},
        {"IFCMASSDENSITYMEASURE", {K::Real, false}},
        {"IFCMASSFLOWRATEMEASURE", {K::Real, false}},
        {"IFCMASSPERLENGTHMEASURE", {K::Real, false}},
        {"IFCMODULUSOFELASTICITYMEASURE", {K::Real, false}},
        {"IFCMODULUSOFLINEARSUBGRADEREACTIONMEASURE", {K::Real, false}},
        {"IFCMODULUSOFROTATIONALSUBGRADEREACTIONMEASURE", {K::Real, false}},
        {"IFCMODULUSOFSUBGRADEREACTIONMEASURE", {K::Real, false}},
        {"IFCMOISTUREDIFFUSIVITYMEASURE", {K::Real, false}},
        {"IFCMOLECULARWEIGHTMEASURE", {K::Real, false}},
        {"IFCMOMENTOFINERTIAMEASURE", {K::Real, false}},
        {"IFCMONETARYMEASURE", {K::Real, false}},
        {"IFCPHMEASURE", {K::Real, false}},
        {"IFCPLANARFORCEMEASURE", {K::Real, false}},
        {"IFCPOWERMEASURE", {K::Real, false}},
        {"IFCPRESSUREMEASURE", {K::Real, false}},
        {"IFCRADIOACTIVITYMEASURE", {K::Real, false}},
        {"IFCROTATIONALFREQUENCYMEASURE", {K::Real, false}},
        {"IFCROTATIONALMASSMEASURE", {K::Real, false}},
        {"IFCROTATIONALSTIFFNESSMEASURE", {K::Real, false}},
        {"IFCSECTIONALAREAINTEGRALMEASURE", {K::Real, false}},
        {"IFCSECTIONMODULUSMEASURE", {K::Real, false}},
        {"IFCSHEARMODULUSMEASURE", {K::Real, false}},
        {"IFCSOUNDPOWERLEVELMEASURE", {K::Real, true}},
        {"IFCSOUNDPOWERMEASURE", {K::Real, false}},
        {"IFCSOUNDPRESSURELEVELMEASURE", {K::Real, true}},
        {"IFCSOUNDPRESSUREMEASURE", {K::Real, false}},
        {"IFCSPECIFICHEATCAPACITYMEASURE", {K::Real, false}},
        {"IFCTEMPERATUREGRADIENTMEASURE", {K::Real, false}},
        {"IFCTEMPERATURERATEOFCHANGEMEASURE", {K::Real, true}},
        {"IFCTHERMALADMITTANCEMEASURE", {K::Real, false}},
        {"IFCTHERMALCONDUCTIVITYMEASURE", {K::Real, false}},
        {"IFCTHERMALEXPANSIONCOEFFICIENTMEASURE", {K::Real, false}},
        {"IFCTHERMALRESISTANCEMEASURE", {K::Real, false}},
        {"IFCTHERMALTRANSMITTANCEMEASURE", {K::Real, false}},
        {"IFCTORQUEMEASURE", {K::Real, false}},
        {"IFCVAPORPERMEABILITYMEASURE", {K::Real, false}},
        {"IFCVOLUMETRICFLOWRATEMEASURE", {K::Real, false}},
        {"IFCWARPINGCONSTANTMEASURE", {K::Real, false}},
        {"IFCWARPINGMOMENTMEASURE", {K::Real, false}},
    };
    // Returned by reference, so every call yields the same map. Find relies on this when it
    // compares an iterator from one call with the end() of another.
    return types;
}
} // namespace

// The flag only adds types for IFC4 and can't withdraw one. IfcLabel gives String under both
// IFC2X3 and IFC4, while IfcDate gives String under IFC4X3 but None under IFC2X3.
IfcValueTypes::Kind IfcValueTypes::Find(const std::string& schema, const std::string& typeName)
{
    const auto found = Types().find(CUtils::ToUpperCase(typeName));
    // Entity names such as IfcWall end here, as does an empty type name.
    if (found == Types().end())
        return None;
    // A prefix test in any case, wider than IfcStepFile::IsIFC4, which takes the exact text only:
    // "ifc4x3" passes here. "IFC2X3" fails at its fourth character, and an empty or shorter schema
    // text fails on its length, so both get the older set of types.
    const bool ifc4 = schema.size() >= 4 && ::strncasecmp(schema.c_str(), "IFC4", 4) == 0;
    // The condition groups as (sinceIfc4 && !ifc4), so an unflagged type returns its kind whatever
    // the schema text is.
    return found->second.sinceIfc4 && !ifc4 ? None : found->second.kind;
}
