#include "Network/PacInterpreter.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "Network/NetAddress.h"
#include "Network/URI.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <future>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace
{
const wchar_t* const FunctionName = L"FindProxyForURL";
const wchar_t* const DayNames[] = {L"SUN", L"MON", L"TUE", L"WED", L"THU", L"FRI", L"SAT"};
const wchar_t* const MonthNames[] = {L"JAN", L"FEB", L"MAR", L"APR", L"MAY", L"JUN",
                                     L"JUL", L"AUG", L"SEP", L"OCT", L"NOV", L"DEC"};
constexpr int64_t NotAnInteger = -1;
constexpr int64_t MaxHour = 24;
constexpr int64_t MaxMinuteOrSecond = 59;
constexpr int64_t MaxDayOfMonth = 31;
constexpr int64_t MinYear = 1000;
// A first dateRange argument from this value on is a year, below it a day of the month.
constexpr int64_t FirstYearValue = 32;
constexpr uint8_t LoopbackFirstByte = 127;

[[noreturn]] void Refuse(const char* message)
{
    throw KXException(std::string(message));
}

[[noreturn]] void Refuse(const wchar_t* message, const std::wstring& argument)
{
    throw KXException(std::wstring(message) + argument);
}

bool IsLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r';
}

// The characters an operator token is made of: it runs over them only, so that "||(" is an
// operator and a parenthesis, and "!" negates.
bool StartsOperator(wchar_t c)
{
    return c == L'&' || c == L'+' || c == L'-' || c == L'.' || c == L'=' || c == L'|' || c == L'!';
}

bool EndsOperator(wchar_t c)
{
    return !StartsOperator(c);
}

// Base-10 with leading blanks and a sign; trailing text is ignored.
bool ToInteger(const std::wstring& value, int64_t& out)
{
    const wchar_t* begin = value.c_str();
    wchar_t* end = nullptr;
    errno = 0;
    const long long number = std::wcstoll(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return false;
    out = number;
    return true;
}

int64_t IntegerOr(const std::wstring& value, int64_t fallback)
{
    int64_t number = 0;
    return ToInteger(value, number) ? number : fallback;
}

bool IsInteger(const std::wstring& value)
{
    int64_t ignored = 0;
    return ToInteger(value, ignored);
}

const std::wstring& Argument(const PacInterpreter::Values& arguments, size_t index)
{
    static const std::wstring empty;
    return index < arguments.size() ? arguments[index] : empty;
}

std::wstring Truth(bool value)
{
    return value ? L"1" : L"0";
}

int NameIndex(const std::wstring& value, const wchar_t* const* names, int count)
{
    for (int i = 0; i < count; ++i)
        if (value == names[i])
            return i;
    return -1;
}

// Inclusive at both ends; a start after the end wraps around when allowed.
bool InRange(int64_t start, int64_t current, int64_t end, bool wrap)
{
    if (start <= end)
        return start <= current && current <= end;
    return wrap && (current >= start || current <= end);
}

int64_t Hour(const std::wstring& value)
{
    const int64_t hour = IntegerOr(value, NotAnInteger);
    if (hour < 0 || hour > MaxHour)
        Refuse(L"Invalid hour value: ", value);
    return hour;
}

int64_t MinuteOrSecond(const std::wstring& value)
{
    const int64_t number = IntegerOr(value, NotAnInteger);
    if (number < 0 || number > MaxMinuteOrSecond)
        Refuse(L"Invalid minute or second value: ", value);
    return number;
}

int64_t Day(const std::wstring& value)
{
    const int64_t day = IntegerOr(value, NotAnInteger);
    if (day < 1 || day > MaxDayOfMonth)
        Refuse(L"Invalid day value: ", value);
    return day;
}

int64_t Month(const std::wstring& value)
{
    const int month = NameIndex(value, MonthNames, 12);
    if (month < 0)
        Refuse(L"Invalid month value: ", value);
    return month;
}

int64_t Year(const std::wstring& value)
{
    const int64_t year = IntegerOr(value, NotAnInteger);
    if (year < MinYear)
        Refuse(L"Invalid year value: ", value);
    return year;
}

// A trailing "GMT" selects UTC and is not counted as an argument.
std::tm CalendarTime(int64_t now, PacInterpreter::Values& arguments)
{
    const bool gmt = !arguments.empty() && arguments.back() == L"GMT";
    if (gmt)
        arguments.pop_back();
    const time_t seconds = static_cast<time_t>(now);
    std::tm parts = {};
    if (gmt)
        gmtime_r(&seconds, &parts);
    else
        localtime_r(&seconds, &parts);
    return parts;
}

// The part of a host or URL text that names the server: a bare name is the host itself.
std::wstring ServerOf(const std::wstring& text)
{
    if (text.find(L'/') == std::wstring::npos)
        return text;
    return URI(text).GetServer();
}

using IPv4Bytes = std::array<uint8_t, 4>;

// The name as an IPv4 literal, or an IPv6 literal (no IPv4 then); false for a name.
bool ParseAddressLiteral(const std::string& name, std::vector<IPv4Bytes>& ipv4)
{
    in_addr v4 = {};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1)
    {
        IPv4Bytes bytes{};
        std::memcpy(bytes.data(), &v4, 4);
        ipv4.push_back(bytes);
        return true;
    }
    in6_addr v6 = {};
    return inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

// Every IPv4 address the system resolves the name to (none when it does not resolve).
std::vector<IPv4Bytes> LookUpIPv4(const std::string& name)
{
    std::vector<IPv4Bytes> ipv4;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result)
        return ipv4;
    for (const addrinfo* entry = result; entry; entry = entry->ai_next)
    {
        IPv4Bytes bytes{};
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
        ipv4.push_back(bytes);
    }
    freeaddrinfo(result);
    return ipv4;
}

