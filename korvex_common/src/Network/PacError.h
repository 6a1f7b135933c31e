#pragma once
// A refusal of a proxy auto-config (PAC) script: what the interpreter does not read as
// JavaScript would, or what the script may not do. The run turns it into a KXException
// whose text names the line, so that the one who keeps the script finds the place.

#include <stdexcept>
#include <string>

struct PacError : std::runtime_error
{
    // Line 0: the line of the statement that was running.
    PacError(const std::string& message, int line = 0) : std::runtime_error(message), line(line) {}
    int line;
};

// What JavaScript refuses as a syntax error while the script runs (a regular expression
// made from a text that is none): the script may catch it.
struct PacSyntaxError : PacError
{
    using PacError::PacError;
};

// "Too complex script" for what JavaScript means but the interpreter does not read.
[[noreturn]] inline void PacUnsupported(const std::string& what, int line = 0)
{
    throw PacError("Too complex script: " + what, line);
}
