// The tokenizer (Reader) over outside text, as a string and through a stream whose small
// buffer must grow and refill. The first bytes of the input choose the operations
// (ReaderOperations.h), the rest is the text.
#include "ReaderOperations.h"
#include "streams/StringStreams.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const KorvexFuzz::ReaderProgram program =
        KorvexFuzz::SplitReaderProgram(std::string(reinterpret_cast<const char*>(data), size));

    StringReader stringReader(program.text.c_str());
    KorvexFuzz::RunReaderOperations(stringReader, program.operations);

    StringInputStream stream(program.text);
    StreamReader streamReader(stream, program.streamBufferSize);
    KorvexFuzz::RunReaderOperations(streamReader, program.operations);
    return 0;
}
