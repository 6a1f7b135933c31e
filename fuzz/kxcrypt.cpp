// Encrypted text files ("ENC " header, optional extra text, AES or system payload) read
// from outside, and the write/read round trip of the same file format.
//
// Input fields (separated by "\n--\n"): the file's bytes, the password, the extra text.
#include "Exceptions.h"
#include "FuzzSupport.h"
#include "crypto/KXCrypt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> fields = KorvexFuzz::SplitFields(data, size, 3);
    const std::string& file = fields[0];
    const std::string& password = fields[1];
    const std::string& extra = fields[2];

    const std::wstring path = CUtils::StringUTF8ToWstring(
        KorvexFuzz::WriteScratchFile("read.enc", reinterpret_cast<const uint8_t*>(file.data()), file.size()));
    KXCrypt::EncryptionResult result;
    try
    {
        KXCrypt::ReadEncryptedFile(path, password, result);
    }
    catch (const KXException&)
    {
        // Malformed header, unknown method or a payload that does not decrypt.
    }
    std::string plain;
    KXCrypt::AES_Decrypt(file, password, plain);

    // Whatever the content and extra text, a file written with a usable key reads back.
    static const std::string key = "0123456789abcdef0123456789abcdef";
    const std::wstring written = CUtils::StringUTF8ToWstring(KorvexFuzz::ScratchFolder() + "/written.enc");
    const auto method = (size & 1) != 0 ? KXCrypt::EncryptionMethod_OS : KXCrypt::EncryptionMethod_AES256;
    KXCrypt::WriteEncryptedFile(written, key, file, method, true, extra);
    KXCrypt::EncryptionResult again;
    if (KXCrypt::ReadEncryptedFile(written, key, again) != file)
        std::abort();
    return 0;
}
