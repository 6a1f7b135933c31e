// The PAC interpreter: its JavaScript subset against libpacparser (pactester) where the
// two agree, the interpreter's own rules where they differ, refusals, and the calendar
// functions at fixed times.

#include "Network/PacInterpreter.h"
#include "Exceptions.h"
#include "Network/NetAddress.h"
#include "NetworkTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace
{
using KorvexTest::TempDir;

std::wstring W(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

std::string RunPac(const std::string& script, const std::string& url, const std::string& host,
                   int64_t now = 0)
{
    PacInterpreter interpreter;
    interpreter.SetCurrentTime(now);
    const std::wstring result = interpreter.RunFindProxyForURL(W(script), W(url), W(host));
    return std::string(result.begin(), result.end());
}

// The message of the KXException the run throws, or "no exception".
std::string Refusal(const std::string& script, const std::string& host = "www.example.com", int64_t now = 0)
{
    try
    {
        RunPac(script, "http://" + host + "/", host, now);
    }
    catch (const KXException& error)
    {
        return error.what();
    }
    return "no exception";
}

std::string Body(const std::string& statements)
{
    return "function FindProxyForURL(url, host) {\n" + statements + "\n}\n";
}

// The result of a run within the budget, or the message of its KXException.
std::string Outcome(const std::string& script, const PacBudget& budget)
{
    PacInterpreter interpreter;
    interpreter.SetBudget(budget);
    try
    {
        const std::wstring result = interpreter.RunFindProxyForURL(W(script), L"http://h/", L"h");
        return std::string(result.begin(), result.end());
    }
    catch (const KXException& error)
    {
        return error.what();
    }
}

struct ScriptCase
{
    const char* name;
    std::string script;
    const char* host;
    const char* expected;
};

// Rows where the subset means what JavaScript means: libpacparser must agree.
const ScriptCase OracleCases[] = {
    {"if_braced_match",
     Body("if (shExpMatch(host, \"*.example.com\")) { return \"DIRECT\"; }\n"
          "return \"PROXY proxy.local:8080; DIRECT\";"),
     "www.example.com", "DIRECT"},
    {"if_braced_miss",
     Body("if (shExpMatch(host, \"*.example.com\")) { return \"DIRECT\"; }\n"
          "return \"PROXY proxy.local:8080; DIRECT\";"),
     "www.example.org", "PROXY proxy.local:8080; DIRECT"},
    {"if_else_unbraced",
     Body("if (shExpMatch(host, \"intranet*\")) return 'DIRECT';\n"
          "else return 'SOCKS socks.local:1080';"),
     "www.example.org", "SOCKS socks.local:1080"},
    {"else_if_chain",
     Body("if (host == \"a.test\") { return \"PROXY a:1\"; }\n"
          "else if (host == \"b.test\") { return \"PROXY b:2\"; }\n"
          "else { return \"PROXY c:3\"; }"),
     "b.test", "PROXY b:2"},
    {"call_compared_with_string",
     Body("if (dnsDomainLevels(host) == \"2\") return \"PROXY two:1\";\n"
          "return \"DIRECT\";"),
     "www.example.com", "PROXY two:1"},
    {"resolve_localhost", Body("return \"PROXY \" + (dnsResolve(\"localhost\") + \":3128\");"), "x.test",
     "PROXY 127.0.0.1:3128"},
    {"resolve_in_net_nested",
     Body("if (isInNet(dnsResolve(host), \"127.0.0.0\", \"255.0.0.0\")) return \"DIRECT\";\n"
          "return \"PROXY p:1\";"),
     "localhost", "DIRECT"},
    {"dns_domain_is_bare_host",
     Body("if (dnsDomainIs(host, \".example.com\")) return \"DIRECT\";\n"
          "return \"PROXY p:1\";"),
     "www.example.com", "DIRECT"},
    {"dns_domain_is_other",
     Body("if (dnsDomainIs(host, \".example.com\")) return \"DIRECT\";\n"
          "return \"PROXY p:1\";"),
     "www.example.org", "PROXY p:1"},
    {"plain_host_name", Body("if (isPlainHostName(host)) return \"DIRECT\"; return \"PROXY p:1\";"),
     "intranet", "DIRECT"},
    {"local_host_or_domain",
     Body("if (localHostOrDomainIs(host, \"www.example.com\")) return \"DIRECT\";\n"
          "return \"PROXY p:1\";"),
     "www", "DIRECT"},
    {"comments_and_short_names",
     "/* header */\nfunction FindProxyForURL(u, h) {\n  // pick\n"
     "  if (shExpMatch(u, \"https:*\")) return \"PROXY tls:443\";\n  return \"DIRECT\";\n}\n",
     "www.example.com", "DIRECT"},
    {"method_call_substring",
     Body("if (host.substring(\"0\", \"4\") == \"www.\") return \"PROXY w:1\";\n"
          "return \"DIRECT\";"),
     "www.example.com", "PROXY w:1"},
};

bool HavePactester()
{
    return KorvexTest::HaveProgram("pactester");
}

std::string Oracle(const TempDir& dir, const std::string& script, const std::string& url,
                   const std::string& host)
{
    KorvexTest::WriteFileBytes(dir.File("oracle.pac"), script);
    const KorvexTest::CommandResult result =
        KorvexTest::RunCommand({"pactester", "-p", dir.File("oracle.pac"), "-u", url, "-h", host});
    std::string output = result.output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}
} // namespace

TEST(PacInterpreter, AgreesWithLibpacparserOnTheSubset)
{
    if (!HavePactester())
        GTEST_SKIP() << "pactester (libpacparser) is not installed";
    TempDir dir;
    for (const ScriptCase& row : OracleCases)
    {
        SCOPED_TRACE(row.name);
        const std::string url = std::string("http://") + row.host + "/index.html";
        const std::string ours = RunPac(row.script, url, row.host);
        EXPECT_EQ(row.expected, ours);
        EXPECT_EQ(Oracle(dir, row.script, url, row.host), ours);
    }
}

// The lines company PAC files are made of, with "||", "&&", "!", "==", "!=" and comparisons
// either way round: each answers, host by host, what libpacparser answers.
struct LogicCase
{
    const char* name;
    std::string script;
    std::vector<std::pair<const char*, const char*>> answers; // host, answer
};

const LogicCase LogicCases[] = {
    {"plain_or_domain",
     Body("if (isPlainHostName(host) || dnsDomainIs(host, \".corp\")) return \"DIRECT\";\n"
          "return \"PROXY p:1\";"),
     {{"intranet", "DIRECT"}, {"www.corp", "DIRECT"}, {"www.example.com", "PROXY p:1"}}},
    {"two_comparisons_or",
     Body("if (host == \"a\" || host == \"b\") return \"DIRECT\";\nreturn \"PROXY p:1\";"),
     {{"a", "DIRECT"}, {"b", "DIRECT"}, {"c", "PROXY p:1"}}},
    {"negations_and",
     Body("if (!isPlainHostName(host) && !dnsDomainIs(host, \".corp\")) return \"PROXY p:1\";\n"
          "return \"DIRECT\";"),
     {{"intranet", "DIRECT"}, {"www.corp", "DIRECT"}, {"www.example.com", "PROXY p:1"}}},
    {"string_first", Body("if (\"a\" == host) return \"DIRECT\";\nreturn \"PROXY p:1\";"),
     {{"a", "DIRECT"}, {"b", "PROXY p:1"}}},
    {"call_second", Body("if (\"2\" == dnsDomainLevels(host)) return \"DIRECT\";\nreturn \"PROXY p:1\";"),
     {{"www.example.com", "DIRECT"}, {"example.com", "PROXY p:1"}}},
    {"not_equal", Body("if (host != \"a\") return \"PROXY p:1\";\nreturn \"DIRECT\";"),
     {{"a", "DIRECT"}, {"b", "PROXY p:1"}}},
    {"match_and_not_match",
     Body("if (shExpMatch(host, \"*.example.com\") && !shExpMatch(host, \"www.*\")) return \"DIRECT\";\n"
          "return \"PROXY p:1\";"),
     {{"mail.example.com", "DIRECT"}, {"www.example.com", "PROXY p:1"}, {"mail.example.org", "PROXY p:1"}}},
    {"grouped",
     Body("if ((host == \"a\" || host == \"b\") && url.substring(\"0\", \"5\") == \"http:\")\n"
          "  return \"DIRECT\";\nreturn \"PROXY p:1\";"),
     {{"a", "DIRECT"}, {"b", "DIRECT"}, {"c", "PROXY p:1"}}},
    {"negated_group", Body("if (!(host == \"a\")) return \"PROXY p:1\";\nreturn \"DIRECT\";"),
     {{"a", "DIRECT"}, {"b", "PROXY p:1"}}},
    {"networks_or",
     Body("if (isInNet(host, \"10.0.0.0\", \"255.0.0.0\") ||\n"
          "    isInNet(host, \"192.168.0.0\", \"255.255.0.0\")) return \"DIRECT\";\n"
          "return \"PROXY p:1\";"),
     {{"10.1.2.3", "DIRECT"}, {"192.168.5.5", "DIRECT"}, {"172.16.0.1", "PROXY p:1"}}},
    {"three_way_or_and",
     Body("if (host == \"a\" || host == \"b\" && isPlainHostName(host) || dnsDomainIs(host, \".corp\"))\n"
          "  return \"DIRECT\";\nreturn \"PROXY p:1\";"),
     {{"a", "DIRECT"}, {"b", "DIRECT"}, {"x.corp", "DIRECT"}, {"c", "PROXY p:1"}}},
    {"glued_operators",
     Body("if(isPlainHostName(host)||(host==\"a.b\"))return\"DIRECT\";return\"PROXY p:1\";"),
     {{"intranet", "DIRECT"}, {"a.b", "DIRECT"}, {"c.d", "PROXY p:1"}}},
    {"concatenation", Body("return \"PROXY \" + host + \":8080\";"), {{"a", "PROXY a:8080"}}},
    {"value_of_or", Body("return \"\" || \"PROXY p:1\";"), {{"a", "PROXY p:1"}}},
    {"value_of_and", Body("return \"PROXY p:1\" && \"DIRECT\";"), {{"a", "DIRECT"}}},
};

TEST(PacInterpreter, LogicAndComparisonsAnswerAsJavaScript)
{
    const bool oracle = HavePactester();
    TempDir dir;
    for (const LogicCase& row : LogicCases)
    {
        for (const auto& [host, answer] : row.answers)
        {
            SCOPED_TRACE(std::string(row.name) + " for " + host);
            const std::string url = std::string("http://") + host + "/index.html";
            const std::string ours = RunPac(row.script, url, host);
            EXPECT_EQ(answer, ours);
            if (oracle)
            {
                EXPECT_EQ(Oracle(dir, row.script, url, host), ours);
            }
        }
    }
    if (!oracle)
        GTEST_SKIP() << "pactester (libpacparser) is not installed: compared with the table only";
}

// "||" and "&&" read their right side only when the left does not decide, as JavaScript does:
// what is never read is never called (a look-up) nor refused.
TEST(PacInterpreter, TheSideThatIsNotNeededIsNeverRun)
{
    EXPECT_EQ("DIRECT", RunPac(Body("return \"DIRECT\" || undefinedHelper(host);"), "u", "h"));
    EXPECT_EQ("", RunPac(Body("return \"\" && undefinedHelper(host);"), "u", "h"));
    EXPECT_EQ("Undefined function undefinedHelper",
              Refusal(Body("return \"\" || undefinedHelper(host);")));
    EXPECT_EQ("Too complex script", Refusal(Body("return || \"DIRECT\";")));
}

TEST(PacInterpreter, RefusesWhatLiesOutsideTheSubset)
{
    const struct
    {
        const char* name;
        std::string script;
        const char* message;
    } cases[] = {
        {"var", Body("var proxy = \"PROXY p:1\"; return proxy;"), "Too complex script"},
        {"assignment", Body("host = \"x\"; return host;"), "Too complex script"},
        {"number_literal", Body("if (timeRange(9, 17)) return \"DIRECT\";"), "Too complex script"},
        // A strict comparison tells a function's number 1 from the text "1": the values here
        // are texts, so it is refused rather than answered otherwise.
        {"strict_equal", Body("if (host === \"a\") return \"DIRECT\";"), "Too complex script"},
        {"strict_not_equal", Body("if (dnsDomainLevels(host) !== \"1\") return \"DIRECT\";"),
         "Too complex script"},
        {"comparison_by_order", Body("if (host < \"m\") return \"DIRECT\";"), "Too complex script"},
        {"assignment_in_condition", Body("if (host = \"a\") return \"DIRECT\";"), "Undefined function ="},
        {"minus", Body("return \"5\" - \"3\";"), "Undefined function -"},
        {"missing_comma", Body("return shExpMatch(host \"*\");"), "Unexpected syntax"},
        {"operand_after_expression", Body("return \"DIRECT\" \"PROXY p:1\";"), "Unexpected syntax"},
        {"unterminated_comment", Body("/* never closed\n return \"DIRECT\";"), "Illegal script structure"},
        {"no_function", "function Other(url, host) { return \"DIRECT\"; }", "Illegal script structure"},
        {"missing_parameter", "function FindProxyForURL(url) { return \"DIRECT\"; }", "Unexpected syntax"},
        {"undefined_variable", Body("return proxyName;"), "Undefined variable proxyName"},
        {"undefined_function", Body("return alertUser(host);"), "Undefined function alertUser"},
        {"shexp_arguments", Body("return shExpMatch(host);"), "Incorrect arguments to shExpMatch method"},
        {"in_net_arguments", Body("return isInNet(host, \"10.0.0.0\");"),
         "Incorrect arguments to isInNet method"},
        {"substring_arguments", Body("return substring(host);"), "Too few arguments to substring method"},
        {"plain_without_host", Body("return isPlainHostName();"), "Missing host argument"},
        {"domain_without_domain", Body("return dnsDomainIs(host);"), "Missing host and domain argument"},
        {"weekday_gmt_as_second", Body("return weekdayRange(\"MON\", \"GMT\");"),
         "wd2 has invalid value of GMT"},
        {"weekday_lower_case", Body("return weekdayRange(\"mon\");"), "wd1 has invalid value of mon"},
        {"time_no_argument", Body("return timeRange();"), "Too complex script"},
        {"time_only_gmt", Body("return timeRange(\"GMT\");"), "Too complex script"},
        {"time_three", Body("return timeRange(\"1\", \"2\", \"3\");"), "Too complex script"},
        {"date_five", Body("return dateRange(\"1\", \"JAN\", \"2\", \"FEB\", \"2020\");"),
         "Too complex script"},
        {"date_no_argument", Body("return dateRange();"), "Too complex script"},
        {"hour_out_of_range", Body("return timeRange(\"25\");"), "Invalid hour value: 25"},
        {"minute_out_of_range", Body("return timeRange(\"9\", \"60\", \"10\", \"0\");"),
         "Invalid minute or second value: 60"},
        {"day_out_of_range", Body("return dateRange(\"0\");"), "Invalid day value: 0"},
        {"bad_month", Body("return dateRange(\"Jan\");"), "Invalid month value: Jan"},
        {"bad_year", Body("return dateRange(\"JAN\", \"999\", \"FEB\", \"2020\");"),
         "Invalid year value: 999"},
        {"dot_without_call", Body("return host.length;"), "Unexpected syntax"},
        // A hostile script nests parentheses far deeper than any real one: refused, not a
        // stack overflow.
        {"deep_parentheses",
         Body("return " + std::string(200000, '(') + "\"DIRECT\"" + std::string(200000, ')') + ";"),
         "Too complex script"},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.message, Refusal(row.script));
    }
}

