#include "Network/CookiesManager.h"
#include "CUtils.h"
#include "Config.h"

#include "HTTPClientTestSupport.h"

#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <libpsl.h>

namespace
{
// Microseconds from 1601-01-01 to 1970-01-01.
constexpr int64_t UnixEpochMicros = 11644473600LL * 1000000;

int64_t NowSince1601()
{
    return static_cast<int64_t>(std::time(nullptr)) * 1000000 + UnixEpochMicros;
}

class CookiesManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!KorvexTest::HaveProgram("sqlite3"))
            GTEST_SKIP() << "sqlite3 is not installed";
        ClientTest::UseTestRoots();
    }
    void TearDown() override { ClientTest::RestoreRoots(); }

    // The sqlite3 CLI's answer (list mode, "|" between columns).
    std::string Query(const std::string& sql) const
    {
        const KorvexTest::CommandResult result = KorvexTest::RunCommand({"sqlite3", m_path, sql});
        EXPECT_EQ(0, result.exitCode) << result.output;
        return result.output;
    }

    std::string Header(const std::string& host, bool secure = false)
    {
        return m_jar.GenerateCookiesHeaderForHost(host, secure);
    }

    KorvexTest::TempDir m_dir;
    std::string m_path = m_dir.File("Cookies");
    CookiesManager m_jar{m_path, false};
};

TEST_F(CookiesManagerTest, StoresTheAttributesAndOnlyTheSealedValue)
{
    ASSERT_EQ(0, m_jar.SetCookie("example.com:8080", "sid=abc=def; Path=/app; HttpOnly"));
    EXPECT_EQ("example.com|sid||/app|1|0|0|0\n",
              Query("SELECT host_key, name, value, path, is_httponly, is_secure, has_expires, expires_utc "
                    "FROM cookies"));
    const std::string sealed = Query("SELECT hex(encrypted_value) FROM cookies");
    EXPECT_GT(sealed.size(), 20u);
    EXPECT_EQ(std::string::npos, sealed.find(CUtils::StringToHex("abc=def")));

    // The first ";" ends the value, with or without a blank after it.
    ASSERT_EQ(0, m_jar.SetCookie("example.com", "a=1;Path=/x"));
    EXPECT_EQ("a|/x\n", Query("SELECT name, path FROM cookies WHERE name = 'a'"));
    ASSERT_EQ(0, m_jar.SetCookie("example.com", "a=2; Path=/"));
    ASSERT_EQ(0, m_jar.SetCookie("example.com", "b=3"));
    EXPECT_EQ("1\n", Query("SELECT count(*) FROM cookies WHERE name = 'a'"));
    EXPECT_EQ("Cookie: a=2; b=3", Header("example.com"));

    CookiesManager reader(m_path, false);
    std::vector<CookiesManager::TCookie> cookies;
    ASSERT_EQ(0, reader.GetCookiesForHost("example.com", cookies));
    ASSERT_EQ(2u, cookies.size());
    EXPECT_EQ("a", cookies[0].name);
    EXPECT_EQ("2", cookies[0].value);
}

