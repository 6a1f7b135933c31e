// The PAC interpreter: a corpus of proxy scripts in the forms companies publish and the PAC
// functions, each run for a table of hosts and compared with libpacparser (pactester);
// what the interpreter refuses, with its line; the bounds of a run; the calendar functions
// at fixed times.

#include "Network/PacInterpreter.h"
#include "Exceptions.h"
#include "LoggerTestAccess.h"
#include "Network/NetAddress.h"
#include "NetworkTestSupport.h"
#include "TestSupport.h"
#include "platform/ThreadStack.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using KorvexTest::TempDir;

std::wstring W(const std::string& text)
{
    return KorvexTest::W(text);
}

// Each call makes its own interpreter, so the time and the budget set for one run do not reach the
// next. A refusal leaves as the KXException that RunFindProxyForURL throws; tests that expect one
// go through Outcome. Script, URL and host are given as narrow text and made wide here, and the
// answer is made narrow again.
std::string RunPac(const std::string& script, const std::string& url, const std::string& host,
                   int64_t now = 0, const PacBudget& budget = PacBudget())
{
    PacInterpreter interpreter;
    interpreter.SetCurrentTime(now);
    interpreter.SetBudget(budget);
    return KorvexTest::N(interpreter.RunFindProxyForURL(W(script), W(url), W(host)));
}

std::string UrlOf(const std::string& host)
{
    return "http://" + host + "/index.html";
}

// The answer, or "refused: " and the message of the KXException.
std::string Outcome(const std::string& script, const std::string& host = "www.example.com",
                    const PacBudget& budget = PacBudget(), int64_t now = 0)
{
    // Refusals become text so that a table can hold answers and refusals in one column. Just
    // KXException is caught: another exception goes on to the test framework and fails the test.
    // Mind the order of the parameters, budget before time here and time before budget in RunPac.
    try
    {
        return RunPac(script, UrlOf(host), host, now, budget);
    }
    catch (const KXException& error)
    {
        return std::string("refused: ") + error.what();
    }
}

// rfind from position 0 can match at the start alone, so an answer that merely holds the words
// further on is no refusal.
bool IsRefusal(const std::string& outcome)
{
    return outcome.rfind("refused: ", 0) == 0;
}