TEST(PacInterpreter, TokenRulesOfTheSubset)
{
    // An operator runs over operator characters only: "==(" is "==" and a parenthesis.
    EXPECT_EQ("1", RunPac(Body("return host ==(\"x\");"), "u", "x"));
    EXPECT_EQ("0", RunPac(Body("return host ==(\"x\");"), "u", "y"));
    // Words may hold '-' and '_'; an unterminated string takes the rest of the script.
    EXPECT_EQ("Undefined variable my-var_1", Refusal(Body("return my-var_1;")));
    EXPECT_EQ("DIRECT\n}\n", RunPac(Body("return \"DIRECT"), "u", "h"));
    // No statement returns: the run ends with an empty result.
    EXPECT_EQ("", RunPac(Body("if (isPlainHostName(host)) { return \"DIRECT\"; }"), "u", "www.example.com"));
    // Functions defined before FindProxyForURL are never seen.
    EXPECT_EQ("Undefined function helper",
              Refusal("function helper(h) { return \"DIRECT\"; }\n" + Body("return helper(host);")));
    // Parenthesised calls are separate operands.
    EXPECT_EQ("PROXY a:1", RunPac(Body("return (\"PROXY \") + (\"a:1\");"), "u", "h"));
    // Nesting of ordinary depth is read through.
    EXPECT_EQ(
        "DIRECT",
        RunPac(Body("return " + std::string(60, '(') + "\"DIRECT\"" + std::string(60, ')') + ";"), "u", "h"));
}