std::wstring DottedDecimal(const IPv4Bytes& bytes)
{
    return std::to_wstring(bytes[0]) + L"." + std::to_wstring(bytes[1]) + L"." + std::to_wstring(bytes[2]) +
           L"." + std::to_wstring(bytes[3]);
}

// The machine's address as browsers give it to scripts: its first IPv4 address that is not
// a loopback one, else the loopback address.
std::wstring MyIpAddress()
{
    for (const Network::NetAddress& address : Network::Utils::GetLocalAddresses(Network::NetAddress::IPv4))
        if (address.GetBytes()[0] != LoopbackFirstByte)
            return DottedDecimal({address.GetBytes()[0], address.GetBytes()[1], address.GetBytes()[2],
                                  address.GetBytes()[3]});
    return L"127.0.0.1";
}
} // namespace

// ---- Tokenizer ----------------------------------------------------------------------

int PacTokenizer::Next()
{
    if (m_kind == NoToken)
        ReadToken();
    return m_kind;
}

std::wstring PacTokenizer::Expect(int kind)
{
    if (Next() != kind)
        Refuse("Unexpected syntax");
    Consume();
    return m_text;
}

void PacTokenizer::SkipBlanksAndComments()
{
    const size_t size = m_script.size();
    while (m_position < size)
    {
        const wchar_t c = m_script[m_position];
        if (IsBlank(c))
        {
            ++m_position;
            continue;
        }
        if (c != L'/' || m_position + 1 >= size)
            return;
        const wchar_t second = m_script[m_position + 1];
        if (second == L'/')
        {
            const size_t end = m_script.find(L'\n', m_position + 2);
            m_position = end == std::wstring::npos ? size : end + 1;
        }
        else if (second == L'*')
        {
            const size_t end = m_script.find(L"*/", m_position + 2);
            if (end == std::wstring::npos)
                Refuse("Illegal script structure");
            m_position = end + 2;
        }
        else
        {
            return;
        }
    }
}

