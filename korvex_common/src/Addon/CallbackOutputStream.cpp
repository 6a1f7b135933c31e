#include "Addon/CallbackOutputStream.h"

#include "Addon/CompletableBase.h"

CallbackOutputStream::CallbackOutputStream(HTTPRequest::HTTPRequestOutputStream* inner, int id)
    : m_inner(inner), m_id(id)
{
}

CallbackOutputStream::~CallbackOutputStream()
{
    {
        MTUtils::LockedSection lock(CompletableBase::GetPendingRequestsMutex());
        auto& records = CompletableBase::GetPendingRequests();
        const auto found = records.find(m_id);
        if (found != records.end() && found->second->LetGo(CompletableBase::HoldStream))
            delete found->second;
    }
    // Ends the chunked answer (or, while an exception unwinds, cuts it off).
    delete m_inner;
}

void CallbackOutputStream::Write(const char* data, size_t count)
{
    m_inner->Write(data, count);
}

void CallbackOutputStream::Close()
{
    m_inner->Close();
}

void CallbackOutputStream::Flush()
{
    m_inner->Flush();
}

void CallbackOutputStream::Cut()
{
    m_inner->Cut();
}
