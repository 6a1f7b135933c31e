/*
 * Runs a proxy auto-config script within limits on time, memory, text and look-ups, and returns
 * what its FindProxyForURL answers. RunFindProxyForURL takes the parsed tree from a small shared
 * store, and a PacRun walks it: Execute for statements, Evaluate for expressions, CallFunction for
 * calls between them. The run owns its objects and scopes until it ends, so values may point at
 * them. Failures travel as two exceptions: PacThrown, which the script's catch can take, and
 * PacError, which it cannot. What is left of either reaches the caller as a KXException.
 */
#include "Network/PacInterpreter.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "Network/NetAddress.h"
#include "Network/PacError.h"
#include "Network/PacRegExp.h"
#include "Network/PacStack.h"
#include "Network/PacSyntax.h"
#include "Network/PacValue.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{
// Looked up among the globals after the script's top-level code has run, so a function assigned to
// this name there counts as well as a declared one.
const wchar_t* const FunctionName = L"FindProxyForURL";
// A day's position equals tm_wday, where Sunday is 0, so the result of NameIndex compares directly
// with the calendar.
const wchar_t* const DayNames[] = {L"SUN", L"MON", L"TUE", L"WED", L"THU", L"FRI", L"SAT"};
// A month's position equals tm_mon: JAN is 0 and DEC is 11. Another order would shift the results
// of dateRange.
const wchar_t* const MonthNames[] = {L"JAN", L"FEB", L"MAR", L"APR", L"MAY", L"JUN",
                                     L"JUL", L"AUG", L"SEP", L"OCT", L"NOV", L"DEC"};
// Lies below the smallest hour, minute, day and year accepted, so a text that is no whole number
// fails the same check as a number out of range.
constexpr int64_t NotAnInteger = -1;
// The bound itself is accepted. As tm_hour ends at 23, timeRange(8, 24) holds from 8:00 to the end
// of the day.
constexpr int64_t MaxHour = 24;
constexpr int64_t MaxMinuteOrSecond = 59;
constexpr int64_t MaxDayOfMonth = 31;
// A first dateRange number from 32 to 999 is therefore read as a year and refused, not taken as a
// day.
constexpr int64_t MinYear = 1000;
// A first dateRange argument from this value on is a year, below it a day of the month.
constexpr int64_t FirstYearValue = 32;
constexpr uint8_t LoopbackFirstByte = 127;
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Infinity = std::numeric_limits<double>::infinity();

// What every object inherits in one engine or another: reading one of these where the
// object has no own property would find a function of the engine, which is refused.
const wchar_t* const InheritedNames[] = {L"constructor",
                                         L"hasOwnProperty",
                                         L"isPrototypeOf",
                                         L"propertyIsEnumerable",
                                         L"toLocaleString",
                                         L"toString",
                                         L"valueOf",
                                         L"__proto__",
                                         L"__defineGetter__",
                                         L"__defineSetter__",
                                         L"__lookupGetter__",
                                         L"__lookupSetter__",
                                         L"watch",
                                         L"unwatch",
                                         L"toSource",
                                         L"eval",
                                         L"__count__",
                                         L"__parent__",
                                         L"__noSuchMethod__"};

// GetProperty asks this after the object's own properties, so a script that sets its own property
// of such a name can still read it back.
bool IsInheritedName(const std::wstring& name)
{
    for (const wchar_t* inherited : InheritedNames)
        if (name == inherited)
            return true;
    return false;
}

// Makes a script's text fit for a one-line message: at most 64 characters are kept, and what is
// not printable ASCII becomes '?'. A line break between "a" and "b" gives "a?b".
std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text.substr(0, 64))
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    return out;
}

// The globals of the engines browsers run proxy scripts in, besides the PAC functions and
// what this interpreter has: a script that names one is refused, never told that it does
// not exist (which a catch would take as the answer).
const wchar_t* const EngineGlobals[] = {L"globalThis",
                                        L"isFinite",
                                        L"parseFloat",
                                        L"decodeURI",
                                        L"decodeURIComponent",
                                        L"encodeURI",
                                        L"encodeURIComponent",
                                        L"escape",
                                        L"unescape",
                                        L"Array",
                                        L"ArrayBuffer",
                                        L"BigInt",
                                        L"BigInt64Array",
                                        L"BigUint64Array",
                                        L"Boolean",
                                        L"DataView",
                                        L"Date",
                                        L"FinalizationRegistry",
                                        L"Float32Array",
                                        L"Float64Array",
                                        L"Function",
                                        L"Int8Array",
                                        L"Int16Array",
                                        L"Int32Array",
                                        L"Map",
                                        L"Number",
                                        L"Object",
                                        L"Promise",
                                        L"Proxy",
                                        L"Set",
                                        L"SharedArrayBuffer",
                                        L"Symbol",
                                        L"Uint8Array",
                                        L"Uint8ClampedArray",
                                        L"Uint16Array",
                                        L"Uint32Array",
                                        L"WeakMap",
                                        L"WeakSet",
                                        L"WeakRef",
                                        L"AggregateError",
                                        L"Atomics",
                                        L"JSON",
                                        L"Math",
                                        L"Reflect",
                                        L"Intl",
                                        L"WebAssembly",
                                        L"console",
                                        L"uneval",
                                        L"InternalError",
                                        L"Iterator",
                                        L"StopIteration",
                                        L"XML",
                                        L"XMLList",
                                        L"Namespace",
                                        L"QName",
                                        L"isXMLName",
                                        L"Script",
                                        L"convert_addr",
                                        L"dnsResolveEx",
                                        L"isResolvableEx",
                                        L"isInNetEx",
                                        L"myIpAddressEx",
                                        L"sortIpAddressList",
                                        L"getClientVersion",
                                        L"isValidIpAddress",
                                        L"ProxyConfig",
                                        L"print"};

// NotDefined asks this when neither a scope nor the built-in table has the name, so a script that
// defines its own Map or JSON uses that one.
bool IsEngineGlobal(const std::wstring& name)
{
    for (const wchar_t* global : EngineGlobals)
        if (name == global)
            return true;
    return false;
}

// The longest text an alert writes to the log, in UTF-16 code units, and the alerts of one
// run that are written: a script that alerts in a loop fills no disk.
constexpr size_t MaxAlertLength = 1024;
// Alert numbers 1 to 64 are written, number 65 writes one closing notice, and later ones write
// nothing.
constexpr int MaxAlertsPerRun = 64;

// ToInteger: NaN is 0, the rest is cut towards zero.
double ToInteger(double value)
{
    if (std::isnan(value))
        return 0;
    // Infinity stays as it is, so that Clamp can turn it into the end of a text.
    if (std::isinf(value))
        return value;
    // Cutting towards zero makes -2.7 into -2, where rounding down would give -3.
    return std::trunc(value);
}

// Brings a position into 0..length, so that the result is valid for substr and find. The value
// must not be NaN: both comparisons would be false and the cast undefined. Callers pass it through
// ToInteger first.
size_t Clamp(double value, size_t length)
{
    if (value <= 0)
        return 0;
    if (value >= static_cast<double>(length))
        return length;
    return static_cast<size_t>(value);
}

// Compares exactly, case included: "MON" among the days gives 1, "Mon" gives -1, which the callers
// report as an invalid value.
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
    // From FRI (5) to MON (1), Saturday (6) passes by the first half and Sunday (0) by the second,
    // while Wednesday (3) fails both. Without wrapping, a reversed range holds nothing.
    return wrap && (current >= start || current <= end);
}

using IPv4Bytes = std::array<uint8_t, 4>;

// The name as an IPv4 literal, or an IPv6 literal (no IPv4 then); false for a name.
bool ParseAddressLiteral(const std::string& name, std::vector<IPv4Bytes>& ipv4)
{
    in_addr v4 = {};
    // inet_pton takes an IPv4 address just as four decimal numbers. A short form such as "10.1" is
    // no literal here and goes on to the resolver as a name.
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1)
    {
        IPv4Bytes bytes{};
        // The address is in network byte order, so bytes[0] is the first number of the dotted form
        // on any machine.
        std::memcpy(bytes.data(), &v4, 4);
        ipv4.push_back(bytes);
        return true;
    }
    in6_addr v6 = {};
    // For an IPv6 literal the answer is true while the list stays empty: ResolveIPv4 then reports
    // no IPv4 address and spends no look-up on it.
    return inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

// Every IPv4 address the system resolves the name to (none when it does not resolve).
std::vector<IPv4Bytes> LookUpIPv4(const std::string& name)
{
    // Runs on a worker thread that may outlive the run that started it, so this function works on
    // its argument and locals and touches no state of a PacRun.
    std::vector<IPv4Bytes> ipv4;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo lists the same address once per type; asking for streams
    // leaves one entry for each address.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // A failed look-up and one without addresses look the same to the script: an empty list, which
    // dnsResolve turns into null.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result)
        return ipv4;
    for (const addrinfo* entry = result; entry; entry = entry->ai_next)
    {
        IPv4Bytes bytes{};
        // The hints ask for IPv4 alone, which is what makes the cast to sockaddr_in valid.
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
    // The interfaces are asked anew on each call, so a later call sees an address that has changed
    // since. With loopback addresses alone, or none, the loop falls through to the fixed answer.
    for (const Network::NetAddress& address : Network::Utils::GetLocalAddresses(Network::NetAddress::IPv4))
        if (address.GetBytes()[0] != LoopbackFirstByte)
            return DottedDecimal(
                {address.GetBytes()[0], address.GetBytes()[1], address.GetBytes()[2], address.GetBytes()[3]});
    return L"127.0.0.1";
}

// Guards toLowerCase and toUpperCase, whose steps of 32 between the cases hold for the letters A
// to Z.
bool IsAscii(const std::wstring& text)
{
    for (wchar_t c : text)
        if (c > 0x7f)
            return false;
    return true;
}
} // namespace

// ---- Objects and scopes of one run ---------------------------------------------------

struct PacBinding
{
    // Decides what PutName does with an assignment: a Mutable binding takes the value, a Constant
    // one throws a TypeError, and a FunctionName one drops it, or throws in strict code.
    enum Kind : uint8_t
    {
        Mutable,
        Constant,
        // A named function expression's own name: assignments to it do nothing (an error in
        // strict code).
        FunctionName
    };

    PacValue value;
    Kind kind = Mutable;
    // A let or const before its declaration has run.
    bool initialized = true;
    // let and const of the script's own code are no properties of the global object.
    bool lexical = false;

    // Makes a binding that can be read at once, as parameters, variables, functions and the name
    // of a catch need it.
    static PacBinding Of(PacValue value, Kind kind = Mutable)
    {
        PacBinding binding;
        binding.value = std::move(value);
        binding.kind = kind;
        return binding;
    }
    // Used when a block, a call or the script begins, before its statements run. Read and PutName
    // throw a ReferenceError on the binding until the Let statement has set it.
    static PacBinding Declared(const PacLexicalScope::Binding& declared)
    {
        PacBinding binding;
        binding.kind = declared.constant ? Constant : Mutable;
        binding.initialized = false;
        binding.lexical = true;
        return binding;
    }
};

// One level of names. FindVariable walks from here through the parents. A scope lies on the C++
// stack when nothing can keep it, and in m_scopes when a function made inside may still point at
// it.
struct PacScope
{
    std::unordered_map<std::wstring, PacBinding> variables;
    PacScope* parent = nullptr;
};

// A JavaScript exception on its way to a catch: what was thrown and the line that threw it.
// Refusals (PacError) are no exceptions of the script and pass every catch.
struct PacThrown
{
    PacValue value;
    // Stored with the exception because m_line moves on when a finally block runs before the
    // exception reaches its end.
    int line = 0;
};

// One struct serves the different objects, and kind tells which fields count: elements for an
// array, code and closure for a function, builtIn for a built-in, regexp and lastIndex for a
// regular expression, and the last fields for an error. The run owns the object; a PacValue holds
// a plain pointer to it.
struct PacObject
{
    enum Kind : uint8_t
    {
        Plain,
        Array,
        Function,
        BuiltIn,
        RegExp,
        Error
    };

    Kind kind = Plain;
    // Kept in the order of insertion. Own returns a pointer into this vector, so that pointer must
    // not be used after an Add, which may move the storage.
    std::vector<std::pair<std::wstring, PacValue>> properties;
    // Has no holes: PutProperty refuses an index beyond the end, so the vector's size is the
    // length that the script sees.
    std::vector<PacValue> elements;
    // Points into the parsed program, which has to stay alive as long as the run.
    const PacFunctionCode* code = nullptr;
    PacScope* closure = nullptr;
    // The position in BuiltIns(), or -1 for an object of another kind.
    int builtIn = -1;
    // The compiled pattern is constant and may be shared by several objects; the position of the
    // next search is kept per object in lastIndex.
    std::shared_ptr<const PacRegExp> regexp;
    // A PacValue and not a number, because the script may assign a value of another type. Exec
    // converts it when it is needed.
    PacValue lastIndex = PacValue::Of(0.0);
    // An error: its constructor's name; and when the interpreter made it, the text its
    // refusal reports (engines word their messages each in their own way, so the script
    // may not read it).
    std::wstring errorName;
    std::string report;
    bool engineMade = false;

    PacValue* Own(const std::wstring& name)
    {
        // An empty index means that the object is still small and is searched from the front.
        if (!index.empty())
        {
            const auto found = index.find(name);
            return found == index.end() ? nullptr : &properties[found->second].second;
        }
        for (auto& property : properties)
            if (property.first == name)
                return &property.second;
        return nullptr;
    }
    // A property the object does not have yet.
    void Add(const std::wstring& name, PacValue value)
    {
        // The caller has found with Own that the name is absent. A second entry of the same name
        // would not be reached by the search from the front.
        properties.emplace_back(name, std::move(value));
        // Objects that scripts use as tables of many hosts are looked up by name.
        if (!index.empty())
            index.emplace(name, properties.size() - 1);
        else if (properties.size() > IndexedFrom)
            for (size_t i = 0; i < properties.size(); ++i)
                index.emplace(properties[i].first, i);
    }
    // The 17th property builds the index over the 17 present; from then on an Add inserts its own
    // entry alone.
    static constexpr size_t IndexedFrom = 16;
    std::unordered_map<std::wstring, size_t> index;
};

// One run of a script: its objects, scopes and budget, gone when the run ends.
class PacRun
{
public:
    // Keeps references to the interpreter and the program, so both must outlive the run.
    PacRun(const PacInterpreter& interpreter, const PacProgram& program)
        : m_interpreter(interpreter), m_program(program)
    {
        // The time counts from here, so parsing is not part of it, while the script's top-level
        // code is. The steady clock does not jump when the system's time is set.
        m_deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(interpreter.m_budget.timeMs);
    }

    // Runs the top-level code, then calls FindProxyForURL with the two texts. An exception that no
    // catch took leaves as a PacError, as refusals do.
    std::wstring Run(const std::wstring& url, const std::wstring& host);
    int Line() const { return m_line; }

private:
    // How a statement ended. Loop takes in Break and Continue, SwitchStatement takes in Break
    // alone, and Return travels up to CallFunction while its value waits in m_returned.
    enum class Flow
    {
        Normal,
        Return,
        Break,
        Continue
    };

    using Arguments = std::vector<PacValue>;
    using BuiltInFunction = PacValue (PacRun::*)(Arguments&);
    // Ties a script's name to a member function, so that a call goes through the table's index and
    // not through a comparison of names.
    struct BuiltInEntry
    {
        const wchar_t* name;
        BuiltInFunction function;
        // One of the host's functions (the PAC functions, alert), not of the language.
        bool host;
    };
    static const std::vector<BuiltInEntry>& BuiltIns();
    static int BuiltInIndex(const std::wstring& name);

    // One level deeper at run time.
    struct Deeper
    {
        explicit Deeper(PacRun& run) : m_run(run)
        {
            // Two limits apply: the number of levels, and the room that is left on the real stack,
            // since the frames of different statements and expressions are not equally large.
            if (++m_run.m_depth > PacInterpreter::MaxDepth || !m_run.m_stack.Enough())
            {
                // A constructor that throws has no destructor run for it, so the level is taken
                // back here to keep the count balanced.
                --m_run.m_depth;
                PacUnsupported("calls or expressions nested too deep");
            }
        }
        ~Deeper() { --m_run.m_depth; }
        PacRun& m_run;
    };

    // The scope of a block, a switch or a loop's header while it runs: its let and const,
    // not yet initialised. Kept by the run when a function made inside may outlive it.
    class BlockScope
    {
    public:
        // Remembers the scope to return to. With a null lexical scope no names are added, and the
        // block runs in the surrounding scope at no cost.
        BlockScope(PacRun& run, const PacLexicalScope* lexical) : m_run(run), m_outer(run.m_scope)
        {
            if (lexical)
                Enter(*lexical);
        }
        // Also runs while an exception unwinds, so a try statement further out finds its own scope
        // in place again.
        ~BlockScope() { m_run.m_scope = m_outer; }
        BlockScope(const BlockScope&) = delete;
        BlockScope& operator=(const BlockScope&) = delete;

