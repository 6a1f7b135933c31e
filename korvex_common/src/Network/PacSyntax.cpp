/*
 * Turns the text of a script into a tree by recursive descent. Control runs from Parse through
 * SourceElements and Statement to Expression, then down the precedence levels to Primary, and back
 * up through Function for each nested body. The methods share the function being read, the stack
 * of open scopes, the counts of loops, switches and depth, and the last operator looked up.
 * Declarations are checked as they are met, against the scopes open at that moment. The first
 * refusal throws and abandons the parse, so the loop and switch counts are put back on the normal
 * path only.
 */
#include "Network/PacSyntax.h"

#include "Network/PacError.h"
#include "Network/PacRegExp.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace
{
// Words no variable may be named by; those a script meets as statements or operands are
// handled where they stand.
const wchar_t* const ReservedWords[] = {
    L"break",  L"case",     L"catch",  L"class",  L"const",  L"continue",   L"debugger", L"default",
    L"delete", L"do",       L"else",   L"enum",   L"export", L"extends",    L"false",    L"finally",
    L"for",    L"function", L"if",     L"import", L"in",     L"instanceof", L"new",      L"null",
    L"return", L"super",    L"switch", L"this",   L"throw",  L"true",       L"try",      L"typeof",
    L"var",    L"void",     L"while",  L"with"};

// Reserved in strict code only; other code may name its variables so.
const wchar_t* const StrictReservedWords[] = {L"implements", L"interface", L"let",    L"package", L"private",
                                              L"protected",  L"public",    L"static", L"yield"};

// Names that mean something else where they stand (let at the start of a declaration, yield
// and await in generators and async functions): refused as names rather than read one way.
const wchar_t* const ContextualWords[] = {L"let", L"yield", L"await"};

// N is deduced from the table, so a word can be added there with no count to keep in step. The
// comparison is exact: "Let" does not match "let".
template <size_t N> bool IsOneOf(const wchar_t* const (&words)[N], const std::wstring& word)
{
    for (const wchar_t* candidate : words)
        if (word == candidate)
            return true;
    return false;
}

// Asked for nearly each name a script declares or uses, so the words go once into a hash set; the
// language makes other threads wait while the first call builds it.
bool IsReserved(const std::wstring& word)
{
    static const std::unordered_set<std::wstring> reserved(std::begin(ReservedWords),
                                                           std::end(ReservedWords));
    return reserved.count(word) != 0;
}

// Statements JavaScript has and this interpreter does not read.
const wchar_t* const UnsupportedStatements[] = {L"class",  L"with",  L"debugger", L"import",
                                                L"export", L"yield", L"async",    L"await"};

// What `new` makes: regular expressions and errors.
const wchar_t* const Constructors[] = {L"RegExp",         L"Error",       L"TypeError", L"RangeError",
                                       L"ReferenceError", L"SyntaxError", L"EvalError", L"URIError"};

// Error messages are narrow strings. A wide character from 0x80 up becomes one '?', so different
// names can come out alike: the result is fit for a message, not for a comparison.
std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Pairs the spelling of an operator with its meaning, for the precedence table and for the
// compound assignments alike. The text points at a literal, so nothing here owns memory.
struct BinaryOperator
{
    const wchar_t* text;
    PacOperator op;
};

// Precedence levels from the loosest; "||" and "&&" are the first two.
constexpr int RelationalLevel = 6;
// The index of a row is its precedence: BinaryLevel(n) reads the operators of row n. "+" stands in
// row 8 and "*" in row 9, so in a + b * c the product is read as one operand of the sum. A row
// inserted above the comparisons would shift them and RelationalLevel would have to follow, or
// instanceof would bind at the wrong level.
const std::vector<std::vector<BinaryOperator>>& Levels()
{
    static const std::vector<std::vector<BinaryOperator>> levels = {
        {{L"||", PacOperator::Or}},
        {{L"&&", PacOperator::And}},
        {{L"|", PacOperator::BitOr}},
        {{L"^", PacOperator::BitXor}},
        {{L"&", PacOperator::BitAnd}},
        {{L"==", PacOperator::Equal},
         {L"!=", PacOperator::NotEqual},
         {L"===", PacOperator::StrictEqual},
         {L"!==", PacOperator::StrictNotEqual}},
        {{L"<", PacOperator::Less},
         {L">", PacOperator::Greater},
         {L"<=", PacOperator::LessEqual},
         {L">=", PacOperator::GreaterEqual}},
        {{L"<<", PacOperator::ShiftLeft},
         {L">>", PacOperator::ShiftRight},
         {L">>>", PacOperator::ShiftRightUnsigned}},
        {{L"+", PacOperator::Add}, {L"-", PacOperator::Subtract}},
        {{L"*", PacOperator::Multiply}, {L"/", PacOperator::Divide}, {L"%", PacOperator::Remainder}},
    };
    return levels;
}

// The level and operator of a punctuator that joins two operands, or level -1.
std::pair<int, PacOperator> BinaryOperatorOf(const PacToken& token)
{
    // instanceof is a word among the comparisons.
    if (token.IsName(L"instanceof"))
        return {RelationalLevel, PacOperator::InstanceOf};
    if (token.kind != PacToken::Punctuator)
        return {-1, PacOperator::None};
    // Whole spellings are compared, so "<" is not found in "<=" or "<<". What is in no row, such
    // as ")" or "=", comes out as level -1, which no level of BinaryLevel equals, and so ends the
    // chains.
    const auto& levels = Levels();
    for (size_t level = 0; level < levels.size(); ++level)
        for (const BinaryOperator& candidate : levels[level])
            if (token.text == candidate.text)
                return {static_cast<int>(level), candidate.op};
    return {-1, PacOperator::None};
}

// None is returned both for a plain "=" and for a punctuator that assigns nothing, so the caller
// has to test "=" itself. "+=" gives Add, which the Assign node keeps as its operator.
PacOperator CompoundOperator(const std::wstring& text)
{
    static const BinaryOperator compounds[] = {
        {L"+=", PacOperator::Add},         {L"-=", PacOperator::Subtract},
        {L"*=", PacOperator::Multiply},    {L"/=", PacOperator::Divide},
        {L"%=", PacOperator::Remainder},   {L"<<=", PacOperator::ShiftLeft},
        {L">>=", PacOperator::ShiftRight}, {L">>>=", PacOperator::ShiftRightUnsigned},
        {L"&=", PacOperator::BitAnd},      {L"|=", PacOperator::BitOr},
        {L"^=", PacOperator::BitXor}};
    for (const BinaryOperator& compound : compounds)
        if (text == compound.text)
            return compound.op;
    return PacOperator::None;
}
} // namespace

