#pragma once
// The checks of the IFC metadata fuzz target, shared with the regression test that replays
// its findings. Input fields (cut at the line "--"): an IFC file, and the XML document
// describing its spatial decomposition that the extraction adds to (none when the field is
// empty).
//
// The extraction either refuses with the library's exception, leaving the document as it
// was, or saves a document that is well-formed XML (as xmllint judges it), in UTF-8 and
// declared so, and that reads back as it is: an extraction with nothing to add saves it
// again unchanged.

#include "Exceptions.h"
#include "FuzzSupport.h"
#include "ifc/IfcStepFile.h"
#include "platform/FileSystem.h"
#include "xml/KXXMLUtils.h"

#include <memory>
#include <string>
#include <vector>

namespace KorvexFuzz
{
inline std::string CheckIfcMetadataInput(const std::string& input, const std::string& folder)
{
    const std::vector<std::string> fields = SplitFields(input, 2);
    const std::string model = folder + "/model.ifc";
    const std::string xml = folder + "/model.xml";
    unlink(xml.c_str());
    if (FileSystem::WriteFile(model, fields[0], false) != 0 ||
        (!fields[1].empty() && FileSystem::WriteFile(xml, fields[1], false) != 0))
        return "the scratch files cannot be written";
    std::unique_ptr<IfcStepFile> file;
    try
    {
        file = std::make_unique<IfcStepFile>(CUtils::StringUTF8ToWstring(model));
    }
    catch (const KXException&)
    {
        return "";
    }
    try
    {
        file->ExtractMetadataFromFile(CUtils::StringUTF8ToWstring(xml));
    }
    catch (const KXException&)
    {
        std::string kept;
        const bool present = FileSystem::ReadWholeFile(xml, kept) == 0;
        if (present != !fields[1].empty() || (present && kept != fields[1]))
            return "a refused extraction changed the document";
        return "";
    }
    std::string saved;
    if (FileSystem::ReadWholeFile(xml, saved) != 0)
        return "the extraction saved no document";
    const std::string problem = KXXMLUtils::WellFormednessProblem(saved);
    if (!problem.empty())
        return "the saved document is no well-formed XML: " + problem;
    if (!KXXMLUtils::IsUtf8EncodingName(KXXMLUtils::DeclaredEncoding(saved)))
        return "the saved document declares " + KXXMLUtils::DeclaredEncoding(saved);
    try
    {
        IfcStepFile nothing;
        nothing.ExtractMetadataFromFile(CUtils::StringUTF8ToWstring(xml));
    }
    catch (const KXException& failure)
    {
        return std::string("the saved document does not read again: ") + failure.what();
    }
    std::string again;
    if (FileSystem::ReadWholeFile(xml, again) != 0 || again != saved)
        return "the saved document reads back as another document";
    return "";
}
} // namespace KorvexFuzz
