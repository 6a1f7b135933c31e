#pragma once
// The checks of the user-data fuzz target, shared with the regression test that replays its
// findings. Input fields (cut at the line "--"): a user-data document as the element routes,
// the database and hosts hand it to KorvexUserData::ReadFromMemory, and the IFC property
// data that IFCUserData::Parse merges.
//
// A document that is read must be written as XML the library's reader takes (well-formed
// as xmllint judges it, the names as the library writes them) that reads again to the same
// text; it must give its JSON form. IFC data that is merged must print as XML as well.

#include "FuzzSupport.h"
#include "model/IFCUserData.h"
#include "model/IFCUserDataException.h"
#include "model/KorvexUserData.h"
#include "xml/KXXMLUtils.h"

#include <json/value.h>

#include <string>
#include <vector>

namespace KorvexFuzz
{
inline std::string UserDataText(const KorvexUserData& data)
{
    std::string text;
    data.Serialize(text);
    return text;
}

// "" when a document's written text is XML the reader takes, reads again (into again), and
// is written again as it was read; else what went wrong.
inline std::string CheckWrittenUserData(const std::string& written, KorvexUserData& again)
{
    const std::string problem = KXXMLUtils::WrittenXmlProblem(written);
    if (!problem.empty())
        return "the written user data is no XML the reader takes: " + problem;
    if (again.ReadFromMemory(written.c_str()) != 0)
        return std::string("the written user data does not read again: ") + again.GetLastParseErrorMsg();
    const std::string rewritten = UserDataText(again);
    KorvexUserData third;
    if (third.ReadFromMemory(rewritten.c_str()) != 0 || UserDataText(third) != rewritten)
        return "the written user data reads again as another text";
    return "";
}

inline std::string CheckUserDataDocument(const std::string& xml)
{
    KorvexUserData data;
    if (data.ReadFromMemory(xml.c_str()) != 0)
        return std::string(data.GetLastParseErrorMsg()).empty() ? "a refusal without its reason" : "";
    const std::string written = UserDataText(data);
    KorvexUserData again;
    const std::string problem = CheckWrittenUserData(written, again);
    if (!problem.empty())
        return problem;
    if (UserDataText(again) != written)
        return "the written user data reads again as another text";
    data.IsDefault();
    data.HasData("Psets");
    Json::Value json;
    data.ToJson(json);
    return "";
}

inline std::string CheckIfcUserData(const std::string& xml)
{
    IFCUserData data;
    if (data.Parse(xml.c_str()) != 0)
        return "";
    try
    {
        data.ListPropertySets();
        data.ListProperties();
        Json::Value json;
        data.ToJSON(json);
    }
    catch (const IFCUserDataException&)
    {
        // Property data whose types do not resolve.
    }
    const std::string printed = KXXMLUtils::CompactText(*data.GetRootNode());
    const std::string problem = KXXMLUtils::WellFormednessProblem(printed);
    return problem.empty() ? "" : "merged IFC data prints as no well-formed XML: " + problem;
}

// "" when the code behaved on the input, else what went wrong.
inline std::string CheckUserDataInput(const std::string& input)
{
    const std::vector<std::string> fields = SplitFields(input, 2);
    const std::string problem = CheckUserDataDocument(fields[0]);
    return problem.empty() ? CheckIfcUserData(fields[1]) : problem;
}
} // namespace KorvexFuzz