        PacScope& Enter(const PacLexicalScope& lexical)
        {
            // A scope that closures may keep is made in m_scopes, counts as a cell and lasts as
            // long as the run. Another one lies in m_local and ends with this object.
            PacScope* scope = lexical.closures ? m_run.NewScope(m_outer) : &m_local.emplace();
            scope->parent = m_outer;
            for (const PacLexicalScope::Binding& binding : lexical.bindings)
                scope->variables.emplace(binding.name, PacBinding::Declared(binding));
            // Set after the bindings are in place, so that code never sees the scope half filled.
            m_run.m_scope = scope;
            return *scope;
        }
        // A fresh copy of the scope for the next round of a loop: a function made in one
        // round keeps that round's values.
        void NextRound()
        {
            // Copies the run's current scope, so this must be called while the loop's own scope is
            // the current one. Functions made in rounds with i at 0, 1 and 2 then see 0, 1 and 2,
            // not the last value three times.
            PacScope* copy = m_run.NewScope(m_outer);
            copy->variables = m_run.m_scope->variables;
            // Each round pays for its copied variables, so a long loop that makes closures comes
            // up against MaxCells.
            m_run.Charge(copy->variables.size());
            m_run.m_scope = copy;
        }

    private:
        PacRun& m_run;
        PacScope* const m_outer;
        std::optional<PacScope> m_local;
    };

    // The function and scope a call runs in, given back when it ends however it ends. The
    // caller's line comes back when the call returns; a refusal or an exception on its way
    // keeps the line where it arose.
    struct CallFrame
    {
        // The initialisers read the caller's scope, function and line before the body replaces the
        // first two.
        CallFrame(PacRun& run, PacScope* scope, const PacFunctionCode* function)
            : m_run(run), m_scope(run.m_scope), m_function(run.m_function), m_line(run.m_line),
              m_exceptions(std::uncaught_exceptions())
        {
            run.m_scope = scope;
            run.m_function = function;
        }
        ~CallFrame()
        {
            m_run.m_scope = m_scope;
            m_run.m_function = m_function;
            // The same count as at entry means a normal return. A higher one means that an
            // exception is passing through, and the line where it arose is then kept for the
            // message.
            if (std::uncaught_exceptions() == m_exceptions)
                m_run.m_line = m_line;
        }
        PacRun& m_run;
        PacScope* const m_scope;
        const PacFunctionCode* const m_function;
        const int m_line;
        const int m_exceptions;
    };

    // ---- Exceptions of the script
    enum class ErrorType
    {
        // The order is that of the table of names in ThrowError, which is indexed by this value.
        TypeError,
        ReferenceError,
        RangeError,
        SyntaxError
    };
    // Throws what JavaScript throws there; `report` is the text of the refusal when the
    // script does not catch it.
    [[noreturn]] void ThrowError(ErrorType type, const std::string& report);
    [[noreturn]] void TypeError(const std::string& what)
    {
        ThrowError(ErrorType::TypeError, "Type error: " + what);
    }
    // A name no scope has: a ReferenceError, unless engines have it (then refused).
    [[noreturn]] void NotDefined(const std::wstring& name, const char* report);
    PacObject* NewError(const std::wstring& name);
    std::wstring ErrorText(PacObject& error);
    std::string Uncaught(const PacValue& thrown);
    std::wstring LogText(const PacValue& value, int nesting = 0);

    // ---- Budget
    void CheckTime() const
    {
        // Thrown as a PacError, so that a script cannot catch it and go on. The check is made on
        // calls, in each round of a loop and, through RegExpProgress, for searches.
        if (std::chrono::steady_clock::now() >= m_deadline)
            throw PacError("Script took too long");
    }
    void Charge(size_t cells)
    {
        // Counts what was made, not what is still in use: taking elements away with pop gives
        // nothing back. The total therefore bounds the objects that the run holds until its end.
        m_cells += cells;
        if (m_cells > PacInterpreter::MaxCells)
            PacUnsupported("a script that makes too many objects");
    }
    PacValue Text(std::wstring text)
    {
        // Bounds a single text, which a script could otherwise double in a loop with s = s + s.
        if (text.size() > PacInterpreter::MaxTextLength)
            PacUnsupported("a text longer than " + std::to_string(PacInterpreter::MaxTextLength) +
                           " characters");
        // Adds up the texts made over the whole run, so many short-lived ones are stopped too,
        // although none of them is long. Pieces cut out by substring or slice do not pass through
        // here.
        m_textMade += text.size();
        if (m_textMade > PacInterpreter::MaxTextMade)
            PacUnsupported("a script that makes too much text");
        return PacValue::Of(std::move(text));
    }
    // Hands the time check to a search of a regular expression, during which no statement of the
    // script runs that could make it.
    PacRegExp::Progress RegExpProgress() const
    {
        return [this] { CheckTime(); };
    }

    // ---- Objects
    PacObject* NewObject(PacObject::Kind kind)
    {
        // Charged before the memory is taken, so that the limit stops the script first.
        Charge(1);
        // The vector holds owning pointers. When it grows, those move but the objects stay, so the
        // pointers in values and scopes remain valid.
        m_objects.push_back(std::make_unique<PacObject>());
        m_objects.back()->kind = kind;
        return m_objects.back().get();
    }
    PacScope* NewScope(PacScope* parent)
    {
        // Counts as one cell; the variables put into it are charged by NextRound but not here.
        Charge(1);
        m_scopes.push_back(std::make_unique<PacScope>());
        m_scopes.back()->parent = parent;
        return m_scopes.back().get();
    }
    PacObject* NewFunction(const PacFunctionCode* code, PacScope* closure)
    {
        PacObject* function = NewObject(PacObject::Function);
        function->code = code;
        function->closure = closure;
        return function;
    }
    PacObject* NewArray(std::vector<PacValue> elements)
    {
        // An array of three elements costs four cells: three here and one for the object itself.
        Charge(elements.size());
        PacObject* array = NewObject(PacObject::Array);
        array->elements = std::move(elements);
        return array;
    }
    PacObject* NewRegExp(std::shared_ptr<const PacRegExp> regexp)
    {
        PacObject* object = NewObject(PacObject::RegExp);
        object->regexp = std::move(regexp);
        return object;
    }
    PacValue BuiltInValue(int index)
    {
        // One object per built-in and run, so that comparing a function with itself, as in alert
        // === alert, finds the same pointer. It is made when the function is first used as a
        // value.
        auto found = m_builtInObjects.find(index);
        if (found != m_builtInObjects.end())
            return PacValue::Of(found->second);
        PacObject* object = NewObject(PacObject::BuiltIn);
        object->builtIn = index;
        m_builtInObjects[index] = object;
        return PacValue::Of(object);
    }

    // ---- Conversions
    PacValue ToPrimitive(const PacValue& value, int nesting = 0);
    std::wstring ToString(const PacValue& value);
    double ToNumber(const PacValue& value);
    static bool ToBoolean(const PacValue& value);
    std::wstring TypeOf(const PacValue& value) const;
    bool LooseEquals(const PacValue& a, const PacValue& b);
    static bool StrictEquals(const PacValue& a, const PacValue& b);
    // a < b: 1 true, 0 false, -1 undefined (NaN)
    int Less(const PacValue& a, const PacValue& b);
    bool InstanceOf(const PacValue& value, const PacValue& constructor);
    PacValue BinaryOperation(PacOperator op, const PacValue& a, const PacValue& b);
    std::wstring Join(PacObject& array, const std::wstring& separator, int nesting);
    std::wstring Describe(const PacNode& node) const;

    // ---- Statements and expressions
    Flow Execute(const PacNode& node);
    Flow ExecuteList(const PacNodes& nodes, size_t from = 0);
    Flow Loop(const PacNode& node);
    Flow SwitchStatement(const PacNode& node);
    PacValue Evaluate(const PacNode& node);
    PacValue EvaluateCall(const PacNode& node);
    PacValue EvaluateAssign(const PacNode& node);
    PacValue EvaluateUpdate(const PacNode& node);
    PacBinding* FindVariable(const std::wstring& name);
    PacValue Read(const PacBinding& binding, const std::wstring& name);
    PacValue LookUp(const std::wstring& name);
    void PutName(const std::wstring& name, PacValue value);
    Flow TryStatement(const PacNode& node);
    PacValue Construct(const PacNode& node);
    PacValue PropertyKey(const PacValue& key);
    PacValue GetProperty(const PacValue& base, const std::wstring& key);
    void PutProperty(const PacValue& base, const std::wstring& key, PacValue value);
    PacValue CallValue(const PacValue& callee, Arguments& arguments, const std::wstring& name);
    PacValue CallFunction(PacObject& function, Arguments& arguments);
    PacValue CallMethod(const PacValue& base, const std::wstring& name, Arguments& arguments);
    PacValue StringMethod(const std::wstring& text, const std::wstring& name, Arguments& arguments);
    PacValue ArrayMethod(PacObject& array, const std::wstring& name, Arguments& arguments);
    PacValue RegExpMethod(PacObject& regexp, const std::wstring& name, Arguments& arguments);

    // ---- Regular expressions
    PacObject* ToRegExp(const PacValue& value);
    PacValue Exec(PacObject& regexp, const std::wstring& text);
    PacValue MatchResult(const std::wstring& text, const std::vector<int>& captures);
    PacValue Replace(const std::wstring& text, Arguments& arguments);
    PacValue Split(const std::wstring& text, Arguments& arguments);
    std::wstring Substitute(const std::wstring& replacement, const std::wstring& text,
                            const std::vector<int>& captures);

    // ---- Built-in functions
    // What the reference's own code does with an argument: calls a text's method on it,
    // reads its length only, or hands it to the host's native code.
    enum class TextUse
    {
        Method,
        Length,
        Native
    };
    const std::wstring& TextArgument(const Arguments& arguments, size_t index, const char* function,
                                     const char* missing, TextUse use);
    PacValue IsPlainHostName(Arguments& a);
    PacValue DnsDomainIs(Arguments& a);
    PacValue LocalHostOrDomainIs(Arguments& a);
    PacValue IsResolvable(Arguments& a);
    PacValue IsInNet(Arguments& a);
    PacValue DnsResolve(Arguments& a);
    PacValue MyIpAddressFunction(Arguments& a);
    PacValue DnsDomainLevels(Arguments& a);
    PacValue ShExpMatch(Arguments& a);
    PacValue WeekdayRange(Arguments& a);
    PacValue DateRange(Arguments& a);
    PacValue TimeRange(Arguments& a);
    PacValue ParseInt(Arguments& a);
    PacValue IsNaN(Arguments& a);
    PacValue StringFunction(Arguments& a);
    PacValue RegExpFunction(Arguments& a);
    PacValue Alert(Arguments& a);
    PacValue MakeError(const wchar_t* name, const Arguments& a);
    PacValue ErrorFunction(Arguments& a) { return MakeError(L"Error", a); }
    PacValue TypeErrorFunction(Arguments& a) { return MakeError(L"TypeError", a); }
    PacValue RangeErrorFunction(Arguments& a) { return MakeError(L"RangeError", a); }
    PacValue ReferenceErrorFunction(Arguments& a) { return MakeError(L"ReferenceError", a); }
    PacValue SyntaxErrorFunction(Arguments& a) { return MakeError(L"SyntaxError", a); }
    PacValue EvalErrorFunction(Arguments& a) { return MakeError(L"EvalError", a); }
    PacValue URIErrorFunction(Arguments& a) { return MakeError(L"URIError", a); }
    // A regular expression made as the script runs: a text that is no pattern is the
    // script's SyntaxError.
    std::shared_ptr<const PacRegExp> CompileRegExp(const std::wstring& source, const std::wstring& flags);

    std::vector<IPv4Bytes> ResolveIPv4(const std::wstring& name);
    PacValue Resolve(const std::wstring& name);
    int64_t Now() const;
    std::vector<std::wstring> CalendarArguments(const Arguments& arguments, const char* function);

    // Gives the budget and the fixed time for the calendar functions.
    const PacInterpreter& m_interpreter;
    const PacProgram& m_program;
    std::chrono::steady_clock::time_point m_deadline;
    PacStackRoom m_stack;
    // Counts names handed to the system's resolver; address literals do not raise it.
    int m_lookups = 0;
    int m_depth = 0;
    // The line now running. A refusal that brings no line of its own reports this one, so
    // evaluation sets it again after operands that may have moved it.
    int m_line = 0;
    int m_alerts = 0;
    // Rises until the run ends and is compared with MaxCells in Charge.
    size_t m_cells = 0;
    size_t m_textMade = 0;
    // The sole owner of the run's objects. They are freed together at the end, so objects that
    // point at each other in a circle need no care.
    std::vector<std::unique_ptr<PacObject>> m_objects;
    std::vector<std::unique_ptr<PacScope>> m_scopes;
    std::map<int, PacObject*> m_builtInObjects;
    // Keyed by the pattern as the script wrote it, so shExpMatch in a loop compiles the pattern
    // and pays for it once.
    std::map<std::wstring, std::shared_ptr<const PacRegExp>> m_shellPatterns;
    PacScope m_global;
    // The innermost scope of the running code. BlockScope and CallFrame change it and put it back.
    PacScope* m_scope = &m_global;
    // The function now running, asked for whether its code is strict.
    const PacFunctionCode* m_function = nullptr;
    // Holds the value of a return statement while Flow::Return travels up; CallFunction moves it
    // out. Other code that runs calls in between has to save it, as TryStatement does.
    PacValue m_returned;
};

const std::vector<PacRun::BuiltInEntry>& PacRun::BuiltIns()
{
    // The position in this table is what BuiltInIndex returns and PacObject::builtIn stores. The
    // last field decides whether a top-level let or const of that name is refused.
    static const std::vector<BuiltInEntry> entries = {
        {L"isPlainHostName", &PacRun::IsPlainHostName, true},
        {L"dnsDomainIs", &PacRun::DnsDomainIs, true},
        {L"localHostOrDomainIs", &PacRun::LocalHostOrDomainIs, true},
        {L"isResolvable", &PacRun::IsResolvable, true},
        {L"isInNet", &PacRun::IsInNet, true},
        {L"dnsResolve", &PacRun::DnsResolve, true},
        {L"myIpAddress", &PacRun::MyIpAddressFunction, true},
        {L"dnsDomainLevels", &PacRun::DnsDomainLevels, true},
        {L"shExpMatch", &PacRun::ShExpMatch, true},
        {L"weekdayRange", &PacRun::WeekdayRange, true},
        {L"dateRange", &PacRun::DateRange, true},
        {L"timeRange", &PacRun::TimeRange, true},
        {L"parseInt", &PacRun::ParseInt, false},
        {L"isNaN", &PacRun::IsNaN, false},
        {L"String", &PacRun::StringFunction, false},
        {L"RegExp", &PacRun::RegExpFunction, false},
        {L"alert", &PacRun::Alert, true},
        {L"Error", &PacRun::ErrorFunction, false},
        {L"TypeError", &PacRun::TypeErrorFunction, false},
        {L"RangeError", &PacRun::RangeErrorFunction, false},
        {L"ReferenceError", &PacRun::ReferenceErrorFunction, false},
        {L"SyntaxError", &PacRun::SyntaxErrorFunction, false},
        {L"EvalError", &PacRun::EvalErrorFunction, false},
        {L"URIError", &PacRun::URIErrorFunction, false},
    };
    return entries;
}

int PacRun::BuiltInIndex(const std::wstring& name)
{
    // Built from the table on first use, so the two cannot disagree. A name that is not in it
    // gives -1.
    static const std::unordered_map<std::wstring, int> indexes = []
    {
        std::unordered_map<std::wstring, int> out;
        const auto& entries = BuiltIns();
        for (size_t i = 0; i < entries.size(); ++i)
            out[entries[i].name] = static_cast<int>(i);
        return out;
    }();
    const auto found = indexes.find(name);
    return found == indexes.end() ? -1 : found->second;
}