void PacTokenizer::ReadToken()
{
    SkipBlanksAndComments();
    m_text.clear();
    if (m_position >= m_script.size())
    {
        m_kind = End;
        return;
    }
    const size_t start = m_position;
    const wchar_t c = m_script[m_position++];
    switch (c)
    {
    case L'(':
        m_kind = OpenParen;
        break;
    case L')':
        m_kind = CloseParen;
        break;
    case L'{':
        m_kind = OpenBrace;
        break;
    case L'}':
        m_kind = CloseBrace;
        break;
    case L';':
        m_kind = Semicolon;
        break;
    case L',':
        m_kind = Comma;
        break;
    default:
        if (StartsOperator(c))
        {
            while (m_position < m_script.size() && !EndsOperator(m_script[m_position]))
                ++m_position;
            m_kind = Operator;
        }
        else if (c == L'"' || c == L'\'')
        {
            // No escapes; an unterminated literal takes the rest of the script.
            const size_t end = m_script.find(c, m_position);
            const size_t stop = end == std::wstring::npos ? m_script.size() : end;
            m_text = m_script.substr(m_position, stop - m_position);
            m_position = end == std::wstring::npos ? stop : stop + 1;
            m_kind = String;
            return;
        }
        else if (IsLetter(c))
        {
            while (m_position < m_script.size() &&
                   (IsLetter(m_script[m_position]) || IsDigit(m_script[m_position]) ||
                    m_script[m_position] == L'-' || m_script[m_position] == L'_'))
                ++m_position;
            m_kind = Word;
        }
        else
        {
            Refuse("Too complex script");
        }
    }
    m_text = m_script.substr(start, m_position - start);
}

// ---- Interpreter --------------------------------------------------------------------

PacInterpreter::PacInterpreter()
{
    RegisterBuiltIns();
}

bool PacInterpreter::IsTrue(const std::wstring& value)
{
    return !value.empty() && value != L"0" && value != L"false";
}

std::wstring PacInterpreter::RunFindProxyForURL(const std::wstring& script, const std::wstring& url,
                                                const std::wstring& host)
{
    m_variables.clear();
    m_nesting = 0;
    m_lookups = 0;
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_budget.timeMs);
    const size_t at = script.find(FunctionName);
    if (at == std::wstring::npos)
        Refuse("Illegal script structure");
    PacTokenizer tokens(script.substr(at + std::wcslen(FunctionName)));
    tokens.Expect(PacTokenizer::OpenParen);
    const std::wstring urlName = tokens.Expect(PacTokenizer::Word);
    tokens.Expect(PacTokenizer::Comma);
    const std::wstring hostName = tokens.Expect(PacTokenizer::Word);
    tokens.Expect(PacTokenizer::CloseParen);
    tokens.Expect(PacTokenizer::OpenBrace);
    m_variables[urlName] = url;
    m_variables[hostName] = host;
    return RunStatements(tokens);
}

std::wstring PacInterpreter::RunStatements(PacTokenizer& tokens)
{
    for (;;)
    {
        const int kind = tokens.Next();
        if (kind == PacTokenizer::End)
            return std::wstring();
        if (kind != PacTokenizer::Word)
        {
            // Braces, separators and stray tokens: blocks are simply read through.
            tokens.Consume();
            continue;
        }
        const std::wstring word = tokens.Text();
        tokens.Consume();
        if (word == L"if")
        {
            tokens.Expect(PacTokenizer::OpenParen);
            const std::wstring condition = Evaluate(tokens);
            tokens.Expect(PacTokenizer::CloseParen);
            if (IsTrue(condition))
                continue; // the branch runs in place
            SkipStatement(tokens);
            if (tokens.Next() == PacTokenizer::Word && tokens.Text() == L"else")
                tokens.Consume();
        }
        else if (word == L"return")
        {
            return Evaluate(tokens);
        }
        else if (word == L"else")
        {
            SkipStatement(tokens); // the if branch before it ran
        }
        else
        {
            Refuse("Too complex script");
        }
    }
}