// Takes the tree apart with a list on the heap instead of one destructor call inside another.
// Operator and property chains can make a tree deep, and the default destruction would use stack
// for each level of it.
PacNode::~PacNode()
{
    PacNodes pending = std::move(kids);
    while (!pending.empty())
    {
        std::unique_ptr<PacNode> node = std::move(pending.back());
        pending.pop_back();
        for (auto& kid : node->kids)
            pending.push_back(std::move(kid));
        // The moves above leave null pointers in kids. They must go before node is destroyed at
        // the end of this round: its own destructor would otherwise put them in its list and
        // follow them.
        node->kids.clear();
    }
}

// Keeps one entry on m_scopes for as long as a block, a loop header, a switch or a function body
// is being read, and takes it off on a throw as well. The entry points at the caller's
// PacLexicalScope, which must therefore outlive this object.
struct PacParser::OpenScope
{
    OpenScope(PacParser& parser, PacLexicalScope& scope, bool functionTop,
              std::vector<std::wstring> parameters = {})
        : m_parser(parser)
    {
        ScopeInfo info;
        info.scope = &scope;
        // Marks where the search of a var stops: names declared inside go no further out than this
        // scope.
        info.functionTop = functionTop;
        // These names clash with a let or const of the scope but not with a var. Function passes
        // its parameters here and Block the name a catch binds.
        info.parameters.insert(parameters.begin(), parameters.end());
        m_parser.m_scopes.push_back(std::move(info));
    }
    ~OpenScope() { m_parser.m_scopes.pop_back(); }
    PacParser& m_parser;
};

// Counts one level of nesting for the life of the object. A method that can reach itself again
// holds one before it recurses, or passes through a method that does.
struct PacParser::Nest
{
    Nest(PacParser& parser, const PacToken& at) : m_parser(parser) { m_parser.Deepen(at); }
    ~Nest() { --m_parser.m_depth; }
    PacParser& m_parser;
};

// Two limits apply: a fixed count, the same on each thread, and the stack really left, which
// depends on the thread and on how deep the caller already was. The count is raised first, so a
// depth of exactly MaxNesting is still accepted.
void PacParser::Deepen(const PacToken& at)
{
    if (++m_depth > MaxNesting || !m_stack.Enough())
        Unsupported("constructs nested too deep", at);
}

// m_tokens is built from the member m_script, so m_script has to be declared before it in the
// class: members are initialised in that order, whatever the order written here.
PacParser::PacParser(const std::wstring& script) : m_script(script), m_tokens(m_script) {}

// For scripts that break the grammar. It does not return, and callers rely on that: they go on as
// if the tested condition held.
void PacParser::Fail(const std::string& message, const PacToken& at) const
{
    throw PacError(message, at.line);
}

// For what JavaScript accepts and this parser does not read. It is kept apart from Fail so that a
// valid script is not reported as a wrong one; the code after a call counts on it not returning.
void PacParser::Unsupported(const std::string& what, const PacToken& at) const
{
    PacUnsupported(what, at.line);
}

// The line is passed in, not taken from the lexer, because many nodes are made once their first
// token has been consumed. Callers fill in the other fields they need.
std::unique_ptr<PacNode> PacParser::Make(PacNode::Kind kind, int line) const
{
    auto node = std::make_unique<PacNode>();
    node->kind = kind;
    node->line = line;
    return node;
}

// Consumes the punctuator only if it is the next token. Otherwise the error carries the line of
// the token found in its place, which may be well below the place where the punctuator was left
// out.
void PacParser::Expect(const wchar_t* punctuator)
{
    const PacToken& token = m_tokens.Peek();
    if (!token.Is(punctuator))
        Fail("Unexpected syntax: '" + Narrow(punctuator) + "' expected", token);
    m_tokens.Take();
}

// A semicolon, or the place where JavaScript inserts one: before '}', at the end, or where
// a line break separates the next token from what cannot go on with it.
void PacParser::ConsumeSemicolon()
{
    const PacToken& token = m_tokens.Peek();
    if (token.Is(L";"))
    {
        m_tokens.Take();
        return;
    }
    // The '}' is left for the block or function that owns it: in { a() } the block still has to
    // find its end.
    if (token.Is(L"}") || token.kind == PacToken::End || token.newlineBefore)
        return;
    Fail("Unexpected syntax: ';' expected before '" + Narrow(token.text) + "'", token);
}

// Entry 0 of functions is the script's own code, and ReturnStatement tells top-level code by it.
// Other functions are added when their bodies end, so inner ones come first: function a() {
// function b() {} } gives the script, b, a.
std::unique_ptr<PacProgram> PacParser::Parse()
{
    auto program = std::make_unique<PacProgram>();
    m_program = program.get();
    program->functions.push_back(std::make_unique<PacFunctionCode>());
    // The list holds pointers, so this address stays good when later functions make the list grow.
    m_function = program->functions.front().get();
    m_function->line = 1;
    OpenScope top(*this, m_function->lexical, true);
    m_function->body = SourceElements(false);
    if (m_tokens.Peek().kind != PacToken::End)
        Fail("Unexpected syntax: '" + Narrow(m_tokens.Peek().text) + "'", m_tokens.Peek());
    return program;
}

// Reads the body of the script or of a function. It stops before the '}' of a function without
// taking it; at the end of the text it returns as well, and the '}' that Function then expects
// reports the unclosed body. At top level a stray '}' goes on to ListItem and is refused as an
// expression.
PacNodes PacParser::SourceElements(bool inFunction)
{
    PacNodes statements;
    bool directives = true;
    for (;;)
    {
        const PacToken& token = m_tokens.Peek();
        if (token.kind == PacToken::End || (inFunction && token.Is(L"}")))
            return statements;
        // "use strict" changes what an assignment to an undeclared name does.
        if (directives && token.kind == PacToken::String)
        {
            // Set while the directive is only peeked at, before the statements after it are read,
            // because BindingName and Primary test the flag for each name.
            if (token.text == L"use strict")
                m_function->strict = true;
        }
        else
        {
            directives = false;
        }
        // Function declarations are read here and nowhere else, which is why Statement can refuse
        // the word function outright.
        if (token.IsName(L"function"))
        {
            const int line = token.line;
            const PacFunctionCode* code = Function(false);
            // Function has put m_function back to the enclosing function by now, so the
            // declaration is listed with its owner. The node added below keeps its place among the
            // statements.
            m_function->declarations.push_back(code);
            auto declaration = Make(PacNode::FunctionDeclaration, line);
            declaration->function = code;
            statements.push_back(std::move(declaration));
            continue;
        }
        statements.push_back(ListItem());
    }
}