std::wstring PacRun::Run(const std::wstring& url, const std::wstring& host)
{
    // The names are bound before the code runs: variables first, then let and const, then
    // functions. This is why the script may call a function above its declaration.
    const PacFunctionCode& top = m_program.Top();
    m_function = &top;
    // A variable the script's own code declares with the name of a PAC function is that
    // function until the script assigns to it, as a declaration keeps a global's value.
    for (const std::wstring& name : top.variables)
    {
        // After "var alert;" a call of alert still reaches the built-in, while a variable of
        // another name starts as undefined.
        const int builtIn = BuiltInIndex(name);
        m_global.variables.emplace(name, PacBinding::Of(builtIn >= 0 ? BuiltInValue(builtIn) : PacValue()));
    }
    for (const PacLexicalScope::Binding& binding : top.lexical.bindings)
    {
        // The host's functions are declared in a script of their own before this one in
        // some engines (a let of the name is then a syntax error), and not in others.
        const int builtIn = BuiltInIndex(binding.name);
        if (builtIn >= 0 && BuiltIns()[static_cast<size_t>(builtIn)].host)
            throw PacError("Too complex script: a let or const named " + Narrow(binding.name) +
                               ", as a function of the host",
                           binding.line);
        m_global.variables.emplace(binding.name, PacBinding::Declared(binding));
    }
    // Assigned with [] where the variables used emplace, so a declared function replaces the value
    // of a variable with the same name, a built-in one included.
    for (const PacFunctionCode* declaration : top.declarations)
        m_global.variables[declaration->name] =
            PacBinding::Of(PacValue::Of(NewFunction(declaration, &m_global)));
    PacValue answer;
    try
    {
        ExecuteList(top.body);
        // No line is to blame if the function is missing, and with 0 the final message names none.
        m_line = 0;
        // The host looks the function up on the global object, where no let or const is.
        const auto found = m_global.variables.find(FunctionName);
        // A let or const of the name is passed over even when it holds a function, and so is a
        // built-in assigned to the name.
        if (found == m_global.variables.end() || found->second.lexical ||
            found->second.value.type != PacValue::Object ||
            found->second.value.object->kind != PacObject::Function)
            throw PacError("Illegal script structure: no function FindProxyForURL");
        // Stands for the function's own line until its first statement runs, for a refusal that
        // arises on the way in.
        m_line = found->second.value.object->code->line;
        Arguments arguments{PacValue::Of(url), PacValue::Of(host)};
        answer = CallFunction(*found->second.value.object, arguments);
    }
    catch (const PacThrown& thrown)
    {
        // The line is the one stored when the exception was thrown; m_line may have moved on in a
        // finally block since.
        throw PacError(Uncaught(thrown.value), thrown.line);
    }
    // A function that ends without a return answers undefined and is refused here like one that
    // answers a number.
    if (!answer.IsString())
        throw PacError("Illegal script structure: FindProxyForURL answered " + Narrow(TypeOf(answer)) +
                       ", not a text");
    return answer.string;
}

// ---- Conversions --------------------------------------------------------------------

PacValue PacRun::ToPrimitive(const PacValue& value, int nesting)
{
    if (value.type != PacValue::Object)
        return value;
    PacObject& object = *value.object;
    // Such a function would have to be called in the middle of a conversion. As it is refused,
    // converting a value runs none of the script's code.
    if (object.Own(L"toString") || object.Own(L"valueOf"))
        PacUnsupported("an object with its own toString or valueOf used as a value");
    switch (object.kind)
    {
    case PacObject::Array:
        // [1,[2,3]] becomes "1,2,3". The nesting is handed on so that an array that holds itself
        // is stopped in Join.
        return Text(Join(object, L",", nesting));
    case PacObject::RegExp:
    {
        std::wstring flags;
        // The flags are written in the order g, i, m, whatever order the script gave them in.
        if (object.regexp->Global())
            flags += L'g';
        if (object.regexp->IgnoreCase())
            flags += L'i';
        if (object.regexp->Multiline())
            flags += L'm';
        const std::wstring& source = object.regexp->Source();
        if (source.empty())
            PacUnsupported("the text of an empty regular expression");
        return Text(L"/" + source + L"/" + flags);
    }
    case PacObject::Plain:
        return PacValue::Of(std::wstring(L"[object Object]"));
    case PacObject::Error:
        return Text(ErrorText(object));
    default:
        PacUnsupported("a function used as a text or a number");
    }
}

std::wstring PacRun::ToString(const PacValue& value)
{
    switch (value.type)
    {
    case PacValue::Undefined:
        return L"undefined";
    case PacValue::Null:
        return L"null";
    case PacValue::Boolean:
        return value.boolean ? L"true" : L"false";
    case PacValue::Number:
        return PacNumberToString(value.number);
    case PacValue::String:
        return value.string;
    case PacValue::Object:
        // Ends after one step, because ToPrimitive gives back something that is no object.
        // ToNumber relies on the same: [5] becomes "5" and then 5.
        return ToString(ToPrimitive(value));
    }
    return std::wstring();
}

double PacRun::ToNumber(const PacValue& value)
{
    switch (value.type)
    {
    case PacValue::Undefined:
        return NaN;
    case PacValue::Null:
        return 0;
    case PacValue::Boolean:
        return value.boolean ? 1 : 0;
    case PacValue::Number:
        return value.number;
    case PacValue::String:
        return PacStringToNumber(value.string);
    case PacValue::Object:
        return ToNumber(ToPrimitive(value));
    }
    return NaN;
}

bool PacRun::ToBoolean(const PacValue& value)
{
    switch (value.type)
    {
    case PacValue::Undefined:
    case PacValue::Null:
        return false;
    case PacValue::Boolean:
        return value.boolean;
    case PacValue::Number:
        // Zero of either sign and NaN count as false.
        return value.number != 0 && !std::isnan(value.number);
    case PacValue::String:
        return !value.string.empty();
    case PacValue::Object:
        return true;
    }
    return false;
}

std::wstring PacRun::TypeOf(const PacValue& value) const
{
    switch (value.type)
    {
    case PacValue::Undefined:
        return L"undefined";
    case PacValue::Null:
        // JavaScript answers "object" for null, and scripts test for it that way.
        return L"object";
    case PacValue::Boolean:
        return L"boolean";
    case PacValue::Number:
        return L"number";
    case PacValue::String:
        return L"string";
    case PacValue::Object:
        break;
    }
    switch (value.object->kind)
    {
    case PacObject::Function:
    case PacObject::BuiltIn:
        return L"function";
    case PacObject::RegExp:
        // Older engines call a regular expression a function.
        PacUnsupported("typeof of a regular expression");
    default:
        return L"object";
    }
}

bool PacRun::StrictEquals(const PacValue& a, const PacValue& b)
{
    if (a.type != b.type)
        return false;
    switch (a.type)
    {
    case PacValue::Undefined:
    case PacValue::Null:
        return true;
    case PacValue::Boolean:
        return a.boolean == b.boolean;
    case PacValue::Number:
        // NaN differs from itself under this comparison, just as the script expects.
        return a.number == b.number;
    case PacValue::String:
        return a.string == b.string;
    case PacValue::Object:
        // Compares identity, so two arrays with equal elements are different.
        return a.object == b.object;
    }
    return false;
}

bool PacRun::LooseEquals(const PacValue& a, const PacValue& b)
{
    if (a.type == b.type)
        return StrictEquals(a, b);
    // Null and undefined equal each other and nothing else: null == 0 is false although
    // ToNumber(null) is 0.
    if (a.IsNullish() && b.IsNullish())
        return true;
    if (a.IsNullish() || b.IsNullish())
        return false;
    if (a.type == PacValue::Number && b.type == PacValue::String)
        return a.number == PacStringToNumber(b.string);
    if (a.type == PacValue::String && b.type == PacValue::Number)
        return PacStringToNumber(a.string) == b.number;
    // A boolean becomes a number before the other side is looked at. true == "1" turns into 1 ==
    // "1", then 1 == 1, and holds; true == "true" ends with NaN and does not.
    if (a.type == PacValue::Boolean)
        return LooseEquals(PacValue::Of(a.boolean ? 1.0 : 0.0), b);
    if (b.type == PacValue::Boolean)
        return LooseEquals(a, PacValue::Of(b.boolean ? 1.0 : 0.0));
    // [5] == 5 becomes "5" == 5 and then 5 == 5. Two objects do not get here, since equal types
    // were compared above.
    if (b.type == PacValue::Object)
        return LooseEquals(a, ToPrimitive(b));
    if (a.type == PacValue::Object)
        return LooseEquals(ToPrimitive(a), b);
    return false;
}

int PacRun::Less(const PacValue& a, const PacValue& b)
{
    const PacValue x = ToPrimitive(a), y = ToPrimitive(b);
    // Two texts are compared character by character, so "10" < "9" holds while 10 < 9 does not.
    // One number among them makes it a comparison of numbers.
    if (x.IsString() && y.IsString())
        return x.string < y.string ? 1 : 0;
    const double m = ToNumber(x), n = ToNumber(y);
    // A third answer is needed so that both a < b and a >= b come out false when NaN is involved.
    if (std::isnan(m) || std::isnan(n))
        return -1;
    return m < n ? 1 : 0;
}

PacValue PacRun::BinaryOperation(PacOperator op, const PacValue& a, const PacValue& b)
{
    switch (op)
    {
    case PacOperator::Add:
    {
        // Both sides are made primitive before the choice between joining and adding: [1] + 2
        // joins "1" and "2" to "12", while true + 2 is 3.
        const PacValue x = ToPrimitive(a), y = ToPrimitive(b);
        if (x.IsString() || y.IsString())
            return Text(ToString(x) + ToString(y));
        return PacValue::Of(ToNumber(x) + ToNumber(y));
    }
    case PacOperator::Subtract:
        return PacValue::Of(ToNumber(a) - ToNumber(b));
    case PacOperator::Multiply:
        return PacValue::Of(ToNumber(a) * ToNumber(b));
    case PacOperator::Divide:
        return PacValue::Of(ToNumber(a) / ToNumber(b));
    case PacOperator::Remainder:
        // fmod keeps the sign of the left side as JavaScript does: -7 % 3 is -1.
        return PacValue::Of(std::fmod(ToNumber(a), ToNumber(b)));
    case PacOperator::ShiftLeft:
        // Shifting the unsigned value avoids overflow of a signed one, and the mask keeps the
        // count in 0..31: 1 << 31 gives -2147483648 and 1 << 32 gives 1.
        return PacValue::Of(static_cast<double>(
            static_cast<int32_t>(PacToUint32(ToNumber(a)) << (PacToUint32(ToNumber(b)) & 31))));
    case PacOperator::ShiftRight:
        // Keeps the sign, so -8 >> 1 is -4.
        return PacValue::Of(static_cast<double>(PacToInt32(ToNumber(a)) >> (PacToUint32(ToNumber(b)) & 31)));
    case PacOperator::ShiftRightUnsigned:
        // Works on the unsigned value, so -1 >>> 0 is 4294967295.
        return PacValue::Of(static_cast<double>(PacToUint32(ToNumber(a)) >> (PacToUint32(ToNumber(b)) & 31)));
    case PacOperator::BitAnd:
        return PacValue::Of(static_cast<double>(PacToInt32(ToNumber(a)) & PacToInt32(ToNumber(b))));
    case PacOperator::BitOr:
        return PacValue::Of(static_cast<double>(PacToInt32(ToNumber(a)) | PacToInt32(ToNumber(b))));
    case PacOperator::BitXor:
        return PacValue::Of(static_cast<double>(PacToInt32(ToNumber(a)) ^ PacToInt32(ToNumber(b))));
    case PacOperator::Less:
        return PacValue::Of(Less(a, b) == 1);
    case PacOperator::Greater:
        return PacValue::Of(Less(b, a) == 1);
    case PacOperator::LessEqual:
        // a <= b is asked as "b is not less than a". The test for exactly 0 leaves out -1, so a
        // comparison with NaN is false.
        return PacValue::Of(Less(b, a) == 0);
    case PacOperator::GreaterEqual:
        return PacValue::Of(Less(a, b) == 0);
    case PacOperator::InstanceOf:
        return PacValue::Of(InstanceOf(a, b));
    case PacOperator::Equal:
        return PacValue::Of(LooseEquals(a, b));
    case PacOperator::NotEqual:
        return PacValue::Of(!LooseEquals(a, b));
    case PacOperator::StrictEqual:
        return PacValue::Of(StrictEquals(a, b));
    case PacOperator::StrictNotEqual:
        return PacValue::Of(!StrictEquals(a, b));
    default:
        PacUnsupported("an operator");
    }
}

// Errors and regular expressions are instances of their constructors (every error of
// Error); of the script's own functions, which make no objects here, nothing is.
bool PacRun::InstanceOf(const PacValue& value, const PacValue& constructor)
{
    if (constructor.type != PacValue::Object ||
        (constructor.object->kind != PacObject::Function && constructor.object->kind != PacObject::BuiltIn))
        TypeError("the right side of instanceof is no function");
    const PacObject& function = *constructor.object;
    if (function.kind == PacObject::Function)
        return false;
    const std::wstring name = BuiltIns()[static_cast<size_t>(function.builtIn)].name;
    // Recognises the error constructors by the ending of their names, so a new entry in the table
    // whose name ends in "Error" is taken for one too.
    const bool error = name.size() >= 5 && name.compare(name.size() - 5, 5, L"Error") == 0;
    if (!error && name != L"RegExp")
        PacUnsupported("instanceof " + Narrow(name));
    if (value.type != PacValue::Object)
        return false;
    if (name == L"RegExp")
        return value.object->kind == PacObject::RegExp;
    // An error made by TypeError is an instance of TypeError and of Error, but not of RangeError.
    return value.object->kind == PacObject::Error && (name == L"Error" || value.object->errorName == name);
}

std::wstring PacRun::Join(PacObject& array, const std::wstring& separator, int nesting)
{
    Deeper deeper(*this);
    // An array that holds itself would join without end; engines differ on what it gives.
    if (nesting > 32)
        PacUnsupported("arrays nested too deep to join");
    std::wstring out;
    for (size_t i = 0; i < array.elements.size(); ++i)
    {
        if (i > 0)
            out += separator;
        const PacValue& element = array.elements[i];
        // Null and undefined write nothing, but their separators stay: [1,null,3] gives "1,,3".
        if (element.IsNullish())
            continue;
        out += element.type == PacValue::Object ? ToString(ToPrimitive(element, nesting + 1))
                                                : ToString(element);
        // Checked while joining, so that an array of long texts is stopped before the whole result
        // is built.
        if (out.size() > PacInterpreter::MaxTextLength)
            PacUnsupported("a text longer than " + std::to_string(PacInterpreter::MaxTextLength) +
                           " characters");
    }
    return out;
}

// Words the called expression for an error message: for a.b[0]() the callee reads "a.b[...]". What
// has no short form is called "the value".
std::wstring PacRun::Describe(const PacNode& node) const
{
    switch (node.kind)
    {
    case PacNode::Name:
        return node.text;
    case PacNode::Member:
        return Describe(*node.kids[0]) + L"." + node.text;
    case PacNode::Index:
        return Describe(*node.kids[0]) + L"[...]";
    case PacNode::Call:
        return Describe(*node.kids[0]) + L"(...)";
    default:
        return L"the value";
    }
}

// ---- Statements ---------------------------------------------------------------------

PacRun::Flow PacRun::ExecuteList(const PacNodes& nodes, size_t from)
{
    // The parameter from lets SwitchStatement skip the test that is stored as the first child of a
    // case clause.
    for (size_t i = from; i < nodes.size(); ++i)
    {
        const Flow flow = Execute(*nodes[i]);
        if (flow != Flow::Normal)
            return flow;
    }
    return Flow::Normal;
}

PacRun::Flow PacRun::Execute(const PacNode& node)
{
    // A statement the stack has no room for is refused with its own line.
    m_line = node.line;
    Deeper deeper(*this);
    switch (node.kind)
    {
    case PacNode::Var:
        // A declarator without an initialiser changes nothing: after "var x = 1; var x;" x is
        // still 1.
        for (const auto& declarator : node.kids)
            if (!declarator->kids.empty())
            {
                PacValue value = Evaluate(*declarator->kids[0]);
                // The initialiser may have run code on other lines, so a failing assignment is
                // reported at its declarator.
                m_line = declarator->line;
                PutName(declarator->text, std::move(value));
            }
        return Flow::Normal;
    case PacNode::Let:
        // The binding was made, uninitialised, when its block began.
        for (const auto& declarator : node.kids)
        {
            // Evaluated while the binding is still uninitialised, so "let x = x" throws a
            // ReferenceError. Without an initialiser the variable becomes undefined.
            PacValue value = declarator->kids.empty() ? PacValue() : Evaluate(*declarator->kids[0]);
            // Looked for in the current scope alone, because a let belongs to the block in which
            // its statement stands and not to one further out.
            PacBinding& binding = m_scope->variables.at(declarator->text);
            binding.value = std::move(value);
            binding.initialized = true;
        }
        return Flow::Normal;
    case PacNode::Throw:
    {
        PacValue value = Evaluate(*node.kids[0]);
        throw PacThrown{std::move(value), node.line};
    }
    case PacNode::Try:
        return TryStatement(node);
    // Nothing is left to do, since the function was bound when its call or the script began.
    case PacNode::FunctionDeclaration:
    case PacNode::Empty:
        return Flow::Normal;
    case PacNode::ExpressionStatement:
        Evaluate(*node.kids[0]);
        return Flow::Normal;
    case PacNode::If:
    {
        // The children are test and body pairs, with flag telling of a last else. "if, else if,
        // else" has 5 children, so (5 - 1) / 2 gives 2 pairs. A long chain is walked in this loop
        // and needs no deeper level per branch.
        const size_t pairs = (node.kids.size() - (node.flag ? 1 : 0)) / 2;
        for (size_t i = 0; i < pairs; ++i)
        {
            m_line = node.kids[2 * i]->line;
            if (ToBoolean(Evaluate(*node.kids[2 * i])))
                return Execute(*node.kids[2 * i + 1]);
        }
        return node.flag ? Execute(*node.kids.back()) : Flow::Normal;
    }
    case PacNode::Block:
    {
        BlockScope scope(*this, node.scope.get());
        return ExecuteList(node.kids);
    }
    case PacNode::Return:
        // Evaluated before the answer is stored, as calls inside the expression use m_returned for
        // their own answers.
        m_returned = node.kids.empty() ? PacValue() : Evaluate(*node.kids[0]);
        return Flow::Return;
    case PacNode::Switch:
        return SwitchStatement(node);
    case PacNode::For:
    case PacNode::While:
    case PacNode::DoWhile:
        return Loop(node);
    case PacNode::Break:
        return Flow::Break;
    case PacNode::Continue:
        return Flow::Continue;
    default:
        PacUnsupported("a statement");
    }
}