TEST(PacInterpreter, ValueRules)
{
    const std::string ifTrue = Body("if (host) return \"yes\"; return \"no\";");
    for (const char* value : {"", "0", "false"})
        EXPECT_EQ("no", RunPac(ifTrue, "u", value)) << value;
    for (const char* value : {"1", "False", "00", "x"})
        EXPECT_EQ("yes", RunPac(ifTrue, "u", value)) << value;

    const std::string add = Body("return url + host;");
    EXPECT_EQ("5", RunPac(add, "2", "3"));
    EXPECT_EQ("7", RunPac(add, " 3abc", "4")); // leading blanks and trailing text
    EXPECT_EQ("-2147483648", RunPac(add, "2147483647", "1"));
    EXPECT_EQ("2x", RunPac(add, "2", "x"));

    const std::string sub = Body("return substring(url, host, \"3\");");
    EXPECT_EQ("exa", RunPac(sub, "example", "0"));
    EXPECT_EQ("le", RunPac(Body("return substring(url, host);"), "example", "5"));
    EXPECT_EQ("", RunPac(Body("return substring(url, host);"), "example", "7"));
    EXPECT_THROW(RunPac(Body("return substring(url, host);"), "example", "8"), std::out_of_range);
    EXPECT_THROW(RunPac(Body("return substring(url, host);"), "example", "x"), std::out_of_range);

    EXPECT_EQ("1", RunPac(Body("return shExpMatch(host, \"w?w.*\");"), "u", "www.example.com"));
    EXPECT_EQ("0", RunPac(Body("return shExpMatch(host, \"www?example*\");"), "u", "www.example.com"));
    EXPECT_EQ("0", RunPac(Body("return shExpMatch(host, \"WWW.*\");"), "u", "www.example.com"));
}

