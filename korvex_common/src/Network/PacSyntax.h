#pragma once
// The syntax tree of a proxy auto-config (PAC) script and the parser that reads it as
// JavaScript does: statements and blocks nested to any depth (within a bound), `else`
// paired with the nearest `if`, semicolons inserted at line breaks where JavaScript
// inserts them, `switch`, `for`, `while` and `do`, `let` and `const` in the block they
// stand in, `try`, `catch`, `finally` and `throw`, functions declared and called, the
// operators with their precedence, regular expressions, array and object literals. What
// JavaScript reads but this interpreter does not is refused with its line ("Too complex
// script: ..."); what JavaScript refuses is refused as "Unexpected syntax".

#include "Network/PacStack.h"
#include "Network/PacTokenizer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class PacRegExp;
struct PacFunctionCode;

enum class PacOperator : uint8_t
{
    None,
    Add,
    Subtract,
    Multiply,
    Divide,
    Remainder,
    ShiftLeft,
    ShiftRight,
    ShiftRightUnsigned,
    BitAnd,
    BitOr,
    BitXor,
    Less,
    Greater,
    LessEqual,
    GreaterEqual,
    InstanceOf,
    Equal,
    NotEqual,
    StrictEqual,
    StrictNotEqual,
    And,
    Or,
    Not,
    Negate,
    Plus,
    BitNot,
    Typeof,
    Void,
    Increment,
    Decrement
};

// The let and const declared directly in a block, a switch, a for header or a function's
// top level: their bindings exist from the block's start, unusable until the declaration
// has run.
struct PacLexicalScope
{
    struct Binding
    {
        std::wstring name;
        bool constant = false;
        int line = 0;
    };
    std::vector<Binding> bindings;
    // A function made inside keeps the block's bindings after the block ends.
    bool closures = false;
};

struct PacNode
{
    enum Kind : uint8_t
    {
        // Statements
        Var,                 // kids: Declarator
        Let,                 // flag: const; kids: Declarator
        Declarator,          // text: name; kids: [initial value]
        FunctionDeclaration, // hoisted; nothing runs where it stands
        ExpressionStatement, // kids: expression
        If,                  // kids: test, branch, test, branch, ... [else branch when flag]
        Block,               // kids: statements; scope
        Return,              // kids: [value]
        Throw,               // kids: value
        Try,                 // kids: block, catch block or Empty, finally block or Empty; text: the
                             // catch's binding (none when empty)
        Switch,              // kids: discriminant, Case...; scope
        Case,                // kids: [test unless flag (default)], statements...
        For,                 // kids: init, test, update (Empty when absent), body; scope
        While,               // kids: test, body
        DoWhile,             // kids: body, test
        Break,
        Continue,
        Empty,
        // Expressions
        NumberLiteral,  // number
        StringLiteral,  // text
        BooleanLiteral, // flag
        NullLiteral,
        RegExpLiteral, // regexp
        Name,          // text
        ArrayLiteral,  // kids: elements
        ObjectLiteral, // keys, kids: values
        FunctionExpression,
        Unary,       // op, kids: operand
        Update,      // op (Increment, Decrement), flag: prefix; kids: target
        Binary,      // ops between kids, one precedence level read left to right
        Logical,     // op (And, Or) between all kids
        Conditional, // kids: test, then, else
        Assign,      // op: None for "=", else the compound operator; kids: target, value
        Call,        // kids: callee, arguments...
        New,         // text: the constructor; kids: arguments
        Member,      // text: name; kids: object
        Index,       // kids: object, key
        Sequence     // kids: expressions
    };

    PacNode() = default;
    PacNode(const PacNode&) = delete;
    PacNode& operator=(const PacNode&) = delete;
    // Frees the subtree without recursion, whatever its depth.
    ~PacNode();

    Kind kind = Empty;
    PacOperator op = PacOperator::None;
    bool flag = false;
    int line = 0;
    double number = 0;
    std::wstring text;
    std::vector<std::unique_ptr<PacNode>> kids;
    std::vector<PacOperator> ops;
    std::vector<std::wstring> keys;
    std::shared_ptr<const PacRegExp> regexp;
    const PacFunctionCode* function = nullptr;
    // A block's own let and const, when it declares any (a catch block always has one).
    std::unique_ptr<PacLexicalScope> scope;
};

using PacNodes = std::vector<std::unique_ptr<PacNode>>;

