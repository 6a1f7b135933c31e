#pragma once
// Numbers to text and back as the C locale writes and reads them, whatever locale the host
// process chose: a managed runtime or a toolkit sets the user's, which may write a decimal
// comma, and the files, logs and commands the library writes must read the same everywhere.

#include <string>

namespace CNumbers
{
// printf's "%.<decimals>f" in the C locale ("nan", "inf" and "-inf" for what is no number).
std::string Fixed(double value, int decimals);

// strtod in the C locale: the number the text begins with (after blanks), 0 when it begins
// with none; past the range, plus or minus HUGE_VAL, as strtod gives it. read, where given,
// tells whether the text began with a number.
double Leading(const char* text, bool* read = nullptr);
} // namespace CNumbers
