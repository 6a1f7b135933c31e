// Which main-frame navigations the browser hands elsewhere: by the extension of the file the
// address names (its path's last segment, else a value of its query), never by text anywhere
// in the address.
#include "NavigationGuard.h"

#include <gtest/gtest.h>

namespace
{
using Kind = NavigationGuard::DocumentKind;

TEST(NavigationGuard, TheFileAnAddressNamesDecidesWhereItsDocumentGoes)
{
    const struct
    {
        const char* url;
        Kind kind;
    } cases[] = {
        {"http://127.0.0.1:8080/page/data.xml?v=1", Kind::Xml},
        {"https://tools.example/doc.pdf#page=2", Kind::Pdf},
        {"client://ui/local.pdf", Kind::Pdf},
        {"file:///home/user/plan.pdf", Kind::Pdf},
        // A viewer's file parameter names the document.
        {"https://viewer.test/view?file=a.pdf", Kind::Pdf},
        {"https://tools.example/x?a=1&file=walls.xml", Kind::Xml},
        {"https://tools.example/export?file=plan.pdf", Kind::Pdf},
        // The path's file first, then the query's values in order.
        {"https://tools.example/export.pdf?format=model.xml", Kind::Pdf},
        {"https://tools.example/view?file=a.pdf&feed=b.xml", Kind::Pdf},
        // The page's own bytes, whatever their text holds.
        {"data:text/csv;charset=utf-8,wall%3Bzdi.xml%0A", Kind::Other},
        {"data:application/pdf;base64,JVBERi0=#x.pdf", Kind::Other},
        {"blob:https://tools.example/7d1c3a60-plan.pdf", Kind::Other},
        // A host name, a folder, a value that only holds the text, another case.
        {"https://docs.xml.example/", Kind::Other},
        {"https://reports.pdf/list", Kind::Other},
        {"https://tools.example/reports.pdf/list", Kind::Other},
        {"https://tools.example/find?q=plan.pdf%20draft", Kind::Other},
        {"https://tools.example/plan.PDF", Kind::Other},
        {"https://tools.example/page#section.pdf", Kind::Other},
        // Addresses that load no document.
        {"mailto:office@plan.pdf", Kind::Other},
        {"javascript:open('a.pdf')", Kind::Other},
        {"about:blank", Kind::Other},
        {"", Kind::Other},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(NavigationGuard::KindOf(c.url), c.kind);
        EXPECT_EQ(NavigationGuard::IsOfferedToBrowser(c.url), c.kind != Kind::Other);
    }
}
} // namespace
