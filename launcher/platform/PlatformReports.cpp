#include "platform/PlatformReports.h"

// The launcher's standard output (joined by its error) carries its answers: what the platform
// layer says is not written anywhere.
void PlatformReports::Report(bool /*error*/, const std::string& /*text*/) noexcept {}
void PlatformReports::Tell(const std::string& /*text*/) noexcept {}
void PlatformReports::Refuse(const std::string& /*text*/) noexcept {}
void PlatformReports::SetUsersLog(std::function<void(const std::string&)> /*writer*/) noexcept {}