// An element of a list of statements, the one place where let and const may stand. Branches and
// loop bodies call Statement directly, and so refuse them.
std::unique_ptr<PacNode> PacParser::ListItem()
{
    const PacToken& token = m_tokens.Peek();
    if (token.IsName(L"let") || token.IsName(L"const"))
    {
        // Statement counts its own level; a declaration does not pass through it and is counted
        // here.
        Nest nest(*this, token);
        return LexicalDeclaration(false);
    }
    return Statement();
}

// Chooses by the first word and falls through to an expression when no keyword matches. Each
// nested statement passes here, so the single Nest bounds blocks, branches and loops alike.
std::unique_ptr<PacNode> PacParser::Statement()
{
    const PacToken& token = m_tokens.Peek();
    Nest nest(*this, token);
    if (token.Is(L"{"))
        return Block();
    if (token.Is(L";"))
    {
        auto empty = Make(PacNode::Empty, token.line);
        m_tokens.Take();
        return empty;
    }
    if (token.kind == PacToken::Name)
    {
        const std::wstring& word = token.text;
        if (word == L"var")
        {
            auto node = VarStatement(false);
            ConsumeSemicolon();
            return node;
        }
        if (word == L"if")
            return IfStatement();
        if (word == L"for")
            return ForStatement();
        if (word == L"while")
            return WhileStatement();
        if (word == L"do")
            return DoWhileStatement();
        if (word == L"return")
            return ReturnStatement();
        if (word == L"break")
            return JumpStatement(PacNode::Break);
        if (word == L"continue")
            return JumpStatement(PacNode::Continue);
        if (word == L"switch")
            return SwitchStatement();
        if (word == L"try")
            return TryStatement();
        if (word == L"throw")
            return ThrowStatement();
        if (word == L"function")
            Unsupported("a function declared inside a block or a branch", token);
        // A declaration cannot be the only statement of a branch or a loop.
        if (word == L"const")
            Fail("Unexpected syntax: a const declaration where only a statement may stand", token);
        if (word == L"let")
        {
            // Reached only from a branch or a loop body, as ListItem takes let elsewhere. "if (a)
            // let x" is a syntax error. With a line break before x, let would be a variable
            // standing alone, which is refused as unsupported; '[' is an error even after a line
            // break.
            const PacToken keyword = m_tokens.Take();
            const PacToken& next = m_tokens.Peek();
            if (next.Is(L"[") || ((next.kind == PacToken::Name || next.Is(L"{")) && !next.newlineBefore))
                Fail("Unexpected syntax: a let declaration where only a statement may stand", keyword);
            Unsupported("the name 'let'", keyword);
        }
        for (const wchar_t* unsupported : UnsupportedStatements)
            if (word == unsupported)
                Unsupported("the statement '" + Narrow(word) + "'", token);
    }
    // Both are noted before Expression moves the lexer on. They tell the label "a:" from "(a):",
    // where the same Name node comes out but the statement does not begin with a name.
    const int line = token.line;
    const bool bareName = token.kind == PacToken::Name;
    auto expression = Expression();
    if (bareName && expression->kind == PacNode::Name && m_tokens.Peek().Is(L":"))
        Unsupported("a label", m_tokens.Peek());
    auto statement = Make(PacNode::ExpressionStatement, line);
    statement->kids.push_back(std::move(expression));
    ConsumeSemicolon();
    return statement;
}

// Also reads the block of a catch, whose bound name is given to the scope as a parameter: catch
// (e) { let e; } is refused, while { var e; } passes and declares e in the function.
std::unique_ptr<PacNode> PacParser::Block(const std::wstring* catchBinding)
{
    auto block = Make(PacNode::Block, m_tokens.Peek().line);
    Expect(L"{");
    auto scope = std::make_unique<PacLexicalScope>();
    {
        OpenScope open(*this, *scope, false,
                       catchBinding ? std::vector<std::wstring>{*catchBinding} : std::vector<std::wstring>());
        // The end of the script has to be tested on each round, since no '}' would ever come to
        // stop the loop.
        while (!m_tokens.Peek().Is(L"}"))
        {
            if (m_tokens.Peek().kind == PacToken::End)
                Fail("Unexpected syntax: a block is never closed", m_tokens.Peek());
            block->kids.push_back(ListItem());
        }
    }
    m_tokens.Take();
    // A plain block that declares nothing gets no scope. A catch block keeps its own even when it
    // declares nothing, because TryStatement passes a pointer for each catch, with or without a
    // name.
    if (catchBinding || !scope->bindings.empty())
        block->scope = std::move(scope);
    return block;
}

// Decides whether a name may be declared, for variables, functions, parameters and catch alike.
// Strictness is that of m_function, which is still the outer function while the name and
// parameters of a new one are read.
std::wstring PacParser::BindingName(const PacToken& token) const
{
    if (token.kind != PacToken::Name)
        Fail("Unexpected syntax: a name expected", token);
    // undefined, NaN and Infinity cannot be changed where the script's own code declares
    // them, and can inside a function: refused both ways rather than told apart.
    if (token.text == L"arguments" || token.text == L"eval" || token.text == L"undefined" ||
        token.text == L"NaN" || token.text == L"Infinity")
        Unsupported("the name '" + Narrow(token.text) + "'", token);
    // Tested before the contextual words, so let and yield are syntax errors in strict code and
    // merely unsupported elsewhere. await is not in the strict table and is unsupported in both.
    if (IsReserved(token.text) || (m_function->strict && IsOneOf(StrictReservedWords, token.text)))
        Fail("Unexpected syntax: '" + Narrow(token.text) + "' is a reserved word", token);
    if (IsOneOf(ContextualWords, token.text))
        Unsupported("the name '" + Narrow(token.text) + "'", token);
    return token.text;
}

void PacParser::DeclareVariable(const std::wstring& name, const PacToken& at)
{
    // A var belongs to the function, and crosses every block up to it: no let or const of
    // those blocks may have its name.
    for (size_t i = m_scopes.size(); i-- > 0;)
    {
        // In { let x; { var x; } } the walk out from the inner block meets the let and refuses. In
        // { { let x; } var x; } the inner scope has already been closed, and the var passes.
        ScopeInfo& scope = m_scopes[i];
        if (scope.lexicals.count(name) != 0)
            Fail("Unexpected syntax: '" + Narrow(name) + "' is declared twice", at);
        // The name is left in each block it crosses, so that a later let there is refused too: {
        // var a; let a; }.
        const bool added = scope.vars.insert(name).second;
        if (scope.functionTop)
        {
            // Listed once however often it is declared. Parameters are not consulted, so a var
            // with the name of a parameter is listed as well.
            if (added)
                m_function->variables.push_back(name);
            break;
        }
    }
}

