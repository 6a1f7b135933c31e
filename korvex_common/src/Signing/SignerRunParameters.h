#pragma once
// The parameters of one run of the native signer program. Each field that is set
// becomes one option and its value on the program's argument vector, in the order of the
// fields; consoleOutput and includeSignatureText are always passed, the two numbers only
// when they are not -1.

#include <string>

struct SignerRunParameters
{
    std::wstring input;
    std::wstring directory;
    std::wstring filelist;
    std::wstring output;
    std::wstring image;
    std::wstring thumbprint;
    std::wstring reason;
    std::wstring location;
    std::wstring contact;
    std::wstring config;
    bool consoleOutput = false;
    bool includeSignatureText = false;
    int remainingTimeStamps = -1;
    int monthlyLimit = -1;
    std::wstring resetDate;
    std::wstring language;
};
