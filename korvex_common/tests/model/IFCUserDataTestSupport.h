#pragma once
// Shared by the IFC user-data tests: documents made from text or fixtures, printed
// subtrees, and the two forms in which the data model throws.

#include "TestSupport.h"
#include "model/IFCUserData.h"
#include "model/IFCUserDataException.h"
#include "xml/KXXMLUtils.h"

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

// The data of a fixture file whose first property set is looked at.
struct FixtureData
{
    explicit FixtureData(const std::string& file) : doc(Fixture(file)), data(*doc.Root()), set(data.GetPropertySet(0))
    {
    }
    IFCUserDataProperty Property(const wchar_t* name) { return set.GetProperty(std::wstring(name)); }
    IFCUserDataValueType Type(const wchar_t* property) { return Property(property).GetValueType(0); }
    // The number of child nodes of a property.
    int ChildCount(const wchar_t* name)
    {
        int count = 0;
        for (TiXmlNode* child = Property(name).GetPropertyNode()->FirstChild(); child; child = child->NextSibling())
            ++count;
        return count;
    }
    Doc doc;
    IFCUserData data;
    IFCUserDataPropertySet set;
};

// A single property of that primitive type holding one value of that text, with an
// optional "Name" and "DisplayName" child.
struct OneValue
{
    explicit OneValue(const std::string& primitive, const std::string& text = "", const char* name = nullptr,
                      const char* display = nullptr)
        : doc("<IFCProperty><IFCValueType PrimitiveType='" + primitive + "'/><NominalValue>" + text +
              (name != nullptr ? "<Name>" + std::string(name) + "</Name>" : "") +
              (display != nullptr ? "<DisplayName>" + std::string(display) + "</DisplayName>" : "") +
              "</NominalValue></IFCProperty>"),
          property(*doc.Root()), value(property.GetValue(0, 0))
    {
    }
    // The value element's own text.
    std::string Stored() const { return KXXMLUtils::GetElementTextValue(value.GetValueElement(), "(none)"); }
    Doc doc;
    IFCUserDataProperty property;
    IFCUserDataValue value;
};
} // namespace IFCTest