// Looks at the innermost scope only, so an inner let may hide an outer one. The insertion comes
// last in the condition: it is both the test for a second let and the record of the first.
void PacParser::DeclareLexical(const std::wstring& name, bool constant, const PacToken& at)
{
    ScopeInfo& scope = m_scopes.back();
    if (scope.vars.count(name) != 0 || scope.parameters.count(name) != 0 ||
        !scope.lexicals.insert(name).second)
        Fail("Unexpected syntax: '" + Narrow(name) + "' is declared twice", at);
    scope.scope->bindings.push_back({name, constant, at.line});
}

// Marks the open scopes from the innermost outwards, up to but not including the top scope of the
// function. Function calls it before it opens the scope of the new function, so the marks fall on
// the scopes around that function and not on its own.
void PacParser::MarkClosures()
{
    for (size_t i = m_scopes.size(); i-- > 0 && !m_scopes[i].functionTop;)
        m_scopes[i].scope->closures = true;
}

// Gives one Let node for let and const, with flag set for const, and a Declarator for each name. A
// Declarator without a child is a let without an initial value.
std::unique_ptr<PacNode> PacParser::LexicalDeclaration(bool inForHeader)
{
    const PacToken keyword = m_tokens.Take();
    const bool constant = keyword.text == L"const";
    const PacToken& next = m_tokens.Peek();
    // "let" that no name, '[' or '{' follows is a variable of that name.
    if (!constant && ((next.kind != PacToken::Name && !next.Is(L"[") && !next.Is(L"{")) ||
                      next.IsName(L"in") || next.IsName(L"instanceof")))
        Unsupported("the name 'let'", keyword);
    auto node = Make(PacNode::Let, keyword.line);
    node->flag = constant;
    for (;;)
    {
        const PacToken token = m_tokens.Take();
        if (token.Is(L"[") || token.Is(L"{"))
            Unsupported("destructuring", token);
        // Tested ahead of BindingName, which in code that is not strict would report let as
        // unsupported rather than as an error.
        if (token.IsName(L"let"))
            Fail("Unexpected syntax: a let or const named let", token);
        auto declarator = Make(PacNode::Declarator, token.line);
        declarator->text = BindingName(token);
        // Declared before its initial value is read, so the name already belongs to this scope
        // while the value is parsed.
        DeclareLexical(declarator->text, constant, token);
        const PacToken& after = m_tokens.Peek();
        // This has to come before the test for a missing value: for (const k in o) would otherwise
        // be reported as a const without its value.
        if (inForHeader && (after.IsName(L"in") || after.IsName(L"of")))
            Unsupported("for-" + Narrow(after.text), after);
        if (after.Is(L"="))
        {
            m_tokens.Take();
            // Assignment and not Expression, because a comma here begins the next declarator: let
            // a = 1, b = 2 declares two names.
            declarator->kids.push_back(Assignment());
        }
        else if (constant)
        {
            Fail("Unexpected syntax: a const without its value", token);
        }
        node->kids.push_back(std::move(declarator));
        if (!m_tokens.Peek().Is(L","))
            break;
        m_tokens.Take();
    }
    // In a for header the semicolon is a fixed part of the syntax. ForStatement demands it, and a
    // line break cannot replace it.
    if (!inForHeader)
        ConsumeSemicolon();
    return node;
}

// The node has three children whatever was written: the block, the catch and the finally, with an
// Empty node for a part that is absent.
std::unique_ptr<PacNode> PacParser::TryStatement()
{
    auto node = Make(PacNode::Try, m_tokens.Take().line);
    if (!m_tokens.Peek().Is(L"{"))
        Fail("Unexpected syntax: '{' expected after try", m_tokens.Peek());
    node->kids.push_back(Block());
    const PacToken& next = m_tokens.Peek();
    if (next.IsName(L"catch"))
    {
        m_tokens.Take();
        // A catch without a binding only runs its block.
        std::wstring binding;
        if (m_tokens.Peek().Is(L"("))
        {
            m_tokens.Take();
            const PacToken name = m_tokens.Take();
            if (name.Is(L"[") || name.Is(L"{"))
                Unsupported("destructuring", name);
            binding = BindingName(name);
            Expect(L")");
        }
        if (!m_tokens.Peek().Is(L"{"))
            Fail("Unexpected syntax: '{' expected after catch", m_tokens.Peek());
        node->text = binding;
        node->kids.push_back(Block(&binding));
    }
    else
    {
        node->kids.push_back(Make(PacNode::Empty, next.line));
    }
    if (m_tokens.Peek().IsName(L"finally"))
    {
        m_tokens.Take();
        if (!m_tokens.Peek().Is(L"{"))
            Fail("Unexpected syntax: '{' expected after finally", m_tokens.Peek());
        node->kids.push_back(Block());
    }
    else
    {
        // Block gives a Block node even for "catch {}", so Empty here can only mean that no catch
        // was written.
        if (node->kids[1]->kind == PacNode::Empty)
            Fail("Unexpected syntax: try without catch or finally", m_tokens.Peek());
        node->kids.push_back(Make(PacNode::Empty, m_tokens.Peek().line));
    }
    return node;
}

// A value is required: "throw;" gets as far as Primary, which refuses the semicolon.
std::unique_ptr<PacNode> PacParser::ThrowStatement()
{
    const PacToken keyword = m_tokens.Take();
    const PacToken& next = m_tokens.Peek();
    // No semicolon is inserted after throw: a line break there is an error.
    if (next.newlineBefore || next.kind == PacToken::End)
        Fail("Unexpected syntax: a line break after throw", next);
    auto node = Make(PacNode::Throw, keyword.line);
    node->kids.push_back(Expression());
    ConsumeSemicolon();
    return node;
}

// Stops after the last declarator and leaves the semicolon to the caller, since a statement may
// have one inserted and a for header may not.
std::unique_ptr<PacNode> PacParser::VarStatement(bool inForHeader)
{
    auto node = Make(PacNode::Var, m_tokens.Take().line);
    for (;;)
    {
        const PacToken token = m_tokens.Take();
        auto declarator = Make(PacNode::Declarator, token.line);
        declarator->text = BindingName(token);
        DeclareVariable(declarator->text, token);
        if (m_tokens.Peek().Is(L"="))
        {
            m_tokens.Take();
            declarator->kids.push_back(Assignment());
        }
        if (inForHeader && (m_tokens.Peek().IsName(L"in") || m_tokens.Peek().IsName(L"of")))
            Unsupported("for-" + Narrow(m_tokens.Peek().text), m_tokens.Peek());
        node->kids.push_back(std::move(declarator));
        if (!m_tokens.Peek().Is(L","))
            return node;
        m_tokens.Take();
    }
}