TEST(PacInterpreter, NetworkBuiltIns)
{
    EXPECT_EQ("127.0.0.1", RunPac(Body("return dnsResolve(host);"), "u", "127.0.0.1"));
    EXPECT_EQ("192.168.1.200", RunPac(Body("return dnsResolve(host);"), "u", "192.168.1.200"));
    EXPECT_EQ("1", RunPac(Body("return isResolvable(host);"), "u", "localhost"));
    EXPECT_EQ(
        "1", RunPac(Body("return isInNet(host, \"192.168.1.0\", \"255.255.255.0\");"), "u", "192.168.1.200"));
    EXPECT_EQ(
        "0", RunPac(Body("return isInNet(host, \"192.168.2.0\", \"255.255.255.0\");"), "u", "192.168.1.200"));
    EXPECT_EQ("1",
              RunPac(Body("return isInNet(host, \"192.168.2.0\", \"255.255.0.0\");"), "u", "192.168.1.200"));
    // A host that does not resolve is in no network (an empty name fails without asking DNS).
    EXPECT_EQ("0", RunPac(Body("return isInNet(host, \"10.0.0.0\", \"255.0.0.0\");"), "u", ""));
    // An address that is not IPv4 is in no IPv4 network either.
    EXPECT_EQ("0", RunPac(Body("return isInNet(host, \"10.0.0.0\", \"255.0.0.0\");"), "u", "::1"));
    EXPECT_EQ("", RunPac(Body("return dnsResolve(host);"), "u", "::1"));

    EXPECT_EQ("1",
              RunPac(Body("return dnsDomainIs(url, host);"), "http://www.example.com/x", ".example.com"));
    EXPECT_EQ("0", RunPac(Body("return dnsDomainIs(url, host);"), "example.com", "www.example.com"));
    EXPECT_EQ("3", RunPac(Body("return dnsDomainLevels(host);"), "u", "a.b.c.d"));
}

