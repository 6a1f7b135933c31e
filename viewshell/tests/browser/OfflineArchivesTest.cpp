// The offline archives in a real browser: the start page asked for while the archives are
// still loading, its language variant, and the headers of the archive's answers.
#include "BrowserTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace BrowserTest;

TEST(BrowserOfflineArchives, StartPageWaitsForTheLoaderAndComesInTheLanguage)
{
    BrowserRun run;
    const std::string report = run.site.Url("report/archive");
    run.AddArchive("ui", {{"index.html", "<html><head><title>plain</title></head><body></body></html>"},
                          {"index.cs.html", "<html><head><title>czech</title></head><body><script>"
                                            "fetch('client://ui/data.json').then(r => r.text().then(t => fetch('" +
                                                report +
                                                "', {method: 'POST', body: [document.title, "
                                                "r.headers.get('Origin'), r.headers.get('Access-Control-Allow-Origin'), t]"
                                                ".join('|')})));"
                                                "</script></body></html>"},
                          {"data.json", "{\"a\": 1}"}});
    // The loader reads "a.zip" first: a pipe holds it there until the page has been asked for.
    const std::string pipe = run.root.File("module/a.zip");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    run.listener.language = "cs";
    run.listener.startUrl = "client://ui/index";
    run.Run([&pipe](BrowserRun& r) {
        const bool asked = r.WaitForUrl("client://ui/index");
        const int writer = ::open(pipe.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        EXPECT_EQ(::write(writer, "no zip", 6), 6);
        ::close(writer);
        ASSERT_TRUE(asked) << r.CurrentUrl();
        EXPECT_EQ(r.site.WaitForReport("archive"), "czech|client://ui|null|{\"a\": 1}");
    });
}
} // namespace