// An else-if chain is read as one statement, however long: it costs no nesting.
std::unique_ptr<PacNode> PacParser::IfStatement()
{
    // The children are pairs of test and branch, then the last else if there is one, which flag
    // tells. if (a) x; else if (b) y; else z; gives a, x, b, y, z with flag set.
    auto node = Make(PacNode::If, m_tokens.Peek().line);
    for (;;)
    {
        m_tokens.Take(); // if
        Expect(L"(");
        node->kids.push_back(Expression());
        Expect(L")");
        // A nested if reads its branch through this same method and takes the else that follows,
        // so an else goes with the nearest if.
        node->kids.push_back(Statement());
        if (!m_tokens.Peek().IsName(L"else"))
            return node;
        m_tokens.Take();
        if (m_tokens.Peek().IsName(L"if"))
            continue;
        node->kids.push_back(Statement());
        node->flag = true;
        return node;
    }
}

// Counts the loop only while its body is read, so that JumpStatement knows whether break and
// continue have a target.
std::unique_ptr<PacNode> PacParser::LoopBody()
{
    ++m_loops;
    auto body = Statement();
    --m_loops;
    return body;
}

// The node has four children: start, test, step and body. A part left out is an Empty node, so for
// (;;) a(); has three of them before the body.
std::unique_ptr<PacNode> PacParser::ForStatement()
{
    auto node = Make(PacNode::For, m_tokens.Take().line);
    Expect(L"(");
    // The let and const of the header are the loop's own.
    auto scope = std::make_unique<PacLexicalScope>();
    // Stays open through the body. for (let i = 0;;) { var i; } is therefore refused, while { let
    // i; } passes because the block has a scope of its own.
    OpenScope open(*this, *scope, false);
    const PacToken& first = m_tokens.Peek();
    if (first.Is(L";"))
        node->kids.push_back(Make(PacNode::Empty, first.line));
    else if (first.IsName(L"var"))
        node->kids.push_back(VarStatement(true));
    else if (first.IsName(L"let") || first.IsName(L"const"))
        node->kids.push_back(LexicalDeclaration(true));
    else
    {
        auto init = Make(PacNode::ExpressionStatement, first.line);
        init->kids.push_back(Expression());
        // An "in" at this place is refused inside Expression already; "of" is an ordinary name
        // there, so it has to be caught here.
        if (m_tokens.Peek().IsName(L"of"))
            Unsupported("for-of", m_tokens.Peek());
        node->kids.push_back(std::move(init));
    }
    Expect(L";");
    if (m_tokens.Peek().Is(L";"))
        node->kids.push_back(Make(PacNode::Empty, m_tokens.Peek().line));
    else
        node->kids.push_back(Expression());
    Expect(L";");
    if (m_tokens.Peek().Is(L")"))
        node->kids.push_back(Make(PacNode::Empty, m_tokens.Peek().line));
    else
        node->kids.push_back(Expression());
    Expect(L")");
    node->kids.push_back(LoopBody());
    // The scope is still on m_scopes at this point. Moving the owner does not move the object, so
    // the pointer held there stays good until open is destroyed.
    if (!scope->bindings.empty())
        node->scope = std::move(scope);
    return node;
}

std::unique_ptr<PacNode> PacParser::WhileStatement()
{
    auto node = Make(PacNode::While, m_tokens.Take().line);
    Expect(L"(");
    node->kids.push_back(Expression());
    Expect(L")");
    node->kids.push_back(LoopBody());
    return node;
}

// The children are in the order they run, body then test, the reverse of a While node.
std::unique_ptr<PacNode> PacParser::DoWhileStatement()
{
    auto node = Make(PacNode::DoWhile, m_tokens.Take().line);
    node->kids.push_back(LoopBody());
    if (!m_tokens.Peek().IsName(L"while"))
        Fail("Unexpected syntax: 'while' expected", m_tokens.Peek());
    m_tokens.Take();
    Expect(L"(");
    node->kids.push_back(Expression());
    Expect(L")");
    // A semicolon after do-while is inserted wherever it is missing.
    if (m_tokens.Peek().Is(L";"))
        m_tokens.Take();
    return node;
}

std::unique_ptr<PacNode> PacParser::ReturnStatement()
{
    const PacToken token = m_tokens.Take();
    // Only the script's own code is entry 0, so a return in it is refused even inside a block or a
    // loop.
    if (m_function == m_program->functions.front().get())
        Fail("Unexpected syntax: return outside a function", token);
    auto node = Make(PacNode::Return, token.line);
    const PacToken& next = m_tokens.Peek();
    // A line break after return ends the statement: what follows is never returned.
    if (!next.Is(L";") && !next.Is(L"}") && next.kind != PacToken::End && !next.newlineBefore)
        node->kids.push_back(Expression());
    ConsumeSemicolon();
    return node;
}

// break needs a loop or a switch around it, continue a loop. In a switch outside any loop m_loops
// is 0 and m_switches 1: break passes and continue is refused. A name on the next line begins a
// new statement and is not taken for a label.
std::unique_ptr<PacNode> PacParser::JumpStatement(PacNode::Kind kind)
{
    const PacToken token = m_tokens.Take();
    if (m_loops == 0 && (kind == PacNode::Continue || m_switches == 0))
        Fail("Unexpected syntax: " + Narrow(token.text) + " outside a loop", token);
    const PacToken& next = m_tokens.Peek();
    if (next.kind == PacToken::Name && !next.newlineBefore)
        Unsupported("a label", next);
    ConsumeSemicolon();
    return Make(kind, token.line);
}

