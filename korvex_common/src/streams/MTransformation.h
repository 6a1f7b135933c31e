#pragma once

#include "KXExport.h"
// A transformation turns a byte sequence into another one piece by piece (encryption,
// deflate, inflate). Transformation streams put one into a stream stack.

class KX_EXPORT MTransformation
{
public:
    // On entry *outputLength is the output capacity; on return the bytes produced.
    // Returns the input bytes consumed (0 or more) or a negative error code.
    virtual int Transform(const unsigned char* input, int inputLength, unsigned char* output,
                          int* outputLength) = 0;
    virtual ~MTransformation() = default;
    // The least output capacity one call needs.
    virtual int GetOutputBlockSize() = 0;
    // The input granularity the transformation works in.
    virtual int GetInputBlockSize() = 0;
    // Starts again from the initial state.
    virtual void Reset() = 0;
};

// Marks the transformations that are block ciphers.
class KX_EXPORT CipherTransformation
{
};