std::string Repeat(const std::string& text, size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string Body(const std::string& statements)
{
    return "function FindProxyForURL(url, host) {\n" + statements + "\n}\n";
}

bool HavePactester()
{
    return KorvexTest::HaveProgram("pactester");
}

// Just line ends are cut, at the end alone: "DIRECT\r\n" becomes "DIRECT", while spaces stay,
// since they are part of what the two interpreters are compared on.
std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// pactester's answer for one request of a fresh run, or "error: ..." when it found none.
std::string Oracle(const std::string& pacFile, const std::string& url, const std::string& host,
                   const std::vector<std::string>& prefix = {})
{
    // The prefix stands before the program's name, so a caller can run pactester under another
    // command; the calendar test passes env, TZ=UTC and faketime this way.
    std::vector<std::string> argv = prefix;
    for (const std::string& part : {std::string("pactester"), std::string("-p"), pacFile, std::string("-u"),
                                    url, std::string("-h"), host})
        argv.push_back(part);
    const KorvexTest::CommandResult result = KorvexTest::RunCommand(argv);
    // The text that comes back then begins with "error: ", which equals no expected answer, so the
    // comparison fails and shows pactester's own words.
    if (result.exitCode != 0)
        return "error: " + Trimmed(result.output);
    return Trimmed(result.output);
}

// getline drops the last line break, so "a\nb\n" gives two lines and an empty text none. The tests
// count on this when they compare the number of lines with the number of hosts asked.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Empty fields are kept, so a result has one field more than the text has separators: "a||b" gives
// "a", "" and "b", and an empty text gives one empty field. An interpreter that answers nothing
// therefore still fills its column.
std::vector<std::string> Fields(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    size_t start = 0;
    // After each hit, start moves one past the separator. For "x|y" the first hit is at 1, giving
    // "x" and start 2; no further hit ends the loop and the rest, "y", is added after it.
    for (size_t at = line.find(separator); at != std::string::npos; at = line.find(separator, start))
    {
        fields.push_back(line.substr(start, at - start));
        start = at + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// The hosts every script and function is asked about: plain names, the company's own
// domain, other domains, addresses inside and outside private networks, and names the
// private network's hosts file resolves.
const std::vector<std::string> Hosts = {"intranet",
                                        "www",
                                        "app1.corp.example",
                                        "db.corp.example",
                                        "WWW.Corp.Example",
                                        "www.example.org",
                                        "www.mcom.com",
                                        "home.mcom.com",
                                        "a.b.c.d.example",
                                        "10.1.2.3",
                                        "10.200.0.1",
                                        "192.168.5.5",
                                        "172.16.0.1",
                                        "127.0.0.1",
                                        "localhost",
                                        "printer.lan",
                                        "files.partner.example",
                                        "nowhere.invalid"};
const char* const HostsFile =
    "127.0.0.1 localhost\n192.168.5.9 printer.lan\n10.20.0.5 files.partner.example\n";

// The corpus under tests/data/pac: each written as companies write their scripts.
const char* const CorpusScripts[] = {
    "nested_if_without_braces.pac", "no_semicolons.pac",           "switch_on_domain.pac",
    "helper_functions.pac",         "long_or_chain.pac",           "regular_expressions.pac",
    "string_methods.pac",           "numbers_and_conversions.pac", "loops_and_counters.pac",
    "guarded_helpers.pac"};
} // namespace

// Every script of the corpus, for every host: the interpreter answers, and answers what
// libpacparser answers. Both run in a network of the test's own, where the names of the
// hosts file resolve and no other name reaches a name server.
TEST(PacInterpreter, CorpusAnswersAsLibpacparserDoes)
{
    if (!HavePactester())
        GTEST_SKIP() << "pactester (libpacparser) is not installed (scripts/setup installs it)";
    if (!NetworkTest::CanMakePrivateNetwork())
        GTEST_SKIP() << "a private network needs root and iproute2 (CI runs as root)";
    // The whole comparison runs in the child process, and what is expected is checked in the
    // parent: expectations that fail in the child would not reach this test's result. So the child
    // returns a table as text, one line for each script and host, and the parent takes it apart
    // again.
    const std::string outcome = NetworkTest::RunInPrivateNetwork(
        {},
        [&]
        {
            std::string lines;
            for (const char* name : CorpusScripts)
            {
                const std::string file = KorvexTest::DataFile(std::string("pac/") + name);
                const std::string script = KorvexTest::ReadFileBytes(file);
                // Four columns separated by tabs: script, host, our answer, libpacparser's. An
                // answer holding a tab or a line break would upset the counts checked below.
                for (const std::string& host : Hosts)
                    lines += std::string(name) + "\t" + host + "\t" + Outcome(script, host) + "\t" +
                             Oracle(file, UrlOf(host), host) + "\n";
            }
            return lines;
        },
        HostsFile);
    const std::vector<std::string> lines = Lines(outcome);
    // 10 scripts for 18 hosts make 180 lines. When the set-up fails, the outcome is a "setup
    // failed" text instead, the count differs, and the message shows that text as the reason.
    ASSERT_EQ(std::size(CorpusScripts) * Hosts.size(), lines.size()) << outcome;
    for (const std::string& line : lines)
    {
        const std::vector<std::string> fields = Fields(line, '\t');
        ASSERT_EQ(4u, fields.size()) << line;
        SCOPED_TRACE(fields[0] + " for " + fields[1]);
        EXPECT_FALSE(IsRefusal(fields[2])) << fields[2];
        EXPECT_EQ(fields[3], fields[2]);
    }
}

// The faults people met, in the form they met them, with the answers JavaScript gives;
// libpacparser is asked too where it is installed.
TEST(PacInterpreter, ScriptsAnswerAsJavaScriptReadsThem)
{
    const struct
    {
        const char* name;
        // Some scripts worked through: after a line break, ++ belongs to the next operand, so a
        // stays 1, b becomes 2 and the joined text ends in 12. For host 7, (1 + 2) is 3, "1" + 2
        // is 12 and host + 1 is 71, together 31271. deep(5) throws 1 at the bottom, and the
        // pending + 1 of its callers are not carried out, so the catch sees 1.
        std::string script;
        // In the row with break and continue, round 0 adds 0f, round 1 continues and adds f, round
        // 2 adds 2f, and round 3 breaks but still adds f: 0ff2ff. In the row where finally's
        // return wins, f() has left log at "tf" before first is returned, so host b answers PROXY
        // tf:2 and host a keeps PROXY t:1.
        std::vector<std::pair<const char*, const char*>> answers; // host, answer
    } cases[] = {
        {"else_pairs_with_the_nearest_if",
         Body("if (dnsDomainIs(host,\".corp.example\")) if (shExpMatch(host,\"app*.corp.example\")) "
              "return \"PROXY internal:8080\"; else return \"DIRECT\"; return \"PROXY external:3128\";"),
         {{"www.example.org", "PROXY external:3128"},
          {"app1.corp.example", "PROXY internal:8080"},
          {"db.corp.example", "DIRECT"}}},
        {"dangling_else_inside_braces",
         Body("if (isPlainHostName(host)) { if (host == \"a\") return \"PROXY a:1\"; }\n"
              "else return \"PROXY outer-else:2\";\nreturn \"DIRECT\";"),
         {{"a", "PROXY a:1"}, {"b", "DIRECT"}, {"x.y", "PROXY outer-else:2"}}},
        {"statements_ended_by_line_breaks",
         "function FindProxyForURL(url, host) {\n"
         "  var proxy = \"PROXY p:1\"\n"
         "  if (isPlainHostName(host))\n"
         "    return \"DIRECT\"\n"
         "  if (dnsDomainIs(host, \".corp.example\")) proxy = \"PROXY corp:2\"\n"
         "  return proxy\n"
         "}\n",
         {{"intranet", "DIRECT"}, {"db.corp.example", "PROXY corp:2"}, {"www.example.org", "PROXY p:1"}}},
        {"a_line_break_after_return_returns_nothing_else",
         Body("var x = \"PROXY a:1\"\nif (host == \"b\") return\n\"PROXY b:2\"\nreturn x"),
         {{"a", "PROXY a:1"}}},
        {"a_line_that_goes_on_is_one_statement",
         Body("var proxy = \"PROXY \"\n  + host\n  + \":8080\"\nreturn proxy"),
         {{"h.example", "PROXY h.example:8080"}}},
        {"postfix_after_a_line_break_is_a_prefix",
         Body("var a = 1, b = 1\na\n++b\nreturn \"PROXY p:\" + a + b"),
         {{"x", "PROXY p:12"}}},
        {"switch_falls_through",
         Body("switch (dnsDomainLevels(host)) {\ncase 0: return \"DIRECT\"\ncase 1:\ncase 2: return \"PROXY "
              "short:1\"\ndefault: return \"PROXY long:2\"\n}"),
         {{"intranet", "DIRECT"},
          {"a.b", "PROXY short:1"},
          {"a.b.c", "PROXY short:1"},
          {"a.b.c.d", "PROXY long:2"}}},
        {"helper_defined_after_use",
         Body("return pick(host)") +
             "function pick(h) { return h.length > 3 ? \"PROXY long:1\" : \"DIRECT\" }",
         {{"abc", "DIRECT"}, {"abcd", "PROXY long:1"}}},
        {"texts_that_look_false_are_true",
         Body("if (host) return \"PROXY yes:1\"; return \"DIRECT\";"),
         {{"0", "PROXY yes:1"}, {"false", "PROXY yes:1"}}},
        {"numbers_add_texts_join",
         Body("return \"PROXY p:\" + (1 + 2) + (\"1\" + 2) + (host + 1);"),
         {{"7", "PROXY p:31271"}}},
        {"a_declared_pac_function_keeps_its_value",
         "var isPlainHostName;\n" + Body("return isPlainHostName(host) ? \"DIRECT\" : \"PROXY p:1\";"),
         {{"intranet", "DIRECT"}, {"a.b", "PROXY p:1"}}},
        {"a_local_variable_hides_a_pac_function",
         Body("function f(h) { var dnsDomainLevels = 7; return dnsDomainLevels; }\nreturn \"PROXY p:\" + "
              "f(host);"),
         {{"a.b", "PROXY p:7"}}},
        {"method_substring_takes_an_end",
         Body("return \"PROXY \" + host.substring(4, 8) + \":1\";"),
         {{"www.example.com", "PROXY exam:1"}}},
        // Exceptions: what the script throws, and what fails as JavaScript fails, is caught.
        {"thrown_text_is_caught",
         Body("try { if (isPlainHostName(host)) throw \"DIRECT\"; return \"PROXY p:1\"; }\n"
              "catch (answer) { return answer; }"),
         {{"intranet", "DIRECT"}, {"a.b", "PROXY p:1"}}},
        {"a_property_of_null_is_a_caught_type_error",
         Body("var m = host.match(/^(\\w+)\\.corp$/);\ntry { return \"PROXY \" + m[1] + \":1\"; }\n"
              "catch (e) { return e instanceof TypeError ? \"DIRECT\" : \"PROXY wrong:1\"; }"),
         {{"db.corp", "PROXY db:1"}, {"www.example.com", "DIRECT"}}},
        {"calling_what_is_no_function_is_caught",
         Body("var helpers = {};\ntry { return helpers.pick(host); }\ncatch (e) { return \"DIRECT \" + "
              "e.name; }"),
         {{"a", "DIRECT TypeError"}}},
        {"an_undefined_name_is_a_caught_reference_error",
         Body("try { return undefinedHelper(host); }\ncatch (e) { return \"PROXY \" + e.name + \":1\"; }"),
         {{"a", "PROXY ReferenceError:1"}}},
        {"a_pac_function_without_its_argument_is_caught",
         Body("try { return dnsDomainIs(host) ? \"DIRECT\" : \"PROXY p:1\"; }\n"
              "catch (e) { return \"PROXY \" + e.name + \":2\"; }"),
         {{"a", "PROXY TypeError:2"}}},
        {"a_pattern_that_is_none_is_a_caught_syntax_error",
         Body("try { return shExpMatch(host, \"(*\") ? \"DIRECT\" : \"PROXY p:1\"; }\n"
              "catch (e) { return \"PROXY \" + e.name + \":2\"; }"),
         {{"a", "PROXY SyntaxError:2"}}},
        {"errors_the_script_makes",
         Body("try { throw new RangeError(\"too far: \" + host); }\n"
              "catch (e) { return \"PROXY p:1; \" + (e instanceof Error) + \" \" + e + \" \" + e.message; }"),
         {{"a", "PROXY p:1; true RangeError: too far: a too far: a"}}},
        {"finally_runs_and_its_return_wins",
         Body("var log = \"\";\nfunction f() { try { log += \"t\"; return \"PROXY t:1\"; } finally { log += "
              "\"f\"; } }\n"
              "var first = f();\ntry { return first; } finally { if (host == \"b\") return \"PROXY \" + log "
              "+ \":2\"; }"),
         {{"a", "PROXY t:1"}, {"b", "PROXY tf:2"}}},
        {"finally_keeps_the_exception_going",
         Body("var log = \"\";\ntry { try { throw new Error(\"x\"); } finally { log += \"f\"; } }\n"
              "catch (e) { log += \"c\"; }\nreturn \"PROXY \" + log + \":1\";"),
         {{"a", "PROXY fc:1"}}},
        {"break_and_continue_through_finally",
         Body("var r = \"\";\nfor (var i = 0; i < 5; i++) { try { if (i == 1) continue; if (i == 3) break; r "
              "+= i; }\n"
              "finally { r += \"f\"; } }\nreturn \"PROXY p\" + r + \":1\";"),
         {{"a", "PROXY p0ff2ff:1"}}},
        {"a_throw_from_a_helper_unwinds_to_the_catch",
         Body("function deep(n) { if (n == 0) throw n + 1; return deep(n - 1) + 1; }\n"
              "try { deep(5); } catch (e) { return \"PROXY d\" + e + \":1\"; }"),
         {{"a", "PROXY d1:1"}}},
        {"the_catch_binding_is_its_block_own",
         Body("var e = \"DIRECT\";\ntry { throw \"PROXY inner:1\"; } catch (e) { e = \"changed\"; }\nreturn "
              "e;"),
         {{"a", "DIRECT"}}},
    };
    // Without pactester the rows are still checked against the table, so this test gives a result
    // on a machine that lacks it.
    const bool oracle = HavePactester();
    TempDir dir;
    for (const auto& row : cases)
    {
        // One file serves the whole table and is written over by each row: the interpreter gets
        // the script as text, pactester reads it from this path, so the write has to come before
        // the Oracle calls of the row.
        const std::string file = dir.File("script.pac");
        KorvexTest::WriteFileBytes(file, row.script);
        for (const auto& [host, answer] : row.answers)
        {
            SCOPED_TRACE(std::string(row.name) + " for " + host);
            EXPECT_EQ(answer, Outcome(row.script, host));
            if (oracle)
            {
                // Both sides are compared with the table rather than with each other, so a failure
                // tells which of the two left it.
                EXPECT_EQ(answer, Oracle(file, UrlOf(host), host));
            }
        }
    }
}

// let and const as JavaScript defines them: a binding per block (and per round of a for
// loop with a let), unusable before its declaration, a const never assigned. Each row has
// the answer browsers give; libpacparser's engine predates let, so it is not asked.
TEST(PacInterpreter, BlockScopedDeclarationsAnswerAsJavaScriptDefinesThem)
{
    // In the rows that push functions, the answer tells how many bindings the loop made. With let
    // the three functions keep 0, 1 and 2, giving p012; with var they share one i, which is 3 when
    // the loop has ended, giving p333. With i += 2 the rounds see 0, 2 and 4, and the while body
    // makes m anew as 0, 2 and 4, so both give p024.
    const struct
    {
        const char* name;
        // The switch row asks for hosts with no dot and with two. One dot would enter case 1,
        // which assigns p while its let, in the clause of case 0, has not run; that is an error
        // and not an answer. The rows that read a name too early catch the error and answer from
        // the catch, so the table can hold them as answers.
        std::string script;
        // In the row where g assigns to its own name, the assignment has no effect outside strict
        // code, so typeof still gives function. A const refuses a new value but not a change
        // inside: table[host] may be set though table is const.
        std::vector<std::pair<const char*, const char*>> answers; // host, answer
    } cases[] = {
        {"a_block_has_its_own_let",
         Body("let proxy = \"PROXY outer:1\";\nif (isPlainHostName(host)) { let proxy = \"DIRECT\"; }\n"
              "{ let proxy = \"PROXY inner:2\"; { let proxy = \"PROXY innermost:3\"; } }\nreturn proxy;"),
         {{"intranet", "PROXY outer:1"}, {"a.b", "PROXY outer:1"}}},
        {"the_script_own_let_and_const",
         "const corp = \".corp.example\";\nlet fallback = \"PROXY p:1\";\n" +
             Body("if (dnsDomainIs(host, corp)) fallback = \"DIRECT\";\nreturn fallback;"),
         {{"db.corp.example", "DIRECT"}, {"www.example.org", "PROXY p:1"}}},
        {"a_for_let_is_fresh_each_round",
         Body("const picks = [];\nfor (let i = 0; i < 3; i++) picks.push(function () { return i; });\n"
              "return \"PROXY p\" + picks[0]() + picks[1]() + picks[2]() + \":1\";"),
         {{"a", "PROXY p012:1"}}},
        {"a_for_var_is_one_binding",
         Body("var picks = [];\nfor (var i = 0; i < 3; i++) picks.push(function () { return i; });\n"
              "return \"PROXY p\" + picks[0]() + picks[1]() + picks[2]() + \":1\";"),
         {{"a", "PROXY p333:1"}}},
        {"the_update_changes_the_next_round_copy",
         Body("const seen = [];\nfor (let i = 0; i < 6; i += 2) { seen.push(function () { return i; }); }\n"
              "return \"PROXY p\" + seen[0]() + seen[1]() + seen[2]() + \":1\";"),
         {{"a", "PROXY p024:1"}}},
        {"a_loop_body_block_is_fresh_each_round",
         Body("const keep = [];\nlet n = 0;\nwhile (n < 3) { let m = n * 2; keep.push(function () { return "
              "m; }); n++; }\n"
              "return \"PROXY p\" + keep[0]() + keep[1]() + keep[2]() + \":1\";"),
         {{"a", "PROXY p024:1"}}},
        {"a_for_let_is_gone_after_the_loop",
         Body("let i = \"DIRECT\";\nfor (let i = 0; i < 2; i++) {}\nreturn i;"),
         {{"a", "DIRECT"}}},
        {"a_const_header_is_read_each_round",
         Body("for (const suffix = \".corp\"; ; ) return dnsDomainIs(host, suffix) ? \"DIRECT\" : \"PROXY "
              "p:1\";"),
         {{"a.corp", "DIRECT"}, {"a.org", "PROXY p:1"}}},
        {"the_switch_clauses_are_one_block",
         Body("switch (dnsDomainLevels(host)) {\ncase 0: let p = \"DIRECT\"; return p;\n"
              "case 1: p = \"PROXY one:1\"; return p;\ndefault: const q = \"PROXY many:2\"; return q;\n}"),
         {{"intranet", "DIRECT"}, {"a.b.c", "PROXY many:2"}}},
        {"a_const_object_changes_inside",
         Body("const table = {};\ntable[host] = \"PROXY t:1\";\nreturn table[host];"),
         {{"a", "PROXY t:1"}}},
        {"a_function_reads_a_let_initialised_before_the_call",
         Body("function pick() { return chosen; }\nlet chosen = host.length > 3 ? \"PROXY long:1\" : "
              "\"DIRECT\";\n"
              "return pick();"),
         {{"abc", "DIRECT"}, {"abcd", "PROXY long:1"}}},
        {"assigning_a_const_is_a_caught_type_error",
         Body("const p = \"DIRECT\";\ntry { p = \"PROXY changed:1\"; } catch (e) { if (e instanceof "
              "TypeError) return p; }\n"
              "return \"PROXY wrong:1\";"),
         {{"a", "DIRECT"}}},
        {"reading_before_the_declaration_is_a_caught_reference_error",
         Body("try { return early; } catch (e) { if (e instanceof ReferenceError) return \"DIRECT\"; }\n"
              "let early = \"PROXY early:1\";"),
         {{"a", "DIRECT"}}},
        {"typeof_before_the_declaration_is_caught_too",
         Body("try { typeof later; } catch (e) { return \"PROXY \" + e.name + \":1\"; }\nlet later = 1;\n"
              "return \"DIRECT\";"),
         {{"a", "PROXY ReferenceError:1"}}},
        {"a_let_read_by_its_own_initialiser",
         Body(
             "try { let x = x + 1; } catch (e) { return \"PROXY \" + e.name + \":1\"; }\nreturn \"DIRECT\";"),
         {{"a", "PROXY ReferenceError:1"}}},
        {"a_function_own_name_stays_the_function",
         Body("var f = function g() { g = 5; return typeof g; };\nreturn \"PROXY \" + f() + \":1\";"),
         {{"a", "PROXY function:1"}}},
        {"a_catch_without_a_binding",
         Body("try { null.x; } catch { return \"DIRECT\"; }"),
         {{"a", "DIRECT"}}},
        {"a_name_strict_code_reserves_is_a_name_elsewhere",
         Body("var public = \"DIRECT\";\nreturn public;"),
         {{"a", "DIRECT"}}},
        {"a_trailing_comma_in_parameters_and_arguments",
         Body("function pick(a, b,) { return a + b; }\nreturn pick(\"PROXY \", \"p:1\",);"),
         {{"a", "PROXY p:1"}}},
    };
    for (const auto& row : cases)
        for (const auto& [host, answer] : row.answers)
        {
            SCOPED_TRACE(std::string(row.name) + " for " + host);
            EXPECT_EQ(answer, Outcome(row.script, host));
        }
}

namespace
{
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
    {"string_first",
     Body("if (\"a\" == host) return \"DIRECT\";\nreturn \"PROXY p:1\";"),
     {{"a", "DIRECT"}, {"b", "PROXY p:1"}}},
    {"call_second",
     Body("if (\"2\" == dnsDomainLevels(host)) return \"DIRECT\";\nreturn \"PROXY p:1\";"),
     {{"www.example.com", "DIRECT"}, {"example.com", "PROXY p:1"}}},
    {"not_equal",
     Body("if (host != \"a\") return \"PROXY p:1\";\nreturn \"DIRECT\";"),
     {{"a", "DIRECT"}, {"b", "PROXY p:1"}}},
    {"match_and_not_match",
     Body("if (shExpMatch(host, \"*.example.com\") && !shExpMatch(host, \"www.*\")) return \"DIRECT\";\n"
          "return \"PROXY p:1\";"),
     {{"mail.example.com", "DIRECT"}, {"www.example.com", "PROXY p:1"}, {"mail.example.org", "PROXY p:1"}}},
    {"grouped",
     Body("if ((host == \"a\" || host == \"b\") && url.substring(\"0\", \"5\") == \"http:\")\n"
          "  return \"DIRECT\";\nreturn \"PROXY p:1\";"),
     {{"a", "DIRECT"}, {"b", "DIRECT"}, {"c", "PROXY p:1"}}},
    {"negated_group",
     Body("if (!(host == \"a\")) return \"PROXY p:1\";\nreturn \"DIRECT\";"),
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

} // namespace

// The forms the earlier interpreter read, still answering as libpacparser does.
TEST(PacInterpreter, AgreesWithLibpacparserOnTheEarlierForms)
{
    const bool oracle = HavePactester();
    TempDir dir;
    const std::string file = dir.File("oracle.pac");
    for (const ScriptCase& row : OracleCases)
    {
        SCOPED_TRACE(row.name);
        const std::string url = std::string("http://") + row.host + "/index.html";
        const std::string ours = RunPac(row.script, url, row.host);
        EXPECT_EQ(row.expected, ours);
        if (oracle)
        {
            KorvexTest::WriteFileBytes(file, row.script);
            EXPECT_EQ(Oracle(file, url, row.host), ours);
        }
    }
    for (const LogicCase& row : LogicCases)
    {
        KorvexTest::WriteFileBytes(file, row.script);
        for (const auto& [host, answer] : row.answers)
        {
            SCOPED_TRACE(std::string(row.name) + " for " + host);
            const std::string url = std::string("http://") + host + "/index.html";
            const std::string ours = RunPac(row.script, url, host);
            EXPECT_EQ(answer, ours);
            if (oracle)
            {
                EXPECT_EQ(Oracle(file, url, host), ours);
            }
        }
    }
    // Said at the end, after the tables were checked: the skip records that the comparison with
    // libpacparser did not take place, and an expectation that failed before it still fails the
    // test.
    if (!oracle)
        GTEST_SKIP() << "pactester (libpacparser) is not installed: compared with the tables only";
}

// "||", "&&" and "?:" read what they do not need never: what is never read is never called
// (a look-up) nor refused.
TEST(PacInterpreter, TheSideThatIsNotNeededIsNeverRun)
{
    // "DIRECT" is true, so the right side is not needed. Calling undefinedHelper would end in a
    // refusal, so a plain answer proves that it was not called.
    EXPECT_EQ("DIRECT", Outcome(Body("return \"DIRECT\" || undefinedHelper(host);")));
    // An empty text is false, so && gives it back. It is still a text, so it counts as an answer
    // and not as a refusal.
    EXPECT_EQ("", Outcome(Body("return \"\" && undefinedHelper(host);")));
    EXPECT_EQ("DIRECT", Outcome(Body("return true ? \"DIRECT\" : undefinedHelper(host);")));
    // The other way round: an empty left side needs the right one, the helper is called, and the
    // name that nothing defines is refused with its line.
    EXPECT_EQ("refused: Undefined function undefinedHelper (line 2)",
              Outcome(Body("return \"\" || undefinedHelper(host);")));
    // With no left operand at all the form of the script is wrong, so there is no side that could
    // be skipped and the operator itself is named.
    EXPECT_EQ("refused: Unexpected syntax: '||' (line 2)", Outcome(Body("return || \"DIRECT\";")));
}

// The functions that look up names, on addresses written as such (no look-up at all).
TEST(PacInterpreter, NetworkFunctionsOnAddresses)
{
    const struct
    {
        // The url asked about ends in /index.html, so dnsDomainIs(url, ...) is false although the
        // host within it has the domain. Levels are counted by dots: a.b.c.d has 3. An empty host
        // has no dot and so counts as a plain name.
        const char* call;
        const char* host;
        const char* expected;
    } cases[] = {
        {"dnsResolve(host)", "127.0.0.1", "127.0.0.1"},
        {"dnsResolve(host)", "192.168.1.200", "192.168.1.200"},
        {"dnsResolve(host)", "::1", "null"},
        {"isResolvable(host)", "192.168.1.200", "true"},
        {"isInNet(host, \"192.168.1.0\", \"255.255.255.0\")", "192.168.1.200", "true"},
        {"isInNet(host, \"192.168.2.0\", \"255.255.255.0\")", "192.168.1.200", "false"},
        {"isInNet(host, \"192.168.2.0\", \"255.255.0.0\")", "192.168.1.200", "true"},
        // Four numbers past 255 are no address and in no network; nor is an IPv6 address.
        {"isInNet(host, \"10.0.0.0\", \"255.0.0.0\")", "10.1.2.300", "false"},
        {"isInNet(host, \"0.0.0.0\", \"0.0.0.0\")", "::1", "false"},
        // Pattern and mask are read as four numbers, a missing one counting as 0.
        {"isInNet(host, \"10.1\", \"255.255.0.0\")", "10.1.7.7", "true"},
        {"dnsDomainLevels(host)", "a.b.c.d", "3"},
        {"dnsDomainIs(host, \".example.com\")", "www.example.com", "true"},
        {"dnsDomainIs(url, \".example.com\")", "www.example.com", "false"},
        {"isPlainHostName(host)", "", "true"},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(std::string(row.call) + " for " + row.host);
        // String() is needed because FindProxyForURL has to answer a text: true, 3 and null come
        // out as "true", "3" and "null", where the bare value would be refused.
        EXPECT_EQ(row.expected, Outcome(Body(std::string("return String(") + row.call + ");"), row.host));
    }
}

// Each PAC function for each host, against libpacparser in a network of the test's own.
TEST(PacInterpreter, FunctionsAnswerAsTheReferenceDefinesThem)
{
    if (!HavePactester())
        GTEST_SKIP() << "pactester (libpacparser) is not installed (scripts/setup installs it)";
    if (!NetworkTest::CanMakePrivateNetwork())
        GTEST_SKIP() << "a private network needs root and iproute2 (CI runs as root)";
    const std::vector<std::string> calls = {
        "isPlainHostName(host)",
        "dnsDomainIs(host, \".corp.example\")",
        "dnsDomainIs(host, \"example\")",
        "localHostOrDomainIs(host, \"www.mcom.com\")",
        "localHostOrDomainIs(host, \"home.mcom.com\")",
        "dnsDomainLevels(host)",
        "shExpMatch(host, \"*.corp.*\")",
        "shExpMatch(host, \"w?w.*\")",
        "shExpMatch(host, \"[a-d]*\")",
        "shExpMatch(url, \"http://*/index.*\")",
        "isInNet(host, \"10.0.0.0\", \"255.0.0.0\")",
        "isInNet(host, \"192.168.0.0\", \"255.255.0.0\")",
        "isInNet(host, \"10.20.0.0\", \"255.255.0\")",
        "isResolvable(host)",
        "dnsResolve(host)",
    };
    // The calls are joined as first + "|" + second + "|" and so on. The bar turns the sum into
    // text from the start, so numbers and truth values are written out one after another and not
    // added up.
    std::string joined;
    for (const std::string& call : calls)
        joined += (joined.empty() ? "" : " + \"|\" + ") + call;
    const std::string script = Body("return " + joined + ";");
    const std::string outcome = NetworkTest::RunInPrivateNetwork(
        {},
        [&]
        {
            TempDir dir;
            const std::string file = dir.File("functions.pac");
            KorvexTest::WriteFileBytes(file, script);
            std::string lines;
            for (const std::string& host : Hosts)
                lines += host + "\t" + Outcome(script, host) + "\t" + Oracle(file, UrlOf(host), host) + "\n";
            return lines;
        },
        HostsFile);
    const std::vector<std::string> lines = Lines(outcome);
    ASSERT_EQ(Hosts.size(), lines.size()) << outcome;
    for (const std::string& line : lines)
    {
        const std::vector<std::string> fields = Fields(line, '\t');
        ASSERT_EQ(3u, fields.size()) << line;
        const std::vector<std::string> ours = Fields(fields[1], '|');
        const std::vector<std::string> theirs = Fields(fields[2], '|');
        // Both counts are checked before the loop, as theirs[i] and ours[i] are read by the same
        // index. A refusal or an error message does not have the 15 parts of an answer, so it ends
        // the test here and is shown.
        ASSERT_EQ(calls.size(), ours.size()) << fields[0] << ": " << fields[1];
        ASSERT_EQ(calls.size(), theirs.size()) << fields[0] << ": " << fields[2];
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(theirs[i], ours[i]) << calls[i] << " for " << fields[0];
    }
}

// Operators, conversions, string, array and regular expression methods, each against
// libpacparser: the answer is the same text, or the interpreter refuses.
TEST(PacInterpreter, ExpressionsAnswerAsLibpacparserDoes)
{
    if (!HavePactester())
        GTEST_SKIP() << "pactester (libpacparser) is not installed (scripts/setup installs it)";
    // Each entry stands as the argument of String(...), so one with commas needs parentheses of
    // its own: (1, 2, 3) gives 3, where String(1, 2, 3) would take the 1. Some worked through:
    // 2147483647 + 1 | 0 adds first and then wraps to -2147483648; -1 >>> 0 is 4294967295; 7 & 3 ^
    // 1 | 8 is 3, then 2, then 10. No results are listed, because libpacparser gives them.
    const char* const expressions[] = {
        // numbers and their texts
        "1 / 3",
        "2 / 3 * 3",
        "1e21",
        "1e-7",
        "123456789012345680000",
        "0.000001",
        "-0",
        "1 / 0",
        "-1 / 0",
        "0 / 0",
        "0x1F",
        "5 % 3",
        "-5 % 3",
        "5.5 % 2",
        "2147483647 + 1 | 0",
        "-1 >>> 0",
        "1 << 31",
        "-8 >> 1",
        "~5",
        "7 & 3 ^ 1 | 8",
        "1 - - 1",
        "+\"  12  \"",
        "+\"0x10\"",
        "+\"1e3\"",
        "+\"12px\"",
        "+\"\"",
        "+\" \\n\"",
        "+\".5\"",
        "+\"5.\"",
        "+\"Infinity\"",
        "+\"-Infinity\"",
        "+\"infinity\"",
        "+true",
        "+null",
        "+undefined",
        "+[]",
        "+[7]",
        "+[1,2]",
        "0.1 + 0.2",
        "100 / 7",
        "1e300 * 1e10",
        "2e-323 / 10",
        "123.456e5",
        "-1.5e-9",
        // equality and comparison
        "\"1\" == 1",
        "\"\" == 0",
        "\" \\t\" == 0",
        "null == undefined",
        "null == 0",
        "undefined == 0",
        "true == 1",
        "true == \"1\"",
        "false == \"\"",
        "[1] == 1",
        "[1,2] == \"1,2\"",
        "NaN == NaN",
        "\"a\" < \"b\"",
        "\"B\" < \"a\"",
        "\"10\" < \"9\"",
        "\"10\" < 9",
        "null < 1",
        "undefined < 1",
        "\"abc\" <= \"abd\"",
        "1 === 1.0",
        "\"1\" === 1",
        "null === undefined",
        "[] + []",
        "[] + 1",
        "1 + 2 + \"3\"",
        "\"3\" + 1 + 2",
        "true + 1",
        "null + \"x\"",
        "undefined + 1",
        // typeof, logic, conditional
        "typeof 1",
        "typeof \"a\"",
        "typeof true",
        "typeof undefined",
        "typeof null",
        "typeof [1]",
        "typeof {}",
        "typeof isInNet",
        "typeof function () {}",
        "!!\"0\"",
        "!!\"\"",
        "0 || \"x\"",
        "1 && \"x\"",
        "null || undefined",
        "1 ? \"a\" : \"b\"",
        "(1, 2, 3)",
        "void 0",
        // strings
        "\"abcdef\".substring(4, 1)",
        "\"abcdef\".substring(-2)",
        "\"abcdef\".substring(2, NaN)",
        "\"abcdef\".substr(-3, 2)",
        "\"abcdef\".substr(2)",
        "\"abcdef\".slice(-3, -1)",
        "\"abcdef\".slice(4, 2)",
        "\"abcabc\".indexOf(\"c\", 3)",
        "\"abcabc\".indexOf(\"\")",
        "\"abcabc\".lastIndexOf(\"b\")",
        "\"abcabc\".lastIndexOf(\"b\", 3)",
        "\"abcabc\".lastIndexOf(\"\", 99)",
        "\"abc\".charAt(5)",
        "\"abc\".charCodeAt(1)",
        "\"abc\".charCodeAt(9)",
        "\"a,b,,c\".split(\",\")",
        "\"a,b,,c\".split(\",\", 2)",
        "\"abc\".split(\"\")",
        "\"\".split(\",\").length",
        "\"abc\".split()",
        "\"a1b22c\".split(/\\d+/)",
        "\"a1b22c\".split(/(\\d)+/)",
        "\"abc\".split(/(x)?/)",
        "\"A-Z\".toLowerCase()",
        "\"q\".concat(1, null)",
        "\"x\".length",
        "\"abc\"[1]",
        "\"abc\"[5]",
        "String(12) + String()",
        // arrays
        "[1, [2, [3]], null, undefined].join(\"-\")",
        "[3, 1, 2].slice(1)",
        "[1, 2].concat([3], 4)",
        "[1, \"1\", 1].indexOf(\"1\")",
        "[1, 2, 3].indexOf(3, -1)",
        "[].pop()",
        "[1, 2].length",
        "[1, 2, 3].slice(-2, -1)",
        // regular expressions
        "/a(b)?c/.exec(\"ac\")",
        "/(a)|(b)/.exec(\"b\")",
        "/((a)|b)+/.exec(\"ab\")",
        "/(z)((a+)?(b+)?(c))*/.exec(\"zaacbbbcac\")",
        "/a*?b/.exec(\"aaab\")",
        "/a{2,3}/.exec(\"aaaa\")",
        "/a{2,3}?/.exec(\"aaaa\")",
        "/(a)\\1/.test(\"aa\")",
        "/\\1(a)/.exec(\"aa\")",
        "/(?=(a+))a*b\\1/.exec(\"baaabac\")",
        "/(?!a)\\w/.exec(\"ab\")",
        "/^abc$/m.test(\"x\\nabc\\ny\")",
        "/\\bb/.test(\"a b\")",
        "/\\Bb/.test(\"ab\")",
        "/[^a-c]+/.exec(\"abxyc\")",
        "/[\\d.]+/.exec(\"v10.2a\")",
        "/\\s\\S/.exec(\" \\tx\")",
        "/ABC/i.test(\"abc\")",
        "/[a-z]+/i.exec(\"xYz1\")",
        "/./.test(\"\\n\")",
        "/a|ab/.exec(\"abc\")",
        "/(a*)*b/.test(\"aaab\")",
        "/(a*)+/.exec(\"b\")",
        "/(?:a|b)*c/.exec(\"ababc\")",
        "/x{/.test(\"x{\")",
        "/]/.test(\"]\")",
        "/[]/.test(\"a\")",
        "/[^]/.test(\"\\n\")",
        "/\\x41\\u0042/.test(\"AB\")",
        "/\\cJ/.test(\"\\n\")",
        "/a/g.lastIndex",
        "\"aXbXc\".replace(\"X\", \"-\")",
        "\"aXbXc\".replace(/X/g, \"[$&]\")",
        "\"john smith\".replace(/(\\w+)\\s(\\w+)/, \"$2, $1\")",
        "\"abc\".replace(/b/, \"$`$'$$\")",
        "\"aaa\".replace(/a*?/g, \"-\")",
        "\"abc\".replace(/x*/g, \"-\")",
        "\"a.b.c\".match(/\\./g)",
        "\"abc\".match(/z/g)",
        "\"abc\".match(\"b\")",
        "\"abc\".search(/c/)",
        "\"a1b2\".match(/\\d/g).length",
        "new RegExp(\"a.c\", \"i\").test(\"AXC\")",
        "RegExp(\"\\\\d+\").exec(\"ab12\")",
        "/a/.source + /a/gi",
        // parseInt and isNaN
        "parseInt(\"  42abc\")",
        "parseInt(\"-0x1A\")",
        "parseInt(\"z\", 36)",
        "parseInt(\"12\", 3)",
        "parseInt(\"\")",
        "parseInt(\"9\", 8)",
        "parseInt(\"0x\")",
        "isNaN(\"x\")",
        "isNaN(\"12\")",
    };
    TempDir dir;
    const std::string file = dir.File("expression.pac");
    for (const char* expression : expressions)
    {
        SCOPED_TRACE(expression);
        const std::string script = Body(std::string("return String(") + expression + ");");
        KorvexTest::WriteFileBytes(file, script);
        const std::string ours = Outcome(script, "h");
        // This url differs from the one Outcome makes, which ends in index.html. The expressions
        // read neither url nor host; an entry that did would need the same url on both sides.
        const std::string theirs = Oracle(file, "http://h/", "h");
        // A refusal fails the test as a wrong answer does, but is reported with libpacparser's
        // answer beside it, which shows what the interpreter would have to give.
        if (!IsRefusal(ours))
            EXPECT_EQ(theirs, ours);
        else
            ADD_FAILURE() << "refused: " << ours << " (libpacparser: " << theirs << ")";
    }
}

TEST(PacInterpreter, LocalHostOrDomainIsMatchesWholeLabelsOnly)
{
    const struct
    {
        const char* host;
        const char* name;
        bool expected;
    } cases[] = {
        {"www", "www.mcom.com", true},
        {"www.mcom.com", "www.mcom.com", true},
        {"www.mcom", "www.mcom.com", true},
        {"w", "www.mcom.com", false},
        {"www.mcom.co", "www.mcom.com", false},
        {"home.mcom.com", "www.mcom.com", false},
        {"www.mcom.comx", "www.mcom.com", false},
        {"", "www.mcom.com", false},
        {"WWW", "www.mcom.com", false},
    };
    for (const auto& row : cases)
    {
        const std::string script =
            Body(std::string("return String(localHostOrDomainIs(host, \"") + row.name + "\"));");
        EXPECT_EQ(row.expected ? "true" : "false", Outcome(script, row.host)) << row.host << " " << row.name;
    }
}

// What the interpreter does not read as JavaScript does is refused, and the message names
// the line where it stands; never an answer on a guess.
TEST(PacInterpreter, RefusesWhatItDoesNotReadAsJavaScriptWithTheLine)
{
    const struct
    {
        const char* name;
        std::string script;
        // The message without the "refused: " that Outcome puts before it. Rows with a try show
        // which failures a script may not catch: Math, the method bold, a weekday in lower case
        // and a host that is a number end the run although a catch that answers DIRECT stands
        // ready. Were one of them catchable, the row would get DIRECT instead of the message.
        const char* message;
    } cases[] = {
        {"template_literal", Body("return `PROXY ${host}:1`;"),
         "Too complex script: template literal (line 2)"},
        {"this", Body("return this.x;"), "Too complex script: 'this' (line 2)"},
        {"arrow", Body("var f = (h) => h;"), "Too complex script: an arrow function (line 2)"},
        {"function_in_a_branch", Body("if (host) function f() {}"),
         "Too complex script: a function declared inside a block or a branch (line 2)"},
        {"label", Body("outer: for (;;) break outer;"), "Too complex script: a label (line 2)"},
        {"octal_number", Body("return \"PROXY p:\" + 010;"),
         "Too complex script: a number with a leading zero (line 2)"},
        {"sticky_flag", Body("return /a/y.test(host) ? \"DIRECT\" : \"PROXY p:1\";"),
         "Too complex script: the regular expression flag y (line 2)"},
        {"new_date", Body("var d = new Date();"), "Too complex script: new (line 2)"},
        {"typeof_of_an_engine_global", Body("if (typeof Math == \"object\") return \"DIRECT\";"),
         "Too complex script: typeof of a name the script does not define (Math) (line 2)"},
        {"in_operator", Body("return \"a\" in {};"), "Too complex script: the operator in (line 2)"},
        {"case_outside_ascii", Body("return \"stra\u00dfe\".toUpperCase();"),
         "Too complex script: changing the case of a text outside ASCII (line 2)"},
        {"inherited_property", Body("var m = {};\nreturn m[\"constructor\"];"),
         "Too complex script: the inherited property constructor (line 3)"},
        {"unknown_text_property", Body("return host.bold();"),
         "Too complex script: the method bold of a text (line 2)"},
        {"array_with_holes", Body("var a = [];\na[5] = 1;"),
         "Too complex script: an array with holes (line 3)"},
        {"answer_not_a_text", Body("return 1;"),
         "Illegal script structure: FindProxyForURL answered number, not a text (line 1)"},
        {"no_answer", Body("if (host == \"x\") return \"DIRECT\";"),
         "Illegal script structure: FindProxyForURL answered undefined, not a text (line 1)"},
        {"no_function", "function Other(url, host) { return \"DIRECT\"; }",
         "Illegal script structure: no function FindProxyForURL"},
        {"unterminated_comment", Body("/* never closed\n return \"DIRECT\";"),
         "Illegal script structure: a comment is never closed (line 2)"},
        {"missing_parenthesis", Body("if (isPlainHostName(host) return \"DIRECT\";"),
         "Unexpected syntax: ')' expected (line 2)"},
        {"two_statements_on_a_line", Body("var a = 1 var b = 2;"),
         "Unexpected syntax: ';' expected before 'var' (line 2)"},
        {"else_without_if", Body("return \"DIRECT\";\n} else {"), "Unexpected syntax: 'else' (line 3)"},
        {"unterminated_string", Body("return \"DIRECT;"),
         "Unexpected syntax: a line break inside a string (line 2)"},
        {"bad_regular_expression", Body("\n\nreturn /a(/.test(host);"),
         "Invalid regular expression: a group is never closed (line 4)"},
        {"shell_pattern_that_is_no_expression", Body("return String(shExpMatch(host, \"a(*\"));"),
         "Invalid regular expression: a group is never closed (line 2)"},
        {"undefined_variable", Body("return proxyName;"), "Undefined variable proxyName (line 2)"},
        {"undefined_function", Body("\nreturn alertUser(host);"), "Undefined function alertUser (line 3)"},
        {"global_substring_is_no_function", Body("return substring(host, 0, 3);"),
         "Undefined function substring (line 2)"},
        {"call_of_a_text", Body("var f = \"x\";\nreturn f();"), "Type error: f is not a function (line 3)"},
        {"property_of_undefined", Body("var u;\nreturn u.length;"),
         "Type error: cannot read length of undefined (line 3)"},
        {"strict_assignment_to_undeclared",
         "\"use strict\";\nfunction FindProxyForURL(url, host) {\n  proxy = \"DIRECT\";\n  return "
         "proxy;\n}\n",
         "Undefined variable proxy (line 3)"},
        {"shexp_arguments", Body("return String(shExpMatch(host));"),
         "Incorrect arguments to shExpMatch method (line 2)"},
        {"in_net_arguments", Body("return String(isInNet(host, \"10.0.0.0\"));"),
         "Incorrect arguments to isInNet method (line 2)"},
        {"domain_without_domain", Body("return String(dnsDomainIs(host));"),
         "Missing host and domain argument (line 2)"},
        {"plain_of_a_number", Body("return String(isPlainHostName(5));"),
         "Incorrect arguments to isPlainHostName method (line 2)"},
        {"weekday_lower_case", Body("return String(weekdayRange(\"mon\"));"),
         "wd1 has invalid value of mon (line 2)"},
        {"time_no_argument", Body("return String(timeRange());"),
         "Incorrect arguments to timeRange method (line 2)"},
        {"time_three", Body("return String(timeRange(1, 2, 3));"),
         "Incorrect arguments to timeRange method (line 2)"},
        {"hour_out_of_range", Body("return String(timeRange(25));"), "Invalid hour value: 25 (line 2)"},
        {"minute_out_of_range", Body("return String(timeRange(9, 60, 10, 0));"),
         "Invalid minute or second value: 60 (line 2)"},
        {"day_out_of_range", Body("return String(dateRange(0));"), "Invalid day value: 0 (line 2)"},
        {"bad_month", Body("return String(dateRange(\"Jan\"));"), "Invalid month value: Jan (line 2)"},
        {"bad_year", Body("return String(dateRange(\"JAN\", 999, \"FEB\", 2020));"),
         "Invalid year value: 999 (line 2)"},
        {"replacement_beyond_the_groups", Body("return host.replace(/(w)/, \"$2\");"),
         "Too complex script: a replacement naming a group the expression does not have (line 2)"},
        {"back_reference_beyond_the_groups", Body("return String(/(a)\\2/.test(host));"),
         "Too complex script: regular expression with a back-reference to a group that does not exist (line "
         "2)"},
        {"declaring_undefined", "var undefined = 5;\n" + Body("return \"DIRECT\";"),
         "Too complex script: the name 'undefined' (line 1)"},
        {"source_of_an_empty_expression", Body("return new RegExp(\"\").source;"),
         "Too complex script: the source of an empty regular expression (line 2)"},
        {"parse_int_with_a_leading_zero", Body("return String(parseInt(\"08\"));"),
         "Too complex script: parseInt of a number with a leading zero and no radix (line 2)"},
        // let and const: what JavaScript refuses before the script runs, and what fails as it
        // runs when no catch takes it.
        {"let_declared_twice", Body("let a = 1;\nlet a = 2;"),
         "Unexpected syntax: 'a' is declared twice (line 3)"},
        {"var_beside_a_let", Body("let a = 1;\n{ var a = 2; }"),
         "Unexpected syntax: 'a' is declared twice (line 3)"},
        {"let_after_a_var_of_an_inner_block", Body("{ var b = 1; }\nlet b = 2;"),
         "Unexpected syntax: 'b' is declared twice (line 3)"},
        {"let_of_a_parameter", Body("let host = \"x\";"),
         "Unexpected syntax: 'host' is declared twice (line 2)"},
        {"let_of_the_catch_binding", Body("try {} catch (e) {\nlet e = 1; }"),
         "Unexpected syntax: 'e' is declared twice (line 3)"},
        {"var_of_a_for_let", Body("for (let i = 0; i < 1; i++) {\nvar i = 1; }"),
         "Unexpected syntax: 'i' is declared twice (line 3)"},
        {"let_twice_in_a_switch", Body("switch (host) { case \"a\": let z = 1;\ndefault: let z = 2; }"),
         "Unexpected syntax: 'z' is declared twice (line 3)"},
        {"function_beside_a_let", "let pick = 1;\nfunction pick() {}\n" + Body("return \"DIRECT\";"),
         "Unexpected syntax: 'pick' is declared twice (line 2)"},
        {"let_as_a_branch", Body("if (host) let q = 1;"),
         "Unexpected syntax: a let declaration where only a statement may stand (line 2)"},
        {"const_as_a_loop_body", Body("while (false) const q = 1;"),
         "Unexpected syntax: a const declaration where only a statement may stand (line 2)"},
        {"const_without_its_value", Body("const k;"),
         "Unexpected syntax: a const without its value (line 2)"},
        {"let_named_let", Body("let let = 1;"), "Unexpected syntax: a let or const named let (line 2)"},
        {"let_as_a_variable_name", Body("var let = 1;"), "Too complex script: the name 'let' (line 2)"},
        {"destructuring", Body("let [a, b] = [1, 2];"), "Too complex script: destructuring (line 2)"},
        {"for_of", Body("for (const x of [1]) {}"), "Too complex script: for-of (line 2)"},
        {"assignment_to_a_const", Body("const c = \"DIRECT\";\nc = \"PROXY p:1\";\nreturn c;"),
         "Type error: assignment to the constant c (line 3)"},
        {"a_const_loop_counter", Body("for (const i = 0; i < 2; i++) {}"),
         "Type error: assignment to the constant i (line 2)"},
        {"read_before_the_declaration", Body("var p = early;\nlet early = 1;"),
         "Reference error: early is used before its declaration (line 2)"},
        {"a_clause_reads_a_let_of_one_that_did_not_run",
         Body("switch (host) {\ncase \"a\": let p = 1; return \"DIRECT\";\ndefault: return \"PROXY \" + "
              "p;\n}"),
         "Reference error: p is used before its declaration (line 4)"},
        {"a_let_named_as_a_pac_function", "let isPlainHostName = 1;\n" + Body("return \"DIRECT\";"),
         "Too complex script: a let or const named isPlainHostName, as a function of the host (line 1)"},
        {"a_function_the_host_cannot_find",
         "let FindProxyForURL = function (url, host) { return \"DIRECT\"; };",
         "Illegal script structure: no function FindProxyForURL"},
        // try, catch, finally and throw: an exception no catch takes fails the lookup; what
        // engines write each their own way is not read.
        {"thrown_text", Body("\nthrow \"no proxy for \" + host;"),
         "Script threw \"no proxy for www.example.com\" (line 3)"},
        {"thrown_error", Body("throw new Error(\"configuration missing\");"),
         "Script threw Error: configuration missing (line 2)"},
        {"thrown_object", Body("throw {code: 5};"), "Script threw an object (line 2)"},
        {"rethrown_in_catch", Body("try { null.x; }\ncatch (e) { throw e; }"),
         "Type error: cannot read x of null (line 3)"},
        {"thrown_in_the_script_itself", "throw \"stop\";\n" + Body("return \"DIRECT\";"),
         "Script threw \"stop\" (line 1)"},
        {"a_line_break_after_throw", Body("throw\n\"x\";"),
         "Unexpected syntax: a line break after throw (line 3)"},
        {"try_alone", Body("try { return \"DIRECT\"; }\nreturn \"x\";"),
         "Unexpected syntax: try without catch or finally (line 3)"},
        {"message_of_an_error_the_interpreter_made", Body("try { null.x; } catch (e) { return e.message; }"),
         "Too complex script: the message of an error the interpreter made (engines word it each their own "
         "way) "
         "(line 2)"},
        {"text_of_an_error_the_interpreter_made",
         Body("try { null.x; } catch (e) { return \"DIRECT \" + e; }"),
         "Too complex script: the message of an error the interpreter made (engines word it each their own "
         "way) "
         "(line 2)"},
        {"stack_of_an_error", Body("try { throw new Error(\"x\"); } catch (e) { return e.stack; }"),
         "Too complex script: the property stack of an error (line 2)"},
        {"an_error_with_an_undefined_message", Body("throw new Error(undefined);"),
         "Too complex script: an error made with an undefined message (line 2)"},
        {"instanceof_a_pac_function", Body("return String(host instanceof isPlainHostName);"),
         "Too complex script: instanceof isPlainHostName (line 2)"},
        // What engines have and this interpreter does not, and what the reference answers
        // where this interpreter refuses, is refused: no catch may take it for an error.
        {"an_engine_global_in_a_try", Body("try { return Math.max(1, 2); } catch (e) { return \"DIRECT\"; }"),
         "Too complex script: Math, which this interpreter does not have (line 2)"},
        {"a_method_engines_have_in_a_try",
         Body("try { return host.bold(); } catch (e) { return \"DIRECT\"; }"),
         "Too complex script: the method bold of a text (line 2)"},
        {"a_calendar_value_in_a_try", Body("try { weekdayRange(\"mon\"); } catch (e) { return \"DIRECT\"; }"),
         "wd1 has invalid value of mon (line 2)"},
        {"a_host_that_is_no_text_in_a_try",
         Body("try { dnsDomainIs(5, \"a\"); } catch (e) { return \"DIRECT\"; }"),
         "Incorrect arguments to dnsDomainIs method (line 2)"},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        // Whole messages are compared, wording and line together, so a change to a message of the
        // interpreter needs its row changed as well.
        EXPECT_EQ(std::string("refused: ") + row.message, Outcome(row.script, "www.example.com"));
    }
}

// A script that loops, recurses, grows or nests without end is stopped within its bounds,
// and one that is merely long is read.
TEST(PacInterpreter, RunsKeepToTheirBounds)
{
    // Loops are stopped by the time budget; everything else must meet its own bound long
    // before the roomy budget ends, however loaded the machine.
    const PacBudget tight{300, 32};
    // Ten minutes where tight has 300 ms. A row with this budget that failed to meet its own bound
    // would run until "Script took too long" and fail on that text.
    const PacBudget roomy{600000, 32};
    // 5000 conditions in a row, from h0 to h4999. An else if is an if inside an else, so read by
    // plain recursion the chain would be 5000 levels deep; the row asks for h4999, so the answer
    // needs each condition in turn.
    std::string elseIfs = "if (host == \"h0\") return \"PROXY p:0\";\n";
    for (int i = 1; i < 5000; ++i)
        elseIfs += "else if (host == \"h" + std::to_string(i) + "\") return \"PROXY p:" + std::to_string(i) +
                   "\";\n";
    // The same length as one expression: 5000 comparisons joined by ||. The row asks for o4999,
    // the last, so none of the earlier ones can end the evaluation.
    std::string ors = "host == \"o0\"";
    for (int i = 1; i < 5000; ++i)
        ors += " || host == \"o" + std::to_string(i) + "\"";
    // Doubling "x" 20 times gives 1048576 characters, which is still allowed, and the next
    // doubling is refused. The expression (a+)+ can split 40 letters a in 2 to the power 39 ways,
    // and the b at the end makes each of them fail, so without the time budget the search would
    // not end in a useful time.
    const struct
    {
        const char* name;
        // The chains of .b and of () close each part before the next begins, yet they are expected
        // to count as nesting too, like the parentheses and blocks. Sixty parentheses are within
        // the bound and are answered.
        std::string script;
        const char* host;
        PacBudget budget;
        // In the rows with catch and finally, both would answer DIRECT; the expected refusal
        // therefore shows that neither of them gave the answer.
        std::string expected;
    } cases[] = {
        {"loop_without_end", Body("while (true) {}"), "h", tight, "refused: Script took too long (line 2)"},
        {"for_without_end", Body("for (var i = 0;; i++) {}"), "h", tight,
         "refused: Script took too long (line 2)"},
        {"loop_in_the_script_itself", "for (;;) {}\n" + Body("return \"DIRECT\";"), "h", tight,
         "refused: Script took too long (line 1)"},
        {"recursion_without_end", "function f(h) { return f(h); }\n" + Body("return f(host);"), "h", roomy,
         "refused: Too complex script: calls or expressions nested too deep (line 1)"},
        {"text_doubling", Body("var s = \"x\";\nwhile (true) s += s;"), "h", roomy,
         "refused: Too complex script: a text longer than 1048576 characters (line 3)"},
        {"array_growing",
         Body("var a = [];\nwhile (true) a.push(host, host, host, host, host, host, host, host);"), "h",
         roomy, "refused: Too complex script: a script that makes too many objects (line 3)"},
        {"backtracking_without_end",
         Body("return String(/^(a+)+$/.test(\"" + std::string(40, 'a') + "b\"));"), "h", tight,
         "refused: Script took too long (line 2)"},
        {"parentheses_nested_too_deep",
         Body("return " + std::string(100000, '(') + "\"DIRECT\"" + std::string(100000, ')') + ";"), "h",
         roomy, "refused: Too complex script: constructs nested too deep (line 2)"},
        {"blocks_nested_too_deep", Body(std::string(100000, '{') + std::string(100000, '}')), "h", roomy,
         "refused: Too complex script: constructs nested too deep (line 2)"},
        {"member_chain_too_long", Body("var a = {};\na.b = a;\nreturn typeof a" + Repeat(".b", 100000) + ";"),
         "h", roomy, "refused: Too complex script: constructs nested too deep (line 4)"},
        {"call_chain_too_long",
         Body("function f() { return f; }\nreturn typeof f" + Repeat("()", 100000) + ";"), "h", roomy,
         "refused: Too complex script: constructs nested too deep (line 3)"},
        {"tries_nested_too_deep", Body(Repeat("try {", 100000) + Repeat("} finally {}", 100000)), "h", roomy,
         "refused: Too complex script: constructs nested too deep (line 2)"},
        // A script's catch and finally never see its budget run out: the run ends there.
        {"loop_in_a_try",
         Body("try { while (true) {} }\ncatch (e) { return \"DIRECT\"; }\nfinally { return \"DIRECT\"; }"),
         "h", tight, "refused: Script took too long (line 2)"},
        {"recursion_in_a_try",
         "function f(h) { return f(h); }\n" +
             Body(
                 "try { return f(host); }\ncatch (e) { return \"DIRECT\"; }\nfinally { return \"DIRECT\"; }"),
         "h", roomy, "refused: Too complex script: calls or expressions nested too deep (line 1)"},
        {"text_doubling_in_a_try",
         Body("var s = \"x\";\ntry { while (true) s += s; }\ncatch (e) { return \"DIRECT\"; }\nfinally { "
              "return "
              "\"DIRECT\"; }"),
         "h", roomy, "refused: Too complex script: a text longer than 1048576 characters (line 3)"},
        {"lets_made_each_round_without_end",
         Body("const keep = [];\nfor (let i = 0; ; i++) keep.push(function () { return i; });"), "h", roomy,
         "refused: Too complex script: a script that makes too many objects (line 3)"},
        {"long_else_if_chain", Body(elseIfs + "return \"DIRECT\";"), "h4999", roomy, "PROXY p:4999"},
        {"long_or_chain", Body("if (" + ors + ") return \"DIRECT\";\nreturn \"PROXY p:1\";"), "o4999", roomy,
         "DIRECT"},
        {"ordinary_nesting",
         Body("return " + std::string(60, '(') + "\"DIRECT\"" + std::string(60, ')') + ";"), "h", roomy,
         "DIRECT"},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, Outcome(row.script, row.host, row.budget));
    }
}

namespace
{
// Runs `work` on a thread of its own whose stack has the given size.
template <typename Work> bool RunOnStack(size_t stackBytes, Work& work)
{
    // std::thread has no way to set the stack size, hence the pthread calls. False means that no
    // thread started and work was not run.
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_t thread{};
    // The && keeps pthread_create from being called when the size is turned down, as it is below
    // the system's smallest stack. The thread then does not start and work stays as it was.
    const bool started =
        pthread_attr_setstacksize(&attributes, stackBytes) == 0 && pthread_create(
                                                                       &thread, &attributes,
                                                                       [](void* argument) -> void*
                                                                       {
                                                                           (*static_cast<Work*>(argument))();
                                                                           return nullptr;
                                                                       },
                                                                       &work) == 0;
    pthread_attr_destroy(&attributes);
    // work belongs to the caller and is used by the thread through a pointer, so this function
    // must not return before the thread has ended. The join also makes what work wrote visible to
    // the caller.
    if (started)
        pthread_join(thread, nullptr);
    return started;
}

// The size of a thread's stack that leaves the given room to the code the thread runs. The
// system keeps a part of each thread's stack for the thread's own state (a sanitizer's too,
// which may also enlarge a small stack): threads are tried until one leaves the room.
size_t StackLeaving(size_t room)
{
    // Starts at the room asked for, which falls short by what the system takes, and grows by what
    // was missing. With 65536 asked and 60000 left, 5536 are added; the next thread of 71072 bytes
    // then leaves 65536 if the system's part has not grown. If it has, further rounds add the
    // rest, with 32 rounds at the most.
    size_t stackBytes = room;
    for (int attempt = 0; attempt < 32; ++attempt)
    {
        uintptr_t left = 0;
        auto probe = [&]
        {
            // A limit of 0 is taken as no limit known: left is then set to room, which ends the
            // search at the present size. Otherwise the distance from the present position down to
            // the limit is what the code may still use.
            const uintptr_t limit = ThreadStack::Limit();
            left = limit == 0 ? room : ThreadStack::Here() - limit;
        };
        // A thread that does not start leaves nothing to measure, so the search ends with that
        // size, and the caller's own attempt to start a thread shows the failure.
        if (!RunOnStack(stackBytes, probe) || left >= room)
            break;
        // Here left is smaller than room, so the unsigned difference cannot wrap around.
        stackBytes += room - left;
    }
    return stackBytes;
}

// The outcome of a script run on a thread of its own whose stack leaves the given room, as
// a host's threads may.
std::string OutcomeWithRoom(const std::string& script, size_t room)
{
    // Kept if no thread starts. It is neither an answer nor a refusal of the tables, so a run that
    // did not take place fails its row.
    std::string outcome = "no thread";
    // The time allowed is far beyond what these scripts need, so that depth alone decides between
    // an answer and a refusal.
    auto run = [&] { outcome = Outcome(script, "h", PacBudget{600000, 32}); };
    RunOnStack(StackLeaving(room), run);
    return outcome;
}

// Takes both wordings, "constructs nested too deep" and "calls or expressions nested too deep", at
// whatever line: the place where the stack runs short depends on the build. A refusal for another
// reason, such as time, does not pass.
bool IsNestedTooDeep(const std::string& outcome)
{
    return outcome.rfind("refused: Too complex script: ", 0) == 0 &&
           outcome.find("nested too deep (line ") != std::string::npos;
}
} // namespace

// A lookup runs on whatever thread asked for it, and hosts make threads with small stacks:
// a script nested deeper than the thread's stack holds is refused, never run into a crash,
// while on a large stack the same script is answered.
TEST(PacInterpreter, DeepScriptsOnSmallStacksAreRefused)
{
    constexpr size_t TinyRoom = 64 * 1024;
    constexpr size_t SmallRoom = 256 * 1024;
    constexpr size_t LargeRoom = 64 * 1024 * 1024;
    // The same corpus script that is compared with libpacparser above; here it stands for an
    // everyday script that a small stack must hold.
    const std::string ordinary = KorvexTest::ReadFileBytes(KorvexTest::DataFile("pac/guarded_helpers.pac"));
    const struct
    {
        const char* name;
        // recursion calls f 241 times, from 240 down to 0, one inside another. In 262144 bytes
        // that leaves less than 1100 for a call, while the large stack holds them.
        // recursion_caught does the same within a try: its catch would answer PROXY caught:1,
        // which neither stack may give, so a refusal for depth must pass the catch by.
        std::string script;
        // The answer where the stack holds the script; with 256 KiB of stack it is that
        // answer or the refusal, as the build's frames take more or less of it.
        const char* answer;
        // True for rows that must be refused with 256 KiB; false lets the small stack give either
        // result. On the large stack both kinds have to answer.
        bool refusedOnSmallStack;
    } cases[] = {
        {"ordinary_script", ordinary, "DIRECT", false},
        {"parentheses", Body("return " + Repeat("(", 100) + "\"DIRECT\"" + Repeat(")", 100) + ";"), "DIRECT",
         true},
        {"arguments_in_arguments",
         Body("function f(x) { return x; }\nreturn " + Repeat("f(", 60) + "\"DIRECT\"" + Repeat(")", 60) +
              ";"),
         "DIRECT", false},
        {"arrays_in_arrays", Body("return String(" + Repeat("[", 30) + "\"DIRECT\"" + Repeat("]", 30) + ");"),
         "DIRECT", false},
        {"recursion", "function f(n) { return n == 0 ? \"DIRECT\" : f(n - 1); }\n" + Body("return f(240);"),
         "DIRECT", true},
        {"recursion_caught",
         "function f(n) { return n == 0 ? \"DIRECT\" : f(n - 1); }\n" +
             Body("try { return f(240); } catch (e) { return \"PROXY caught:1\"; }"),
         "DIRECT", true},
        {"blocks", Body(Repeat("{ let x = 1;", 100) + "return \"DIRECT\";" + Repeat("}", 100)), "DIRECT",
         false},
        {"tries", Body(Repeat("try {", 60) + "return \"DIRECT\";" + Repeat("} catch (e) {}", 60)), "DIRECT",
         false},
        {"regular_expression_groups",
         Body("return new RegExp(\"" + Repeat("(", 60) + "a" + Repeat(")", 60) +
              "\").test(\"a\") ? \"DIRECT\" : \"x\";"),
         "DIRECT", false},
        {"look_aheads",
         Body("return /" + Repeat("(?=", 60) + "a" + Repeat(")", 60) + "/.test(\"a\") ? \"DIRECT\" : \"x\";"),
         "DIRECT", false},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        // The small stack first: a script parsed on the large one would be kept parsed.
        const std::string small = OutcomeWithRoom(row.script, SmallRoom);
        if (row.refusedOnSmallStack)
            EXPECT_TRUE(IsNestedTooDeep(small)) << small;
        else
            EXPECT_TRUE(small == row.answer || IsNestedTooDeep(small)) << small;
        EXPECT_EQ(row.answer, OutcomeWithRoom(row.script, LargeRoom));
    }
    // What 256 KiB of stack must still run.
    EXPECT_EQ("DIRECT", OutcomeWithRoom(ordinary, SmallRoom));
    // 64 KiB of stack, less than a sanitized level keeps free below it: the script is
    // answered or refused at its first level, never run into a crash.
    for (const auto& row : cases)
    {
        // By now the scripts have been run on the large stack, so they may be kept parsed. What is
        // asked is just that the outcome is one of the two allowed; a crash would end the whole
        // test program.
        SCOPED_TRACE(std::string(row.name) + " on a tiny stack");
        const std::string tiny = OutcomeWithRoom(row.script, TinyRoom);
        EXPECT_TRUE(tiny == row.answer || IsNestedTooDeep(tiny)) << tiny;
    }
}

// alert writes the script's text to the log at information level, bounded, and answers
// undefined; the answer of the script does not change.
TEST(PacInterpreter, AlertWritesToTheLog)
{
    // The destructor calls Drop also when an exception passes through, so the capture does not
    // outlast the test.
    struct Capture
    {
        Capture() { LoggerTestAccess::CaptureConsole(); }
        ~Capture() { LoggerTestAccess::Drop(); }
    } capture;
    // The first alert holds an escaped line break, so in the script it is one line, and in the log
    // it has to appear as a backslash and an n, which keeps an alert to one line of the log. The
    // fourth alert writes an error the interpreter made: a script that reads such a message is
    // refused, while the log may show it.
    const std::string script =
        Body("alert(\"checking \" + host + \"\\nsecond line\");\n"
             "var nothing = alert();\n"
             "alert([1, [2, \"x\"], null, isPlainHostName, /re/g, new Error(\"made\")]);\n"
             "try { null.x; } catch (e) { alert(e); }\n"
             "alert(\"" +
             std::string(3000, 'l') +
             "\");\n"
             "return \"PROXY p:\" + typeof nothing + \":\" + typeof alert;");
    // alert() gives undefined, which typeof names in the answer, and alert itself is known to the
    // script as a function.
    EXPECT_EQ("PROXY p:undefined:function", Outcome(script, "www.example.com"));
    const std::string log = LoggerTestAccess::Console();
    // The array is written as JavaScript joins it: the inner array runs into the outer one with
    // commas, and null leaves an empty place, hence the two commas after x. Of the 3000 letters,
    // 1024 are expected and then the mark for the cut.
    for (const std::string& line :
         {std::string("PAC script alert (line 2): checking www.example.com\\nsecond line"),
          std::string("PAC script alert (line 3): undefined"),
          std::string("PAC script alert (line 4): 1,2,x,,function isPlainHostName,/re/g,"
                      "Error: made"),
          std::string("PAC script alert (line 5): Type error: cannot read x of null"),
          "PAC script alert (line 6): " + std::string(1024, 'l') + "... (cut)"})
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\nin:\n" << log;
    // This holds for the whole log: no line elsewhere may carry the long text beyond 1024 letters.
    EXPECT_EQ(std::string::npos, log.find(std::string(1025, 'l')));

    // A script that alerts without end fills no log: the first alerts of a run are written.
    LoggerTestAccess::CaptureConsole();
    // 1000 alerts in a run, of which the first 64, rounds 0 to 63, are expected in the log; a
    // further line says that more were left out. The script itself goes on and answers.
    EXPECT_EQ(
        "DIRECT",
        Outcome(Body("for (var i = 0; i < 1000; i++) alert(\"round \" + i);\nreturn \"DIRECT\";"), "h"));
    const std::string rounds = LoggerTestAccess::Console();
    EXPECT_NE(std::string::npos, rounds.find("round 63"));
    EXPECT_EQ(std::string::npos, rounds.find("round 64"));
    EXPECT_NE(std::string::npos, rounds.find("further alerts of this run are not written"));

    // A run that its budget ends runs none of the script's finally blocks.
    LoggerTestAccess::CaptureConsole();
    EXPECT_EQ(
        "refused: Script took too long (line 2)",
        Outcome(Body("try { alert(\"started\"); while (true) {} }\nfinally { alert(\"finally ran\"); }"), "h",
                PacBudget{300, 32}));
    const std::string stopped = LoggerTestAccess::Console();
    // Seeing "started" in the log proves that the try was entered, so the missing "finally ran" is
    // due to the end of the run and not to a script that never began.
    EXPECT_NE(std::string::npos, stopped.find("started"));
    EXPECT_EQ(std::string::npos, stopped.find("finally ran"));
}

// The proxy selection runs scripts on any thread, and parsed scripts are kept for all of
// them: threads running more scripts than are kept, at once, each get their own answers.
TEST(PacInterpreter, ThreadsRunScriptsAtOnce)
{
    // Six scripts alike but for the number n, so an answer that came from another thread's script
    // shows itself by its digit.
    std::vector<std::string> scripts;
    for (int i = 0; i < 6; ++i)
        scripts.push_back(Body("var n = " + std::to_string(i) +
                               ";\nreturn \"PROXY p\" + n + \":\" + dnsDomainLevels(host);"));
    // One place for each thread, made before the first starts: a thread writes to its own place
    // alone, so no lock is needed, and the vector does not change its size while they run.
    std::vector<std::string> failures(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < 40; ++round)
                {
                    // The thread's number shifts the order: in round 2, thread 0 runs script 2 and
                    // thread 5 runs script 7 % 6 = 1. So different scripts run at the same time,
                    // and each thread passes through the six again and again in its 40 rounds.
                    const size_t which = (t + static_cast<size_t>(round)) % scripts.size();
                    const std::string host = "h" + std::to_string(round) + ".example";
                    // A host such as h7.example has one dot, so the part after the colon is 1 in
                    // each round and just the script's number varies.
                    const std::string expected = "PROXY p" + std::to_string(which) + ":1";
                    const std::string answer = Outcome(scripts[which], host);
                    // The first failure is kept and later ones are passed over. It is reported
                    // after the join and not from the thread.
                    if (answer != expected && failures[t].empty())
                        failures[t] = expected + " expected, got " + answer;
                }
            });
    // Joined before the places are read, so that the threads have finished writing.
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 0; t < failures.size(); ++t)
        EXPECT_EQ("", failures[t]) << "thread " << t;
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