// The first child is the value switched on and the others are the clauses in written order. The
// default keeps its place among them, which running on from one clause to the next depends on.
std::unique_ptr<PacNode> PacParser::SwitchStatement()
{
    auto node = Make(PacNode::Switch, m_tokens.Take().line);
    Expect(L"(");
    // Read before the scope of the clauses is opened, so a function written in this expression
    // does not mark that scope.
    node->kids.push_back(Expression());
    Expect(L")");
    Expect(L"{");
    ++m_switches;
    // The clauses are one block: a let of one is seen, uninitialised, by the others.
    auto scope = std::make_unique<PacLexicalScope>();
    OpenScope open(*this, *scope, false);
    bool hadDefault = false;
    while (!m_tokens.Peek().Is(L"}"))
    {
        const PacToken& token = m_tokens.Peek();
        auto clause = Make(PacNode::Case, token.line);
        if (token.IsName(L"case"))
        {
            m_tokens.Take();
            // The test is the first child of a case and its statements follow. A default has no
            // test: its flag is set and its statements begin at child 0.
            clause->kids.push_back(Expression());
        }
        else if (token.IsName(L"default"))
        {
            if (hadDefault)
                Fail("Unexpected syntax: a second default in a switch", token);
            hadDefault = true;
            clause->flag = true;
            m_tokens.Take();
        }
        else
        {
            Fail("Unexpected syntax: case or default expected", token);
        }
        Expect(L":");
        // Ends before the next clause or the '}' without taking it. A clause with no statements,
        // as the first in "case 1: case 2: a();", stays as a node of its own.
        for (;;)
        {
            const PacToken& next = m_tokens.Peek();
            if (next.Is(L"}") || next.IsName(L"case") || next.IsName(L"default"))
                break;
            if (next.kind == PacToken::End)
                Fail("Unexpected syntax: a switch is never closed", next);
            clause->kids.push_back(ListItem());
        }
        node->kids.push_back(std::move(clause));
    }
    m_tokens.Take();
    --m_switches;
    if (!scope->bindings.empty())
        node->scope = std::move(scope);
    return node;
}

// Reads a declaration or a function expression from the word function to the closing '}'. It sets
// aside the state of the enclosing function, reads the body with fresh state and puts the old one
// back. The result is owned by the program, and the tree holds plain pointers to it, so the
// program must outlive their use.
const PacFunctionCode* PacParser::Function(bool expression)
{
    const PacToken keyword = m_tokens.Take();
    Nest nest(*this, keyword);
    MarkClosures();
    auto code = std::make_unique<PacFunctionCode>();
    code->line = keyword.line;
    code->expression = expression;
    if (m_tokens.Peek().kind == PacToken::Name)
        code->name = BindingName(m_tokens.Take());
    else if (!expression)
        Fail("Unexpected syntax: a function without a name", m_tokens.Peek());
    // The name of a declaration is a variable of the enclosing function, and clashes with a let
    // there. The name of a function expression is kept in its code and declares nothing outside.
    if (!expression)
        DeclareVariable(code->name, keyword);
    Expect(L"(");
    if (!m_tokens.Peek().Is(L")"))
    {
        for (;;)
        {
            const PacToken token = m_tokens.Take();
            if (token.Is(L"..."))
                Unsupported("rest parameters", token);
            if (token.Is(L"[") || token.Is(L"{"))
                Unsupported("destructuring", token);
            code->parameters.push_back(BindingName(token));
            if (m_tokens.Peek().Is(L"="))
                Unsupported("default parameter values", m_tokens.Peek());
            if (!m_tokens.Peek().Is(L","))
                break;
            m_tokens.Take();
            // A comma may end the list.
            if (m_tokens.Peek().Is(L")"))
                break;
        }
    }
    Expect(L")");
    Expect(L"{");
    PacFunctionCode* outer = m_function;
    // Set on the directly enclosing function only. Those further out were marked when that
    // function was itself read.
    outer->makesClosures = true;
    const int loops = m_loops, switches = m_switches;
    // A break cannot leave a function. With the counts kept, while (a) { f(function () { break;
    // }); } would be accepted.
    m_loops = m_switches = 0;
    m_function = code.get();
    // Strictness passes inwards before the body is read; a directive in the body can add it but
    // not take it away.
    code->strict = outer->strict;
    {
        OpenScope top(*this, code->lexical, true, code->parameters);
        code->body = SourceElements(true);
    }
    Expect(L"}");
    m_function = outer;
    m_loops = loops;
    m_switches = switches;
    // Checked after the body, because the parameters were read before its directive was known.
    // Other code may name a parameter twice: function f(a, a) {} passes unless it is strict.
    if (code->strict)
    {
        std::unordered_set<std::wstring> seen;
        for (const std::wstring& parameter : code->parameters)
        {
            // "use strict" in the body makes its parameters strict too.
            if (IsOneOf(StrictReservedWords, parameter))
                Fail("Unexpected syntax: '" + Narrow(parameter) + "' is a reserved word", keyword);
            if (!seen.insert(parameter).second)
                Fail("Unexpected syntax: a parameter named twice in strict code", keyword);
        }
    }
    // Taken before the move empties code. The function itself stays where it is on the heap, so
    // this address remains valid in the program's list.
    PacFunctionCode* made = code.get();
    m_program->functions.push_back(std::move(code));
    return made;
}

// ---- Expressions --------------------------------------------------------------------

std::unique_ptr<PacNode> PacParser::Expression()
{
    // A single expression is returned as it is; only a comma adds a Sequence node. Where a comma
    // separates items, as in arguments or array elements, callers use Assignment instead.
    auto first = Assignment();
    if (!m_tokens.Peek().Is(L","))
        return first;
    auto sequence = Make(PacNode::Sequence, first->line);
    sequence->kids.push_back(std::move(first));
    while (m_tokens.Peek().Is(L","))
    {
        m_tokens.Take();
        sequence->kids.push_back(Assignment());
    }
    return sequence;
}

// Accepts a name, a.b and a[0]. Parentheses leave no node, so (a) = 1 passes too, while a + b = 1
// arrives as a Binary node and is refused.
void PacParser::CheckTarget(const PacNode& target, const PacToken& at) const
{
    if (target.kind != PacNode::Name && target.kind != PacNode::Member && target.kind != PacNode::Index)
        Fail("Unexpected syntax: invalid assignment target", at);
}

// The left side is read as an ordinary expression and judged only when an assignment operator
// follows, since nothing before that tells them apart. Parentheses, arguments and the branches of
// "?" come back through here, so its Nest bounds their depth.
std::unique_ptr<PacNode> PacParser::Assignment()
{
    Nest nest(*this, m_tokens.Peek());
    auto left = Conditional();
    const PacToken& token = m_tokens.Peek();
    if (token.kind != PacToken::Punctuator)
        return left;
    if (token.text == L"=>")
        Unsupported("an arrow function", token);
    if (token.text == L"**=")
        Unsupported("the operator **=", token);
    const PacOperator compound = CompoundOperator(token.text);
    if (token.text != L"=" && compound == PacOperator::None)
        return left;
    CheckTarget(*left, token);
    auto node = Make(PacNode::Assign, token.line);
    node->op = compound;
    m_tokens.Take();
    node->kids.push_back(std::move(left));
    // The recursion groups from the right: a = b = 1 becomes a = (b = 1).
    node->kids.push_back(Assignment());
    return node;
}