PacRun::Flow PacRun::Loop(const PacNode& node)
{
    // The three kinds of loop are brought into one form: an optional test, an optional update and
    // a body.
    const PacNode* test = nullptr;
    const PacNode* update = nullptr;
    const PacNode* body = nullptr;
    bool testFirst = true;
    // The let of a for header is a fresh binding each round when a function made in the
    // loop may keep it; a const is one binding.
    BlockScope scope(*this, node.scope.get());
    const bool freshRounds = node.scope && node.scope->closures && !node.kids[0]->flag;
    if (node.kind == PacNode::For)
    {
        const PacNode& init = *node.kids[0];
        if (init.kind != PacNode::Empty)
            Execute(init);
        // A null test stands for an omitted one, as in for (;;). Such a loop ends by break,
        // return, an exception or the time limit.
        test = node.kids[1]->kind == PacNode::Empty ? nullptr : node.kids[1].get();
        update = node.kids[2]->kind == PacNode::Empty ? nullptr : node.kids[2].get();
        body = node.kids[3].get();
    }
    else if (node.kind == PacNode::While)
    {
        test = node.kids[0].get();
        body = node.kids[1].get();
    }
    else
    {
        body = node.kids[0].get();
        test = node.kids[1].get();
        testFirst = false;
    }
    for (bool first = true;; first = false)
    {
        // Every round counts against the run's time: a loop without end is stopped.
        CheckTime();
        // The first copy is made after the initialiser has run. A function made in the initialiser
        // keeps the original scope, which the rounds no longer change.
        if (freshRounds && first)
            scope.NextRound();
        // In a do loop the test is left out in the first round alone, since the body comes before
        // it.
        if (test && (testFirst || !first))
        {
            m_line = test->line;
            if (!ToBoolean(Evaluate(*test)))
                return Flow::Normal;
        }
        const Flow flow = Execute(*body);
        // Continue needs no case of its own: like a normal end it falls through to the update
        // below.
        if (flow == Flow::Break)
            return Flow::Normal;
        if (flow == Flow::Return)
            return flow;
        // The next round's copy is made before the update, which then changes that copy.
        if (freshRounds)
            scope.NextRound();
        if (update)
            Evaluate(*update);
    }
}

PacRun::Flow PacRun::SwitchStatement(const PacNode& node)
{
    // Evaluated before the block's scope is entered, so a let inside the switch does not hide an
    // outer variable of the same name here.
    const PacValue value = Evaluate(*node.kids[0]);
    // The clauses' tests run in the clauses' block too.
    BlockScope scope(*this, node.scope.get());
    // 0 can stand for "none", because child 0 is the value under test and the clauses begin at 1.
    size_t start = 0, defaultClause = 0;
    for (size_t i = 1; i < node.kids.size(); ++i)
    {
        const PacNode& clause = *node.kids[i];
        if (clause.flag)
        {
            defaultClause = i;
            continue;
        }
        m_line = clause.line;
        // Strict comparison, so the text "1" does not match case 1. After a match the remaining
        // tests are not evaluated.
        if (StrictEquals(value, Evaluate(*clause.kids[0])))
        {
            start = i;
            break;
        }
    }
    // The default clause is considered after the cases have failed, wherever it stands. If it
    // comes before "case 2", the value 2 still starts at its own case.
    if (start == 0)
        start = defaultClause;
    if (start == 0)
        return Flow::Normal;
    // Runs on through the following clauses until one ends with a break, as fall-through requires.
    for (size_t i = start; i < node.kids.size(); ++i)
    {
        const PacNode& clause = *node.kids[i];
        const Flow flow = ExecuteList(clause.kids, clause.flag ? 0 : 1);
        if (flow == Flow::Break)
            return Flow::Normal;
        // A continue inside the switch is meant for the loop around it and is passed on, as is a
        // return.
        if (flow != Flow::Normal)
            return flow;
    }
    return Flow::Normal;
}

// ---- Names --------------------------------------------------------------------------

PacBinding* PacRun::FindVariable(const std::wstring& name)
{
    // The innermost scope wins. A let that is not yet initialised is found as well and hides an
    // outer variable of its name, so reading it throws.
    for (PacScope* scope = m_scope; scope; scope = scope->parent)
    {
        const auto found = scope->variables.find(name);
        if (found != scope->variables.end())
            return &found->second;
    }
    return nullptr;
}

PacValue PacRun::Read(const PacBinding& binding, const std::wstring& name)
{
    // A ReferenceError that the script may catch, unlike a refusal.
    if (!binding.initialized)
        ThrowError(ErrorType::ReferenceError,
                   "Reference error: " + Narrow(name) + " is used before its declaration");
    return binding.value;
}

void PacRun::NotDefined(const std::wstring& name, const char* report)
{
    // Comes before the exception, so that a script that probes for an engine's object in a try
    // block is refused and does not take the wrong branch.
    if (IsEngineGlobal(name))
        PacUnsupported(Narrow(name) + ", which this interpreter does not have");
    ThrowError(ErrorType::ReferenceError, report + Narrow(name));
}

PacValue PacRun::LookUp(const std::wstring& name)
{
    // Scopes come first, so that a script may put its own function in the place of a built-in one;
    // the three constants and the table follow.
    if (PacBinding* binding = FindVariable(name))
        return Read(*binding, name);
    if (name == L"undefined")
        return PacValue();
    if (name == L"NaN")
        return PacValue::Of(NaN);
    if (name == L"Infinity")
        return PacValue::Of(Infinity);
    const int builtIn = BuiltInIndex(name);
    if (builtIn >= 0)
        return BuiltInValue(builtIn);
    NotDefined(name, "Undefined variable ");
}

void PacRun::PutName(const std::wstring& name, PacValue value)
{
    if (PacBinding* binding = FindVariable(name))
    {
        if (!binding->initialized)
            ThrowError(ErrorType::ReferenceError,
                       "Reference error: " + Narrow(name) + " is used before its declaration");
        if (binding->kind == PacBinding::Constant)
            TypeError("assignment to the constant " + Narrow(name));
        if (binding->kind == PacBinding::FunctionName)
        {
            // A function expression's own name stays the function.
            if (m_function && m_function->strict)
                TypeError("assignment to the function's own name " + Narrow(name));
            return;
        }
        binding->value = std::move(value);
        return;
    }
    // Reached when no scope of the script has a variable of that name; a local variable called NaN
    // was already served above.
    if (name == L"undefined" || name == L"NaN" || name == L"Infinity")
        PacUnsupported("an assignment to " + Narrow(name));
    // Strict code may not make a global by assigning to it; the globals the engine has it
    // may change.
    if (m_function && m_function->strict && BuiltInIndex(name) < 0)
        NotDefined(name, "Undefined variable ");
    // Outside strict code an assignment to an unknown name makes a global variable, even from deep
    // inside a function, and it costs a cell.
    Charge(1);
    m_global.variables[name] = PacBinding::Of(std::move(value));
}

// An exception the script may catch. The run's finally blocks and catches see it; when
// none catches it, the lookup is refused with `report`.
void PacRun::ThrowError(ErrorType type, const std::string& report)
{
    // Indexed by ErrorType, so the two orders have to agree.
    static const wchar_t* const names[] = {L"TypeError", L"ReferenceError", L"RangeError", L"SyntaxError"};
    PacObject* error = NewError(names[static_cast<int>(type)]);
    error->report = report;
    // Marks the message as one the script may not read. GetProperty and ErrorText refuse it, while
    // Uncaught and LogText still show the report.
    error->engineMade = true;
    throw PacThrown{PacValue::Of(error), m_line};
}

PacObject* PacRun::NewError(const std::wstring& name)
{
    PacObject* error = NewObject(PacObject::Error);
    error->errorName = name;
    return error;
}

// Error.prototype.toString: the name, ": " and the message, either alone when the other is
// empty.
std::wstring PacRun::ErrorText(PacObject& error)
{
    // The message may itself be an error or an array, so this can be entered again through
    // ToString; the depth check ends such a chain.
    Deeper deeper(*this);
    const PacValue* ownName = error.Own(L"name");
    // A name set by the script comes before that of the constructor, unless it was set to
    // undefined.
    const std::wstring name =
        ownName && ownName->type != PacValue::Undefined ? ToString(*ownName) : error.errorName;
    const PacValue* ownMessage = error.Own(L"message");
    if (!ownMessage && error.engineMade)
        PacUnsupported("the message of an error the interpreter made (engines word it each their own way)");
    const std::wstring message =
        ownMessage && ownMessage->type != PacValue::Undefined ? ToString(*ownMessage) : std::wstring();
    if (name.empty())
        return message;
    if (message.empty())
        return name;
    return name + L": " + message;
}

// What a refusal says of an exception no catch took.
std::string PacRun::Uncaught(const PacValue& thrown)
{
    if (thrown.type == PacValue::Object)
    {
        PacObject& object = *thrown.object;
        // If the script has given the error a name or message of its own, the report no longer
        // describes it, and the text comes from LogText.
        if (object.kind == PacObject::Error && object.engineMade && !object.Own(L"message") &&
            !object.Own(L"name"))
            return object.report;
        if (object.kind == PacObject::Error)
            return "Script threw " + Narrow(LogText(thrown));
        return "Script threw an object";
    }
    // A thrown text is put in quotes, so that the message tells the text "5" from the number 5.
    if (thrown.IsString())
        return "Script threw \"" + Narrow(thrown.string) + "\"";
    return "Script threw " + Narrow(LogText(thrown));
}

// A value as a log shows it: as JavaScript writes it where it can, without running any of
// the script's code. What a script's own toString would write is refused, as it would run.
std::wstring PacRun::LogText(const PacValue& value, int nesting)
{
    if (value.type != PacValue::Object)
        return value.IsString() ? value.string : ToString(value);
    PacObject& object = *value.object;
    if (object.Own(L"toString") || object.Own(L"valueOf"))
        PacUnsupported("an object with its own toString or valueOf used as a value");
    switch (object.kind)
    {
    case PacObject::Function:
        return L"function " + (object.code->name.empty() ? std::wstring(L"(anonymous)") : object.code->name);
    case PacObject::BuiltIn:
        return std::wstring(L"function ") + BuiltIns()[static_cast<size_t>(object.builtIn)].name;
    case PacObject::RegExp:
        return L"/" + object.regexp->Source() + L"/" + object.regexp->Flags();
    case PacObject::Error:
    {
        const PacValue* name = object.Own(L"name");
        const PacValue* message = object.Own(L"message");
        // The interpreter's own report names the kind of error.
        if (object.engineMade && !name && !message)
            return CUtils::StringUTF8ToWstring(object.report);
        // Beyond four levels the name falls back to that of the constructor and the message is
        // left out, which ends an error that is its own message.
        const std::wstring nameText = name && nesting < 4 ? LogText(*name, nesting + 1) : object.errorName;
        const std::wstring messageText =
            message && nesting < 4 ? LogText(*message, nesting + 1) : std::wstring();
        return messageText.empty() ? nameText : nameText + L": " + messageText;
    }
    case PacObject::Array:
    {
        if (nesting >= 4)
            return L"...";
        std::wstring out;
        // Stops as soon as the text is longer than what Alert writes, so a huge array is not gone
        // through for a line that is cut.
        for (size_t i = 0; i < object.elements.size() && out.size() <= MaxAlertLength; ++i)
        {
            if (i > 0)
                out += L',';
            if (!object.elements[i].IsNullish())
                out += LogText(object.elements[i], nesting + 1);
        }
        return out;
    }
    default:
        return L"[object Object]";
    }
}

PacRun::Flow PacRun::TryStatement(const PacNode& node)
{
    const PacNode& block = *node.kids[0];
    const PacNode& handler = *node.kids[1];
    const PacNode& finalizer = *node.kids[2];
    Flow flow = Flow::Normal;
    std::optional<PacThrown> pending;
    try
    {
        flow = Execute(block);
    }
    catch (PacThrown& thrown)
    {
        // By now the unwinding has put scope and function back. A PacError is not caught here, so
        // it passes and the finally block does not run for it.
        pending = std::move(thrown);
    }
    if (pending && handler.kind != PacNode::Empty)
    {
        PacThrown caught = std::move(*pending);
        // Cleared before the handler runs, so that what is pending afterwards is an exception from
        // the handler itself.
        pending.reset();
        try
        {
            m_line = handler.line;
            // The binding and the block's own let and const are one scope.
            BlockScope scope(*this, nullptr);
            PacScope& inside = scope.Enter(*handler.scope);
            // The text is empty for a catch without a name, and the caught value is then dropped.
            if (!node.text.empty())
                inside.variables[node.text] = PacBinding::Of(std::move(caught.value));
            Deeper deeper(*this);
            flow = ExecuteList(handler.kids);
        }
        catch (PacThrown& thrown)
        {
            // Kept and not thrown on at once, because the finally block has to run first.
            pending = std::move(thrown);
        }
    }
    if (finalizer.kind == PacNode::Empty)
    {
        if (pending)
            throw std::move(*pending);
        return flow;
    }
    // A finally that ends by itself lets the try's ending stand (its answer, its
    // exception); one that returns, breaks or throws replaces it.
    PacValue returned = m_returned;
    const Flow ending = Execute(finalizer);
    // For "try { return 1; } finally { return 2; }" this passes on the second return, and a
    // pending exception is dropped with it.
    if (ending != Flow::Normal)
        return ending;
    // A function called in the finally block uses m_returned for its own answer and moves it out,
    // so the saved value is put back before the return travels on.
    m_returned = std::move(returned);
    if (pending)
        throw std::move(*pending);
    return flow;
}

// ---- Expressions --------------------------------------------------------------------

PacValue PacRun::Evaluate(const PacNode& node)
{
    // Each nested expression costs a level, so a deeply nested one is refused before it runs out
    // of stack.
    Deeper deeper(*this);
    switch (node.kind)
    {
    case PacNode::NumberLiteral:
        return PacValue::Of(node.number);
    case PacNode::StringLiteral:
        return PacValue::Of(node.text);
    case PacNode::BooleanLiteral:
        return PacValue::Of(node.flag);
    case PacNode::NullLiteral:
        return PacValue::NullValue();
    case PacNode::RegExpLiteral:
        // Each evaluation makes a new object (its own lastIndex), as current engines do.
        return PacValue::Of(NewRegExp(node.regexp));
    case PacNode::Name:
        m_line = node.line;
        return LookUp(node.text);
    case PacNode::ArrayLiteral:
    {
        std::vector<PacValue> elements;
        elements.reserve(node.kids.size());
        for (const auto& kid : node.kids)
        {
            // A literal may be as long as the script: it counts against the run's time.
            CheckTime();
            elements.push_back(Evaluate(*kid));
        }
        return PacValue::Of(NewArray(std::move(elements)));
    }
    case PacNode::ObjectLiteral:
    {
        PacObject* object = NewObject(PacObject::Plain);
        for (size_t i = 0; i < node.kids.size(); ++i)
        {
            // Each property is looked for among those before it: a long literal counts
            // against the run's time.
            CheckTime();
            PacValue value = Evaluate(*node.kids[i]);
            // In { a: 1, a: 2 } the second value replaces the first, so one property a with the
            // value 2 is left and one cell is charged.
            if (PacValue* own = object->Own(node.keys[i]))
                *own = std::move(value);
            else
            {
                Charge(1);
                object->Add(node.keys[i], std::move(value));
            }
        }
        return PacValue::Of(object);
    }
    case PacNode::FunctionExpression:
    {
        PacScope* closure = m_scope;
        // A named function expression sees its own name, in a scope of its own.
        if (!node.function->name.empty())
            closure = NewScope(m_scope);
        // The closure is the scope of the name just made, or the current scope for an anonymous
        // function. Through it the function can call itself.
        PacObject* function = NewFunction(node.function, closure);
        if (!node.function->name.empty())
            closure->variables[node.function->name] =
                PacBinding::Of(PacValue::Of(function), PacBinding::FunctionName);
        return PacValue::Of(function);
    }
    case PacNode::Unary:
    {
        const PacNode& operand = *node.kids[0];
        if (node.op == PacOperator::Typeof)
        {
            // Lists the places where LookUp finds a name. The two must stay in step, or typeof
            // would refuse a name that can be read.
            if (operand.kind == PacNode::Name && !FindVariable(operand.text) &&
                operand.text != L"undefined" && operand.text != L"NaN" && operand.text != L"Infinity" &&
                BuiltInIndex(operand.text) < 0)
            {
                m_line = node.line;
                // What an engine has besides the PAC functions differs from one to another.
                PacUnsupported("typeof of a name the script does not define (" + Narrow(operand.text) + ")");
            }
            return PacValue::Of(TypeOf(Evaluate(operand)));
        }
        // The operand may have moved the line, so it is set again before a conversion that can
        // fail.
        const PacValue value = Evaluate(operand);
        m_line = node.line;
        switch (node.op)
        {
        case PacOperator::Not:
            return PacValue::Of(!ToBoolean(value));
        case PacOperator::Negate:
            return PacValue::Of(-ToNumber(value));
        case PacOperator::Plus:
            return PacValue::Of(ToNumber(value));
        case PacOperator::BitNot:
            return PacValue::Of(static_cast<double>(~PacToInt32(ToNumber(value))));
        case PacOperator::Void:
            return PacValue();
        default:
            PacUnsupported("an operator");
        }
    }
    case PacNode::Update:
        return EvaluateUpdate(node);
    case PacNode::Binary:
    {
        PacValue value = Evaluate(*node.kids[0]);
        // Operator i joins the result so far with child i + 1, from left to right: 1 + 2 + "3" is
        // 3 and then "33". A long chain of texts stays on one level of depth.
        for (size_t i = 0; i < node.ops.size(); ++i)
        {
            const PacValue right = Evaluate(*node.kids[i + 1]);
            m_line = node.line;
            value = BinaryOperation(node.ops[i], value, right);
        }
        return value;
    }
    case PacNode::Logical:
    {
        // The first operand that decides is the value; the rest is never evaluated.
        const bool stopWhen = node.op == PacOperator::Or;
        // The last operand is left to the return below, which gives it back untested. The result
        // is the operand itself and not a boolean: "" || "DIRECT" is "DIRECT".
        for (size_t i = 0; i + 1 < node.kids.size(); ++i)
        {
            PacValue value = Evaluate(*node.kids[i]);
            if (ToBoolean(value) == stopWhen)
                return value;
        }
        return Evaluate(*node.kids.back());
    }
    case PacNode::Conditional:
        return ToBoolean(Evaluate(*node.kids[0])) ? Evaluate(*node.kids[1]) : Evaluate(*node.kids[2]);
    case PacNode::Assign:
        return EvaluateAssign(node);
    case PacNode::Call:
        return EvaluateCall(node);
    case PacNode::New:
        return Construct(node);
    case PacNode::Member:
    {
        const PacValue base = Evaluate(*node.kids[0]);
        m_line = node.line;
        return GetProperty(base, node.text);
    }
    case PacNode::Index:
    {
        const PacValue base = Evaluate(*node.kids[0]);
        const PacValue key = Evaluate(*node.kids[1]);
        m_line = node.line;
        // Tested before the key becomes a text, so that a missing base is reported and not a key
        // that cannot be converted.
        if (base.IsNullish())
            TypeError("cannot read a property of " + Narrow(ToString(base)));
        // Keys end up as texts, so a[1] and a["1"] name the same element.
        return GetProperty(base, ToString(PropertyKey(key)));
    }
    case PacNode::Sequence:
    {
        PacValue value;
        for (const auto& kid : node.kids)
            value = Evaluate(*kid);
        return value;
    }
    default:
        PacUnsupported("an expression");
    }
}

