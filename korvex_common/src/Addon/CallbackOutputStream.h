#pragma once
// The body stream of a streamed answer that the host writes to a request it was handed.
// Deleting it ends the chunked answer and lets go of the request's record; deleting it
// while an exception unwinds, or after Cut, leaves the answer cut off instead.

#include "KXExport.h"
#include "Network/HTTPRequest.h"
#include "OutputStream.h"

class KX_EXPORT CallbackOutputStream : public OutputStream
{
public:
    // Owns the inner stream; id is the record the answer belongs to.
    CallbackOutputStream(HTTPRequest::HTTPRequestOutputStream* inner, int id);
    ~CallbackOutputStream() override;

    void Write(const char* data, size_t count) override;
    void Close() override;
    void Flush() override;
    // The host's answer broke off: it is cut off where it stands, never ended as whole.
    void Cut();

private:
    HTTPRequest::HTTPRequestOutputStream* m_inner;
    const int m_id;
};
