#include "platform/NamedMutexReports.h"

// The launcher's standard output (joined by its error) carries its answers: where the locks
// are is not written anywhere.
void NamedMutexReports::Report(bool /*error*/, const std::string& /*text*/) noexcept {}
