#pragma once
// The checks of the signer-output fuzz target, shared with the regression test that
// replays its findings. The first byte chooses the size of the pieces the output arrives
// in; the rest is what a signer program printed. The same bytes fed in those pieces and
// fed whole must give the same lines, results and events; the output text holds one line
// feed per line; the QR-code reader of that text only refuses with its own error; and the
// bytes as an encrypted signer file either decrypt to a text that encrypts and decrypts
// back, or are refused with one of the decryption's texts.

#include "Signing/JavaSignerHelper.h"
#include "Signing/OutputProcessor.h"
#include "Signing/SignerInterface.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace KorvexFuzz
{
struct SignerOutputRun
{
    int signedCount = 0;
    std::vector<SignerProgressEvent> events;
    std::wstring output;
    std::wstring currentFile;
    size_t results = 0;
    size_t signedResults = 0;
};

inline SignerOutputRun FeedSignerOutput(const std::string& bytes, size_t pieceSize)
{
    SignerDummyProgressListener listener;
    OutputProcessor processor(listener);
    SignerOutputRun run;
    for (size_t at = 0; at < bytes.size(); at += pieceSize)
    {
        const size_t length = std::min(pieceSize, bytes.size() - at);
        run.signedCount += processor.ProcessChunk(bytes.data() + at, length);
    }
    run.signedCount += processor.Finalize();
    run.events = listener.events;
    run.output = processor.Output();
    run.currentFile = processor.CurrentFile();
    run.signedResults = processor.SignedFiles().size();
    run.results = run.signedResults + processor.UnsignedFiles().size();
    return run;
}

inline bool SameEvents(const std::vector<SignerProgressEvent>& a, const std::vector<SignerProgressEvent>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        if (a[i].code != b[i].code || a[i].message != b[i].message || a[i].fileName != b[i].fileName)
            return false;
    }
    return true;
}

inline std::string CheckSignerLines(const std::string& bytes, size_t pieceSize)
{
    const SignerOutputRun pieces = FeedSignerOutput(bytes, pieceSize);
    const SignerOutputRun whole = FeedSignerOutput(bytes, std::max<size_t>(bytes.size(), 1));
    if (pieces.output != whole.output || pieces.signedCount != whole.signedCount ||
        pieces.currentFile != whole.currentFile || !SameEvents(pieces.events, whole.events))
        return "the output read in pieces differs from the output read whole";
    const size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) +
                         (bytes.empty() || bytes.back() == '\n' ? 0 : 1);
    if (static_cast<size_t>(std::count(whole.output.begin(), whole.output.end(), L'\n')) != lines)
        return "the output text does not hold one line feed per line";
    if (static_cast<size_t>(whole.signedCount) != whole.signedResults)
        return "the signed count differs from the signed results";
    const size_t resultEvents = static_cast<size_t>(std::count_if(
        whole.events.begin(), whole.events.end(), [](const SignerProgressEvent& e) { return e.code != 100; }));
    if (resultEvents != whole.results)
        return "the listener did not hear every result once";
    try
    {
        SignerInterface::ParseQRCodeResults(whole.output);
    }
    catch (const std::runtime_error& e)
    {
        if (std::string(e.what()).rfind("Failed to parse JSON output: ", 0) != 0)
            return std::string("the QR-code reader refused with another text: ") + e.what();
    }
    SignerInterface::ExtractSignerWarnings(whole.output);
    return {};
}

inline std::string CheckSignerFileBytes(const std::string& bytes)
{
    static const std::string key(JavaSignerHelper::KeyBytes, 'k');
    std::string plain;
    try
    {
        plain = JavaSignerHelper::AesDecrypt(bytes, key);
    }
    catch (const std::runtime_error& e)
    {
        const std::string text = e.what();
        if (text != "CipherText is too small to contain an IV" && text != "AES CBC decryption failed" &&
            text != "Invalid PKCS#7 padding")
            return "the decryption refused with another text: " + text;
        return {};
    }
    if (plain.size() + JavaSignerHelper::IvBytes >= bytes.size())
        return "the decrypted text is not shorter than the ciphertext";
    if (JavaSignerHelper::AesDecrypt(JavaSignerHelper::AesEncrypt(plain, key), key) != plain)
        return "a decrypted text does not survive its own round trip";
    return {};
}

inline std::string CheckSignerOutputInput(const std::string& input)
{
    if (input.empty())
        return {};
    const size_t pieceSize = static_cast<unsigned char>(input[0]) + 1;
    const std::string bytes = input.substr(1);
    if (std::string problem = CheckSignerLines(bytes, pieceSize); !problem.empty())
        return problem;
    return CheckSignerFileBytes(bytes);
}
} // namespace KorvexFuzz
