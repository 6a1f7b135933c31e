// Archive entry names from outside: a ZIP archive of the input's names extracted by
// CUtils::UnzipFile and CUtils::ExtractArchive; nothing may be made outside the target
// folder (EntryNameInput.h).
//
// Input fields (separated by "\n--\n"): up to eight entry names; "U" first marks UTF-8.
#include "EntryNameInput.h"
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckEntryNameInput(std::string(reinterpret_cast<const char*>(data), size),
                                        KorvexFuzz::ScratchFolder()));
    return 0;
}