void PacInterpreter::SkipStatement(PacTokenizer& tokens)
{
    const int first = tokens.Next();
    if (first == PacTokenizer::OpenBrace)
    {
        tokens.Consume();
        for (int depth = 1; depth > 0;)
        {
            const int kind = tokens.Next();
            if (kind == PacTokenizer::End)
                return;
            tokens.Consume();
            if (kind == PacTokenizer::OpenBrace)
                ++depth;
            else if (kind == PacTokenizer::CloseBrace)
                --depth;
        }
        return;
    }
    if (first == PacTokenizer::Semicolon)
    {
        tokens.Consume();
        return;
    }
    for (;;)
    {
        const int kind = tokens.Next();
        if (kind == PacTokenizer::End)
            return;
        const bool last =
            kind == PacTokenizer::Semicolon || (kind == PacTokenizer::Word && tokens.Text() == L"else");
        tokens.Consume();
        if (last)
            return;
    }
}

// Expressions as JavaScript reads them, over text values: "||" and "&&" give the operand that
// decides and read the other only when it is needed, "!" the negated truth, "==" and "!="
// compare (their strict forms, which would need the values' types, are refused), "+" adds, a "." call
// takes the object as its first argument, calls take their arguments between commas, with
// the usual precedence (! over + over == over && over ||). Operators beyond these (a
// minus, an assignment) are refused, never read as something else.
class PacExpression
{
public:
    PacExpression(PacInterpreter& interpreter, PacTokenizer& tokens) : m_interpreter(interpreter), m_tokens(tokens) {}

    std::wstring Read() { return Or(true); }

private:
    // The operator pending next, or empty.
    std::wstring NextOperator()
    {
        return m_tokens.Next() == PacTokenizer::Operator ? m_tokens.Text() : std::wstring();
    }

    // One level deeper: parentheses, calls and negations nest by recursion.
    struct Deeper
    {
        explicit Deeper(PacInterpreter& interpreter) : m_interpreter(interpreter)
        {
            if (m_interpreter.m_nesting >= PacInterpreter::MaxNesting)
                Refuse("Too complex script");
            ++m_interpreter.m_nesting;
        }
        ~Deeper() { --m_interpreter.m_nesting; }
        PacInterpreter& m_interpreter;
    };

    std::wstring Or(bool run)
    {
        std::wstring value = And(run);
        while (NextOperator() == L"||")
        {
            m_tokens.Consume();
            const bool decided = run && PacInterpreter::IsTrue(value);
            std::wstring right = And(run && !decided);
            if (run && !decided)
                value = std::move(right);
        }
        return value;
    }

    std::wstring And(bool run)
    {
        std::wstring value = Equality(run);
        while (NextOperator() == L"&&")
        {
            m_tokens.Consume();
            const bool decided = run && !PacInterpreter::IsTrue(value);
            std::wstring right = Equality(run && !decided);
            if (run && !decided)
                value = std::move(right);
        }
        return value;
    }

    std::wstring Equality(bool run)
    {
        std::wstring value = Sum(run);
        for (std::wstring op = NextOperator(); op == L"==" || op == L"===" || op == L"!=" || op == L"!==";
             op = NextOperator())
        {
            // The strict forms compare types too, and the values here are texts that stand for
            // a function's number or truth as well: refused rather than answered otherwise.
            if (op.size() == 3)
                Refuse("Too complex script");
            m_tokens.Consume();
            std::wstring right = Sum(run);
            if (!run)
                continue;
            const std::wstring equal = m_interpreter.Call(L"==", {value, right});
            value = op[0] == L'!' ? (PacInterpreter::IsTrue(equal) ? L"0" : L"1") : equal;
        }
        return value;
    }