// Both branches are full assignments, so a ? b : c ? d : e takes the second test as part of the
// last branch.
std::unique_ptr<PacNode> PacParser::Conditional()
{
    auto test = BinaryLevel(0);
    if (!m_tokens.Peek().Is(L"?"))
        return test;
    auto node = Make(PacNode::Conditional, test->line);
    m_tokens.Take();
    node->kids.push_back(std::move(test));
    node->kids.push_back(Assignment());
    Expect(L":");
    node->kids.push_back(Assignment());
    return node;
}

// One precedence level, read left to right into one node whatever the length of the chain,
// so that a long "||" chain costs no nesting.
std::unique_ptr<PacNode> PacParser::BinaryLevel(int level)
{
    const auto& levels = Levels();
    if (level == static_cast<int>(levels.size()))
        return UnaryExpression();
    auto first = BinaryLevel(level + 1);
    std::unique_ptr<PacNode> chain;
    for (;;)
    {
        const PacToken& token = m_tokens.Peek();
        // These operators are in no row, so the deeper levels all stop at them and they come up to
        // level 0, where one test is enough.
        if (level == 0)
        {
            if (token.kind == PacToken::Name && token.text == L"in")
                Unsupported("the operator " + Narrow(token.text), token);
            if (token.kind == PacToken::Punctuator && (token.text == L"??" || token.text == L"**"))
                Unsupported("the operator " + Narrow(token.text), token);
        }
        // The operator is looked up once per token, not once per level.
        if (m_operatorStart != token.start || !m_operatorKnown)
        {
            std::tie(m_operatorLevel, m_operator) = BinaryOperatorOf(token);
            m_operatorStart = token.start;
            m_operatorKnown = true;
        }
        if (m_operatorLevel != level)
            break;
        // Copied first, because reading the right operand looks up the operator after it and
        // overwrites m_operator.
        const PacOperator op = m_operator;
        const int line = token.line;
        m_tokens.Take();
        if (!chain)
        {
            const bool logical = op == PacOperator::And || op == PacOperator::Or;
            chain = Make(logical ? PacNode::Logical : PacNode::Binary, line);
            chain->op = op;
            chain->kids.push_back(std::move(first));
        }
        // There is one more operand than there are operators: a - b + c keeps Subtract and Add in
        // ops and a, b, c in kids. op alone holds just the first operator of the chain.
        chain->ops.push_back(op);
        chain->kids.push_back(BinaryLevel(level + 1));
    }
    return chain ? std::move(chain) : std::move(first);
}

// Prefix operators recurse here, so the one nearest the operand is applied first: in -a++ the
// update becomes the child of the negation. Without a prefix the operand is read first and a
// postfix ++ or -- looked for after it.
std::unique_ptr<PacNode> PacParser::UnaryExpression()
{
    const PacToken& token = m_tokens.Peek();
    PacOperator op = PacOperator::None;
    if (token.kind == PacToken::Punctuator)
    {
        if (token.text == L"!")
            op = PacOperator::Not;
        else if (token.text == L"-")
            op = PacOperator::Negate;
        else if (token.text == L"+")
            op = PacOperator::Plus;
        else if (token.text == L"~")
            op = PacOperator::BitNot;
        else if (token.text == L"++")
            op = PacOperator::Increment;
        else if (token.text == L"--")
            op = PacOperator::Decrement;
    }
    else if (token.kind == PacToken::Name)
    {
        if (token.text == L"typeof")
            op = PacOperator::Typeof;
        else if (token.text == L"void")
            op = PacOperator::Void;
        else if (token.text == L"delete")
            Unsupported("the operator delete", token);
    }
    if (op == PacOperator::None)
    {
        auto operand = LeftHandSide();
        const PacToken& after = m_tokens.Peek();
        // A line break before ++ or -- makes it the prefix of the next statement.
        if ((after.Is(L"++") || after.Is(L"--")) && !after.newlineBefore)
        {
            CheckTarget(*operand, after);
            auto update = Make(PacNode::Update, after.line);
            update->op = after.text == L"++" ? PacOperator::Increment : PacOperator::Decrement;
            m_tokens.Take();
            update->kids.push_back(std::move(operand));
            return update;
        }
        return operand;
    }
    const PacToken opToken = m_tokens.Take();
    // Only the prefix path needs its own level, since that is where a run such as !!!!a recurses.
    Nest nest(*this, opToken);
    auto operand = UnaryExpression();
    if (op == PacOperator::Increment || op == PacOperator::Decrement)
    {
        CheckTarget(*operand, opToken);
        auto update = Make(PacNode::Update, opToken.line);
        update->op = op;
        // flag tells ++a from a++, which give the same kind of node with the same operator.
        update->flag = true;
        update->kids.push_back(std::move(operand));
        return update;
    }
    auto node = Make(PacNode::Unary, opToken.line);
    node->op = op;
    node->kids.push_back(std::move(operand));
    return node;
}

// Adds to the children already there. A Call has its callee as child 0, so its arguments begin at
// 1; a New keeps its name as text, so they begin at 0.
void PacParser::Arguments(PacNode& call)
{
    Expect(L"(");
    if (m_tokens.Peek().Is(L")"))
    {
        m_tokens.Take();
        return;
    }
    for (;;)
    {
        if (m_tokens.Peek().Is(L"..."))
            Unsupported("spread arguments", m_tokens.Peek());
        call.kids.push_back(Assignment());
        if (m_tokens.Peek().Is(L")"))
        {
            m_tokens.Take();
            return;
        }
        Expect(L",");
        // A comma may end the list.
        if (m_tokens.Peek().Is(L")"))
        {
            m_tokens.Take();
            return;
        }
    }
}