// ---- The machine's address and host look-ups, in a network of the test's own ----------

TEST(PacInterpreter, MyIpAddressIsTheFirstIPv4AddressBeyondLoopback)
{
    if (!NetworkTest::CanMakePrivateNetwork())
        GTEST_SKIP() << "a private network needs root and iproute2 (CI runs as root)";
    const std::string script = Body("if (isInNet(myIpAddress(), \"10.0.0.0\", \"255.0.0.0\")) "
                                    "return \"PROXY p:8080\"; return \"DIRECT\";");
    const struct
    {
        std::vector<std::string> addresses; // besides 127.0.0.1
        const char* myIpAddress;
        const char* answer;
    } cases[] = {
        {{"10.1.2.3/8"}, "10.1.2.3", "PROXY p:8080"},
        {{"192.0.2.7/24"}, "192.0.2.7", "DIRECT"},
        {{}, "127.0.0.1", "DIRECT"},
    };
    for (const auto& entry : cases)
    {
        const std::string outcome = NetworkTest::RunInPrivateNetwork(
            entry.addresses,
            [&]
            {
                return RunPac(Body("return myIpAddress();"), "u", "h") + "|" +
                       RunPac(script, "http://www.example.com/", "www.example.com");
            });
        EXPECT_EQ(std::string(entry.myIpAddress) + "|" + entry.answer, outcome) << entry.myIpAddress;
    }
}

