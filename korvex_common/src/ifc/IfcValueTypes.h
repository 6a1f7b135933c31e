#pragma once
// The defined types an IFC property value (an IfcValue: a measure, a simple value or a
// derived measure) may be, per schema, with the kind of STEP value each one's underlying
// type takes. A typed value of any other name (an entity such as IfcWall, a type the
// file's schema lacks) is a file that IFC readers stop on.

#include "KXExport.h"

#include <string>

class KX_EXPORT IfcValueTypes
{
public:
    enum Kind
    {
        None,      // no IfcValue type
        Integer,   // INTEGER: 12
        Real,      // REAL: 1.5 (always with its point)
        Number,    // NUMBER: an integer or a real
        Boolean,   // BOOLEAN: .T. or .F.
        Logical,   // LOGICAL: .T., .F. or .U.
        String,    // STRING: 'text'
        Aggregate, // a list or a binary (IfcComplexNumber, IfcCompoundPlaneAngleMeasure, IfcBinary)
    };

    // The kind of the named type (in any case: IfcLengthMeasure, IFCLENGTHMEASURE) when an
    // IfcValue of the file schema may be one; None otherwise. Schemas beginning with "IFC4"
    // (IFC4, IFC4X3...) take IFC4's types, every other schema those of IFC2X3.
    static Kind Find(const std::string& schema, const std::string& typeName);
};