// Reads an operand and the links after it, each wrapping what came before: a.b(c) becomes a Call
// whose first child is the Member b of a. Line breaks are not looked at, so "(" at the start of
// the next line goes on with the chain as a call.
std::unique_ptr<PacNode> PacParser::LeftHandSide()
{
    std::unique_ptr<PacNode> node;
    const PacToken& token = m_tokens.Peek();
    if (token.IsName(L"new"))
    {
        const PacToken keyword = m_tokens.Take();
        const PacToken& callee = m_tokens.Peek();
        if (callee.kind != PacToken::Name || !IsOneOf(Constructors, callee.text))
            Unsupported("new", keyword);
        node = Make(PacNode::New, keyword.line);
        node->text = m_tokens.Take().text;
        // The parentheses may be left out after new. Any links that follow apply to the object
        // made: in new RegExp("a").test(s) the New node is inside the Member.
        if (m_tokens.Peek().Is(L"("))
            Arguments(*node);
    }
    else
    {
        node = Primary();
    }
    // Each link of a chain (a.b, a[0], a()) holds the chain before it: the chain nests as
    // deep as it is long.
    struct Restore
    {
        int& depth;
        const int value;
        ~Restore() { depth = value; }
    } restore{m_depth, m_depth};
    for (;;)
    {
        const PacToken& next = m_tokens.Peek();
        // Nothing lowers the count between links, so a.b.c is two levels deeper at its end and an
        // argument is counted on top of the links before it. Restore then drops them all together,
        // on a throw as well.
        if (next.Is(L".") || next.Is(L"[") || next.Is(L"("))
            Deepen(next);
        if (next.Is(L"."))
        {
            const int line = next.line;
            m_tokens.Take();
            const PacToken name = m_tokens.Take();
            // Only the kind is tested, so reserved words may name a property, as in a.default.
            if (name.kind != PacToken::Name)
                Fail("Unexpected syntax: a name expected after '.'", name);
            auto member = Make(PacNode::Member, line);
            member->text = name.text;
            member->kids.push_back(std::move(node));
            node = std::move(member);
        }
        else if (next.Is(L"["))
        {
            auto index = Make(PacNode::Index, next.line);
            m_tokens.Take();
            index->kids.push_back(std::move(node));
            index->kids.push_back(Expression());
            Expect(L"]");
            node = std::move(index);
        }
        else if (next.Is(L"("))
        {
            auto call = Make(PacNode::Call, next.line);
            call->kids.push_back(std::move(node));
            Arguments(*call);
            node = std::move(call);
        }
        else
        {
            return node;
        }
    }
}

// Reads an operand with nothing applied to it. Being called where an operand has to begin is what
// gives some tokens their meaning: "/" starts a regular expression here and "[" an array, while
// after an operand they divide and index.
std::unique_ptr<PacNode> PacParser::Primary()
{
    const PacToken& token = m_tokens.Peek();
    const int line = token.line;
    switch (token.kind)
    {
    case PacToken::Number:
    {
        auto node = Make(PacNode::NumberLiteral, line);
        node->number = token.number;
        m_tokens.Take();
        return node;
    }
    case PacToken::String:
    {
        auto node = Make(PacNode::StringLiteral, line);
        node->text = m_tokens.Take().text;
        return node;
    }
    case PacToken::End:
        Fail("Unexpected syntax: the script ends inside an expression", token);
    case PacToken::RegExp:
        break;
    case PacToken::Name:
    {
        const std::wstring& word = token.text;
        if (word == L"true" || word == L"false")
        {
            auto node = Make(PacNode::BooleanLiteral, line);
            node->flag = word == L"true";
            m_tokens.Take();
            return node;
        }
        if (word == L"null")
        {
            m_tokens.Take();
            return Make(PacNode::NullLiteral, line);
        }
        if (word == L"function")
        {
            auto node = Make(PacNode::FunctionExpression, line);
            node->function = Function(true);
            return node;
        }
        if (word == L"this" || word == L"arguments" || word == L"eval" || word == L"class" ||
            word == L"super")
            Unsupported("'" + Narrow(word) + "'", token);
        // true, false, null, function and this are in the reserved table too, so they have to be
        // dealt with above this line.
        if (IsReserved(word) || (m_function->strict && IsOneOf(StrictReservedWords, word)))
            Fail("Unexpected syntax: '" + Narrow(word) + "'", token);
        if (IsOneOf(ContextualWords, word))
            Unsupported("the name '" + Narrow(word) + "'", token);
        auto node = Make(PacNode::Name, line);
        node->text = m_tokens.Take().text;
        return node;
    }
    case PacToken::Punctuator:
        break;
    }
    if (token.Is(L"/") || token.Is(L"/="))
    {
        // The lexer gave a division sign, as it cannot tell the two apart by itself. The rescan
        // must come before Take, while that token is still the next one. "/=" is handled as well,
        // for a pattern that begins with '='.
        m_tokens.RescanAsRegExp();
        const PacToken literal = m_tokens.Take();
        auto node = Make(PacNode::RegExpLiteral, line);
        try
        {
            node->regexp = std::make_shared<const PacRegExp>(literal.text, literal.flags);
        }
        catch (const PacError& error)
        {
            // The pattern is compiled while the script is parsed, so a bad one is refused even
            // where it would never run. PacRegExp is not told where it stands; the error is thrown
            // again with the line of the literal.
            throw PacError(error.what(), line);
        }
        return node;
    }
    if (token.Is(L"("))
    {
        m_tokens.Take();
        auto inner = Expression();
        Expect(L")");
        // No node records the parentheses: the shape of the tree already holds the grouping.
        return inner;
    }
    if (token.Is(L"["))
    {
        Nest nest(*this, token);
        auto node = Make(PacNode::ArrayLiteral, line);
        m_tokens.Take();
        while (!m_tokens.Peek().Is(L"]"))
        {
            // Catches [,] and [1,,2]. The comma in [1,] is taken at the end of the round, and the
            // loop then finds the ']'.
            if (m_tokens.Peek().Is(L","))
                Unsupported("an array literal with holes", m_tokens.Peek());
            node->kids.push_back(Assignment());
            if (m_tokens.Peek().Is(L"]"))
                break;
            Expect(L",");
        }
        m_tokens.Take();
        return node;
    }
    if (token.Is(L"{"))
    {
        Nest nest(*this, token);
        auto node = Make(PacNode::ObjectLiteral, line);
        m_tokens.Take();
        while (!m_tokens.Peek().Is(L"}"))
        {
            const PacToken key = m_tokens.Take();
            std::wstring name;
            if (key.kind == PacToken::Name || key.kind == PacToken::String)
                name = key.text;
            else if (key.kind == PacToken::Number)
                Unsupported("a number as a property name", key);
            else
                Fail("Unexpected syntax: a property name expected", key);
            // get and set are ordinary keys when a colon follows, as in {get: 1}.
            if (key.kind == PacToken::Name && (key.text == L"get" || key.text == L"set") &&
                !m_tokens.Peek().Is(L":"))
                Unsupported("getters and setters", key);
            if (name == L"__proto__")
                Unsupported("the property __proto__", key);
            Expect(L":");
            // keys and kids run in parallel: keys[i] names the value kids[i]. A key written twice
            // is kept twice, in order.
            node->keys.push_back(name);
            node->kids.push_back(Assignment());
            if (m_tokens.Peek().Is(L"}"))
                break;
            Expect(L",");
        }
        m_tokens.Take();
        return node;
    }
    Fail("Unexpected syntax: '" + Narrow(token.text) + "'", token);
}