// Three runs in one private network, each with a budget of its own: one that must end by the
// number of look-ups, one that needs none, and one that must end by time because its look-up gets
// no answer. Their outcomes are joined by bars and compared at the end as one text.
TEST(PacInterpreter, HostLookUpsKeepToTheBudget)
{
    if (!NetworkTest::CanMakePrivateNetwork())
        GTEST_SKIP() << "a private network needs root and iproute2 (CI runs as root)";
    TempDir dir;
    const std::string outcome = NetworkTest::RunInPrivateNetwork(
        {},
        [&]
        {
            // A loop of look-ups of names that do not resolve: the run stops at the cap. Time
            // that only a hang uses up: the cap ends the run, however slow the machine or the
            // build (the thread sanitizer's) makes each look-up.
            PacBudget capped;
            capped.timeMs = 120000;
            std::string text =
                Outcome(Body("for (var i = 0; ; i++)\n  if (isResolvable(\"h\" + i + \".invalid\")) "
                             "return \"PROXY p:1\";"),
                        "h", capped) +
                "|";
            // Address literals are no look-ups.
            text += Outcome(Body("return String(isInNet(\"10.1.2.3\", \"10.0.0.0\", \"255.0.0.0\"));"), "h",
                            {1000, 0}) +
                    "|";
            // A name server that never answers: the run ends when its time is up.
            NetworkTest::SilentNameServer silent(dir.Path());
            // Checked first because without a server on port 53 the look-up would fail quickly,
            // and the run would not be ended by its time.
            if (!silent.Started())
                return std::string("no name server");
            // The resolver file gives a query 5 seconds and one attempt, far more than the 300 ms
            // of this budget. With 1000 look-ups allowed, time is the bound that ends the run.
            text += Outcome(Body("return dnsResolve(\"slow.test\");"), "h", {300, 1000});
            return text;
        });
    EXPECT_EQ(
        "refused: Too many host look-ups in the script (line 3)|true|refused: Script took too long (line 2)",
        outcome);
}

