#pragma once
// Facts the operating system tells about this process, its user and its machine.
// Paths and names come back as UTF-8; empty text when the system cannot tell.

#include <cstdint>
#include <string>

namespace SystemInfo
{
// Full path of the shared object that holds the library's code (dladdr), or of the
// program when the library is linked into it; empty when the lookup fails.
std::string LibraryFilePath();
// Path of the process's executable (/proc/self/exe).
std::string ExecutablePath();
// dlopen handle of the library's shared object, without keeping a reference; null
// when it cannot be had.
void* LibraryHandle();

int ProcessId();
uint64_t ThreadId();
// The thread that ran the library's load-time initialisation.
uint64_t LoadingThreadId();

// The effective user's numeric id.
uint32_t UserId();
// Login name and home folder of the effective user (password database).
std::string UserName();
std::string HomeFolder();
// Fully qualified DNS name of the machine (canonical name of its host name).
std::string DnsName();

// Hands the memory the allocator keeps free back to the system (it would otherwise keep
// what a large request took, long after).
void ReleaseFreeHeap();

// Current working directory; false when it cannot be read.
bool CurrentDirectory(std::string& path);
// Absolute, normalised form of a path that need not exist ("." and ".." folded).
bool AbsolutePath(const std::string& path, std::string& absolute);
} // namespace SystemInfo