TEST(PacInterpreter, HostLookUpsKeepToTheBudget)
{
    if (!NetworkTest::CanMakePrivateNetwork())
        GTEST_SKIP() << "a private network needs root and iproute2 (CI runs as root)";
    // 10,000 look-ups of names that do not resolve: the run stops at the cap.
    std::string lookUps;
    for (int i = 0; i < 10000; ++i)
        lookUps += "if (isResolvable(\"h" + std::to_string(i) + ".invalid\")) return \"PROXY p:1\";\n";
    const std::string manyLookUps = Body(lookUps + "return \"DIRECT\";");
    TempDir dir;
    const std::string outcome = NetworkTest::RunInPrivateNetwork(
        {},
        [&]
        {
            // Time that only a hang uses up: the cap ends the run, however slow the machine
            // or the build (the thread sanitizer's) makes each look-up.
            PacBudget capped;
            capped.timeMs = 120000;
            std::string text = Outcome(manyLookUps, capped) + "|";
            // Address literals are no look-ups.
            text += Outcome(Body("return isInNet(\"10.1.2.3\", \"10.0.0.0\", \"255.0.0.0\");"), {1000, 0}) + "|";
            // A name server that never answers: the run ends when its time is up.
            NetworkTest::SilentNameServer silent(dir.Path());
            if (!silent.Started())
                return std::string("no name server");
            text += Outcome(Body("return dnsResolve(\"slow.test\");"), {300, 1000});
            return text;
        });
    EXPECT_EQ("Too many host look-ups in the script|1|Script took too long", outcome);
}