PacValue PacRun::Construct(const PacNode& node)
{
    // A name that one of the script's scopes holds is refused even if its value is a built-in
    // function.
    if (FindVariable(node.text))
        PacUnsupported("new of a function of the script");
    Arguments arguments;
    for (const auto& kid : node.kids)
        arguments.push_back(Evaluate(*kid));
    m_line = node.line;
    if (node.text != L"RegExp")
    {
        const int builtIn = BuiltInIndex(node.text);
        return (this->*BuiltIns()[static_cast<size_t>(builtIn)].function)(arguments);
    }
    // new RegExp(r) copies r where RegExp(r) gives r itself.
    if (!arguments.empty() && arguments[0].type == PacValue::Object &&
        arguments[0].object->kind == PacObject::RegExp)
    {
        // Older engines refuse flags beside a regular expression, newer ones take them.
        if (arguments.size() > 1 && arguments[1].type != PacValue::Undefined)
            PacUnsupported("new RegExp of a regular expression with flags");
        // The copy shares the compiled pattern and starts with its own lastIndex at 0.
        return PacValue::Of(NewRegExp(arguments[0].object->regexp));
    }
    return RegExpFunction(arguments);
}

PacValue PacRun::PropertyKey(const PacValue& key)
{
    // Turns an object used as a key into its text and leaves other values as they are; the callers
    // apply ToString afterwards.
    if (key.type == PacValue::Object)
        return PacValue::Of(ToString(ToPrimitive(key)));
    return key;
}

PacValue PacRun::EvaluateUpdate(const PacNode& node)
{
    const PacNode& target = *node.kids[0];
    const double delta = node.op == PacOperator::Increment ? 1 : -1;
    PacValue base;
    std::wstring key;
    double old = 0;
    if (target.kind == PacNode::Name)
    {
        m_line = node.line;
        // Converted before the change, so that a text counts as its number: with x at "5", x++
        // answers 5 and leaves 6, where adding 1 to the text would give "51".
        old = ToNumber(LookUp(target.text));
        PutName(target.text, PacValue::Of(old + delta));
    }
    else
    {
        // Base and key are evaluated once and used for reading and writing, so a call inside the
        // brackets runs a single time.
        base = Evaluate(*target.kids[0]);
        key = target.kind == PacNode::Member ? target.text : ToString(PropertyKey(Evaluate(*target.kids[1])));
        m_line = node.line;
        old = ToNumber(GetProperty(base, key));
        PutProperty(base, key, PacValue::Of(old + delta));
    }
    // The flag marks the form with the operator in front, which answers the new value; the other
    // form answers the old one as a number.
    return PacValue::Of(node.flag ? old + delta : old);
}

PacValue PacRun::EvaluateAssign(const PacNode& node)
{
    const PacNode& target = *node.kids[0];
    const PacNode& source = *node.kids[1];
    if (target.kind == PacNode::Name)
    {
        PacValue value;
        if (node.op == PacOperator::None)
            value = Evaluate(source);
        else
        {
            m_line = node.line;
            // Read before the right side runs: with x at 1, x += (x = 5) adds 1 and 5 and leaves
            // 6.
            const PacValue old = LookUp(target.text);
            const PacValue right = Evaluate(source);
            m_line = node.line;
            value = BinaryOperation(node.op, old, right);
        }
        m_line = node.line;
        PutName(target.text, value);
        // The value assigned is the value of the expression, which lets a = b = 1 set both.
        return value;
    }
    const PacValue base = Evaluate(*target.kids[0]);
    // The key is worked out before the right side, from left to right, and is not evaluated again
    // for the write.
    const std::wstring key =
        target.kind == PacNode::Member ? target.text : ToString(PropertyKey(Evaluate(*target.kids[1])));
    PacValue value;
    if (node.op == PacOperator::None)
        value = Evaluate(source);
    else
    {
        m_line = node.line;
        // As with a plain name, the old value is taken before the right side can change it.
        const PacValue old = GetProperty(base, key);
        const PacValue right = Evaluate(source);
        m_line = node.line;
        value = BinaryOperation(node.op, old, right);
    }
    m_line = node.line;
    PutProperty(base, key, value);
    return value;
}

PacValue PacRun::EvaluateCall(const PacNode& node)
{
    const PacNode& callee = *node.kids[0];
    Arguments arguments;
    // Shared by the kinds of callee below, since each has something to do before its arguments are
    // evaluated.
    auto evaluateArguments = [&]
    {
        arguments.reserve(node.kids.size() - 1);
        for (size_t i = 1; i < node.kids.size(); ++i)
            arguments.push_back(Evaluate(*node.kids[i]));
        // Arguments may span lines or call functions, so the line of the call is set again for an
        // error in the call itself.
        m_line = node.line;
    };
    if (callee.kind == PacNode::Member || callee.kind == PacNode::Index)
    {
        // Evaluated once and handed to CallMethod, because a.b().c() must not call b a second
        // time.
        const PacValue base = Evaluate(*callee.kids[0]);
        const std::wstring name =
            callee.kind == PacNode::Member ? callee.text : ToString(PropertyKey(Evaluate(*callee.kids[1])));
        evaluateArguments();
        if (base.IsNullish())
            TypeError("cannot call " + Narrow(name) + " of " + Narrow(ToString(base)));
        return CallMethod(base, name, arguments);
    }
    if (callee.kind == PacNode::Name)
    {
        m_line = node.line;
        if (PacBinding* binding = FindVariable(callee.text))
        {
            // A copy taken before the arguments run, so an argument that assigns to the function's
            // name does not change which function is called.
            const PacValue function = Read(*binding, callee.text);
            evaluateArguments();
            return CallValue(function, arguments, callee.text);
        }
        const int builtIn = BuiltInIndex(callee.text);
        if (builtIn < 0)
            NotDefined(callee.text, "Undefined function ");
        evaluateArguments();
        // CallFunction makes this check for other calls; the direct way to a built-in goes past
        // it.
        CheckTime();
        // Called without making an object for the function, which BuiltInValue does only when it
        // is used as a value.
        return (this->*BuiltIns()[static_cast<size_t>(builtIn)].function)(arguments);
    }
    const PacValue function = Evaluate(callee);
    evaluateArguments();
    return CallValue(function, arguments, Describe(callee));
}

PacValue PacRun::CallValue(const PacValue& callee, Arguments& arguments, const std::wstring& name)
{
    // A TypeError that the script may catch. The name is narrowed for the message, as it comes
    // from the script.
    if (callee.type != PacValue::Object ||
        (callee.object->kind != PacObject::Function && callee.object->kind != PacObject::BuiltIn))
        TypeError(Narrow(name) + " is not a function");
    return CallFunction(*callee.object, arguments);
}

PacValue PacRun::CallFunction(PacObject& function, Arguments& arguments)
{
    CheckTime();
    // Built-in functions take the arguments as they are and need neither a scope nor a frame.
    if (function.kind == PacObject::BuiltIn)
        return (this->*BuiltIns()[static_cast<size_t>(function.builtIn)].function)(arguments);
    Deeper deeper(*this);
    const PacFunctionCode& code = *function.code;
    // A scope that a function made inside may keep outlives the call; others end with it.
    PacScope local;
    // The scope on the C++ stack costs nothing and is enough if no function made inside can refer
    // to it later.
    PacScope* scope = code.makesClosures ? NewScope(function.closure) : &local;
    scope->parent = function.closure;
    // Missing arguments become undefined, and those beyond the parameters are dropped.
    for (size_t i = 0; i < code.parameters.size(); ++i)
        scope->variables[code.parameters[i]] =
            PacBinding::Of(i < arguments.size() ? arguments[i] : PacValue());
    // With emplace a variable that has the name of a parameter keeps the argument: "function f(a)
    // { var a; }" leaves a as passed.
    for (const std::wstring& name : code.variables)
        scope->variables.emplace(name, PacBinding());
    // Overwrites a parameter or variable of the same name, because declared functions take
    // precedence on entry.
    for (const PacFunctionCode* declaration : code.declarations)
        scope->variables[declaration->name] = PacBinding::Of(PacValue::Of(NewFunction(declaration, scope)));
    for (const PacLexicalScope::Binding& binding : code.lexical.bindings)
        scope->variables.emplace(binding.name, PacBinding::Declared(binding));
    // Made after the scope is filled, so a limit hit while filling it is still reported at the
    // caller's line.
    CallFrame frame(*this, scope, &code);
    // A body that runs to its end without a return gives undefined.
    if (ExecuteList(code.body) != Flow::Return)
        return PacValue();
    return std::move(m_returned);
}

// ---- Properties ---------------------------------------------------------------------

PacValue PacRun::GetProperty(const PacValue& base, const std::wstring& key)
{
    switch (base.type)
    {
    case PacValue::Undefined:
    case PacValue::Null:
        TypeError("cannot read " + Narrow(key) + " of " + Narrow(ToString(base)));
    case PacValue::String:
    {
        if (key == L"length")
            return PacValue::Of(static_cast<double>(base.string.size()));
        uint32_t index = 0;
        // "abc"[1] is "b", and "abc"[5] is undefined rather than an error.
        if (PacArrayIndex(key, index))
            return index < base.string.size() ? PacValue::Of(std::wstring(1, base.string[index]))
                                              : PacValue();
        PacUnsupported("the property " + Narrow(key) + " of a text");
    }
    case PacValue::Object:
        break;
    default:
        PacUnsupported("the property " + Narrow(key) + " of a " + Narrow(TypeOf(base)));
    }
    PacObject& object = *base.object;
    switch (object.kind)
    {
    case PacObject::Array:
    {
        if (key == L"length")
            return PacValue::Of(static_cast<double>(object.elements.size()));
        uint32_t index = 0;
        if (PacArrayIndex(key, index))
            return index < object.elements.size() ? object.elements[index] : PacValue();
        // Arrays that come from a match carry the properties index and input besides their
        // elements.
        if (PacValue* own = object.Own(key))
            return *own;
        PacUnsupported("the property " + Narrow(key) + " of an array");
    }
    case PacObject::Plain:
        if (PacValue* own = object.Own(key))
            return *own;
        // Asked after the own properties. A name that is not inherited gives undefined, the usual
        // answer for a missing property.
        if (IsInheritedName(key))
            PacUnsupported("the inherited property " + Narrow(key));
        return PacValue();
    case PacObject::Error:
        if (PacValue* own = object.Own(key))
            return *own;
        if (key == L"name")
            return PacValue::Of(object.errorName);
        if (key == L"message")
        {
            if (object.engineMade)
                PacUnsupported(
                    "the message of an error the interpreter made (engines word it each their own way)");
            // An error that the script made without a message has the empty text as its message.
            return PacValue::Of(std::wstring());
        }
        // Engines give errors properties of their own (stack, lineNumber, fileName, ...).
        PacUnsupported("the property " + Narrow(key) + " of an error");
    case PacObject::RegExp:
        if (key == L"source")
        {
            // Engines write the empty pattern each in its own way ("", "(?:)").
            if (object.regexp->Source().empty())
                PacUnsupported("the source of an empty regular expression");
            return PacValue::Of(object.regexp->Source());
        }
        if (key == L"global")
            return PacValue::Of(object.regexp->Global());
        if (key == L"ignoreCase")
            return PacValue::Of(object.regexp->IgnoreCase());
        if (key == L"multiline")
            return PacValue::Of(object.regexp->Multiline());
        if (key == L"lastIndex")
            return object.lastIndex;
        PacUnsupported("the property " + Narrow(key) + " of a regular expression");
    default:
        PacUnsupported("the property " + Narrow(key) + " of a function");
    }
}

void PacRun::PutProperty(const PacValue& base, const std::wstring& key, PacValue value)
{
    if (base.IsNullish())
        TypeError("cannot set " + Narrow(key) + " of " + Narrow(ToString(base)));
    if (base.type != PacValue::Object)
        PacUnsupported("setting the property " + Narrow(key) + " of a " + Narrow(TypeOf(base)));
    PacObject& object = *base.object;
    switch (object.kind)
    {
    case PacObject::Array:
    {
        uint32_t index = 0;
        if (PacArrayIndex(key, index))
        {
            // An index below the length replaces, and one equal to it appends and pays a cell.
            // With two elements, a[2] = x grows the array, while a[3] = x is refused.
            if (index < object.elements.size())
                object.elements[index] = std::move(value);
            else if (index == object.elements.size())
            {
                Charge(1);
                object.elements.push_back(std::move(value));
            }
            else
                PacUnsupported("an array with holes");
            return;
        }
        if (key == L"length")
        {
            const double length = ToNumber(value);
            // A valid length survives the round trip through an unsigned 32-bit number; -1, 1.5
            // and NaN do not.
            if (length != static_cast<double>(PacToUint32(length)))
                ThrowError(ErrorType::RangeError, "Range error: an invalid array length");
            if (length > static_cast<double>(object.elements.size()))
                PacUnsupported("an array with holes");
            // The array can just get shorter here, which drops the elements at its end.
            object.elements.resize(static_cast<size_t>(length));
            return;
        }
        PacUnsupported("setting the property " + Narrow(key) + " of an array");
    }
    case PacObject::Plain:
    case PacObject::Error:
        // Assigning it would change what the object inherits in an engine, and there is no
        // inheritance here to change.
        if (key == L"__proto__")
            PacUnsupported("the property __proto__");
        if (PacValue* own = object.Own(key))
            *own = std::move(value);
        else
        {
            Charge(1);
            object.Add(key, std::move(value));
        }
        return;
    case PacObject::RegExp:
        if (key == L"lastIndex")
        {
            // Stored without conversion, so reading it back gives what the script assigned.
            object.lastIndex = std::move(value);
            return;
        }
        PacUnsupported("setting the property " + Narrow(key) + " of a regular expression");
    default:
        PacUnsupported("setting the property " + Narrow(key) + " of a function");
    }
}

