#pragma once
// Element headers kept for a while in bulk, packed one after another: most of a header's
// identifiers are empty, so a packed header takes tens of bytes where a header takes
// hundreds (a list of 10^5 elements keeps them all until its answer is written).

#include "model/TElementInfo.h"

#include <cstddef>
#include <memory>
#include <string>

class PackedHeaders
{
public:
    PackedHeaders() = default;
    PackedHeaders(PackedHeaders&& other) noexcept;
    PackedHeaders& operator=(PackedHeaders&& other) noexcept;

    // Packs a copy of the header; returns where it is kept.
    size_t Add(const TElementInfoHeader& header);
    // The header kept there as compact JSON text, the bytes of its WriteJson.
    void WriteJson(size_t at, std::string& out) const;
    // A copy of the header kept there.
    TElementInfoHeader Get(size_t at) const;

    // Forgets the headers, keeping the memory for others.
    void Clear() { m_size = 0; }
    // Room for that many bytes of headers, not touched until written (pages the process
    // takes afresh cost a fault each when first touched).
    void Reserve(size_t bytes);
    size_t Capacity() const { return m_capacity; }

private:
    std::unique_ptr<char[]> m_bytes;
    size_t m_capacity = 0;
    size_t m_size = 0;
};
