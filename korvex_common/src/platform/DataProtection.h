#pragma once
// Data protection bound to the user or to the machine: AES-256-GCM under a key file
// that only the scope's owner can read. User scope: "dataprotection.key" (mode 0600)
// in the user's key folder (mode 0700). Machine scope: "<Korvex folder>/keys/
// machine.key", readable by every user of the machine and writable by the administrator only:
// taken when the administrator (or the user) made it and nobody else may replace it, made by
// a process of the administrator's only. Where there is none to take, a process of an
// ordinary user seals with a machine-scope key of the user's own ("machine.key", 0600, in the
// user's key folder): what it seals opens for the user, never for whoever else made a key
// in the product folder. Blobs sealed under either key open, and so do those an earlier
// release sealed with the key it made there for whoever came first (another ordinary user's,
// in a key folder of that user's nobody else may write): that key is read to open only.
//
// Blob: "KXDP", format version 1, scope byte (1 user, 2 machine), 12-byte nonce,
// ciphertext, 16-byte tag. The first six bytes and the caller's entropy are the
// additional data, so a changed header, blob or entropy fails to open.

#include <string>

namespace DataProtection
{
enum class Scope
{
    User = 1,
    Machine = 2
};

// False on any failure (no key file can be made or read, no random source...).
bool Protect(Scope scope, const std::string& plain, const std::string& entropy, std::string& sealed);
// Opens a blob of either scope; false when it is not ours, was changed, or the
// entropy or the key differ. Never creates a key file.
bool Unprotect(const std::string& sealed, const std::string& entropy, std::string& plain);

// The name of the user's key file in the user's key folder.
constexpr const char* UserKeyName = "dataprotection.key";

// The name of the user's own machine-scope key in the user's key folder.
constexpr const char* UsersMachineKeyName = "machine.key";

// Paths of the key files.
std::string UserKeyFile();
// Whether the folder held by the descriptor holds a user's key this process reads as its own
// (the user's regular file, which nobody else may read): 0, or why not as an error (ENOENT
// when there is none).
int CheckUserKeyIn(int folder);
std::string MachineKeyFile();
std::string UsersMachineKeyFile();
} // namespace DataProtection