PacValue PacRun::CallMethod(const PacValue& base, const std::wstring& name, Arguments& arguments)
{
    CheckTime();
    switch (base.type)
    {
    case PacValue::String:
        return StringMethod(base.string, name, arguments);
    case PacValue::Number:
        // Other bases are refused and not answered in base ten.
        if (name == L"toString" &&
            (arguments.empty() || (arguments[0].IsNumber() && arguments[0].number == 10)))
            return PacValue::Of(PacNumberToString(base.number));
        PacUnsupported("the method " + Narrow(name) + " of a number");
    case PacValue::Boolean:
        if (name == L"toString")
            return PacValue::Of(std::wstring(base.boolean ? L"true" : L"false"));
        PacUnsupported("the method " + Narrow(name) + " of a boolean");
    case PacValue::Object:
        break;
    default:
        TypeError("cannot call " + Narrow(name) + " of " + Narrow(ToString(base)));
    }
    PacObject& object = *base.object;
    switch (object.kind)
    {
    case PacObject::Array:
    {
        // An element called as a method is the element's function.
        uint32_t index = 0;
        // An own property or an index goes on to the general call at the end, so a function that
        // the script stored in the array can be called.
        if (!object.Own(name) && !PacArrayIndex(name, index))
            return ArrayMethod(object, name, arguments);
        break;
    }
    case PacObject::RegExp:
        return RegExpMethod(object, name, arguments);
    case PacObject::Plain:
        // An own property called hasOwnProperty takes precedence. Without an argument the name
        // tested is "undefined".
        if (!object.Own(name) && name == L"hasOwnProperty")
            return PacValue::Of(
                object.Own(ToString(PropertyKey(arguments.empty() ? PacValue() : arguments[0]))) != nullptr);
        break;
    case PacObject::Error:
        if (!object.Own(name) && name == L"toString")
            return Text(ErrorText(object));
        break;
    default:
        PacUnsupported("the method " + Narrow(name) + " of a function");
    }
    // Calls the function that the property holds; a value that is no function ends in CallValue's
    // TypeError.
    return CallValue(GetProperty(base, name), arguments, name);
}

// ---- String methods -----------------------------------------------------------------

namespace
{
const PacValue& Arg(const std::vector<PacValue>& arguments, size_t index)
{
    // Missing arguments read as undefined, so the methods need no checks of the argument count.
    // The shared value lives as long as the program, which makes returning a reference valid.
    static const PacValue undefined;
    return index < arguments.size() ? arguments[index] : undefined;
}
} // namespace

PacValue PacRun::StringMethod(const std::wstring& text, const std::wstring& name, Arguments& a)
{
    const size_t length = text.size();
    if (name == L"charAt" || name == L"charCodeAt")
    {
        // A missing argument becomes NaN and then 0, so charAt() gives the first character.
        // Outside the text charAt answers "" and charCodeAt NaN.
        const double position = ToInteger(ToNumber(Arg(a, 0)));
        const bool inside = position >= 0 && position < static_cast<double>(length);
        if (name == L"charAt")
            return PacValue::Of(inside ? std::wstring(1, text[static_cast<size_t>(position)])
                                       : std::wstring());
        return PacValue::Of(inside ? static_cast<double>(text[static_cast<size_t>(position)]) : NaN);
    }
    if (name == L"indexOf")
    {
        const std::wstring search = ToString(Arg(a, 0));
        // A start beyond the end is brought back to the length, where the empty text is still
        // found and another one is not.
        const size_t start = Clamp(ToInteger(ToNumber(Arg(a, 1))), length);
        const size_t found = text.find(search, start);
        return PacValue::Of(found == std::wstring::npos ? -1.0 : static_cast<double>(found));
    }
    if (name == L"lastIndexOf")
    {
        const std::wstring search = ToString(Arg(a, 0));
        const double position = ToNumber(Arg(a, 1));
        // Without a position the search begins at the end of the text, while the general rule
        // would turn NaN into 0 and look at the beginning alone.
        const size_t start = std::isnan(position) ? length : Clamp(ToInteger(position), length);
        const size_t found = text.rfind(search, start);
        return PacValue::Of(found == std::wstring::npos ? -1.0 : static_cast<double>(found));
    }
    if (name == L"substring")
    {
        size_t start = Clamp(ToInteger(ToNumber(Arg(a, 0))), length);
        size_t end =
            Arg(a, 1).type == PacValue::Undefined ? length : Clamp(ToInteger(ToNumber(Arg(a, 1))), length);
        // substring exchanges bounds in the wrong order: "abcdef".substring(4, 1) is "bcd". slice
        // gives an empty text there.
        if (start > end)
            std::swap(start, end);
        return PacValue::Of(text.substr(start, end - start));
    }
    if (name == L"substr")
    {
        double start = ToInteger(ToNumber(Arg(a, 0)));
        // A negative start counts from the end: for "abcdef".substr(-3, 2) it becomes 3, and the
        // result is "de". One that reaches before the beginning becomes 0.
        if (start < 0)
            start = std::max(static_cast<double>(length) + start, 0.0);
        const double count =
            Arg(a, 1).type == PacValue::Undefined ? Infinity : ToInteger(ToNumber(Arg(a, 1)));
        // Limits the count to what lies behind the start. A start beyond the end leaves 0, so the
        // call of substr below, which would throw for it, is not reached.
        const double take = std::min(std::max(count, 0.0), static_cast<double>(length) -
                                                               std::min(start, static_cast<double>(length)));
        if (take <= 0)
            return PacValue::Of(std::wstring());
        return PacValue::Of(text.substr(static_cast<size_t>(start), static_cast<size_t>(take)));
    }
    if (name == L"slice")
    {
        auto relative = [&](const PacValue& value, double fallback)
        {
            // Negative positions count from the end: "abcdef".slice(-3, -1) covers 3 to 5 and
            // gives "de".
            const double position = value.type == PacValue::Undefined ? fallback : ToInteger(ToNumber(value));
            return position < 0 ? Clamp(static_cast<double>(length) + position, length)
                                : Clamp(position, length);
        };
        const size_t start = relative(Arg(a, 0), 0);
        const size_t end = relative(Arg(a, 1), static_cast<double>(length));
        return PacValue::Of(start < end ? text.substr(start, end - start) : std::wstring());
    }
    if (name == L"toLowerCase" || name == L"toUpperCase")
    {
        // Case outside ASCII follows tables that engines do not share.
        if (!IsAscii(text))
            PacUnsupported("changing the case of a text outside ASCII");
        std::wstring out = text;
        const bool lower = name == L"toLowerCase";
        for (wchar_t& c : out)
        {
            // In ASCII a small letter lies 32 above its capital: 'A' is 65 and 'a' is 97.
            if (lower && c >= L'A' && c <= L'Z')
                c = static_cast<wchar_t>(c + 32);
            else if (!lower && c >= L'a' && c <= L'z')
                c = static_cast<wchar_t>(c - 32);
        }
        return PacValue::Of(std::move(out));
    }
    if (name == L"trim")
    {
        size_t begin = 0, end = length;
        // The two loops cannot cross: on a text of blanks the first one stops at the end and the
        // second does nothing, which leaves "".
        while (begin < end && (PacIsWhiteSpace(text[begin]) || PacIsLineTerminator(text[begin])))
            ++begin;
        while (end > begin && (PacIsWhiteSpace(text[end - 1]) || PacIsLineTerminator(text[end - 1])))
            --end;
        return PacValue::Of(text.substr(begin, end - begin));
    }
    if (name == L"split")
        return Split(text, a);
    if (name == L"replace")
        return Replace(text, a);
    if (name == L"match" || name == L"search")
    {
        PacObject* regexp = ToRegExp(Arg(a, 0));
        if (name == L"search")
        {
            std::vector<int> captures;
            // Searches from the beginning whatever lastIndex holds, and does not change it.
            const bool found = regexp->regexp->Search(text, 0, captures, RegExpProgress());
            return PacValue::Of(found ? static_cast<double>(captures[0]) : -1.0);
        }
        // Without the g flag match is the same as exec and answers the groups; with it the whole
        // matches are collected.
        if (!regexp->regexp->Global())
            return Exec(*regexp, text);
        std::vector<PacValue> matches;
        size_t at = 0;
        std::vector<int> captures;
        while (at <= length && regexp->regexp->Search(text, at, captures, RegExpProgress()))
        {
            Charge(1);
            matches.push_back(Text(text.substr(static_cast<size_t>(captures[0]),
                                               static_cast<size_t>(captures[1] - captures[0]))));
            at = static_cast<size_t>(captures[1]) + (captures[1] == captures[0] ? 1 : 0);
        }
        regexp->lastIndex = PacValue::Of(0.0);
        if (matches.empty())
            return PacValue::NullValue();
        return PacValue::Of(NewArray(std::move(matches)));
    }
    if (name == L"concat")
    {
        std::wstring out = text;
        for (const PacValue& value : a)
            out += ToString(value);
        // Made through Text, since the joined parts can be longer than what the limits allow.
        return Text(std::move(out));
    }
    if (name == L"startsWith" || name == L"endsWith" || name == L"includes")
    {
        if (Arg(a, 0).type == PacValue::Object && Arg(a, 0).object->kind == PacObject::RegExp)
            TypeError(Narrow(name) + " of a regular expression");
        const std::wstring search = ToString(Arg(a, 0));
        if (name == L"endsWith")
        {
            const size_t end = Arg(a, 1).type == PacValue::Undefined
                                   ? length
                                   : Clamp(ToInteger(ToNumber(Arg(a, 1))), length);
            // The length is compared first, as the subtraction would wrap around for a search text
            // longer than the part examined.
            return PacValue::Of(search.size() <= end &&
                                text.compare(end - search.size(), search.size(), search) == 0);
        }
        const size_t start = Clamp(ToInteger(ToNumber(Arg(a, 1))), length);
        if (name == L"startsWith")
            return PacValue::Of(text.compare(start, search.size(), search) == 0 &&
                                start + search.size() <= length);
        return PacValue::Of(text.find(search, start) != std::wstring::npos);
    }
    if (name == L"toString" || name == L"valueOf")
        return PacValue::Of(text);
    PacUnsupported("the method " + Narrow(name) + " of a text");
}

PacValue PacRun::ArrayMethod(PacObject& array, const std::wstring& name, Arguments& a)
{
    std::vector<PacValue>& elements = array.elements;
    if (name == L"push")
    {
        // Paid for before the elements are added, so a refused push leaves the array as it was.
        Charge(a.size());
        for (PacValue& value : a)
            elements.push_back(std::move(value));
        return PacValue::Of(static_cast<double>(elements.size()));
    }
    if (name == L"pop")
    {
        if (elements.empty())
            return PacValue();
        PacValue last = std::move(elements.back());
        elements.pop_back();
        return last;
    }
    if (name == L"join" || name == L"toString")
    {
        // toString ignores its arguments and joins with commas, and so does join without a
        // separator.
        const std::wstring separator = name == L"join" && Arg(a, 0).type != PacValue::Undefined
                                           ? ToString(Arg(a, 0))
                                           : std::wstring(L",");
        return Text(Join(array, separator, 0));
    }
    if (name == L"indexOf")
    {
        const double length = static_cast<double>(elements.size());
        double start = ToInteger(ToNumber(Arg(a, 1)));
        if (start < 0)
            start = std::max(length + start, 0.0);
        // Compares strictly, so the text "1" is not found by the number 1, and NaN is not found at
        // all. A start beyond the end skips the loop.
        for (size_t i = static_cast<size_t>(std::min(start, length)); i < elements.size(); ++i)
            if (StrictEquals(elements[i], Arg(a, 0)))
                return PacValue::Of(static_cast<double>(i));
        return PacValue::Of(-1.0);
    }
    if (name == L"slice")
    {
        const double length = static_cast<double>(elements.size());
        auto relative = [&](const PacValue& value, double fallback)
        {
            const double position = value.type == PacValue::Undefined ? fallback : ToInteger(ToNumber(value));
            return position < 0 ? Clamp(length + position, elements.size())
                                : Clamp(position, elements.size());
        };
        const size_t start = relative(Arg(a, 0), 0), end = relative(Arg(a, 1), length);
        std::vector<PacValue> out;
        // A start at or after the end copies nothing and gives an empty array.
        for (size_t i = start; i < end; ++i)
            out.push_back(elements[i]);
        return PacValue::Of(NewArray(std::move(out)));
    }
    if (name == L"concat")
    {
        std::vector<PacValue> out = elements;
        for (const PacValue& value : a)
        {
            // Arrays among the arguments are opened by one level: [1].concat([2, [3]]) gives 1, 2
            // and the inner array [3].
            if (value.type == PacValue::Object && value.object->kind == PacObject::Array)
                out.insert(out.end(), value.object->elements.begin(), value.object->elements.end());
            else
                out.push_back(value);
        }
        return PacValue::Of(NewArray(std::move(out)));
    }
    PacUnsupported("the method " + Narrow(name) + " of an array");
}

// ---- Regular expressions ------------------------------------------------------------

PacObject* PacRun::ToRegExp(const PacValue& value)
{
    if (value.type == PacValue::Object && value.object->kind == PacObject::RegExp)
        return value.object;
    // Lets match and search take a plain text as a pattern, compiled as RegExp(text) would do;
    // without an argument the pattern is empty.
    Arguments arguments{value.type == PacValue::Undefined ? PacValue::Of(std::wstring()) : value};
    return RegExpFunction(arguments).object;
}

PacValue PacRun::MatchResult(const std::wstring& text, const std::vector<int>& captures)
{
    std::vector<PacValue> elements;
    // The captures come in pairs of start and end: the whole match first, then the groups.
    for (size_t i = 0; i + 1 < captures.size(); i += 2)
    {
        // A group that took no part in the match has negative positions and becomes undefined, not
        // an empty text.
        if (captures[i] < 0 || captures[i + 1] < 0)
            elements.emplace_back();
        else
            elements.push_back(Text(text.substr(static_cast<size_t>(captures[i]),
                                                static_cast<size_t>(captures[i + 1] - captures[i]))));
    }
    PacObject* array = NewArray(std::move(elements));
    Charge(2);
    array->Add(L"index", PacValue::Of(static_cast<double>(captures[0])));
    array->Add(L"input", PacValue::Of(text));
    return PacValue::Of(array);
}

PacValue PacRun::Exec(PacObject& regexp, const std::wstring& text)
{
    const bool global = regexp.regexp->Global();
    // Just a pattern with the g flag goes on from lastIndex; another one searches from the
    // beginning.
    double start = global ? ToInteger(ToNumber(regexp.lastIndex)) : 0;
    std::vector<int> captures;
    if (start < 0 || start > static_cast<double>(text.size()) ||
        !regexp.regexp->Search(text, static_cast<size_t>(start), captures, RegExpProgress()))
    {
        regexp.lastIndex = PacValue::Of(0.0);
        return PacValue::NullValue();
    }
    // /b/g on "abab" matches at 1 and stores 2, then at 3 and stores 4. The third call finds
    // nothing, stores 0 and answers null.
    if (global)
        regexp.lastIndex = PacValue::Of(static_cast<double>(captures[1]));
    return MatchResult(text, captures);
}

PacValue PacRun::RegExpMethod(PacObject& regexp, const std::wstring& name, Arguments& a)
{
    if (name == L"exec" || name == L"test")
    {
        const std::wstring text = ToString(Arg(a, 0));
        // test runs the whole of exec, so it moves lastIndex in the same way.
        const PacValue result = Exec(regexp, text);
        return name == L"exec" ? result : PacValue::Of(result.type != PacValue::Null);
    }
    if (name == L"toString")
        return ToPrimitive(PacValue::Of(&regexp));
    PacUnsupported("the method " + Narrow(name) + " of a regular expression");
}

std::wstring PacRun::Substitute(const std::wstring& replacement, const std::wstring& text,
                                const std::vector<int>& captures)
{
    // One pair is the whole match, so captures of 6 positions mean 2 groups.
    const int groups = static_cast<int>(captures.size() / 2) - 1;
    auto capture = [&](int group)
    {
        const int from = captures[static_cast<size_t>(2 * group)];
        const int to = captures[static_cast<size_t>(2 * group + 1)];
        // A group that did not take part is replaced by nothing.
        return from < 0 || to < 0 ? std::wstring()
                                  : text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
    };
    auto isDigit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
    std::wstring out;
    for (size_t i = 0; i < replacement.size(); ++i)
    {
        const wchar_t c = replacement[i];
        // A '$' at the very end has no character after it and is written as it is.
        if (c != L'$' || i + 1 >= replacement.size())
        {
            out += c;
            continue;
        }
        const wchar_t next = replacement[i + 1];
        if (next == L'$')
            out += L'$', ++i;
        else if (next == L'&')
            out += capture(0), ++i;
        else if (next == L'`')
            out += text.substr(0, static_cast<size_t>(captures[0])), ++i;
        else if (next == L'\'')
            out += text.substr(static_cast<size_t>(captures[1])), ++i;
        else if (isDigit(next))
        {
            const bool two = i + 2 < replacement.size() && isDigit(replacement[i + 2]);
            const int single = next - L'0';
            const int both = two ? single * 10 + (replacement[i + 2] - L'0') : -1;
            // Two digits are read together if such a group exists: "$10" is group 10 when there
            // are ten groups, and "$01" is group 1.
            if (two && both >= 1 && both <= groups)
            {
                out += capture(both);
                i += 2;
            }
            else if (single == 0)
            {
                out += c; // "$0" is no pattern
            }
            else if (single <= groups && !two)
            {
                out += capture(single);
                ++i;
            }
            else
            {
                // Beyond the groups the engines read "$n" each in its own way.
                PacUnsupported("a replacement naming a group the expression does not have");
            }
        }
        else
            out += c;
        if (out.size() > PacInterpreter::MaxTextLength)
            PacUnsupported("a text longer than " + std::to_string(PacInterpreter::MaxTextLength) +
                           " characters");
    }
    return out;
}

