#pragma once
// Shared by the IFC user-data tests: documents made from text or fixtures, printed
// subtrees, and the two forms in which the data model throws.

#include "KXXMLUtils.h"
#include "TestSupport.h"
#include "model/IFCUserDataException.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace IFCTest
{
// A parsed document; the test fails when the text does not parse.
struct Doc
{
    explicit Doc(const std::string& text) { EXPECT_TRUE(KXXMLUtils::ParseDocument(document, text)) << text; }
    TiXmlElement* Root() { return document.RootElement(); }
    TiXmlDocument document;
};

inline std::string Fixture(const std::string& name)
{
    return KorvexTest::ReadFileBytes(KorvexTest::DataFile("model/" + name));
}

// The subtree as compact text.
inline std::string Print(const TiXmlNode* node)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node->Accept(&printer);
    return printer.Str();
}

// What call throws: "*message" for an exception thrown as a pointer (deleted here),
// "message" for one thrown by value, "" when it throws nothing.
template <typename Call>
std::string Thrown(Call&& call)
{
    try
    {
        call();
    }
    catch (IFCUserDataException* e)
    {
        std::unique_ptr<IFCUserDataException> owned(e);
        return std::string("*") + e->what();
    }
    catch (const IFCUserDataException& e)
    {
        return e.what();
    }
    return "";
}

// The first child element of node with that name; the test fails when there is none.
inline TiXmlElement* Element(TiXmlNode* node, const char* name)
{
    TiXmlElement* element = KXXMLUtils::FirstChildElement(node, name);
    EXPECT_NE(element, nullptr) << name;
    return element;
}
} // namespace IFCTest
