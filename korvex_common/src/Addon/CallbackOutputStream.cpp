/*
 * Forwards a streamed answer's body to the inner stream, stamping its opening, writes and flushes,
 * and detaches from the request's record before the answer ends.
 */
#include "Addon/CallbackOutputStream.h"

#include "Addon/CompletableBase.h"
#include "DLLExport/ExportGuard.h"

CallbackOutputStream::CallbackOutputStream(HTTPRequest::HTTPRequestOutputStream* inner, int id)
    : m_inner(inner), m_id(id)
{
    Use();
}

CallbackOutputStream::~CallbackOutputStream()
{
    {
        // CutStreamedAnswer takes this lock too, so it cannot reach a stream already being
        // destroyed.
        MTUtils::LockedSection lock(CompletableBase::GetPendingRequestsMutex());
        auto& records = CompletableBase::GetPendingRequests();
        const auto found = records.find(m_id);
        if (found != records.end())
        {
            if (auto* request = dynamic_cast<HTTPRequestCallback*>(found->second))
                request->ForgetStreamedAnswer(this);
            // If this was the last hold, the record's destructor erases its own registry entry,
            // invalidating found.
            if (found->second->LetGo(CompletableBase::HoldStream))
                delete found->second;
        }
    }
    // Ends the chunked answer (or, while an exception unwinds, cuts it off).
    delete m_inner;
}

void CallbackOutputStream::Write(const char* data, size_t count)
{
    // Stamped first, so a write that throws still counts.
    Use();
    m_inner->Write(data, count);
}

void CallbackOutputStream::Close()
{
    // Takes no stamp: GetLastUse keeps the time before closing.
    m_inner->Close();
}

void CallbackOutputStream::Flush()
{
    Use();
    m_inner->Flush();
}

void CallbackOutputStream::Cut()
{
    m_inner->Cut();
}

void CallbackOutputStream::Use()
{
    m_lastUse = FlatInterface::NextUseStamp();
}
