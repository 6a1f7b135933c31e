#pragma once
// The thermal export as hosts call it: one conversion from a JSON input to a JSON output,
// with the thermal-simulation document on request.

#include "KXExport.h"

#include <json/forwards.h>

class KX_EXPORT GeometryConvertor
{
public:
    // in["operation"] empty or "quillet": reads the input, computes and appends the
    // result to out. Any other operation converts nothing. When in["generate_xml"] is
    // true, out["xml"] receives the document (with the boundary conditions when
    // in["export_boundary_conditions"] is true), of an empty conversion for another
    // operation. out keeps what it held; a JSON type error in the input, a failed
    // computation, or a number the document cannot hold (a NaN or an infinity among the
    // materials, blocks or conditions: KXException "The thermal XML cannot hold the number
    // ...") leaves through the caller with out as far as it was written.
    void Run(const Json::Value& in, Json::Value& out);
};
