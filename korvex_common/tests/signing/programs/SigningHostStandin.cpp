// A host that signs through the library as the browser library does, so that tests can end
// it the hard way in the middle of a signing.
//   signing_host_standin ROOT MODULE_FOLDER sign DOCUMENT OUTPUT_FOLDER
//       signs the document with the Java signer (the jar beside MODULE_FOLDER's library) and
//       prints "signed" or "failed: ERROR"
//   signing_host_standin ROOT MODULE_FOLDER analyze DOCUMENT
//       analyses the document and prints the analysis's result and report
// ROOT is the machine-wide root (the library's temporary folder lies in it).

#include "CUtils.h"
#include "Signing/ISignerProgressListener.h"
#include "Signing/KXConfigPdfParameters.h"
#include "Signing/SignerInterface.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 5)
    {
        std::cerr << "usage: signing_host_standin ROOT MODULE_FOLDER sign DOCUMENT OUTPUT_FOLDER\n"
                     "       signing_host_standin ROOT MODULE_FOLDER analyze DOCUMENT\n";
        return 64;
    }
    const std::string action = argv[3];
    CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(argv[1]));
    CUtils::SetModuleFilePath(CUtils::StringUTF8ToWstring(std::string(argv[2]) + "/libKorvex_Common.so"));
    const std::vector<std::wstring> documents = {CUtils::StringUTF8ToWstring(argv[4])};
    if (action == "analyze")
    {
        std::string report;
        const int result = SignerInterface::Analyze(documents, report);
        std::cout << result << " " << report << std::endl;
        return 0;
    }
    if (action != "sign" || argc < 6)
        return 64;
    KXConfigPdfParameters settings;
    settings.thumbprint = "0123456789abcdef";
    settings.tsaPass = "time-stamp password";
    settings.output = argv[5];
    std::wstring error;
    SignerDummyProgressListener listener;
    if (SignerInterface::Sign(documents, settings, error, listener))
        std::cout << "signed" << std::endl;
    else
        std::cout << "failed: " << CUtils::WstringToStringUTF8(error) << std::endl;
    return 0;
}