    std::wstring Sum(bool run)
    {
        std::wstring value = Unary(run);
        while (NextOperator() == L"+")
        {
            m_tokens.Consume();
            std::wstring right = Unary(run);
            if (run)
                value = m_interpreter.Call(L"+", {value, right});
        }
        return value;
    }

    std::wstring Unary(bool run)
    {
        const std::wstring op = NextOperator();
        if (op.empty() || op.find_first_not_of(L'!') != std::wstring::npos)
            return Postfix(run);
        m_tokens.Consume();
        Deeper deeper(m_interpreter);
        const std::wstring operand = Unary(run);
        // Each '!' of the run negates once more.
        const bool truth = PacInterpreter::IsTrue(operand) == (op.size() % 2 == 0);
        return run ? (truth ? L"1" : L"0") : std::wstring();
    }

    std::wstring Postfix(bool run)
    {
        std::wstring value = Primary(run);
        while (NextOperator() == L".")
        {
            m_tokens.Consume();
            if (m_tokens.Next() != PacTokenizer::Word)
                Refuse("Unexpected syntax");
            const std::wstring method = m_tokens.Text();
            m_tokens.Consume();
            if (m_tokens.Next() != PacTokenizer::OpenParen)
                Refuse("Unexpected syntax");
            m_tokens.Consume();
            PacInterpreter::Values arguments{value};
            Arguments(run, arguments);
            value = run ? m_interpreter.Call(method, arguments) : std::wstring();
        }
        return value;
    }

    std::wstring Primary(bool run)
    {
        const int kind = m_tokens.Next();
        if (kind == PacTokenizer::String)
        {
            std::wstring text = m_tokens.Text();
            m_tokens.Consume();
            return text;
        }
        if (kind == PacTokenizer::OpenParen)
        {
            m_tokens.Consume();
            Deeper deeper(m_interpreter);
            std::wstring value = Or(run);
            m_tokens.Expect(PacTokenizer::CloseParen);
            return value;
        }
        if (kind == PacTokenizer::Word)
        {
            const std::wstring word = m_tokens.Text();
            m_tokens.Consume();
            const auto variable = m_interpreter.m_variables.find(word);
            if (variable != m_interpreter.m_variables.end())
                return variable->second;
            if (m_tokens.Next() != PacTokenizer::OpenParen)
            {
                if (!run)
                    return std::wstring();
                Refuse(L"Undefined variable ", word);
            }
            m_tokens.Consume();
            PacInterpreter::Values arguments;
            Arguments(run, arguments);
            return run ? m_interpreter.Call(word, arguments) : std::wstring();
        }
        if (kind == PacTokenizer::Operator)
        {
            // An operator where an operand belongs: one the subset lacks ("-" before a
            // number, an assignment) by its name, a binary one with nothing on its left as
            // beyond the subset.
            const std::wstring op = m_tokens.Text();
            if (op == L"||" || op == L"&&" || op == L"==" || op == L"!=" || op == L"===" || op == L"!==" ||
                op == L"+" || op == L".")
                Refuse("Too complex script");
            Refuse(L"Undefined function ", op);
        }
        // Nothing at all (a bare "return;"): the empty value.
        return std::wstring();
    }

    // The arguments after a call's '(' up to its ')', separated by commas.
    void Arguments(bool run, PacInterpreter::Values& arguments)
    {
        Deeper deeper(m_interpreter);
        if (m_tokens.Next() == PacTokenizer::CloseParen)
        {
            m_tokens.Consume();
            return;
        }
        for (;;)
        {
            arguments.push_back(Or(run));
            const int kind = m_tokens.Next();
            m_tokens.Consume();
            if (kind == PacTokenizer::CloseParen)
                return;
            if (kind != PacTokenizer::Comma)
                Refuse("Unexpected syntax");
        }
    }

    PacInterpreter& m_interpreter;
    PacTokenizer& m_tokens;
};

