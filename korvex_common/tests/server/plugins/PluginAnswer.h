#pragma once
// The two calls of a plug-in entry over one answer text: the size query keeps the answer,
// the copy call hands it over.

#include <algorithm>
#include <cstring>
#include <string>

#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace TestPlugin
{
inline int Answer(std::string& kept, const std::string& answer)
{
    kept = answer;
    return static_cast<int>(kept.size());
}

// A write through a null pointer: the fault itself, which the undefined-behaviour
// sanitizer of a sanitizer build must not stop first.
__attribute__((noinline, no_sanitize("undefined"))) inline void Fault()
{
    static volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

inline int Copy(const std::string& kept, char* output, size_t outputSize)
{
    const size_t count = std::min(outputSize, kept.size());
    std::memcpy(output, kept.data(), count);
    return static_cast<int>(count);
}
} // namespace TestPlugin
