#pragma once
// The body stream of a streamed answer that the host writes to a request it was handed.
// Deleting it ends the chunked answer and lets go of the request's record.

#include "KXExport.h"
#include "OutputStream.h"

class KX_EXPORT CallbackOutputStream : public OutputStream
{
public:
    // Owns the inner stream; id is the record the answer belongs to.
    CallbackOutputStream(OutputStream* inner, int id);
    ~CallbackOutputStream() override;

    void Write(const char* data, size_t count) override;
    void Close() override;
    void Flush() override;

private:
    OutputStream* m_inner;
    const int m_id;
};