std::wstring PacInterpreter::Evaluate(PacTokenizer& tokens)
{
    std::wstring value = PacExpression(*this, tokens).Read();
    // What stands after a whole expression must end it: ';', ')' of the caller, a brace, the
    // end. Another operand or an operator the subset lacks is refused, never dropped.
    const int kind = tokens.Next();
    if (kind == PacTokenizer::Operator)
        Refuse(L"Undefined function ", tokens.Text());
    if (kind == PacTokenizer::String || kind == PacTokenizer::Word)
        Refuse("Unexpected syntax");
    if (kind == PacTokenizer::Semicolon)
        tokens.Consume();
    return value;
}

void PacInterpreter::CheckTime() const
{
    if (std::chrono::steady_clock::now() >= m_deadline)
        Refuse("Script took too long");
}

std::vector<IPv4Bytes> PacInterpreter::ResolveIPv4(const std::wstring& name)
{
    std::string text;
    std::vector<IPv4Bytes> ipv4;
    if (!CUtils::TryWstringToStringUTF8(name, text) || text.empty() || ParseAddressLiteral(text, ipv4))
        return ipv4;
    if (++m_lookups > m_budget.maxLookups)
        Refuse("Too many host look-ups in the script");
    CheckTime();
    // The system's look-up cannot be interrupted: it runs on a thread of its own, which
    // is left to finish by itself only when the run's time is up first. A look-up that
    // answered in time is joined, so that the thread has freed the resolver state the C
    // library keeps for it before the run goes on.
    std::packaged_task<std::vector<IPv4Bytes>()> lookUp([text] { return LookUpIPv4(text); });
    std::future<std::vector<IPv4Bytes>> answer = lookUp.get_future();
    std::thread worker(std::move(lookUp));
    if (answer.wait_until(m_deadline) != std::future_status::ready)
    {
        worker.detach();
        Refuse("Script took too long");
    }
    worker.join();
    return answer.get();
}

std::wstring PacInterpreter::DnsResolve(const Values& arguments)
{
    if (arguments.empty())
        Refuse("Missing host argument");
    [[maybe_unused]] Network::NetworkUseGuard guard;
    const std::vector<IPv4Bytes> ipv4 = ResolveIPv4(arguments[0]);
    return ipv4.empty() ? std::wstring() : DottedDecimal(ipv4.front());
}

std::wstring PacInterpreter::IsInNet(const Values& arguments)
{
    if (arguments.size() != 3)
        Refuse("Incorrect arguments to isInNet method");
    [[maybe_unused]] Network::NetworkUseGuard guard;
    // A name that does not resolve, or an address that is not IPv4, is in no network.
    const std::vector<IPv4Bytes> hosts = ResolveIPv4(arguments[0]);
    if (hosts.empty())
        return Truth(false);
    const std::vector<IPv4Bytes> patterns = ResolveIPv4(arguments[1]);
    const std::vector<IPv4Bytes> masks = patterns.empty() ? patterns : ResolveIPv4(arguments[2]);
    if (masks.empty())
        return Truth(false);
    const IPv4Bytes& pattern = patterns.front();
    const IPv4Bytes& mask = masks.front();
    for (const IPv4Bytes& host : hosts)
    {
        bool inside = true;
        for (size_t i = 0; i < 4; ++i)
            inside = inside && (host[i] & mask[i]) == (pattern[i] & mask[i]);
        if (inside)
            return Truth(true);
    }
    return Truth(false);
}

std::wstring PacInterpreter::Call(const std::wstring& name, const Values& arguments) const
{
    CheckTime();
    const auto function = m_functions.find(name);
    if (function == m_functions.end())
        Refuse(L"Undefined function ", name);
    return function->second(arguments);
}

int64_t PacInterpreter::Now() const
{
    return m_fixedTime != 0 ? m_fixedTime : static_cast<int64_t>(std::time(nullptr));
}