// ---- Calendar functions -------------------------------------------------------------

namespace
{
// 2024-03-15 (a Friday) 22:30:15 UTC.
constexpr int64_t Friday = 1710541815;
} // namespace

// Ranges that do not wrap around, at fixed times, against libpacparser run under faketime.
TEST(PacInterpreter, CalendarFunctionsAgreeWithLibpacparser)
{
    if (!HavePactester() || !KorvexTest::HaveProgram("faketime"))
        GTEST_SKIP() << "pactester and faketime are not installed (scripts/setup installs them)";
    // 23 calls joined into one script, as in the test of the functions. Each ends in "GMT", so the
    // time zone of the machine plays no part. Several lie on an edge of the first time, 22:30:15:
    // the range from 22:30:15 to 22:30:15 is that very second, the one from 22:30:16 begins a
    // second later, and the one that ends at 22:29 is already over.
    const std::vector<std::string> calls = {
        "weekdayRange(\"FRI\", \"GMT\")",
        "weekdayRange(\"MON\", \"GMT\")",
        "weekdayRange(\"TUE\", \"SAT\", \"GMT\")",
        "weekdayRange(\"SAT\", \"SUN\", \"GMT\")",
        "timeRange(22, \"GMT\")",
        "timeRange(\"21\", \"GMT\")",
        "timeRange(9, 17, \"GMT\")",
        "timeRange(9, 30, 22, 30, \"GMT\")",
        "timeRange(9, 30, 22, 29, \"GMT\")",
        "timeRange(22, 30, 15, 22, 30, 15, \"GMT\")",
        "timeRange(22, 30, 16, 23, 0, 0, \"GMT\")",
        "dateRange(15, \"GMT\")",
        "dateRange(14, \"GMT\")",
        "dateRange(1, 15, \"GMT\")",
        "dateRange(\"MAR\", \"GMT\")",
        "dateRange(\"JAN\", \"FEB\", \"GMT\")",
        "dateRange(2024, \"GMT\")",
        "dateRange(2023, \"GMT\")",
        "dateRange(2020, 2030, \"GMT\")",
        "dateRange(1, \"MAR\", 15, \"MAR\", \"GMT\")",
        "dateRange(\"DEC\", 2023, \"MAR\", 2024, \"GMT\")",
        "dateRange(15, \"MAR\", 2024, 15, \"MAR\", 2024, \"GMT\")",
        "dateRange(16, \"MAR\", 2024, 1, \"JAN\", 2025, \"GMT\")",
    };
    std::string joined;
    for (const std::string& call : calls)
        joined += (joined.empty() ? "" : " + \"|\" + ") + call;
    const std::string script = Body("return " + joined + ";");
    TempDir dir;
    const std::string file = dir.File("calendar.pac");
    KorvexTest::WriteFileBytes(file, script);
    // time and text name the same moment, once as seconds for the interpreter and once as a date
    // for faketime, so the two change together. 5 h 30 min before 22:30:15 is 17:00:15, in the
    // hour that timeRange(9, 17) names as its end; three days after the Friday is Monday the 18th.
    const struct
    {
        int64_t time;
        const char* text;
    } times[] = {{Friday, "2024-03-15 22:30:15"},
                 {Friday - 5 * 3600 - 30 * 60, "2024-03-15 17:00:15"},
                 {Friday + 86400 * 3, "2024-03-18 22:30:15"}};
    for (const auto& when : times)
    {
        const std::vector<std::string> ours = Fields(Outcome(script, "h", PacBudget(), when.time), '|');
        // faketime reads its date in the local zone, so TZ=UTC makes it the same moment as the
        // seconds given to our side. The @ sets the start of a clock that then runs on.
        const std::vector<std::string> theirs = Fields(
            Oracle(file, "http://h/", "h", {"env", "TZ=UTC", "faketime", "-f", std::string("@") + when.text}),
            '|');
        ASSERT_EQ(calls.size(), ours.size()) << when.text;
        ASSERT_EQ(calls.size(), theirs.size()) << when.text;
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(theirs[i], ours[i]) << calls[i] << " at " << when.text;
    }
}

