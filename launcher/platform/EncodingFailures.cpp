#include "text/EncodingFailures.h"

// The launcher's standard output (joined by its error) carries its answers: a conversion
// failure is not written anywhere.
void EncodingFailures::Report(const char* /*function*/, const char* /*what*/) noexcept {}
