#include "DataProtection.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "SecureRandom.h"
#include "SecureZero.h"
#include "platform/FileWriters.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformReports.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/gcm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DataProtection
{
namespace
{
const char Magic[] = {'K', 'X', 'D', 'P'};
constexpr unsigned char FormatVersion = 1;
constexpr size_t HeaderBytes = 6; // magic, version, scope
constexpr size_t NonceBytes = 12; // GCM's natural nonce length
constexpr size_t TagBytes = 16;   // full-length GCM tag
constexpr size_t KeyBytes = 32;   // AES-256
constexpr size_t TempNameRandomChars = 12;

// A key that is wiped when it goes.
struct Key
{
    unsigned char bytes[KeyBytes] = {};
    ~Key() { Platform::SecureZero(bytes, sizeof(bytes)); }
};

// A file descriptor closed when it goes.
struct Descriptor
{
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

std::string FolderOf(const std::string& path)
{
    return path.substr(0, path.find_last_of('/'));
}

// Makes the folder and its missing parents; the folder itself gets the given mode.
bool MakeFolder(const std::string& folder, mode_t mode)
{
    struct stat info
    {
    };
    if (stat(folder.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    const size_t separator = folder.find_last_of('/');
    if (separator != std::string::npos && separator > 0 && !MakeFolder(folder.substr(0, separator), 0755))
        return false;
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    return true;
}

bool IsKeyFile(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(KeyBytes);
}

// A key that others could read or replace protects nothing.
bool IsUnsafe(Scope, const struct stat& info)
{
    return info.st_uid != geteuid() || (info.st_mode & 077) != 0;
}

// Reads the key from the file open at fd, judged already.
bool ReadKeyFrom(int fd, const std::string& path, Key& key)
{
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0 || !IsKeyFile(info))
    {
        KX_LOG_ERROR("Data protection key file {0} is not a key file", path);
        return false;
    }
    size_t done = 0;
    while (done < KeyBytes)
    {
        const ssize_t got = read(fd, key.bytes + done, KeyBytes - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool ReadKey(Scope scope, const std::string& path, Key& key)
{
    Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0)
        return false;
    struct stat info
    {
    };
    if (fstat(file.fd, &info) != 0 || !IsKeyFile(info))
    {
        KX_LOG_ERROR("Data protection key file {0} is not a key file", path);
        return false;
    }
    if (IsUnsafe(scope, info))
    {
        KX_LOG_ERROR("Data protection key file {0} has unsafe ownership or permissions", path);
        return false;
    }
    return ReadKeyFrom(file.fd, path, key);
}

// Writes a new key beside the final name and links it into place, so that two
// processes making the key at once agree on one key.
bool CreateKey(Scope scope, const std::string& path)
{
    const mode_t fileMode = scope == Scope::User ? 0600 : 0644;
    if (!MakeFolder(FolderOf(path), scope == Scope::User ? 0700 : 0755))
    {
        KX_LOG_ERROR("Cannot create the folder of the data protection key {0}", path);
        return false;
    }
    const std::string temp = path + "." + CUtils::GetRandomASCIIString(TempNameRandomChars, 62) + ".tmp";
    Key key;
    Platform::FillRandom(key.bytes, sizeof(key.bytes));
    bool written = false;
    {
        Descriptor file(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.fd < 0)
            return false;
        written = write(file.fd, key.bytes, KeyBytes) == static_cast<ssize_t>(KeyBytes) &&
                  fchmod(file.fd, fileMode) == 0 && fsync(file.fd) == 0;
    }
    const bool linked = written && (link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    unlink(temp.c_str());
    if (!linked)
        KX_LOG_ERROR("Cannot create the data protection key {0}", path);
    return linked;
}

// Reads the key file at path as the user's own (0600, the user's), making it first when asked
// and there is none.
bool LoadOwnKey(const std::string& path, bool create, Key& key)
{
    if (path.empty())
        return false;
    if (ReadKey(Scope::User, path, key))
        return true;
    if (!create)
        return false;
    // An existing key is never replaced. One that appeared since the first read was made
    // by another thread or process at the same moment: it is the key to use.
    if (access(path.c_str(), F_OK) != 0 && !CreateKey(Scope::User, path))
        return false;
    return ReadKey(Scope::User, path, key);
}

// The product folder's machine key, when the administrator made it where nobody else may
// replace it (or the user did, as an earlier release made it for whoever came first): another
// user's key would seal the user's secrets for that user, and their replacing it would leave
// them unopenable.
bool ReadProductKey(Key& key)
{
    const std::string path = MachineKeyFile();
    const FolderTrust::File file = FolderTrust::OpenFile(path);
    if (!file.IsOpen())
    {
        if (file.Error() != ENOENT)
            PlatformReports::Refuse("The machine's data protection key " + path +
                                    " is not taken to seal: " + file.WhyNot() +
                                    " (what is sealed now takes a machine-scope key of the user's own)");
        return false;
    }
    return ReadKeyFrom(file.Descriptor(), path, key);
}

// The product folder's machine key as an earlier release left it, whoever came first: another
// ordinary user's key in a key folder of that user's, which nobody else may write, in the
// product folder (sticky: nobody else may rename it). What that release sealed with the machine
// scope, for that user and for every other, was sealed with it, and any user of the machine
// may open it; so it is read to open blobs, never to seal anything new (what another user's key
// seals would be that user's to open, and theirs to lose).
bool ReadEarlierProductKey(Key& key)
{
    const std::string path = MachineKeyFile();
    const std::string keysPath = FolderOf(path);
    const FolderTrust::Folder product = FolderTrust::Open(FolderOf(keysPath), FolderTrust::End::Shared);
    if (!product.IsOpen())
        return false;
    const std::string keysName = keysPath.substr(keysPath.find_last_of('/') + 1);
    struct stat keysInfo = {};
    std::string why;
    if (FolderTrust::LookAt(product.Descriptor(), keysName, keysInfo, why) != 0 || !S_ISDIR(keysInfo.st_mode))
        return false;
    Descriptor keys(
        openat(product.Descriptor(), keysName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held = {};
    if (keys.fd < 0 || fstat(keys.fd, &held) != 0 || held.st_dev != keysInfo.st_dev ||
        held.st_ino != keysInfo.st_ino)
        return false;
    const uid_t owner = held.st_uid;
    if (!FileWriters::Of(keys.fd, held).Beyond({owner, 0}).empty())
        return false;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    Descriptor file(openat(keys.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info = {};
    if (file.fd < 0 || fstat(file.fd, &info) != 0 || !IsKeyFile(info) ||
        (info.st_uid != owner && info.st_uid != 0) ||
        !FileWriters::Of(file.fd, info).Beyond({owner, 0}).empty())
        return false;
    return ReadKeyFrom(file.fd, path, key);
}

// Gives the folder held by a path-only descriptor its mode.
bool SetFolderMode(int fd, mode_t mode)
{
    Descriptor folder(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.fd >= 0 && fchmod(folder.fd, mode) == 0;
}

// Makes the product folder's machine key. Only the administrator does: a key another user
// made is one nobody else takes, and its name, once taken, would leave every other user
// without one. Made in a folder of the administrator's that every user may read and nobody
// else may write, judged along its whole way before anything is written into it.
bool MakeProductKey()
{
    if (geteuid() != 0)
        return false;
    const std::string path = MachineKeyFile();
    const std::string folderPath = FolderOf(path);
    FolderTrust::Folder folder = FolderTrust::Open(folderPath, FolderTrust::End::OwnOrAdministrator);
    if (!folder.IsOpen() && folder.Error() == ENOENT)
    {
        const std::string root = CUtils::ToNativePath(CUtils::GetSystemProgramDataPath());
        // The product folder is every user's (01777); the key's folder is read by every user.
        folder = FolderTrust::OpenOrMake(folderPath, FolderTrust::Making{root, 1});
        if (folder.IsOpen() && !SetFolderMode(folder.Descriptor(), 0755))
            folder = FolderTrust::Folder();
    }
    if (!folder.IsOpen())
    {
        PlatformReports::Report(true, "The machine's data protection key is not made in " + folderPath + ": " +
                                          (folder.WhyNot().empty() ? std::strerror(folder.Error()) : folder.WhyNot()));
        return false;
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const std::string temp = name + "." + CUtils::GetRandomASCIIString(TempNameRandomChars, 62) + ".tmp";
    Key key;
    Platform::FillRandom(key.bytes, sizeof(key.bytes));
    bool written = false;
    {
        Descriptor file(openat(folder.Descriptor(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0600));
        if (file.fd < 0)
            return false;
        written = write(file.fd, key.bytes, KeyBytes) == static_cast<ssize_t>(KeyBytes) &&
                  fchmod(file.fd, 0644) == 0 && fsync(file.fd) == 0;
    }
    const bool linked = written && (linkat(folder.Descriptor(), temp.c_str(), folder.Descriptor(), name.c_str(), 0) == 0 ||
                                    errno == EEXIST);
    unlinkat(folder.Descriptor(), temp.c_str(), 0);
    if (!linked)
        KX_LOG_ERROR("Cannot create the data protection key {0}", path);
    return linked;
}

// The machine-scope keys a blob may have been sealed with, in the order they are tried: the
// product folder's, then the user's own machine-scope key (what a process of an ordinary user
// seals with where the administrator made none), then, to open only, the key an earlier release
// left in the product folder for whoever came first.
constexpr int MachineKeyChoices = 3;
bool LoadKey(Scope scope, bool create, Key& key, int choice = 0)
{
    if (scope == Scope::User)
        return choice == 0 && LoadOwnKey(UserKeyFile(), create, key);
    if (choice == 0)
        return ReadProductKey(key) || (create && MakeProductKey() && ReadProductKey(key));
    if (choice == 1)
        return LoadOwnKey(UsersMachineKeyFile(), create, key);
    return choice == 2 && !create && ReadEarlierProductKey(key);
}

// Owns an mbedTLS GCM context.
struct Gcm
{
    mbedtls_gcm_context context;
    Gcm() { mbedtls_gcm_init(&context); }
    ~Gcm() { mbedtls_gcm_free(&context); }
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;
};

const unsigned char* Bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}
} // namespace

std::string UserKeyFile()
{
    const std::string folder = CUtils::ToNativePath(CUtils::GetUserKeyFolder());
    return folder.empty() ? std::string() : folder + "/" + UserKeyName;
}

int CheckUserKeyIn(int folder)
{
    Descriptor file(openat(folder, UserKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0)
        return errno;
    struct stat info
    {
    };
    if (fstat(file.fd, &info) != 0)
        return errno;
    if (!IsKeyFile(info))
        return EINVAL;
    return IsUnsafe(Scope::User, info) ? EPERM : 0;
}

std::string MachineKeyFile()
{
    return CUtils::ToNativePath(CUtils::GetProgramDataKorvexPath()) + "/keys/machine.key";
}

std::string UsersMachineKeyFile()
{
    const std::string folder = CUtils::ToNativePath(CUtils::GetUserKeyFolder());
    return folder.empty() ? std::string() : folder + "/" + UsersMachineKeyName;
}

bool Protect(Scope scope, const std::string& plain, const std::string& entropy, std::string& sealed)
{
    try
    {
        Key key;
        if (!LoadKey(scope, true, key) && !LoadKey(scope, true, key, 1))
            return false;
        std::string header(Magic, sizeof(Magic));
        header += static_cast<char>(FormatVersion);
        header += static_cast<char>(scope);
        std::string nonce(NonceBytes, '\0');
        Platform::FillRandom(&nonce[0], nonce.size());
        const std::string additional = header + entropy;

        std::string cipher(plain.size(), '\0');
        std::string tag(TagBytes, '\0');
        Gcm gcm;
        if (mbedtls_gcm_setkey(&gcm.context, MBEDTLS_CIPHER_ID_AES, key.bytes, KeyBytes * 8) != 0 ||
            mbedtls_gcm_crypt_and_tag(&gcm.context, MBEDTLS_GCM_ENCRYPT, plain.size(), Bytes(nonce),
                                      NonceBytes, Bytes(additional), additional.size(), Bytes(plain),
                                      reinterpret_cast<unsigned char*>(&cipher[0]), TagBytes,
                                      reinterpret_cast<unsigned char*>(&tag[0])) != 0)
            return false;
        sealed = header + nonce + cipher + tag;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool Unprotect(const std::string& sealed, const std::string& entropy, std::string& plain)
{
    if (sealed.size() < HeaderBytes + NonceBytes + TagBytes ||
        sealed.compare(0, sizeof(Magic), Magic, sizeof(Magic)) != 0 ||
        static_cast<unsigned char>(sealed[4]) != FormatVersion)
        return false;
    const unsigned char scopeByte = static_cast<unsigned char>(sealed[5]);
    if (scopeByte != static_cast<unsigned char>(Scope::User) &&
        scopeByte != static_cast<unsigned char>(Scope::Machine))
        return false;
    const Scope scope = static_cast<Scope>(scopeByte);
    // A machine-scope blob sealed with the user's own key before the administrator made the
    // product's still opens, and so does one an earlier release sealed with the key of whoever
    // came first.
    for (int choice = 0; choice < MachineKeyChoices; ++choice)
    {
        try
        {
            Key key;
            if (!LoadKey(scope, false, key, choice))
                continue;
            const std::string additional = sealed.substr(0, HeaderBytes) + entropy;
            const size_t cipherBytes = sealed.size() - HeaderBytes - NonceBytes - TagBytes;
            const unsigned char* nonce = Bytes(sealed) + HeaderBytes;
            const unsigned char* cipher = nonce + NonceBytes;
            const unsigned char* tag = cipher + cipherBytes;
            std::string opened(cipherBytes, '\0');
            Gcm gcm;
            if (mbedtls_gcm_setkey(&gcm.context, MBEDTLS_CIPHER_ID_AES, key.bytes, KeyBytes * 8) != 0 ||
                mbedtls_gcm_auth_decrypt(&gcm.context, cipherBytes, nonce, NonceBytes, Bytes(additional),
                                         additional.size(), tag, TagBytes, cipher,
                                         reinterpret_cast<unsigned char*>(&opened[0])) != 0)
                continue;
            plain.swap(opened);
            return true;
        }
        catch (const std::exception&)
        {
            return false;
        }
    }
    return false;
}
} // namespace DataProtection
