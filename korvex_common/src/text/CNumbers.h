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

// The number a text begins with where the text may have been written through a process's
// locale with a decimal comma (earlier releases wrote the material document's numbers so in
// a German or Czech process: "0,3", "1,5e+06"). Read as Leading reads it, or with the comma
// as the decimal point, whichever takes the number past its separator: "0,3" is 0.3, "1.5" is
// 1.5, "2,5 kN" is 2.5, "12abc" is 12. A text both readings leave at a separator followed by
// a digit ("1,5.3", "1.234,5", "1,5,3") holds no number that can be told: told is false
// (value 0), never one of the two guesses.
struct DecimalReading
{
    double value = 0.0;
    bool read = false; // the text began with a number
    bool told = true;  // false: which number is meant cannot be told
};
DecimalReading LeadingDecimal(const char* text);
} // namespace CNumbers
