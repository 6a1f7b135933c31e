#pragma once
// Material libraries read from text in memory, as the reader reads a loaded file.

#include "DrawingTestSupport.h"
#include "documents/MaterialXMLParser.h"
#include "xml/KXXMLUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace MaterialTest
{
class InMemoryLibrary : public CMaterialXMLParser
{
public:
    explicit InMemoryLibrary(const std::string& xml)
    {
        // As CXMLParser::Parse reads a library file.
        KXXMLUtils::ReadRules rules;
        rules.space = KXXMLUtils::TextSpace::Condensed;
        EXPECT_TRUE(KXXMLUtils::ParseDocument(m_xml, xml, rules)) << m_xml.ErrorDesc();
        ReadLibrary(m_xml, listener);
        xmlDocument = &m_xml;
    }

    const TiXmlDocument& Document() const { return m_xml; }

    DrawingTest::RecordingListener listener;

private:
    TiXmlDocument m_xml;
};

// A library whose root holds the given entries.
inline std::string Library(const std::string& entries)
{
    return "<?xml version='1.0' encoding='UTF-8'?><AttributeSet>" + entries + "</AttributeSet>";
}

// Tags whose string hash equals that of tags the reader knows: -1740383215 (a second
// manufacturer tag), -1937913686 (ignored), -1533393345 and 1506775771 (composite flags),
// -1541143626 and -858993460 (fill values); and one with the hash of "Density".
constexpr const char* kManufacturerHashTag = "MxOxnraz";
constexpr const char* kIgnoredHashTag = "QvpAYip";
constexpr const char* kFlagAHashTag = "MxWaStdm";
constexpr const char* kFlagBHashTag = "Zmyrhml";
constexpr const char* kValueAHashTag = "XAkhfdz";
constexpr const char* kTextAHashTag = "TagHsmchy";
constexpr const char* kDensityHashTwin = "XQqfdxj";
} // namespace MaterialTest
