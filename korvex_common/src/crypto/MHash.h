#pragma once

#include "KXExport.h"
// One interface for every checksum and digest of the library.

class KX_EXPORT MHash
{
public:
    virtual void Update(const unsigned char* data, unsigned int length) = 0;
    // Writes the result to the start of the buffer; a buffer too small throws.
    virtual void Finish(unsigned char* output, unsigned int outputSize) = 0;
    // Starts a new computation.
    virtual void Reset() = 0;
    virtual int GetBlockSize() = 0;
    virtual int GetDigestSize() = 0;
    virtual ~MHash() = default;
};
