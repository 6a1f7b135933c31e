// Outside XML: the nesting guard and TinyXML's parse (KXXMLUtils::ParseDocument), then
// the readers of the helpers over whatever tree came out.
#include "Exceptions.h"
#include "KXXMLUtils.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
// Element walks stop here so that a wide tree cannot make one input slow.
constexpr int MaxVisitedElements = 2000;

void VisitElements(const TiXmlNode* node, int& budget)
{
    for (const TiXmlElement* child = node->FirstChildElement(); child != nullptr && budget > 0;
         child = child->NextSiblingElement())
    {
        --budget;
        const char* name = child->Value();
        KXXMLUtils::CountChildElementsByName(node, name);
        KXXMLUtils::FindChildElementByName(node, name, 1);
        KXXMLUtils::GetElementTextValue(child, "");
        KXXMLUtils::GetElementValue(child, L"");
        KXXMLUtils::GetElementDoubleValue(child, 0.0);
        KXXMLUtils::GetElementLongValue(child, 0);
        for (const TiXmlAttribute* attribute = child->FirstAttribute(); attribute != nullptr;
             attribute = attribute->Next())
        {
            KXXMLUtils::GetAttributeIntValue(child, attribute->Name(), 0);
            KXXMLUtils::GetAttributeBoolValue(child, attribute->Name(), false);
            KXXMLUtils::GetAttributeDoubleValue(child, attribute->Name(), 0.0);
            KXXMLUtils::MakeValidElementName(KXXMLUtils::Utf8ToWchar(attribute->Value()));
        }
        VisitElements(child, budget);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    TiXmlDocument document;
    try
    {
        if (!KXXMLUtils::ParseDocument(document, text))
            return 0;
    }
    catch (const KXException&)
    {
        return 0; // nested too deeply: refused before TinyXML saw it
    }
    int budget = MaxVisitedElements;
    VisitElements(&document, budget);
    // A deep copy of the tree goes through the same recursion as the parse.
    TiXmlDocument copy;
    KXXMLUtils::CloneNodeTree(copy, document);
    return 0;
}
