// The offline archives: which files load, which entry answers an address, and the failures.
#include "SchemeFactory.h"
#include "TestSupport.h"

#include "ZipFile.h"

#include <gtest/gtest.h>

#include <map>

namespace
{
class SchemeFactoryTest : public testing::Test
{
protected:
    void Archive(const std::string& file, const std::map<std::string, std::string>& entries)
    {
        ZipFile archive(KorvexTest::W(m_dir.File(file)), nullptr, true, false, false);
        for (const auto& entry : entries)
            archive.AddFile(KorvexTest::W(entry.first), entry.second, false);
        archive.Close();
    }

    // The status and body of an address (the error code for failures).
    std::pair<int, std::string> Get(SchemeFactory& factory, const std::string& url, std::string* mime = nullptr)
    {
        CefRefPtr<CefRequest> request = CefRequest::Create();
        request->SetURL(url);
        CefRefPtr<CefResourceHandler> handler = factory.Create("client", request);
        bool now = false;
        handler->Open(request, now, nullptr);
        CefRefPtr<CefResponse> response = CefResponse::Create();
        int64_t length = 0;
        CefString redirect;
        handler->GetResponseHeaders(response, length, redirect);
        if (response->GetError() != 0)
            return {response->GetError(), std::string()};
        std::string body;
        char buffer[7];
        int read = 0;
        while (handler->Read(buffer, sizeof buffer, read) && read > 0)
            body.append(buffer, read);
        if (mime != nullptr)
            *mime = response->GetMimeType();
        return {response->GetStatus(), body};
    }

    KorvexTest::TempDir m_dir;
};

TEST_F(SchemeFactoryTest, EntriesAnswerWithLanguageVariantsFirst)
{
    Archive("ui.zip", {{"index.html", "plain index"},
                       {"index.cs.htm", "czech index"},
                       {"js/App.js", "app();"},
                       {"page.htm", "page"},
                       {"data.bin", "bytes"}});
    Archive("UI.ZIP", {{"index.html", "wrong archive"}});
    SchemeFactory factory(KorvexTest::W(m_dir.Path()), L"cs-CZ");
    std::string mime;
    EXPECT_EQ(Get(factory, "client://ui/index.html", &mime), std::make_pair(200, std::string("czech index")));
    EXPECT_EQ(mime, "text/html");
    EXPECT_EQ(Get(factory, "client://ui/js/app.js", &mime), std::make_pair(200, std::string("app();")))
        << "entry names match in any case";
    EXPECT_NE(mime.find("javascript"), std::string::npos) << mime;
    EXPECT_EQ(Get(factory, "client://ui/page", &mime), std::make_pair(200, std::string("page")));
    EXPECT_EQ(mime, "text/html");
    factory.SetLanguage(L"en");
    EXPECT_EQ(Get(factory, "client://ui/index.html").second, "plain index");

    const std::pair<int, std::string> notFound{-6, ""};
    EXPECT_EQ(Get(factory, "client://ui/"), notFound);
    EXPECT_EQ(Get(factory, "client://ui/missing.html"), notFound);
    EXPECT_EQ(Get(factory, "client://UI/index.html"), notFound) << "archive names keep their case";
    EXPECT_EQ(Get(factory, "client://other/index.html"), notFound);
}

TEST_F(SchemeFactoryTest, ZipReplacesBrpAndNonArchivesAreSkipped)
{
    Archive("ui.brp", {{"index.html", "from brp"}});
    Archive("ui.zip", {{"index.html", "from zip"}});
    KorvexTest::WriteFileBytes(m_dir.File("broken.zip"), "not a zip at all");
    Archive("ui.zip.bak", {{"index.html", "backup"}});
    SchemeFactory factory(KorvexTest::W(m_dir.Path()), L"en");
    EXPECT_EQ(Get(factory, "client://ui/index.html").second, "from zip");
    EXPECT_EQ(Get(factory, "client://broken/index.html").first, -6);
}
} // namespace
