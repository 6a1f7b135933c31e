#pragma once
// Pieces of AES in CBC mode shared by the library's cipher formats: an mbedTLS context
// that wipes its round keys, and PKCS#7 padding of the 16-byte blocks (1 to 16 bytes,
// each holding the number of bytes added; a text whose length is a multiple of 16 gains
// a whole block).

#include <mbedtls/aes.h>

#include <cstddef>
#include <string>

namespace AesCbc
{
constexpr size_t BlockLength = 16;

struct Context
{
    Context() { mbedtls_aes_init(&context); }
    ~Context() { mbedtls_aes_free(&context); } // wipes the round keys
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    mbedtls_aes_context context;
};

inline void AppendPadding(std::string& text)
{
    const size_t pad = BlockLength - text.size() % BlockLength;
    text.append(pad, static_cast<char>(pad));
}

// The padding's length when every padding byte is right, 0 otherwise. Runs without
// branching on the padding bytes, so its time tells nothing about them.
inline size_t PaddingLength(const std::string& padded)
{
    const size_t length = padded.size();
    if (length == 0)
        return 0;
    const unsigned int pad = static_cast<unsigned char>(padded[length - 1]);
    unsigned int difference = 0;
    for (size_t i = 1; i <= BlockLength && i <= length; ++i)
    {
        const unsigned int inPadding = static_cast<unsigned int>(i <= pad);
        difference |= (static_cast<unsigned char>(padded[length - i]) ^ pad) * inPadding;
    }
    const bool valid = pad >= 1 && pad <= BlockLength && pad <= length && difference == 0;
    return valid ? pad : 0;
}
} // namespace AesCbc
