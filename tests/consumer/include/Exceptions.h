#pragma once
// The add-on's own exceptions header, found first on its include path: Korvex's headers
// must never take it for theirs.

#include <stdexcept>

#define CONSUMER_OWN_EXCEPTIONS_HEADER 1

class ConsumerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