// Ranges that wrap around (libpacparser's older functions do not wrap; browsers do), and
// the local forms.
TEST(PacInterpreter, CalendarRangesWrapAround)
{
    // The time is Friday 15 March, 22:30:15. A range whose end lies before its start runs over the
    // end of the week, day, month or year: from 22 to 6 holds hour 22, from the 28th to the 16th
    // holds the 15th. Three of the false rows leave a gap of one, and the time falls into it: SAT
    // to THU leaves out Friday, APR to FEB leaves out March, and 16 MAR to 14 MAR leaves out the
    // 15th.
    const struct
    {
        const char* call;
        bool expected;
    } cases[] = {
        {"weekdayRange(\"FRI\", \"MON\", \"GMT\")", true},
        {"weekdayRange(\"SAT\", \"THU\", \"GMT\")", false},
        {"timeRange(22, 6, \"GMT\")", true},
        {"timeRange(23, 6, \"GMT\")", false},
        {"dateRange(28, 16, \"GMT\")", true},
        {"dateRange(\"NOV\", \"MAR\", \"GMT\")", true},
        {"dateRange(\"APR\", \"FEB\", \"GMT\")", false},
        {"dateRange(1, \"DEC\", 31, \"MAR\", \"GMT\")", true},
        {"dateRange(16, \"MAR\", 14, \"MAR\", \"GMT\")", false},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.call);
        EXPECT_EQ(row.expected ? "true" : "false",
                  Outcome(Body(std::string("return String(") + row.call + ");"), "h", PacBudget(), Friday));
    }

    // Without "GMT" the local calendar decides.
    const time_t seconds = static_cast<time_t>(Friday);
    // The expected values are taken from the C library for the same moment, so the test holds in
    // whatever time zone the machine has, where a fixed day or hour would not.
    std::tm local = {};
    localtime_r(&seconds, &local);
    // Indexed by tm_wday, which counts from 0 for Sunday, so the list has to begin with SUN. The
    // names are in capitals because the interpreter refuses "mon".
    const char* const days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    EXPECT_EQ("true",
              Outcome(Body(std::string("return String(weekdayRange(\"") + days[local.tm_wday] + "\"));"), "h",
                      PacBudget(), Friday));
    EXPECT_EQ("true", Outcome(Body("return String(timeRange(" + std::to_string(local.tm_hour) + "));"), "h",
                              PacBudget(), Friday));
    // The next hour must not match. % 24 turns 24 into 0 after hour 23, since the function takes
    // hours of a day and refuses one such as 25.
    EXPECT_EQ("false",
              Outcome(Body("return String(timeRange(" + std::to_string((local.tm_hour + 1) % 24) + "));"),
                      "h", PacBudget(), Friday));
}
