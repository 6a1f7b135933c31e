#pragma once
// Drawings read from text in memory, as the file reader reads them once loaded, and a
// listener that records the progress it is given.

#include "documents/XMLParser.h"
#include "ui/MKXProgressListener.h"
#include "xml/KXXMLUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace DrawingTest
{
struct ProgressCall
{
    double value;
    double maximum;
    double minimum;
};

class RecordingListener : public MKXProgressListener
{
public:
    bool SetProgressValue(double value, double maximum, double minimum) override
    {
        calls.push_back({value, maximum, minimum});
        return true;
    }
    double GetCurrentProgressPercentage() const override { return 0.0; }
    std::vector<ProgressCall> calls;
};

class InMemoryDrawing : public CDocumentXMLParser
{
public:
    explicit InMemoryDrawing(const std::string& svg, const std::wstring& drawingPath = L"/drawings/plan.svg")
    {
        path = drawingPath;
        EXPECT_TRUE(KXXMLUtils::ParseDocument(m_xml, svg)) << m_xml.ErrorDesc();
        ParseDocuments(&m_xml, documents, listener);
    }

    // The one document of a drawing with one svg.
    CACDocument& Document()
    {
        EXPECT_EQ(documents.size(), 1u);
        return *documents.at(0);
    }
    // The first element of the drawing sequence, of the kind expected.
    template <typename Element> Element& First()
    {
        EXPECT_FALSE(Document().elements.empty());
        auto* element = dynamic_cast<Element*>(Document().elements.at(0));
        EXPECT_NE(element, nullptr);
        return *element;
    }

    using CDocumentXMLParser::GetStyleParam;
    using CDocumentXMLParser::ParseXYOffset;

    RecordingListener listener;

private:
    TiXmlDocument m_xml;
};

// One element inside an svg.
inline std::string Svg(const std::string& content, const std::string& svgAttributes = "")
{
    return "<svg " + svgAttributes + ">" + content + "</svg>";
}
} // namespace DrawingTest
