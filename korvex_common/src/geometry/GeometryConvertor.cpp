/*
 * Runs each conversion on a fresh context, so calls share no state; the document comes last
 * because it is written from what the computation left in that context.
 */
#include "geometry/GeometryConvertor.h"

#include "geometry/GeometryConvertorContext.h"

#include <json/value.h>

#include <string>

void GeometryConvertor::Run(const Json::Value& in, Json::Value& out)
{
    const std::string operation = in["operation"].asString();
    GeometryConvertorContext context;
    if (operation.empty() || operation == "quillet")
    {
        context.ParseInput(in);
        context.Compute();
        context.WriteOutput(out);
    }
    if (in["generate_xml"].asBool())
    {
        std::string text;
        out["xml"] = context.WriteXml(text, in["export_boundary_conditions"].asBool());
    }
}
