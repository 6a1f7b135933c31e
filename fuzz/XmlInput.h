#pragma once
// The checks of the XML fuzz target, shared with the regression test that replays its
// findings: the nesting guard and TinyXML's parse (KXXMLUtils::ParseDocument), then the
// readers of the helpers over whatever tree came out.

#include "Exceptions.h"
#include "xml/KXXMLUtils.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace KorvexFuzz
{
// Element walks stop here so that a wide tree cannot make one input slow.
constexpr int XmlMaxVisitedElements = 2000;

inline void VisitXmlElements(const TiXmlNode* node, int& budget)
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
        VisitXmlElements(child, budget);
    }
}

// The deepest element level of the tree (1 for the root element), without recursion.
inline int ElementDepth(const TiXmlNode* document)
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

// "" when a tree read from a text of inputSize bytes holds no more than that text and what
// the entities of its document type may add (KXXMLUtils::MaxEntityExpansion): the bytes of
// its names, attributes and texts. Without recursion.
inline std::string ExpansionProblem(const TiXmlNode& tree, size_t inputSize)
{
    size_t bytes = 0;
    std::vector<const TiXmlNode*> pending{&tree};
    while (!pending.empty())
    {
        const TiXmlNode* node = pending.back();
        pending.pop_back();
        bytes += node->ValueStr().size();
        if (const TiXmlElement* element = node->ToElement())
        {
            for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
                bytes += a->NameTStr().size() + a->ValueStr().size();
        }
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
            pending.push_back(child);
    }
    return bytes > inputSize + KXXMLUtils::MaxEntityExpansion(inputSize)
               ? "entities expanded beyond their bound (" + std::to_string(bytes) + " bytes read)"
               : "";
}

// "" when the code behaved on the input, else what went wrong.
inline std::string CheckXmlInput(const std::string& text)
{
    TiXmlDocument document;
    bool parsed = false;
    try
    {
        parsed = KXXMLUtils::ParseDocument(document, text);
    }
    catch (const KXException&)
    {
        return ""; // nested too deeply: refused before TinyXML saw it
    }
    // The guard must see every level TinyXML builds, also in a document it rejects.
    if (ElementDepth(&document) > KXXMLUtils::MaxNestingDepth)
        return "TinyXML nested deeper than the guard allows";
    const std::string expanded = ExpansionProblem(document, text.size());
    if (!expanded.empty())
        return expanded;
    if (!parsed)
        return "";
    int budget = XmlMaxVisitedElements;
    VisitXmlElements(&document, budget);
    // A deep copy of the tree goes through the same recursion as the parse.
    TiXmlDocument copy;
    KXXMLUtils::CloneNodeTree(copy, document);
    return "";
}
} // namespace KorvexFuzz
