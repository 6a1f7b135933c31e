// Outside XML: the nesting guard and TinyXML's parse (KXXMLUtils::ParseDocument), then
// the readers of the helpers over whatever tree came out.
#include "Exceptions.h"
#include "KXXMLUtils.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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
// The deepest element level of the tree (1 for the root element), without recursion.
int ElementDepth(const TiXmlNode* document)
{
    int deepest = 0;
    std::vector<std::pair<const TiXmlNode*, int>> pending{{document, 0}};
    while (!pending.empty())
    {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
        {
            if (child->ToElement() == nullptr)
                continue;
            deepest = std::max(deepest, depth + 1);
            pending.emplace_back(child, depth + 1);
        }
    }
    return deepest;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    TiXmlDocument document;
    bool parsed = false;
    try
    {
        parsed = KXXMLUtils::ParseDocument(document, text);
    }
    catch (const KXException&)
    {
        return 0; // nested too deeply: refused before TinyXML saw it
    }
    // The guard must see every level TinyXML builds, also in a document it rejects.
    if (ElementDepth(&document) > KXXMLUtils::MaxNestingDepth)
        std::abort();
    if (!parsed)
        return 0;
    int budget = MaxVisitedElements;
    VisitElements(&document, budget);
    // A deep copy of the tree goes through the same recursion as the parse.
    TiXmlDocument copy;
    KXXMLUtils::CloneNodeTree(copy, document);
    return 0;
}