PacValue PacRun::Replace(const std::wstring& text, Arguments& a)
{
    const PacValue& pattern = Arg(a, 0);
    const PacValue& replaceValue = Arg(a, 1);
    if (replaceValue.type == PacValue::Object &&
        (replaceValue.object->kind == PacObject::Function || replaceValue.object->kind == PacObject::BuiltIn))
        PacUnsupported("a function as the replacement");
    // Converted before the pattern is looked at, so a replacement that has no text is refused even
    // when nothing would match.
    const std::wstring replacement = ToString(replaceValue);
    if (!(pattern.type == PacValue::Object && pattern.object->kind == PacObject::RegExp))
    {
        const std::wstring search = ToString(pattern);
        // A plain text as the pattern replaces its first occurrence and no further one.
        const size_t found = text.find(search);
        if (found == std::wstring::npos)
            return PacValue::Of(text);
        // One pair without groups, which makes "$&" work for a plain text while "$1" is refused.
        const std::vector<int> captures{static_cast<int>(found), static_cast<int>(found + search.size())};
        return Text(text.substr(0, found) + Substitute(replacement, text, captures) +
                    text.substr(found + search.size()));
    }
    PacObject& regexp = *pattern.object;
    std::wstring out;
    size_t copied = 0, at = 0;
    std::vector<int> captures;
    while (at <= text.size() && regexp.regexp->Search(text, at, captures, RegExpProgress()))
    {
        // Takes over the part between the previous match and this one. Since copied stays at the
        // end of the last match, characters that were stepped over after an empty match are not
        // lost.
        out += text.substr(copied, static_cast<size_t>(captures[0]) - copied);
        out += Substitute(replacement, text, captures);
        copied = static_cast<size_t>(captures[1]);
        if (out.size() > PacInterpreter::MaxTextLength)
            PacUnsupported("a text longer than " + std::to_string(PacInterpreter::MaxTextLength) +
                           " characters");
        if (!regexp.regexp->Global())
            break;
        at = static_cast<size_t>(captures[1]) + (captures[1] == captures[0] ? 1 : 0);
    }
    // A replacement of all matches leaves the position at the beginning for later calls of exec or
    // test.
    if (regexp.regexp->Global())
        regexp.lastIndex = PacValue::Of(0.0);
    out += text.substr(std::min(copied, text.size()));
    return Text(std::move(out));
}

PacValue PacRun::Split(const std::wstring& text, Arguments& a)
{
    const PacValue& separator = Arg(a, 0);
    // Without a limit the largest unsigned 32-bit number is used, which the parts do not reach.
    const uint32_t limit =
        Arg(a, 1).type == PacValue::Undefined ? 0xffffffffu : PacToUint32(ToNumber(Arg(a, 1)));
    std::vector<PacValue> parts;
    // Answers true when the limit is reached. The callers in the loop then return, so
    // "a,b,c".split(",", 2) gives "a" and "b".
    auto push = [&](PacValue value)
    {
        Charge(1);
        parts.push_back(std::move(value));
        return parts.size() == limit;
    };
    if (limit == 0)
        return PacValue::Of(NewArray({}));
    if (separator.type == PacValue::Undefined)
    {
        push(PacValue::Of(text));
        return PacValue::Of(NewArray(std::move(parts)));
    }
    const bool isRegExp = separator.type == PacValue::Object && separator.object->kind == PacObject::RegExp;
    const std::wstring literal = isRegExp ? std::wstring() : ToString(separator);
    std::vector<int> captures;
    // A match of the separator exactly at q: its end, and its groups in captures.
    auto matchAt = [&](size_t q, size_t& end)
    {
        if (isRegExp)
        {
            if (!separator.object->regexp->MatchAt(text, q, captures, RegExpProgress()))
                return false;
            end = static_cast<size_t>(captures[1]);
            return true;
        }
        if (text.compare(q, literal.size(), literal) != 0 || q + literal.size() > text.size())
            return false;
        // Leaves one pair, so the loop over the groups finds none for a plain text.
        captures.assign(2, 0);
        end = q + literal.size();
        return true;
    };
    const size_t size = text.size();
    size_t end = 0;
    // Splitting an empty text by a separator that matches it, such as "", gives an empty array; by
    // "," it gives an array with one empty text.
    if (size == 0)
    {
        if (!matchAt(0, end))
            push(PacValue::Of(text));
        return PacValue::Of(NewArray(std::move(parts)));
    }
    // The part being built begins at p, and q looks for the next separator behind it.
    size_t p = 0, q = 0;
    while (q != size)
    {
        // An empty match at the start of the part does not split it. So "abc".split("") moves on
        // to 1 before it cuts, and gives "a", "b" and "c".
        if (!matchAt(q, end) || end == p)
        {
            ++q;
            continue;
        }
        if (push(Text(text.substr(p, q - p))))
            return PacValue::Of(NewArray(std::move(parts)));
        p = end;
        // The groups of the separator go into the result: "a1b".split(/(\d)/) gives "a", "1" and
        // "b".
        for (size_t i = 2; i + 1 < captures.size(); i += 2)
        {
            PacValue group;
            if (captures[i] >= 0 && captures[i + 1] >= 0)
                group = Text(text.substr(static_cast<size_t>(captures[i]),
                                         static_cast<size_t>(captures[i + 1] - captures[i])));
            if (push(std::move(group)))
                return PacValue::Of(NewArray(std::move(parts)));
        }
        q = p;
    }
    // The rest after the last separator, which is empty if the text ends with one: "a," gives "a"
    // and "".
    push(Text(text.substr(p)));
    return PacValue::Of(NewArray(std::move(parts)));
}

// ---- Built-in functions -------------------------------------------------------------

// An argument that must be a text. Where the reference's own code fails on another value
// as JavaScript fails (a TypeError, which the script may catch), so does this one; where
// the reference answers quietly, or the host's native code decides, the value is refused.
const std::wstring& PacRun::TextArgument(const Arguments& arguments, size_t index, const char* function,
                                         const char* missing, TextUse use)
{
    const PacValue& value = Arg(arguments, index);
    // The reference returned points into the arguments, so it holds for as long as the caller
    // keeps them.
    if (value.IsString())
        return value.string;
    const std::string incorrect = std::string("Incorrect arguments to ") + function + " method";
    // Reading the length of a number gives undefined quietly in JavaScript, while null and
    // undefined fail. Hence the second condition for Length.
    const bool fails = use == TextUse::Method || (use == TextUse::Length && value.IsNullish());
    const std::string report = value.type == PacValue::Undefined ? missing : incorrect;
    if (fails)
        ThrowError(ErrorType::TypeError, report);
    // A refusal and not an exception of the script, so that a catch does not take it for the
    // host's answer.
    throw PacError(report);
}

PacValue PacRun::IsPlainHostName(Arguments& a)
{
    const std::wstring& host =
        TextArgument(a, 0, "isPlainHostName", "Missing host argument", TextUse::Method);
    return PacValue::Of(host.find(L'.') == std::wstring::npos);
}

PacValue PacRun::DnsDomainIs(Arguments& a)
{
    const std::wstring& host =
        TextArgument(a, 0, "dnsDomainIs", "Missing host and domain argument", TextUse::Length);
    const std::wstring& domain =
        TextArgument(a, 1, "dnsDomainIs", "Missing host and domain argument", TextUse::Length);
    return PacValue::Of(host.size() >= domain.size() &&
                        host.compare(host.size() - domain.size(), domain.size(), domain) == 0);
}

// The host matches the name exactly, or is its first labels: "www" and "www.mcom" match
// "www.mcom.com", "w" and "www.mcom.co" do not.
PacValue PacRun::LocalHostOrDomainIs(Arguments& a)
{
    const std::wstring& host =
        TextArgument(a, 0, "localHostOrDomainIs", "Missing host and domain argument", TextUse::Native);
    const std::wstring& name =
        TextArgument(a, 1, "localHostOrDomainIs", "Missing host and domain argument", TextUse::Method);
    const std::wstring prefix = host + L".";
    return PacValue::Of(host == name || name.compare(0, prefix.size(), prefix) == 0);
}

PacValue PacRun::DnsDomainLevels(Arguments& a)
{
    const std::wstring& host =
        TextArgument(a, 0, "dnsDomainLevels", "Missing host argument", TextUse::Method);
    size_t dots = 0;
    for (wchar_t c : host)
        dots += c == L'.' ? 1 : 0;
    return PacValue::Of(static_cast<double>(dots));
}

// The reference turns the shell expression into a regular expression: '.' stands for
// itself, '*' for any run, '?' for any one character, and what else a regular expression
// knows keeps its meaning there ("[a-c]" is a class).
PacValue PacRun::ShExpMatch(Arguments& a)
{
    const std::wstring& pattern =
        TextArgument(a, 1, "shExpMatch", "Incorrect arguments to shExpMatch method", TextUse::Method);
    // The second argument was found to be a text above, so the first exists too. It is converted
    // and may be a value of another type.
    const std::wstring text = ToString(a[0]);
    auto cached = m_shellPatterns.find(pattern);
    if (cached == m_shellPatterns.end())
    {
        // "*.example.com" becomes "^.*\.example\.com$". The two anchors make the pattern cover the
        // whole text and not a part of it.
        std::wstring source = L"^";
        for (wchar_t c : pattern)
        {
            if (c == L'.')
                source += L"\\.";
            else if (c == L'*')
                source += L".*";
            else if (c == L'?')
                source += L'.';
            else
                source += c;
        }
        source += L'$';
        // A pattern that cannot be compiled throws a SyntaxError here and is not stored.
        cached = m_shellPatterns.emplace(pattern, CompileRegExp(source, L"")).first;
    }
    std::vector<int> captures;
    return PacValue::Of(cached->second->MatchAt(text, 0, captures, RegExpProgress()));
}

std::vector<IPv4Bytes> PacRun::ResolveIPv4(const std::wstring& name)
{
    std::string text;
    std::vector<IPv4Bytes> ipv4;
    // Three cases end without a look-up: a name that cannot be written in UTF-8, an empty one, and
    // an address literal, whose own address is the answer.
    if (!CUtils::TryWstringToStringUTF8(name, text) || text.empty() || ParseAddressLiteral(text, ipv4))
        return ipv4;
    // Counted before the comparison: with the default of 32 the 33rd name is refused. A name asked
    // for twice counts twice.
    if (++m_lookups > m_interpreter.m_budget.maxLookups)
        throw PacError("Too many host look-ups in the script");
    CheckTime();
    // The system's look-up cannot be interrupted: it runs on a thread of its own, which
    // is left to finish by itself only when the run's time is up first. A look-up that
    // answered in time is joined, so that the thread has freed the resolver state the C
    // library keeps for it before the run goes on.
    std::packaged_task<std::vector<IPv4Bytes>()> lookUp([text] { return LookUpIPv4(text); });
    // The future of a packaged_task does not wait in its destructor, so leaving by the exception
    // below does not hang on a slow look-up.
    std::future<std::vector<IPv4Bytes>> answer = lookUp.get_future();
    std::thread worker(std::move(lookUp));
    // Waits until the deadline of the whole run, so one slow name can use up the time that is left
    // but no more.
    if (answer.wait_until(m_deadline) != std::future_status::ready)
    {
        // A std::thread that is destroyed while still joinable ends the process, so it has to be
        // let go before the throw. The task holds its own copy of the name.
        worker.detach();
        throw PacError("Script took too long");
    }
    worker.join();
    // Also passes on an exception that was thrown on the worker thread.
    return answer.get();
}

PacValue PacRun::Resolve(const std::wstring& name)
{
    [[maybe_unused]] Network::NetworkUseGuard guard;
    const std::vector<IPv4Bytes> ipv4 = ResolveIPv4(name);
    // The first address in the resolver's order is the answer; a script cannot see the others.
    return ipv4.empty() ? PacValue::NullValue() : PacValue::Of(DottedDecimal(ipv4.front()));
}

PacValue PacRun::DnsResolve(Arguments& a)
{
    return Resolve(TextArgument(a, 0, "dnsResolve", "Missing host argument", TextUse::Native));
}

PacValue PacRun::IsResolvable(Arguments& a)
{
    // Resolves like dnsResolve and costs a look-up of its own. A name with IPv6 addresses alone
    // counts as not resolvable.
    return PacValue::Of(
        !Resolve(TextArgument(a, 0, "isResolvable", "Missing host argument", TextUse::Native)).IsNullish());
}

PacValue PacRun::MyIpAddressFunction(Arguments&)
{
    return PacValue::Of(MyIpAddress());
}

// As the reference: a host written as four numbers is taken as it stands (and is in no
// network when one of them passes 255), a name is resolved; pattern and mask are read as
// four numbers each, a missing one counting as 0.
PacValue PacRun::IsInNet(Arguments& a)
{
    if (a.size() < 3)
        throw PacError("Incorrect arguments to isInNet method");
    const char* const incorrect = "Incorrect arguments to isInNet method";
    // A copy, since a resolved address takes its place below, while pattern and mask stay
    // references.
    std::wstring address = TextArgument(a, 0, "isInNet", incorrect, TextUse::Native);
    const std::wstring& pattern = TextArgument(a, 1, "isInNet", incorrect, TextUse::Native);
    const std::wstring& mask = TextArgument(a, 2, "isInNet", incorrect, TextUse::Native);
    // Compiled once and shared by the runs. Up to four digits are let through so that "1000.1.1.1"
    // is seen as numbers and not looked up as a name.
    static const std::shared_ptr<const PacRegExp> dotted =
        std::make_shared<const PacRegExp>(L"^(\\d{1,4})\\.(\\d{1,4})\\.(\\d{1,4})\\.(\\d{1,4})$", L"");
    std::vector<int> captures;
    if (dotted->MatchAt(address, 0, captures, RegExpProgress()))
    {
        // Group numbers start at 1, as pair 0 is the whole match.
        for (int group = 1; group <= 4; ++group)
            if (PacStringToNumber(
                    address.substr(static_cast<size_t>(captures[2 * group]),
                                   static_cast<size_t>(captures[2 * group + 1] - captures[2 * group]))) > 255)
                return PacValue::Of(false);
    }
    else
    {
        const PacValue resolved = Resolve(address);
        if (resolved.IsNullish())
            return PacValue::Of(false);
        address = resolved.string;
    }
    auto convert = [](const std::wstring& text)
    {
        uint32_t result = 0;
        size_t start = 0;
        // The first number goes into the highest byte. Once the text has run out, the remaining
        // parts add 0, so "10.1" reads as 10.1.0.0.
        for (int part = 0; part < 4; ++part)
        {
            uint32_t byte = 0;
            if (start != std::wstring::npos)
            {
                const size_t dot = text.find(L'.', start);
                const std::wstring piece =
                    text.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
                // Just the low byte is kept: 256 in a pattern or mask counts as 0.
                byte = PacToUint32(PacStringToNumber(piece)) & 0xff;
                start = dot == std::wstring::npos ? std::wstring::npos : dot + 1;
            }
            result |= byte << (8 * (3 - part));
        }
        return result;
    };
    const uint32_t host = convert(address), net = convert(pattern), bits = convert(mask);
    return PacValue::Of((host & bits) == (net & bits));
}

PacValue PacRun::ParseInt(Arguments& a)
{
    const std::wstring input = ToString(Arg(a, 0));
    size_t at = 0;
    while (at < input.size() && (PacIsWhiteSpace(input[at]) || PacIsLineTerminator(input[at])))
        ++at;
    double sign = 1;
    if (at < input.size() && (input[at] == L'+' || input[at] == L'-'))
    {
        sign = input[at] == L'-' ? -1 : 1;
        ++at;
    }
    // A missing or zero radix means that the text decides: 16 after "0x" and 10 otherwise.
    int radix = PacToInt32(ToNumber(Arg(a, 1)));
    bool stripPrefix = true;
    if (radix != 0)
    {
        if (radix < 2 || radix > 36)
            return PacValue::Of(NaN);
        // With a radix of 16 a leading "0x" is skipped. With another one, "0x1F" ends at the x and
        // gives 0.
        stripPrefix = radix == 16;
    }
    else
    {
        // Older engines read "010" as octal without a radix.
        if (at + 1 < input.size() && input[at] == L'0' && input[at + 1] >= L'0' && input[at + 1] <= L'9')
            PacUnsupported("parseInt of a number with a leading zero and no radix");
        radix = 10;
    }
    if (stripPrefix && at + 1 < input.size() && input[at] == L'0' &&
        (input[at + 1] == L'x' || input[at + 1] == L'X'))
    {
        // "0x1F" goes on with "1F" in base 16 and gives 31; "0x" alone has no digits left and
        // gives NaN.
        at += 2;
        radix = 16;
    }
    auto digit = [](wchar_t c)
    {
        if (c >= L'0' && c <= L'9')
            return c - L'0';
        if (c >= L'a' && c <= L'z')
            return c - L'a' + 10;
        if (c >= L'A' && c <= L'Z')
            return c - L'A' + 10;
        // Larger than the largest radix, so a character that is no digit ends the number: "12px"
        // gives 12.
        return 99;
    };
    const size_t first = at;
    double value = 0;
    while (at < input.size() && digit(input[at]) < radix)
        value = value * radix + digit(input[at++]);
    if (at == first)
        return PacValue::Of(NaN);
    // The digits are converted again as one text. Beyond 2^53 the running sum above may be rounded
    // at several steps, and for other bases such numbers are refused.
    if (radix == 10)
        value = PacStringToNumber(input.substr(first, at - first));
    else if (value > 9007199254740992.0)
        PacUnsupported("parseInt of a number beyond 2^53");
    return PacValue::Of(sign * value);
}