TEST(PacInterpreter, CalendarFunctionsAtFixedTimes)
{
    // 2024-03-15 (a Friday) 22:30:15 UTC.
    const int64_t friday = 1710541815;
    const struct
    {
        const char* call;
        const char* expected;
    } cases[] = {
        {"weekdayRange(\"FRI\", \"MON\", \"GMT\")", "1"},
        {"weekdayRange(\"SAT\", \"SUN\", \"GMT\")", "0"},
        {"weekdayRange(\"TUE\", \"SAT\", \"GMT\")", "1"},
        {"weekdayRange(\"SAT\", \"\", \"GMT\")", "0"},
        {"timeRange(\"22\", \"GMT\")", "1"},
        {"timeRange(\"21\", \"GMT\")", "0"},
        {"timeRange(\"22\", \"6\", \"GMT\")", "1"},
        {"timeRange(\"6\", \"22\", \"GMT\")", "1"},
        {"timeRange(\"23\", \"6\", \"GMT\")", "0"},
        {"timeRange(\"9\", \"30\", \"22\", \"30\", \"GMT\")", "1"},
        {"timeRange(\"9\", \"30\", \"22\", \"29\", \"GMT\")", "0"},
        {"timeRange(\"22\", \"30\", \"15\", \"22\", \"30\", \"15\", \"GMT\")", "1"},
        {"timeRange(\"22\", \"30\", \"16\", \"23\", \"0\", \"0\", \"GMT\")", "0"},
        {"dateRange(\"15\", \"GMT\")", "1"},
        {"dateRange(\"14\", \"GMT\")", "0"},
        {"dateRange(\"28\", \"16\", \"GMT\")", "1"},
        {"dateRange(\"MAR\", \"GMT\")", "1"},
        {"dateRange(\"JAN\", \"FEB\", \"GMT\")", "0"},
        {"dateRange(\"NOV\", \"MAR\", \"GMT\")", "1"},
        {"dateRange(\"2024\", \"GMT\")", "1"},
        {"dateRange(\"2023\", \"GMT\")", "0"},
        {"dateRange(\"2025\", \"2020\", \"GMT\")", "0"},
        {"dateRange(\"1\", \"MAR\", \"15\", \"MAR\", \"GMT\")", "1"},
        {"dateRange(\"16\", \"MAR\", \"14\", \"MAR\", \"GMT\")", "0"},
        {"dateRange(\"1\", \"DEC\", \"31\", \"MAR\", \"GMT\")", "1"},
        {"dateRange(\"DEC\", \"2023\", \"MAR\", \"2024\", \"GMT\")", "1"},
        {"dateRange(\"APR\", \"2024\", \"MAR\", \"2024\", \"GMT\")", "0"},
        {"dateRange(\"15\", \"MAR\", \"2024\", \"15\", \"MAR\", \"2024\", \"GMT\")", "1"},
        {"dateRange(\"16\", \"MAR\", \"2024\", \"1\", \"JAN\", \"2025\", \"GMT\")", "0"},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.call);
        EXPECT_EQ(row.expected, RunPac(Body(std::string("return ") + row.call + ";"), "u", "h", friday));
    }

    // Without "GMT" the local calendar decides.
    const time_t seconds = static_cast<time_t>(friday);
    std::tm local = {};
    localtime_r(&seconds, &local);
    const char* const days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    EXPECT_EQ("1", RunPac(Body(std::string("return weekdayRange(\"") + days[local.tm_wday] + "\");"), "u",
                          "h", friday));
    EXPECT_EQ("1",
              RunPac(Body("return timeRange(\"" + std::to_string(local.tm_hour) + "\");"), "u", "h", friday));
    EXPECT_EQ("0", RunPac(Body("return timeRange(\"" + std::to_string((local.tm_hour + 1) % 24) + "\");"),
                          "u", "h", friday));
}
