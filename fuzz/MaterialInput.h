#pragma once
// The checks of the material-library fuzz target, shared with the regression test that
// replays its findings. The input is up to two fields cut at the line "--": a material
// library (read from a file as hosts read it) and a path to a library element. The records
// read are checked for what the reader promises (finite numbers, composites with skins
// and thickness), each composite's user data is written and must read back as XML with
// its ETICS anchors (or be refused with "Invalid XML name" for a key XML cannot carry as a
// name, or with "Invalid IFC properties XML" or "Invalid property sets XML" for markup the
// user data's reader would refuse), and the user data at the path and at each child of the root is taken twice with
// the same result.

#include "CUtils.h"
#include "Exceptions.h"
#include "FuzzSupport.h"
#include "XmlInput.h"
#include "documents/MaterialXMLParser.h"
#include "model/KorvexUserData.h"
#include "platform/FileSystem.h"
#include "ui/MKXProgressListener.h"
#include "xml/KXXMLUtils.h"

#include <cmath>
#include <string>
#include <vector>

namespace KorvexFuzz
{
// Root children taken as user-data paths at most (a library may hold thousands).
constexpr int kMaterialPathsChecked = 16;

inline std::string CheckMaterialRecords(const CMaterialXMLParser& parser)
{
    for (const BuildingMaterialStruct& m : parser.GetBuildingMaterials())
    {
        for (const double value : {m.density, m.thermalConductivity, m.heatCapacity, m.embodiedCarbon,
                                   m.cutFillPenLineThickness, m.cutFillPenColor.r, m.cutFillPenColor.b})
        {
            if (!std::isfinite(value))
                return "a building material number that is not finite";
        }
    }
    for (const CompositeStruct& c : parser.GetComposites())
    {
        if (c.skins.empty() || !(c.totalThickness > 0.0) || !std::isfinite(c.totalThickness))
            return "a composite without skins or thickness was kept";
        for (const SkinStruct& skin : c.skins)
        {
            if (!std::isfinite(skin.fillThickness))
                return "a skin thickness that is not finite";
        }
        for (const BoundaryCondition* side : {&c.thermalProperties.interior, &c.thermalProperties.exterior})
        {
            for (const auto& period : side->periods)
            {
                for (const auto& quantity : period.second)
                {
                    if (!std::isfinite(quantity.second))
                        return "a boundary condition that is not finite";
                }
            }
        }
    }
    for (const ProfileStruct& profile : parser.GetProfiles())
    {
        if (profile.drawing == nullptr)
            return "a profile without its drawing";
    }
    return "";
}

// The user data written again and parsed by TinyXML; its text.
inline std::string UserDataText(const KorvexUserData& userData, std::string& problem)
{
    std::string text;
    userData.Serialize(text);
    if (text.empty())
        return text; // untouched user data has no document yet
    TiXmlDocument again;
    try
    {
        if (!KXXMLUtils::ParseDocument(again, text))
            problem = std::string("written user data is no XML: ") + again.ErrorDesc();
    }
    catch (const KXException&)
    {
        problem = "written user data nests too deeply";
    }
    return text;
}

// The documented refusal of a record key that XML cannot carry as a name.
inline bool IsInvalidNameRefusal(const KXException& e)
{
    return std::string(e.what()).rfind("Invalid XML name: ", 0) == 0;
}

// The user data at the path, or the refusal's message ("refused: ...").
inline std::string TakeUserData(CMaterialXMLParser& parser, const std::wstring& path, KorvexUserData& userData,
                                bool& found)
{
    try
    {
        found = parser.GetUserData(path, userData);
        return "";
    }
    catch (const KXException& e)
    {
        if (!IsInvalidNameRefusal(e))
            throw;
        return std::string("refused: ") + e.what();
    }
}

inline std::string CheckUserDataAt(CMaterialXMLParser& parser, const std::wstring& path)
{
    KorvexUserData first;
    KorvexUserData second;
    bool found = false;
    bool foundAgain = false;
    const std::string refused = TakeUserData(parser, path, first, found);
    if (TakeUserData(parser, path, second, foundAgain) != refused || foundAgain != found)
        return "a path found or refused once only";
    if (!refused.empty())
        return "";
    std::string problem;
    const std::string text = UserDataText(first, problem);
    if (problem.empty() && UserDataText(second, problem) != text)
        return "a second read of an element gave other user data";
    return problem;
}

inline std::string CheckMaterialInput(const std::string& input, const std::string& folder)
{
    const std::vector<std::string> fields = SplitFields(input, 2);
    const std::string libraryPath = folder + "/library.xml";
    if (FileSystem::WriteFile(libraryPath, fields[0], false) != 0)
        return "the scratch file cannot be written";
    CKXDummyProgressListener listener;
    CMaterialXMLParser parser;
    TiXmlDocument* document = parser.Parse(CUtils::StringUTF8ToWstring(libraryPath), listener);
    std::string problem = CheckMaterialRecords(parser);
    if (!problem.empty())
        return problem;
    if (document == nullptr)
        return parser.HasData() ? "a failed load reports data" : "";
    problem = ExpansionProblem(*document, fields[0].size());
    if (!problem.empty())
        return problem;

    for (const CompositeStruct& composite : parser.GetComposites())
    {
        KorvexUserData userData;
        try
        {
            CMaterialXMLParser::FillCompositeStructUserData(composite, userData);
        }
        catch (const KXException& e)
        {
            // A record key XML cannot carry as a name, and IFC or property-set XML the user
            // data's reader would refuse, are refused as documented, and the caller stores no
            // user data for the composite.
            if (IsInvalidNameRefusal(e) || std::string(e.what()).rfind("Invalid IFC properties XML: ", 0) == 0 ||
                std::string(e.what()).rfind("Invalid property sets XML: ", 0) == 0)
                continue;
            throw;
        }
        UserDataText(userData, problem);
        if (!problem.empty())
            return problem;
        EticsStruct etics;
        CMaterialXMLParser::ProcessEtics(userData.HasData("Etics") ? &userData.GetData("Etics") : nullptr, etics);
        if (etics.anchors.size() != composite.etics.anchors.size())
            return "the ETICS anchors written do not read back";
    }

    problem = CheckUserDataAt(parser, CUtils::StringUTF8ToWstring(fields[1]));
    const TiXmlElement* root = document->RootElement();
    int checked = 0;
    for (const TiXmlElement* child = root != nullptr ? root->FirstChildElement() : nullptr;
         child != nullptr && problem.empty() && checked < kMaterialPathsChecked;
         child = child->NextSiblingElement(), ++checked)
        problem = CheckUserDataAt(parser, CUtils::StringUTF8ToWstring(child->ValueStr()));
    return problem;
}
} // namespace KorvexFuzz