void PacInterpreter::RegisterBuiltIns()
{
    m_functions[L"substring"] = [](const Values& a)
    {
        if (a.size() < 2)
            Refuse("Too few arguments to substring method");
        const int64_t start = IntegerOr(a[1], NotAnInteger);
        if (start < 0 || static_cast<uint64_t>(start) > a[0].size())
            throw std::out_of_range("substring start outside the text");
        int64_t count = -1;
        if (a.size() >= 3)
            count = IntegerOr(a[2], -1);
        return a[0].substr(static_cast<size_t>(start),
                           count < 0 ? std::wstring::npos : static_cast<size_t>(count));
    };
    m_functions[L"+"] = [](const Values& a)
    {
        if (a.size() != 2)
            Refuse("Incorrect arguments to concat (add) method");
        int64_t x = 0, y = 0;
        if (ToInteger(a[0], x) && ToInteger(a[1], y))
        {
            // 32-bit signed arithmetic, wrapping as the script engines' int does.
            const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
            return std::to_wstring(sum);
        }
        return a[0] + a[1];
    };
    m_functions[L"=="] = [](const Values& a)
    {
        if (a.size() != 2)
            Refuse("Incorrect arguments to equals method");
        return Truth(a[0] == a[1]);
    };
    m_functions[L"shExpMatch"] = [](const Values& a)
    {
        if (a.size() != 2)
            Refuse("Incorrect arguments to shExpMatch method");
        return Truth(CUtils::WildcardMatch(a[1], a[0]));
    };
    m_functions[L"isInNet"] = [this](const Values& a) { return IsInNet(a); };
    m_functions[L"isPlainHostName"] = [](const Values& a)
    {
        if (a.empty())
            Refuse("Missing host argument");
        return Truth(!a[0].empty() && a[0].find(L'.') == std::wstring::npos);
    };
    m_functions[L"dnsDomainIs"] = [](const Values& a)
    {
        if (a.size() < 2)
            Refuse("Missing host and domain argument");
        const std::wstring host = ServerOf(a[0]), domain = ServerOf(a[1]);
        return Truth(host.size() >= domain.size() &&
                     host.compare(host.size() - domain.size(), domain.size(), domain) == 0);
    };
    m_functions[L"localHostOrDomainIs"] = [](const Values& a)
    {
        if (a.size() < 2)
            Refuse("Missing host and domain argument");
        const std::wstring host = ServerOf(a[0]), domain = ServerOf(a[1]);
        return Truth(domain.size() >= host.size() && domain.compare(0, host.size(), host) == 0);
    };
    m_functions[L"dnsResolve"] = [this](const Values& a) { return DnsResolve(a); };
    m_functions[L"isResolvable"] = [this](const Values& a) { return Truth(IsTrue(DnsResolve(a))); };
    m_functions[L"myIpAddress"] = [](const Values&) { return MyIpAddress(); };
    m_functions[L"dnsDomainLevels"] = [](const Values& a)
    {
        if (a.empty())
            Refuse("Missing host argument");
        size_t dots = 0;
        for (wchar_t c : a[0])
            dots += c == L'.' ? 1 : 0;
        return std::to_wstring(dots);
    };
    m_functions[L"weekdayRange"] = [this](const Values& a) { return WeekdayRange(a); };
    m_functions[L"dateRange"] = [this](const Values& a) { return DateRange(a); };
    m_functions[L"timeRange"] = [this](const Values& a) { return TimeRange(a); };
}

std::wstring PacInterpreter::WeekdayRange(const Values& arguments) const
{
    const bool gmt = arguments.size() >= 3 && arguments[2] == L"GMT";
    const time_t seconds = static_cast<time_t>(Now());
    std::tm parts = {};
    if (gmt)
        gmtime_r(&seconds, &parts);
    else
        localtime_r(&seconds, &parts);
    const std::wstring& first = Argument(arguments, 0);
    const int day1 = NameIndex(first, DayNames, 7);
    if (day1 < 0)
        Refuse(L"wd1 has invalid value of ", first);
    if (arguments.size() < 2 || !IsTrue(arguments[1]))
        return Truth(parts.tm_wday == day1);
    const int day2 = NameIndex(arguments[1], DayNames, 7);
    if (day2 < 0)
        Refuse(L"wd2 has invalid value of ", arguments[1]);
    return Truth(InRange(day1, parts.tm_wday, day2, true));
}