PacValue PacRun::IsNaN(Arguments& a)
{
    // Converts first, so isNaN("abc") is true and isNaN("12") is false.
    return PacValue::Of(std::isnan(ToNumber(Arg(a, 0))));
}

PacValue PacRun::StringFunction(Arguments& a)
{
    // Without an argument the result is the empty text, while String(undefined) is "undefined".
    return a.empty() ? PacValue::Of(std::wstring()) : PacValue::Of(ToString(a[0]));
}

PacValue PacRun::RegExpFunction(Arguments& a)
{
    const PacValue& pattern = Arg(a, 0);
    if (pattern.type == PacValue::Object && pattern.object->kind == PacObject::RegExp)
    {
        // Older engines refuse flags beside a regular expression, newer ones take them.
        if (Arg(a, 1).type != PacValue::Undefined)
            PacUnsupported("RegExp of a regular expression with flags");
        // The same object comes back, so a change of lastIndex is seen through both names.
        return pattern;
    }
    // An undefined pattern stands for the empty one and not for the text "undefined".
    const std::wstring source = pattern.type == PacValue::Undefined ? std::wstring() : ToString(pattern);
    const std::wstring flags = Arg(a, 1).type == PacValue::Undefined ? std::wstring() : ToString(Arg(a, 1));
    // A '/' or a line break in the text would be written back otherwise by each engine.
    for (wchar_t c : source)
        if (c == L'/' || PacIsLineTerminator(c))
            PacUnsupported("RegExp of a text holding '/' or a line break");
    return PacValue::Of(NewRegExp(CompileRegExp(source, flags)));
}

// Browsers write the text of an alert to their log; so does the library, at information
// level. It is the script's own text, cut to a bounded length, and only the first alerts of
// a run are written.
PacValue PacRun::Alert(Arguments& a)
{
    // Made before the alerts are counted, so a value that cannot be shown is refused even after
    // the last alert that is written.
    std::wstring text = LogText(Arg(a, 0));
    if (++m_alerts > MaxAlertsPerRun)
    {
        if (m_alerts == MaxAlertsPerRun + 1)
            KX_LOG_INFO("PAC script alert (line {0}): further alerts of this run are not written", m_line);
        return PacValue();
    }
    if (text.size() > MaxAlertLength)
    {
        // A pair of surrogates is not cut in two.
        size_t keep = MaxAlertLength;
        // A first half of a pair in the last place would stand alone after the cut, so it is
        // dropped and 1023 units are kept.
        if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF)
            --keep;
        text.resize(keep);
        text += L"... (cut)";
    }
    KX_LOG_INFO("PAC script alert (line {0}): {1}", m_line, text);
    return PacValue();
}

PacValue PacRun::MakeError(const wchar_t* name, const Arguments& a)
{
    // Engines read a second argument each their own way (a file name, options with a cause).
    if (a.size() > 1)
        PacUnsupported("an error made with more than its message");
    PacObject* error = NewError(name);
    if (!a.empty())
    {
        // Older engines write "undefined" as the message, newer ones none.
        if (a[0].type == PacValue::Undefined)
            PacUnsupported("an error made with an undefined message");
        Charge(1);
        // The message becomes an own property. An error made without one has none, and GetProperty
        // then answers the empty text.
        error->Add(L"message", Text(ToString(a[0])));
    }
    return PacValue::Of(error);
}

std::shared_ptr<const PacRegExp> PacRun::CompileRegExp(const std::wstring& source, const std::wstring& flags)
{
    std::shared_ptr<const PacRegExp> regexp;
    try
    {
        regexp = std::make_shared<const PacRegExp>(source, flags);
    }
    catch (const PacSyntaxError& error)
    {
        // PacSyntaxError alone is turned into an exception that the script may catch. Another
        // PacError, such as one for an unsupported pattern, passes as a refusal.
        ThrowError(ErrorType::SyntaxError, error.what());
    }
    // A pattern's program counts against the run's memory like the objects it makes.
    Charge(regexp->Size());
    return regexp;
}

// ---- Calendar -----------------------------------------------------------------------

int64_t PacRun::Now() const
{
    // A fixed time other than 0 takes the place of the clock, so 0 itself cannot be set as a
    // moment.
    return m_interpreter.m_fixedTime != 0 ? m_interpreter.m_fixedTime
                                          : static_cast<int64_t>(std::time(nullptr));
}

// The calendar functions take numbers and names; both as the texts the checks below read.
std::vector<std::wstring> PacRun::CalendarArguments(const Arguments& arguments, const char* function)
{
    std::vector<std::wstring> out;
    for (const PacValue& value : arguments)
    {
        // Texts stay as they are and numbers become texts, so weekdayRange, timeRange and
        // dateRange treat 8 and "8" alike. Booleans, null and objects are refused.
        if (value.IsString())
            out.push_back(value.string);
        else if (value.IsNumber())
            out.push_back(PacNumberToString(value.number));
        else
            throw PacError(std::string("Incorrect arguments to ") + function + " method");
    }
    return out;
}

namespace
{
// A whole number as JavaScript reads the text.
bool ReadInteger(const std::wstring& text, int64_t& out)
{
    const double number = PacStringToNumber(text);
    // The bound of 1e9 keeps the cast within range and shuts out infinite values. 8.0 passes, 8.5
    // does not.
    if (std::isnan(number) || number != std::trunc(number) || std::fabs(number) > 1e9)
        return false;
    out = static_cast<int64_t>(number);
    return true;
}

bool IsCalendarInteger(const std::wstring& text)
{
    int64_t ignored = 0;
    return ReadInteger(text, ignored);
}

// The number, or NotAnInteger, which every range check refuses.
int64_t CalendarInteger(const std::wstring& text)
{
    int64_t number = NotAnInteger;
    // ReadInteger leaves the number untouched when it fails, and the result says so with -1. The
    // text "-1" gives the same and is out of range as well.
    return ReadInteger(text, number) ? number : NotAnInteger;
}

int64_t Hour(const std::wstring& value)
{
    const int64_t hour = CalendarInteger(value);
    if (hour < 0 || hour > MaxHour)
        throw PacError("Invalid hour value: " + Narrow(value));
    return hour;
}

int64_t MinuteOrSecond(const std::wstring& value)
{
    const int64_t number = CalendarInteger(value);
    if (number < 0 || number > MaxMinuteOrSecond)
        throw PacError("Invalid minute or second value: " + Narrow(value));
    return number;
}

int64_t Day(const std::wstring& value)
{
    const int64_t day = CalendarInteger(value);
    if (day < 1 || day > MaxDayOfMonth)
        throw PacError("Invalid day value: " + Narrow(value));
    return day;
}

int64_t Month(const std::wstring& value)
{
    // The result counts from 0 as tm_mon does, so it can be compared with the current month
    // without a shift.
    const int month = NameIndex(value, MonthNames, 12);
    if (month < 0)
        throw PacError("Invalid month value: " + Narrow(value));
    return month;
}

int64_t Year(const std::wstring& value)
{
    const int64_t year = CalendarInteger(value);
    if (year < MinYear)
        throw PacError("Invalid year value: " + Narrow(value));
    return year;
}

// A trailing "GMT" selects UTC and is not counted as an argument.
std::tm CalendarTime(int64_t now, std::vector<std::wstring>& arguments)
{
    // Must come before the arguments are counted, as it removes the entry: timeRange(8, 17, "GMT")
    // is left with two.
    const bool gmt = !arguments.empty() && arguments.back() == L"GMT";
    if (gmt)
        arguments.pop_back();
    const time_t seconds = static_cast<time_t>(now);
    std::tm parts = {};
    // The variants ending in _r fill a struct of the caller, so runs on several threads do not
    // share one.
    if (gmt)
        gmtime_r(&seconds, &parts);
    else
        localtime_r(&seconds, &parts);
    return parts;
}
} // namespace

PacValue PacRun::WeekdayRange(Arguments& arguments)
{
    std::vector<std::wstring> a = CalendarArguments(arguments, "weekdayRange");
    const std::tm now = CalendarTime(Now(), a);
    // The count is tested after "GMT" was taken away, so "GMT" alone is refused as an empty list.
    if (a.empty() || a.size() > 2)
        throw PacError("Incorrect arguments to weekdayRange method");
    const int day1 = NameIndex(a[0], DayNames, 7);
    if (day1 < 0)
        throw PacError("wd1 has invalid value of " + Narrow(a[0]));
    // A single day means that day alone and not a range that begins there.
    if (a.size() < 2)
        return PacValue::Of(now.tm_wday == day1);
    const int day2 = NameIndex(a[1], DayNames, 7);
    if (day2 < 0)
        throw PacError("wd2 has invalid value of " + Narrow(a[1]));
    // Wraps over the end of the week, so FRI to MON covers four days.
    return PacValue::Of(InRange(day1, now.tm_wday, day2, true));
}

PacValue PacRun::TimeRange(Arguments& arguments)
{
    std::vector<std::wstring> a = CalendarArguments(arguments, "timeRange");
    const std::tm now = CalendarTime(Now(), a);
    switch (a.size())
    {
    case 1:
    case 2:
    {
        const int64_t h1 = Hour(a[0]);
        const int64_t h2 = a.size() == 2 ? Hour(a[1]) : h1;
        // Compares hours alone: timeRange(9, 17) holds from 9:00 until 17:59, and timeRange(9) for
        // the whole hour.
        return PacValue::Of(InRange(h1, now.tm_hour, h2, true));
    }
    case 4:
    {
        const int64_t start = Hour(a[0]) * 60 + MinuteOrSecond(a[1]);
        const int64_t end = Hour(a[2]) * 60 + MinuteOrSecond(a[3]);
        // Counted in minutes of the day: 22:00 to 6:00 is 1320 to 360 and wraps. 23:15 is 1395 and
        // inside, 12:00 is 720 and outside. The last minute counts in full.
        return PacValue::Of(InRange(start, now.tm_hour * 60 + now.tm_min, end, true));
    }
    case 6:
    {
        const int64_t start = (Hour(a[0]) * 60 + MinuteOrSecond(a[1])) * 60 + MinuteOrSecond(a[2]);
        const int64_t end = (Hour(a[3]) * 60 + MinuteOrSecond(a[4])) * 60 + MinuteOrSecond(a[5]);
        // The same in seconds of the day: 8:30:15 is (8 * 60 + 30) * 60 + 15, or 30615.
        return PacValue::Of(InRange(start, (now.tm_hour * 60 + now.tm_min) * 60 + now.tm_sec, end, true));
    }
    default:
        // No argument, or an odd count that names no range.
        throw PacError("Incorrect arguments to timeRange method");
    }
}

PacValue PacRun::DateRange(Arguments& arguments)
{
    std::vector<std::wstring> a = CalendarArguments(arguments, "dateRange");
    const std::tm now = CalendarTime(Now(), a);
    // tm_year counts from 1900; tm_mon stays as it is, since Month counts from 0 too.
    const int64_t year = now.tm_year + 1900;
    const int64_t month = now.tm_mon;
    const int64_t day = now.tm_mday;
    // Keys that order (year, month, day) triples.
    auto monthDay = [](int64_t m, int64_t d) { return m * 32 + d; };
    // A year has 12 months numbered 0 to 11, so December of one year and January of the next are
    // neighbours. monthDay uses 32 because days go up to 31: January 31 is 31 and February 1 is
    // 33.
    auto yearMonth = [](int64_t y, int64_t m) { return y * 12 + m; };
    switch (a.size())
    {
    case 1:
    case 2:
    {
        // The kind of the first argument decides how both are read. A second one of another kind,
        // as in dateRange(1, "JAN"), fails the check for a day.
        const int64_t first = CalendarInteger(a[0]);
        if (IsCalendarInteger(a[0]) && first >= FirstYearValue)
        {
            const int64_t y1 = Year(a[0]);
            const int64_t y2 = a.size() == 2 ? Year(a[1]) : y1;
            // Years do not come round again, so a range from a later to an earlier year holds for
            // no date.
            return PacValue::Of(InRange(y1, year, y2, false));
        }
        if (IsCalendarInteger(a[0]))
        {
            const int64_t d1 = Day(a[0]);
            const int64_t d2 = a.size() == 2 ? Day(a[1]) : d1;
            // Days wrap over the end of the month: 25 to 5 holds on the 28th and on the 3rd.
            return PacValue::Of(InRange(d1, day, d2, true));
        }
        const int64_t m1 = Month(a[0]);
        const int64_t m2 = a.size() == 2 ? Month(a[1]) : m1;
        return PacValue::Of(InRange(m1, month, m2, true));
    }
    case 4:
        // A number in front means day and month, as in dateRange(1, "JUN", 15, "AUG"); a name
        // means month and year, as in dateRange("JUN", 2020, "MAR", 2021).
        if (IsCalendarInteger(a[0]))
        {
            const int64_t start = monthDay(Month(a[1]), Day(a[0]));
            const int64_t end = monthDay(Month(a[3]), Day(a[2]));
            // From December 15 to January 10 is 367 to 10. It wraps over the new year, so December
            // 25, which is 377, lies inside.
            return PacValue::Of(InRange(start, monthDay(month, day), end, true));
        }
        else
        {
            const int64_t start = yearMonth(Year(a[1]), Month(a[0]));
            const int64_t end = yearMonth(Year(a[3]), Month(a[2]));
            return PacValue::Of(InRange(start, yearMonth(year, month), end, false));
        }
    case 6:
    {
        // Months are counted through the years and then widened by the day: March 15, 2024 is
        // (2024 * 12 + 2) * 32 + 15, or 777295. Later dates have larger numbers.
        const int64_t start = monthDay(yearMonth(Year(a[2]), Month(a[1])), Day(a[0]));
        const int64_t end = monthDay(yearMonth(Year(a[5]), Month(a[4])), Day(a[3]));
        return PacValue::Of(InRange(start, monthDay(yearMonth(year, month), day), end, false));
    }
    default:
        throw PacError("Incorrect arguments to dateRange method");
    }
}

// ---- The interpreter ----------------------------------------------------------------

namespace
{
// A script is parsed once and its tree shared by the runs that follow (one per host): the
// tree does not change as it runs. The few scripts last parsed are kept.
constexpr size_t KeptPrograms = 4;

std::shared_ptr<const PacProgram> ParsedProgram(const std::wstring& script)
{
    static std::mutex lock;
    static std::vector<std::pair<std::wstring, std::shared_ptr<const PacProgram>>> kept;
    {
        // Held for the search alone. The program returned is a shared pointer, so it stays alive
        // for its run even if another thread pushes it out of the list.
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < kept.size(); ++i)
            if (kept[i].first == script)
            {
                // The last used goes first.
                std::rotate(kept.begin(), kept.begin() + static_cast<long>(i),
                            kept.begin() + static_cast<long>(i) + 1);
                // With A, B, C and D kept, using C gives C, A, B, D, so the script unused for the
                // longest time stands last and is dropped first.
                return kept.front().second;
            }
    }
    // Parsed outside the lock: a refused script throws here and is not kept.
    std::shared_ptr<const PacProgram> program = PacParser(script).Parse();
    std::lock_guard<std::mutex> guard(lock);
    // Two threads that miss the same script at once both parse it and both put it in. The search
    // takes the first entry, and the other falls out in time.
    kept.insert(kept.begin(), {script, program});
    if (kept.size() > KeptPrograms)
        kept.pop_back();
    return program;
}
} // namespace

std::wstring PacInterpreter::RunFindProxyForURL(const std::wstring& script, const std::wstring& url,
                                                const std::wstring& host)
{
    int line = 0;
    try
    {
        // Kept in a local variable because the run holds a mere reference to the tree, and its
        // functions point into it.
        const std::shared_ptr<const PacProgram> program = ParsedProgram(script);
        PacRun run(*this, *program);
        try
        {
            return run.Run(url, host);
        }
        catch (const PacError& error)
        {
            // Read here because the run is gone once the exception has left this block. The
            // error's own line comes first, then the line that was running.
            line = error.line != 0 ? error.line : run.Line();
            throw;
        }
    }
    catch (const PacError& error)
    {
        // Covers errors of the parser, for which no run exists yet.
        if (line == 0)
            line = error.line;
        std::string message = error.what();
        // Left out if no line is known, as for a script without the function.
        if (line > 0)
            message += " (line " + std::to_string(line) + ")";
        // Just refusals are turned into a KXException with its text; exceptions of other types
        // pass through unchanged.
        throw KXException(message);
    }
}