// Set-Cookie read as RFC 6265 5.2 reads it: the name and value end at the first ";", every
// attribute at the next, blanks around each part trimmed, attribute names without case; a
// cookie with no name, a control character in its name or value, or a name and value over
// 4,096 bytes is ignored, and so is an attribute value over 1,024 bytes.
TEST_F(CookiesManagerTest, SetCookieIsReadAsRfc6265ReadsIt)
{
    const std::string value4095(4095, 'v'); // with the name "n", 4,096 bytes
    const struct
    {
        std::string host;
        std::string setCookie;
        std::string stored; // host_key|name|path|is_secure|is_httponly|has_expires, empty: ignored
        std::string header; // what a request over TLS to the host carries
    } cases[] = {
        {"s.test", "a=1;Secure", "s.test|a|/|1|0|0", "Cookie: a=1"},
        {"s.test", "a=1;secure;HTTPONLY;Path=/p", "s.test|a|/p|1|1|0", ""},
        {"s.test", " a = 1 ;\tPath = / ; HttpOnly", "s.test|a|/|0|1|0", "Cookie: a=1"},
        {"s.test", "a=1;Max-Age=60", "s.test|a|/|0|0|1", "Cookie: a=1"},
        {"s.test", "a=1;Expires=Wed, 21 Oct 2065 07:28:00 GMT;Secure", "s.test|a|/|1|0|1", "Cookie: a=1"},
        {"www.s.test", "a=1;Domain=s.test", ".s.test|a|/|0|0|0", "Cookie: a=1"},
        {"s.test", "a=\"q;x\"", "s.test|a|/|0|0|0", "Cookie: a=\"q"},
        {"s.test", "a=;Secure", "s.test|a|/|1|0|0", "Cookie: a="},
        {"s.test", "a=x\ty", "s.test|a|/|0|0|0", "Cookie: a=x\ty"},
        {"s.test", "a=1;Path=/" + std::string(1024, 'p'), "s.test|a|/|0|0|0", "Cookie: a=1"},
        {"s.test", "a=1;Path=/" + std::string(1023, 'p'), "s.test|a|/" + std::string(1023, 'p') + "|0|0|0", ""},
        {"s.test", "n=" + value4095, "s.test|n|/|0|0|0", "Cookie: n=" + value4095},
        {"s.test", "n=" + value4095 + "v", "", ""},
        {"s.test", "=1", "", ""},
        {"s.test", " \t=1", "", ""},
        {"s.test", "noequals", "", ""},
        {"s.test", "a=x\ry", "", ""},
        {"s.test", std::string("a=x\0y", 5), "", ""},
        {"s.test", "a\x01=1", "", ""},
        {"s.test", "a=1\x7f", "", ""},
        {"s.test", "a=1\n", "", ""},
        // User information before a host names no host.
        {"victim.test:x@evil.test:8080", "a=1", "evil.test|a|/|0|0|0", "Cookie: a=1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.setCookie.substr(0, 60));
        ASSERT_EQ(0, m_jar.SetCookie(c.host, c.setCookie));
        EXPECT_EQ(c.stored.empty() ? "" : c.stored + "\n",
                  Query("SELECT host_key, name, path, is_secure, is_httponly, has_expires FROM cookies"));
        if (!c.stored.empty() && c.stored.find("|/|") != std::string::npos)
        {
            EXPECT_EQ(c.header, Header(c.host.substr(c.host.rfind('@') + 1), true));
        }
        Query("DELETE FROM cookies");
    }
}

// The cookies a browser stored with a control character never reach a request head.
TEST_F(CookiesManagerTest, AStoredCookieThatWouldBreakTheHeadIsLeftOut)
{
    ASSERT_EQ(0, m_jar.SetCookie("c.test", "good=1"));
    Query("INSERT INTO cookies (creation_utc, host_key, name, value, path, expires_utc, is_secure, is_httponly, "
          "last_access_utc) VALUES (1, 'c.test', 'bad', 'x' || char(13) || char(10) || 'X-Injected: 1', '/', 0, 0, 0, "
          "0), (2, 'c.test', 'nul' || char(1), 'y', '/', 0, 0, 0, 0)");
    EXPECT_EQ("Cookie: good=1", Header("c.test"));
}

// RFC 6265 6.1: 50 cookies of one site (its subdomains included) and 3,000 in all; beyond
// that the cookies set longest ago go, so a server cannot grow the Cookie field of every
// request to its site without bound.
TEST_F(CookiesManagerTest, TheJarKeepsWithinItsLimits)
{
    m_jar.SetLimits({4096, 50, 3000});
    const std::string big(4000, 'b');
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(0, m_jar.SetCookie(i % 2 == 0 ? "a.site.test" : "b.site.test", "c" + std::to_string(i) + "=" + big));
    ASSERT_EQ(0, m_jar.SetCookie("www.site.test", "d=1; Domain=site.test"));
    ASSERT_EQ(0, m_jar.SetCookie("other.test", "kept=1"));
    EXPECT_EQ("50\n", Query("SELECT count(*) FROM cookies WHERE host_key LIKE '%site.test'"));
    // The ten set first went; the newest, the domain cookie, stayed.
    EXPECT_EQ("c11\n", Query("SELECT name FROM cookies WHERE host_key LIKE '%site.test' ORDER BY creation_utc LIMIT 1"));
    EXPECT_EQ("1\n", Query("SELECT count(*) FROM cookies WHERE name = 'd'"));
    EXPECT_EQ("Cookie: kept=1", Header("other.test"));
    EXPECT_LT(Header("a.site.test").size(), 50u * (big.size() + 8));

    // Updating a cookie makes it the newest of its site.
    ASSERT_EQ(0, m_jar.SetCookie("a.site.test", "c12=again"));
    ASSERT_EQ(0, m_jar.SetCookie("a.site.test", "e=1"));
    EXPECT_EQ("0\n1\n", Query("SELECT count(*) FROM cookies WHERE name = 'c11'; "
                              "SELECT count(*) FROM cookies WHERE name = 'c12'"));

    // 3,000 in all (in memory, as the process-wide jar keeps them): 61 sites of 50 cookies
    // leave 3,000, those of the first site gone.
    std::filesystem::create_directories(m_dir.File("memory"));
    CookiesManager jar(m_dir.File("memory/Cookies"), true);
    jar.SetLimits({4096, 50, 3000});
    for (int site = 0; site < 61; ++site)
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(0, jar.SetCookie("s" + std::to_string(site) + ".test", "c" + std::to_string(i) + "=1"));
    size_t total = 0;
    for (int site = 0; site < 61; ++site)
    {
        std::vector<CookiesManager::TCookie> cookies;
        ASSERT_EQ(0, jar.GetCookiesForHost("s" + std::to_string(site) + ".test", cookies));
        EXPECT_EQ(site == 0 ? 0u : 50u, cookies.size()) << site;
        total += cookies.size();
    }
    EXPECT_EQ(3000u, total);
}

// The jar keeps as many cookies as browsers do (180 of one site, 3,300 in all), so that a
// jar an earlier version or the browser filled keeps every cookie when the library stores
// one, and reading a jar that holds more than that deletes none.
TEST_F(CookiesManagerTest, AJarOfMoreCookiesLosesNoneOnARead)
{
    // 200 cookies of one site, as a jar with other limits left them.
    std::string rows = "BEGIN;";
    for (int i = 0; i < 200; ++i)
        rows += "INSERT INTO cookies (creation_utc, host_key, name, value, path, expires_utc, is_secure, "
                "is_httponly, last_access_utc) VALUES (" +
                std::to_string(i + 1) + ", '.site.test', 'c" + std::to_string(i) + "', '" + std::to_string(i) +
                "', '/', 0, 0, 0, " + std::to_string(i + 1) + ");";
    ASSERT_EQ("", Header("nothing.test")); // makes the tables
    Query(rows + "COMMIT;");
    std::vector<CookiesManager::TCookie> cookies;
    ASSERT_EQ(0, m_jar.GetCookiesForHost("www.site.test", cookies));
    EXPECT_EQ(200u, cookies.size());
    EXPECT_EQ("200\n", Query("SELECT count(*) FROM cookies"));

    // 60 of another site, as the browser keeps them: storing one more keeps them all.
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(0, m_jar.SetCookie("other.test", "o" + std::to_string(i) + "=1"));
    ASSERT_EQ(0, m_jar.SetCookie("other.test", "last=1"));
    EXPECT_EQ("61\n", Query("SELECT count(*) FROM cookies WHERE host_key = 'other.test'"));
    EXPECT_EQ("200\n", Query("SELECT count(*) FROM cookies WHERE host_key = '.site.test'"));
}

// Whether the system's public suffix list names a domain today: the entries companies add
// for their customers' names come and go with the list's package, and a test judges the
// jar's use of the list, not the list.
bool ListedAsSuffix(const char* domain)
{
    const psl_ctx_t* list = psl_latest(nullptr);
    const bool listed = psl_is_public_suffix(list != nullptr ? list : psl_builtin(), domain) != 0;
    psl_free(const_cast<psl_ctx_t*>(list));
    return listed;
}

// A host that has no registrable domain (a single label, "localhost", a public suffix such
// as "github.io", an address) is a site by itself: its cookies count alone, and never push
// out those of the sites under it ("wiki.intranet").
TEST_F(CookiesManagerTest, AHostWithoutARegistrableDomainIsASiteAlone)
{
    m_jar.SetLimits({4096, 5, 3000});
    const struct
    {
        const char* host;
        const char* under;
    } cases[] = {
        {"intranet", "wiki.intranet"},
        {"localhost", "app.localhost"},
        {"github.io", "me.github.io"},
        {"0.1", "127.0.0.1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.host);
        if (std::string(c.host) == "github.io" && !ListedAsSuffix(c.host))
            continue; // a registrable domain on this machine's list: a site like any other
        ASSERT_EQ(0, m_jar.SetCookie(c.under, "session=kept"));
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(0, m_jar.SetCookie(c.host, "c" + std::to_string(i) + "=1"));
        EXPECT_EQ("Cookie: session=kept", Header(c.under));
        EXPECT_EQ("Cookie: c5=1; c6=1; c7=1; c8=1; c9=1", Header(c.host));
    }
}

// Sending a cookie is using it (RFC 6265 5.4 step 3): over a limit, the cookies used longest
// ago go, not the one a site's requests still carry.
TEST_F(CookiesManagerTest, SendingACookieMakesItRecentlyUsed)
{
    m_jar.SetLimits({4096, 2, 3000});
    ASSERT_EQ(0, m_jar.SetCookie("site.test", "used=1"));
    ASSERT_EQ(0, m_jar.SetCookie("api.site.test", "idle=1"));
    // Set long ago, the idle one after the used one.
    Query("UPDATE cookies SET last_access_utc = 1000 WHERE name = 'used'; "
          "UPDATE cookies SET last_access_utc = 2000 WHERE name = 'idle'");
    const int64_t before = NowSince1601();
    EXPECT_EQ("Cookie: used=1", Header("site.test"));
    EXPECT_LE(before, std::stoll(Query("SELECT last_access_utc FROM cookies WHERE name = 'used'")));
    EXPECT_EQ("2000\n", Query("SELECT last_access_utc FROM cookies WHERE name = 'idle'"));
    ASSERT_EQ(0, m_jar.SetCookie("site.test", "new=1"));
    EXPECT_EQ("new\nused\n", Query("SELECT name FROM cookies ORDER BY name"));
}

TEST_F(CookiesManagerTest, ValuesNeverChangeTheStatements)
{
    ASSERT_EQ(0, m_jar.SetCookie("evil.test", "x=1') OR 1=1 --; Path=/' OR '1'='1"));
    ASSERT_EQ(0, m_jar.SetCookie("evil.test'; DROP TABLE meta;--", "y=2"));
    EXPECT_EQ("cookies\nmeta\n", Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));
    EXPECT_EQ("x|/' OR '1'='1\n", Query("SELECT name, path FROM cookies WHERE host_key = 'evil.test'"));
    ASSERT_EQ(0, m_jar.SetCookie("evil.test", "z=1') OR 1=1 --"));
    EXPECT_EQ("Cookie: z=1') OR 1=1 --", Header("evil.test"));
    EXPECT_EQ("3\n", Query("SELECT count(*) FROM cookies"));
}

TEST_F(CookiesManagerTest, DomainMatching)
{
    // Rows as the browser keeps them: domain cookies under ".domain", host cookies under
    // the host, values in clear in the value column.
    Query(
        "CREATE TABLE IF NOT EXISTS cookies(creation_utc INTEGER NOT NULL UNIQUE PRIMARY KEY, host_key TEXT "
        "NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, path TEXT NOT NULL, expires_utc INTEGER NOT "
        "NULL, "
        "is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL, last_access_utc INTEGER NOT NULL, "
        "has_expires "
        "INTEGER NOT NULL DEFAULT 1, is_persistent INTEGER NOT NULL DEFAULT 1, priority INTEGER NOT NULL "
        "DEFAULT "
        "1, encrypted_value BLOB DEFAULT '', firstpartyonly INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO cookies VALUES (1, '.example.com', 'dom', '1', '/', 0, 0, 0, 0, 0, 0, 1, '', 0);"
        "INSERT INTO cookies VALUES (2, 'example.com', 'host', '2', '/', 0, 0, 0, 0, 0, 0, 1, '', 0);"
        "INSERT INTO cookies VALUES (3, 'ample.com', 'other', '3', '/', 0, 0, 0, 0, 0, 0, 1, '', 0);"
        "INSERT INTO cookies VALUES (4, 'www.example.com', 'www', '4', '/', 0, 0, 0, 0, 0, 0, 1, '', 0);"
        "INSERT INTO cookies VALUES (5, 'example.com', 'deep', '5', '/app', 0, 0, 0, 0, 0, 0, 1, '', 0);"
        "INSERT INTO cookies VALUES (6, 'example.com', 'old', '6', '/', 1000, 0, 0, 0, 1, 1, 1, '', 0);"
        "INSERT INTO cookies VALUES (7, 'example.com', 'sec', '7', '/', 0, 1, 0, 0, 0, 0, 1, '', 0);");
    const struct
    {
        const char* host;
        bool secure;
        const char* header;
    } cases[] = {
        {"www.example.com:8080", false, "Cookie: dom=1; www=4"},
        {"example.com", false, "Cookie: dom=1; host=2"},
        {"EXAMPLE.com", true, "Cookie: dom=1; host=2; sec=7"},
        {"a.b.example.com", false, "Cookie: dom=1"},
        {"ample.com", false, "Cookie: other=3"},
        {"le.com", false, ""},
        {"com", false, ""},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(entry.header, Header(entry.host, entry.secure)) << entry.host;
}

TEST_F(CookiesManagerTest, HostKeysHaveNoPortAndDomainAttributesAreChecked)
{
    ASSERT_EQ(0, m_jar.SetCookie("127.0.0.1:8080", "p=1"));
    EXPECT_EQ("Cookie: p=1", Header("127.0.0.1:9090"));
    ASSERT_EQ(0, m_jar.SetCookie("www.shop.test", "d=1; Domain=shop.test"));
    ASSERT_EQ(0, m_jar.SetCookie("www.shop.test", "foreign=1; Domain=other.test"));
    EXPECT_EQ("127.0.0.1|p\n.shop.test|d\n",
              Query("SELECT host_key, name FROM cookies ORDER BY creation_utc"));
    EXPECT_EQ("Cookie: d=1", Header("api.shop.test"));
}

TEST_F(CookiesManagerTest, DomainThatIsAPublicSuffixIsRefused)
{
    const struct
    {
        const char* host;
        const char* setCookie;
        const char* storedUnder; // empty: refused
    } cases[] = {
        {"evil.com", "sid=x; Domain=com", ""},
        {"x.co.uk", "sid=x; Domain=co.uk", ""},
        {"x.co.uk", "sid=x; Domain=.CO.UK", ""},
        {"shop.blogspot.com", "sid=x; Domain=blogspot.com", ListedAsSuffix("blogspot.com") ? "" : ".blogspot.com"},
        {"www.example.com", "sid=x; Domain=example.com", ".example.com"},
        {"www.example.co.uk", "sid=x; Domain=example.co.uk", ".example.co.uk"},
        // A host that is itself a public suffix keeps a host-only cookie.
        {"co.uk", "sid=x; Domain=co.uk", "co.uk"},
        // A trailing dot (an absolute name) changes nothing.
        {"evil.co.uk.", "sid=x; Domain=co.uk.", ""},
        {"evil.co.uk.", "sid=x; Domain=co.uk", ""},
        {"evil.co.uk", "sid=x; Domain=.co.uk.", ""},
        {"www.example.com.", "sid=x; Domain=example.com.", ".example.com"},
        {"co.uk.", "sid=x", "co.uk"},
    };
    for (const auto& entry : cases)
    {
        ASSERT_EQ(0, m_jar.SetCookie(entry.host, entry.setCookie)) << entry.setCookie;
        EXPECT_EQ(*entry.storedUnder ? std::string(entry.storedUnder) + "\n" : std::string(),
                  Query("SELECT host_key FROM cookies"))
            << entry.host << " " << entry.setCookie;
        Query("DELETE FROM cookies");
    }
    // The attack: a cookie set by evil.com never reaches bank.com, whichever form names them.
    ASSERT_EQ(0, m_jar.SetCookie("evil.com", "sid=attacker; Domain=com"));
    ASSERT_EQ(0, m_jar.SetCookie("evil.co.uk.", "sid=attacker; Domain=co.uk."));
    for (const char* victim : {"bank.com", "bank.com.", "victim.co.uk", "victim.co.uk."})
        EXPECT_EQ("", Header(victim)) << victim;
    ASSERT_EQ(0, m_jar.SetCookie("victim.co.uk", "own=1"));
    EXPECT_EQ("Cookie: own=1", Header("victim.co.uk."));
}

TEST_F(CookiesManagerTest, ExpiryInTheBrowsersEpoch)
{
    const int64_t before = NowSince1601();
    ASSERT_EQ(0, m_jar.SetCookie("t.test", "m=1; Max-Age=3600"));
    const int64_t after = NowSince1601() + 1000000;
    const int64_t expires = std::stoll(Query("SELECT expires_utc FROM cookies WHERE name = 'm'"));
    EXPECT_GE(expires, before + 3600LL * 1000000);
    EXPECT_LE(expires, after + 3600LL * 1000000);
    EXPECT_EQ("1\n", Query("SELECT has_expires FROM cookies WHERE name = 'm'"));

    ASSERT_EQ(0, m_jar.SetCookie("t.test", "e=1; Expires=Wed, 21 Oct 2065 07:28:00 GMT"));
    std::tm date = {};
    date.tm_year = 2065 - 1900;
    date.tm_mon = 9;
    date.tm_mday = 21;
    date.tm_hour = 7;
    date.tm_min = 28;
    const int64_t expected = static_cast<int64_t>(timegm(&date)) * 1000000 + UnixEpochMicros;
    EXPECT_EQ(std::to_string(expected) + "\n", Query("SELECT expires_utc FROM cookies WHERE name = 'e'"));
    // Max-Age wins over Expires; a second Max-Age renews the expiry.
    ASSERT_EQ(0, m_jar.SetCookie("t.test", "e=2; Max-Age=60; Expires=Wed, 21 Oct 2065 07:28:00 GMT"));
    EXPECT_LT(std::stoll(Query("SELECT expires_utc FROM cookies WHERE name = 'e'")), expected);
    EXPECT_EQ("Cookie: m=1; e=2", Header("t.test"));

    // Max-Age 0 or below, and a date in the past, remove the cookie.
    ASSERT_EQ(0, m_jar.SetCookie("t.test", "m=gone; Max-Age=0"));
    ASSERT_EQ(0, m_jar.SetCookie("t.test", "e=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT"));
    ASSERT_EQ(0, m_jar.SetCookie("t.test", "n=never; Max-Age=-1"));
    EXPECT_EQ("0\n", Query("SELECT count(*) FROM cookies"));
    EXPECT_EQ("", Header("t.test"));

    // A row that expired in the database is not sent.
    ASSERT_EQ(0, m_jar.SetCookie("t.test", "s=1; Max-Age=100"));
    Query("UPDATE cookies SET expires_utc = " + std::to_string(before - 1000000) + " WHERE name = 's'");
    EXPECT_EQ("", Header("t.test"));
}

TEST_F(CookiesManagerTest, SecureCookiesOnlyOverTLS)
{
    ASSERT_EQ(0, m_jar.SetCookie("bank.test", "s=1; Secure"));
    ASSERT_EQ(0, m_jar.SetCookie("bank.test", "p=2"));
    EXPECT_EQ("1\n", Query("SELECT is_secure FROM cookies WHERE name = 's'"));
    EXPECT_EQ("Cookie: p=2", Header("bank.test", false));
    EXPECT_EQ("Cookie: s=1; p=2", Header("bank.test", true));
}

// Values the browser sealed with its key (AES-GCM) are opened with the password handed
// over, whose "%3d" stand for "=".
TEST_F(CookiesManagerTest, BrowserValuesOpenWithThePassword)
{
    if (!KorvexTest::HaveProgram("/usr/bin/python3"))
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    const std::string key = "0123456789abcdef0123456789abcd==";
    const KorvexTest::CommandResult sealed =
        KorvexTest::RunCommand({"/usr/bin/python3", "-c",
                                "import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                                "nonce = b'n' * 12\n"
                                "sys.stdout.write((b'v10' + nonce + "
                                "AESGCM(sys.argv[1].encode()).encrypt(nonce, b'browser', None)).hex())",
                                key});
    if (sealed.exitCode != 0)
        GTEST_SKIP() << "python3-cryptography is missing: " << sealed.output;
    std::vector<CookiesManager::TCookie> none;
    ASSERT_EQ(0, m_jar.GetCookiesForHost("b.test", none)); // makes the tables
    Query("INSERT INTO cookies (creation_utc, host_key, name, value, path, expires_utc, is_secure, "
          "is_httponly, "
          "last_access_utc, encrypted_value) VALUES (1, 'b.test', 'c', '', '/', 0, 0, 0, 0, x'" +
          sealed.output + "')");
    const struct
    {
        const char* password;
        const char* header;
    } cases[] = {
        {"0123456789abcdef0123456789abcd%3d%3d", "Cookie: c=browser"},
        {"0123456789abcdef0123456789abcd%3D%3D", "Cookie: c="},
    };
    for (const auto& entry : cases)
    {
        CookiesManager jar(m_path, false);
        jar.SetOSEncryptionPassword(entry.password);
        EXPECT_EQ(entry.header, jar.GenerateCookiesHeaderForHost("b.test")) << entry.password;
    }
}

// Without a usable protection key the value is not stored at all, never in clear text.
TEST_F(CookiesManagerTest, ValueThatCannotBeSealedIsNotStored)
{
    ASSERT_EQ(0, m_jar.SetCookie("k.test", "kept=1"));
    // A key file that is no key (wrong size) is never replaced, so sealing fails.
    KorvexTest::TempDir keys;
    KorvexTest::WriteFileBytes(keys.File("dataprotection.key"), "not a key");
    CUtils::SetUserKeyFolder(CUtils::StringUTF8ToWstring(keys.Path()));
    const int result = m_jar.SetCookie("k.test", "secret=plain-value");
    ClientTest::UseTestRoots();
    EXPECT_NE(0, result);
    EXPECT_EQ("kept\n", Query("SELECT name FROM cookies"));
    EXPECT_EQ("0\n", Query("SELECT count(*) FROM cookies WHERE value LIKE '%plain-value%' OR "
                           "CAST(encrypted_value AS TEXT) LIKE '%plain-value%'"));
    EXPECT_EQ("Cookie: kept=1", Header("k.test"));
}

TEST_F(CookiesManagerTest, InMemoryCopyLeavesTheFileAlone)
{
    const std::string path = m_dir.File("fresh/Cookies");
    std::filesystem::create_directories(m_dir.File("fresh"));
    CookiesManager jar(path, true);
    ASSERT_EQ(0, jar.SetCookie("m.test", "a=1"));
    ASSERT_EQ(0, jar.SetCookie("m.test", "b=2"));
    EXPECT_EQ("Cookie: a=1; b=2", jar.GenerateCookiesHeaderForHost("m.test"));
    const KorvexTest::CommandResult tables =
        KorvexTest::RunCommand({"sqlite3", path,
                                "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name; "
                                "SELECT count(*) FROM cookies;"});
    EXPECT_EQ("cookies\nmeta\n0\n", tables.output);
}

TEST_F(CookiesManagerTest, UnopenableDatabaseIsReportedNotThrown)
{
    CookiesManager jar(m_dir.File("no/such/folder/Cookies"), false);
    EXPECT_NE(0, jar.SetCookie("x.test", "a=1"));
    std::vector<CookiesManager::TCookie> cookies{{"stale", "1"}};
    EXPECT_NE(0, jar.GetCookiesForHost("x.test", cookies));
    EXPECT_TRUE(cookies.empty());
    EXPECT_EQ("", jar.GenerateCookiesHeaderForHost("x.test"));
}

TEST_F(CookiesManagerTest, CookiesFolderOfTheBrowser)
{
    const std::string folder = CookiesManager::GetCookiesPath();
    EXPECT_EQ(0u, folder.find(ClientTest::ProcessRoot())) << folder;
    EXPECT_NE(std::string::npos, folder.find("/87.1.14+ga29e9a3+chromium-87.0.4280.141/cookies")) << folder;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(CookiesManagerTest, OldCookieFoldersStayOldOnceTheDatabaseExists)
{
    const std::string live = CookiesManager::GetCookiesPath();
    const std::string old = CUtils::WstringToStringUTF8(Config::GetUserDataDir()) + "cookies";
    std::filesystem::create_directories(old);
    KorvexTest::WriteFileBytes(old + "/Cookies", "old database");
    KorvexTest::WriteFileBytes(old + "/Cookies-journal", "old journal");
    KorvexTest::WriteFileBytes(live + "/Cookies", "live database");

    EXPECT_EQ(live, CookiesManager::GetCookiesPath());
    EXPECT_EQ("live database", KorvexTest::ReadFileBytes(live + "/Cookies"));
    EXPECT_FALSE(std::filesystem::exists(live + "/Cookies-journal"));

    std::filesystem::remove_all(old);
    std::filesystem::remove(live + "/Cookies");
}
} // namespace