std::wstring PacInterpreter::TimeRange(Values a) const
{
    const std::tm now = CalendarTime(Now(), a);
    switch (a.size())
    {
    case 1:
    case 2:
    {
        const int64_t h1 = Hour(a[0]);
        const int64_t h2 = a.size() == 2 ? Hour(a[1]) : h1;
        return Truth(InRange(h1, now.tm_hour, h2, true));
    }
    case 4:
    {
        const int64_t start = Hour(a[0]) * 60 + MinuteOrSecond(a[1]);
        const int64_t end = Hour(a[2]) * 60 + MinuteOrSecond(a[3]);
        return Truth(InRange(start, now.tm_hour * 60 + now.tm_min, end, true));
    }
    case 6:
    {
        const int64_t start = (Hour(a[0]) * 60 + MinuteOrSecond(a[1])) * 60 + MinuteOrSecond(a[2]);
        const int64_t end = (Hour(a[3]) * 60 + MinuteOrSecond(a[4])) * 60 + MinuteOrSecond(a[5]);
        return Truth(InRange(start, (now.tm_hour * 60 + now.tm_min) * 60 + now.tm_sec, end, true));
    }
    default:
        // No argument, or an odd count that names no range.
        Refuse("Too complex script");
    }
}

std::wstring PacInterpreter::DateRange(Values a) const
{
    const std::tm now = CalendarTime(Now(), a);
    const int64_t year = now.tm_year + 1900;
    const int64_t month = now.tm_mon;
    const int64_t day = now.tm_mday;
    // Keys that order (year, month, day) triples.
    auto monthDay = [](int64_t m, int64_t d) { return m * 32 + d; };
    auto yearMonth = [](int64_t y, int64_t m) { return y * 12 + m; };
    switch (a.size())
    {
    case 1:
    case 2:
    {
        int64_t first = 0;
        if (ToInteger(a[0], first) && first >= FirstYearValue)
        {
            const int64_t y1 = Year(a[0]);
            const int64_t y2 = a.size() == 2 ? Year(a[1]) : y1;
            return Truth(InRange(y1, year, y2, false));
        }
        if (IsInteger(a[0]))
        {
            const int64_t d1 = Day(a[0]);
            const int64_t d2 = a.size() == 2 ? Day(a[1]) : d1;
            return Truth(InRange(d1, day, d2, true));
        }
        const int64_t m1 = Month(a[0]);
        const int64_t m2 = a.size() == 2 ? Month(a[1]) : m1;
        return Truth(InRange(m1, month, m2, true));
    }
    case 4:
        if (IsInteger(a[0]))
        {
            const int64_t start = monthDay(Month(a[1]), Day(a[0]));
            const int64_t end = monthDay(Month(a[3]), Day(a[2]));
            return Truth(InRange(start, monthDay(month, day), end, true));
        }
        else
        {
            const int64_t start = yearMonth(Year(a[1]), Month(a[0]));
            const int64_t end = yearMonth(Year(a[3]), Month(a[2]));
            return Truth(InRange(start, yearMonth(year, month), end, false));
        }
    case 6:
    {
        const int64_t start = monthDay(yearMonth(Year(a[2]), Month(a[1])), Day(a[0]));
        const int64_t end = monthDay(yearMonth(Year(a[5]), Month(a[4])), Day(a[3]));
        return Truth(InRange(start, monthDay(yearMonth(year, month), day), end, false));
    }
    default:
        Refuse("Too complex script");
    }
}