struct PacFunctionCode
{
    std::wstring name;
    std::vector<std::wstring> parameters;
    PacNodes body;
    // Hoisted to the top of the function: its variables, and its declared functions in order.
    std::vector<std::wstring> variables;
    std::vector<const PacFunctionCode*> declarations;
    // The let and const of its top level.
    PacLexicalScope lexical;
    // Functions made inside keep this one's variables after it returns.
    bool makesClosures = false;
    bool expression = false;
    bool strict = false;
    int line = 0;
};

struct PacProgram
{
    // The script's own code is the first; every function of it follows.
    std::vector<std::unique_ptr<PacFunctionCode>> functions;
    const PacFunctionCode& Top() const { return *functions.front(); }
};

class PacParser
{
public:
    explicit PacParser(const std::wstring& script);

    // Throws PacError with the line of what it refuses.
    std::unique_ptr<PacProgram> Parse();

    // Constructs nested deeper than this (parentheses, blocks, calls, the links of a chain
    // such as a.b.c) are refused, and so is any level the thread's stack has no room for;
    // real scripts stay far below both.
    static constexpr int MaxNesting = 128;

private:
    struct Nest;
    struct OpenScope;
    // A block being read: what it declares, for the checks JavaScript makes before a script
    // runs (a name declared twice in one scope, a var across a let of the same name).
    struct ScopeInfo
    {
        PacLexicalScope* scope = nullptr;
        std::unordered_set<std::wstring> lexicals;
        // Names declared by var in the block or in blocks inside it, in the same function.
        std::unordered_set<std::wstring> vars;
        // A function's parameters, a catch's binding: no let or const of the block may
        // take their names.
        std::unordered_set<std::wstring> parameters;
        bool functionTop = false;
    };

    // One level deeper: refused past MaxNesting or the room of the thread's stack.
    void Deepen(const PacToken& at);
    [[noreturn]] void Fail(const std::string& message, const PacToken& at) const;
    [[noreturn]] void Unsupported(const std::string& what, const PacToken& at) const;
    void Expect(const wchar_t* punctuator);
    void ConsumeSemicolon();
    std::unique_ptr<PacNode> Make(PacNode::Kind kind, int line) const;

    PacNodes SourceElements(bool inFunction);
    // A statement where a declaration may stand too (let, const).
    std::unique_ptr<PacNode> ListItem();
    std::unique_ptr<PacNode> Statement();
    std::unique_ptr<PacNode> Block(const std::wstring* catchBinding = nullptr);
    std::unique_ptr<PacNode> VarStatement(bool inForHeader);
    std::unique_ptr<PacNode> LexicalDeclaration(bool inForHeader);
    std::unique_ptr<PacNode> TryStatement();
    std::unique_ptr<PacNode> ThrowStatement();
    std::unique_ptr<PacNode> IfStatement();
    std::unique_ptr<PacNode> ForStatement();
    std::unique_ptr<PacNode> WhileStatement();
    std::unique_ptr<PacNode> DoWhileStatement();
    std::unique_ptr<PacNode> ReturnStatement();
    std::unique_ptr<PacNode> JumpStatement(PacNode::Kind kind);
    std::unique_ptr<PacNode> SwitchStatement();
    std::unique_ptr<PacNode> LoopBody();
    const PacFunctionCode* Function(bool expression);
    void DeclareVariable(const std::wstring& name, const PacToken& at);
    void DeclareLexical(const std::wstring& name, bool constant, const PacToken& at);
    // The blocks of the function being read keep what is declared in them after they end:
    // a function is made inside.
    void MarkClosures();

    std::unique_ptr<PacNode> Expression();
    std::unique_ptr<PacNode> Assignment();
    std::unique_ptr<PacNode> Conditional();
    std::unique_ptr<PacNode> BinaryLevel(int level);
    std::unique_ptr<PacNode> UnaryExpression();
    std::unique_ptr<PacNode> LeftHandSide();
    std::unique_ptr<PacNode> Primary();
    void Arguments(PacNode& call);
    void CheckTarget(const PacNode& target, const PacToken& at) const;
    std::wstring BindingName(const PacToken& token) const;

    const std::wstring& m_script;
    PacTokenizer m_tokens;
    PacProgram* m_program = nullptr;
    PacFunctionCode* m_function = nullptr;
    std::vector<ScopeInfo> m_scopes;
    // The binary operator of the token at m_operatorStart, looked up once.
    size_t m_operatorStart = 0;
    bool m_operatorKnown = false;
    int m_operatorLevel = -1;
    PacOperator m_operator = PacOperator::None;
    PacStackRoom m_stack;
    int m_depth = 0;
    int m_loops = 0;
    int m_switches = 0;
};
