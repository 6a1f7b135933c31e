#include "platform/FolderCarry.h"

#include "platform/CarriedRows.h"
#include "platform/FileSystemDetail.h"
#include "platform/FolderTrust.h"

#include "crypto/Sha.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace FolderCarry
{
namespace
{
using FileSystem::detail::Descriptor;
using FileSystem::detail::DirCloser;

// The mark file of the sources carried into a folder, and its bound: a few paths a line each.
constexpr const char* MarksName = ".kx-carried";
constexpr int64_t MaxMarksBytes = 64 * 1024;
// The record of what was carried, and its bound (a line of about a hundred bytes a file).
constexpr const char* RecordName = ".kx-carry";
constexpr const char* RecordHeader = "korvex-carry 1";
// What each carried file and row held, beside the record (which releases before this one
// rewrite without it).
constexpr const char* BaseName = ".kx-carry-base";
constexpr const char* BaseHeader = "korvex-carry-base 1";
// The digests the base keeps of files: the first bytes of a SHA-256, in hex.
constexpr size_t DigestBytes = 16;
constexpr int64_t MaxRecordBytes = 64LL << 20;
// How often a lock of the mark file is tried while another process holds it.
constexpr int MarksPollMs = 20;
// An SQLite database file begins with this (the header's first 16 bytes).
constexpr char DatabaseMagic[] = "SQLite format 3";
constexpr size_t DatabaseHeaderBytes = 100;
// Where its header keeps the file change counter, which every transaction that changes the
// file raises.
constexpr size_t ChangeCounterOffset = 24;
// The files beside a database that belong to it: carried with it, never alone.
constexpr const char* DatabaseCompanions[] = {"-journal", "-wal", "-shm"};
// How deep the browser's storage is followed below its folder.
constexpr int MaxTreeDepth = 16;

bool IsTrustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

// Why what the descriptor holds may not be read as the user's: another user's, or others
// may write it. Empty when it may.
std::string WhyNotReadable(int fd, const struct stat& st)
{
    if (!IsTrustedOwner(st.st_uid))
        return "it belongs to user " + std::to_string(st.st_uid);
    return FolderTrust::WhyOthersMayWrite(fd);
}

int64_t Nanoseconds(const struct timespec& time)
{
    return static_cast<int64_t>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

Look LookOf(const struct stat& st)
{
    Look look;
    look.inode = st.st_ino;
    look.size = st.st_size;
    look.modifiedNs = Nanoseconds(st.st_mtim);
    return look;
}

// What tells that a file changed while it was copied: its identity, size and times.
bool SameState(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           Nanoseconds(a.st_mtim) == Nanoseconds(b.st_mtim) &&
           Nanoseconds(a.st_ctim) == Nanoseconds(b.st_ctim);
}

// The time of a look, as the log says it (local time).
std::string TimeOf(const Look& look)
{
    const time_t seconds = static_cast<time_t>(look.modifiedNs / 1000000000LL);
    struct tm local = {};
    char text[32] = {};
    if (::localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return std::to_string(seconds);
    return text;
}

bool HoldsSomething(int folder, const std::string& name)
{
    struct stat st = {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size > 0;
}

// How a file of the source looks; a database's with its journal and log, which hold part of it.
Look SourceLook(int folder, const std::string& name, const struct stat& st, bool database)
{
    Look look = LookOf(st);
    if (!database)
        return look;
    for (const char* suffix : {"-journal", "-wal"})
    {
        struct stat companion = {};
        if (::fstatat(folder, (name + suffix).c_str(), &companion, AT_SYMLINK_NOFOLLOW) != 0 ||
            companion.st_size == 0)
            continue;
        look.size += companion.st_size;
        look.modifiedNs = std::max(look.modifiedNs, Nanoseconds(companion.st_mtim));
    }
    return look;
}

bool IsCompanion(const std::string& name)
{
    for (const char* suffix : DatabaseCompanions)
    {
        const size_t length = std::strlen(suffix);
        if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0)
            return true;
    }
    return false;
}

bool BeginsAsDatabase(int folder, const std::string& name)
{
    Descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    char header[sizeof DatabaseMagic] = {};
    return fd.IsOpen() &&
           ::pread(fd.Get(), header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
           std::memcmp(header, DatabaseMagic, sizeof DatabaseMagic) == 0;
}

// A writer is part-way through a transaction on the database (over soon: worth a wait), or its
// log holds changes not yet in it (as long as its writer has it open): what the file holds is
// not the database. Empty when neither.
std::string WhyBusy(int folder, const std::string& name, bool* worthAWait = nullptr)
{
    if (worthAWait != nullptr)
        *worthAWait = true;
    if (HoldsSomething(folder, name + "-journal"))
        return "a writer is part-way through a transaction (its journal holds it)";
    if (worthAWait != nullptr)
        *worthAWait = false;
    if (HoldsSomething(folder, name + "-wal"))
        return "its write-ahead log holds changes not yet in it (its writer has it open)";
    return std::string();
}

// Whether any process holds a lock on the file at the name, which it then has open: SQLite
// locks a database while it reads or writes it, and in WAL mode its shared-memory file as long
// as it has the database open.
bool IsLocked(int folder, const std::string& name)
{
    Descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.IsOpen())
        return false;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return ::fcntl(fd.Get(), F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

bool InUse(int folder, const std::string& name)
{
    return IsLocked(folder, name) || IsLocked(folder, name + "-shm");
}

// The state of a database between its writer's transactions: not busy, and its change counter.
struct DatabaseState
{
    std::string why;
    bool worthAWait = true;
    std::string counter;
    bool isDatabase = true;
};

DatabaseState StateOf(int folder, const std::string& name, int fd, off_t size)
{
    DatabaseState state;
    state.why = WhyBusy(folder, name, &state.worthAWait);
    if (size == 0)
        return state; // an empty file is an empty database
    char header[DatabaseHeaderBytes] = {};
    if (size < static_cast<off_t>(DatabaseHeaderBytes) ||
        ::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, DatabaseMagic, sizeof DatabaseMagic) != 0)
    {
        state.why = "it is no SQLite database";
        state.isDatabase = false;
        return state;
    }
    state.counter.assign(header + ChangeCounterOffset, 4);
    return state;
}

// Copies size bytes of from into to, leaving holes where from has them (a sparse file stays
// sparse); EAGAIN when from ended sooner.
int CopyBytes(int from, int to, off_t size)
{
    if (::ftruncate(to, size) != 0)
        return errno;
    std::unique_ptr<char[]> buffer(new char[FileSystem::detail::CopyChunkBytes]);
    off_t offset = 0;
    while (offset < size)
    {
        off_t data = ::lseek(from, offset, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break; // a hole to the end
        if (data < 0)
            data = offset; // a file system that tells no holes: everything is data
        off_t hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = size;
        for (offset = data; offset < hole;)
        {
            const size_t want = static_cast<size_t>(
                std::min<off_t>(hole - offset, static_cast<off_t>(FileSystem::detail::CopyChunkBytes)));
            const ssize_t n = ::pread(from, buffer.get(), want, offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            if (n == 0)
                return EAGAIN;
            for (ssize_t written = 0; written < n;)
            {
                const ssize_t w =
                    ::pwrite(to, buffer.get() + written, static_cast<size_t>(n - written), offset + written);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    return errno;
                written += w;
            }
            offset += n;
        }
    }
    // Ended within its size: the size it has now tells the caller it changed.
    return 0;
}

// The room a copy of the file takes: what it holds, not its holes.
int64_t RoomOf(const struct stat& st)
{
    return std::min<int64_t>(st.st_size, static_cast<int64_t>(st.st_blocks) * 512);
}

// The record's escape of a text: ":" (so that an empty text is a word too), then every byte
// outside the printable ASCII, and "%", as "%XX".
std::string Escaped(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = ":";
    out.reserve(text.size() + 1);
    for (const unsigned char c : text)
    {
        if (c > 0x20 && c < 0x7F && c != '%')
            out += static_cast<char>(c);
        else
            out.append({'%', hex[c >> 4], hex[c & 15]});
    }
    return out;
}

bool Unescaped(const std::string& text, std::string& out)
{
    out.clear();
    if (text.empty() || text[0] != ':')
        return false;
    for (size_t i = 1; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        const auto digit = [](char c) -> int {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        if (i + 2 >= text.size() || digit(text[i + 1]) < 0 || digit(text[i + 2]) < 0)
            return false;
        out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
        i += 2;
    }
    return true;
}

// Writes the bytes as the file of that name in the folder (the user's alone, with the time
// given when one is), through a temporary file moved in whole, over one that is there only with
// replace (EEXIST else): 0 or the error.
int WriteWhole(int folder, const std::string& name, const std::string& bytes, const struct timespec* modified,
               bool replace)
{
    std::string temp;
    Descriptor file(FileSystem::detail::MakeTemporaryIn(folder, name, temp));
    if (!file.IsOpen())
        return errno;
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      modified != nullptr ? *modified : timespec{0, UTIME_OMIT}};
    int error = FileSystem::detail::WriteAll(file.Get(), bytes.data(), bytes.size());
    if (error == 0 && ::fchmod(file.Get(), FileSystem::detail::PrivateFileMode) != 0)
        error = errno;
    if (error == 0 && ::futimens(file.Get(), times) != 0)
        error = errno;
    if (error == 0 && ::fsync(file.Get()) != 0)
        error = errno;
    if (error == 0)
        error = FileSystem::detail::MoveIn(folder, temp, name, replace);
    if (error != 0)
    {
        ::unlinkat(folder, temp.c_str(), 0);
        return error;
    }
    return FileSystem::detail::SyncFolder(folder);
}

bool ReadLook(std::istringstream& in, Look& look)
{
    return static_cast<bool>(in >> look.inode >> look.size >> look.modifiedNs);
}

std::string LookText(const Look& look)
{
    return std::to_string(look.inode) + " " + std::to_string(look.size) + " " +
           std::to_string(look.modifiedNs);
}
// The digest of what the descriptor holds (read from its start), in hex; empty when it cannot be
// read.
std::string DigestOf(int fd)
{
    Sha256 hash;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[FileSystem::detail::CopyChunkBytes]);
    for (off_t offset = 0;;)
    {
        const ssize_t n = ::pread(fd, buffer.get(), FileSystem::detail::CopyChunkBytes, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::string();
        if (n == 0)
            break;
        hash.Update(buffer.get(), static_cast<unsigned int>(n));
        offset += n;
    }
    unsigned char digest[32] = {};
    hash.Finish(digest, sizeof digest);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < DigestBytes; ++i)
        out.append({digits[digest[i] >> 4], digits[digest[i] & 15]});
    return out;
}

// The digest of the source's file as it looks (empty when it changed while it was read: what
// it held is then not known).
std::string DigestOfSource(int fd, const Look& look)
{
    std::string digest = DigestOf(fd);
    struct stat st = {};
    if (digest.empty() || ::fstat(fd, &st) != 0 || LookOf(st) != look)
        return std::string();
    return digest;
}

std::string DigestOfTarget(int folder, const std::string& name)
{
    Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st = {};
    if (!file.IsOpen() || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    return DigestOf(file.Get());
}

std::string DigestText(const std::string& digest)
{
    return digest.empty() ? std::string("-") : digest;
}

bool ReadDigest(std::istringstream& in, std::string& digest)
{
    if (!(in >> digest))
        return false;
    if (digest == "-")
        digest.clear();
    return digest.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The bytes of the file of that name in the folder, the user's alone: 0, ENOENT, or the error.
int ReadRecordFile(int folder, const char* name, std::string& bytes)
{
    Descriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.IsOpen())
        return errno;
    struct stat st = {};
    if (::fstat(file.Get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return EPERM;
    if (st.st_size > MaxRecordBytes)
        return EFBIG;
    return FileSystem::detail::ReadToEnd(file.Get(), st.st_size, bytes);
}
} // namespace

// ---- Record ------------------------------------------------------------------------------

int Record::Read(int folder)
{
    m_sources.clear();
    std::string bytes;
    if (const int error = ReadRecordFile(folder, RecordName, bytes))
        return error == ENOENT ? 0 : error;
    if (const int error = ReadLooks(bytes))
        return error;
    std::string base;
    if (const int error = ReadRecordFile(folder, BaseName, base))
        return error == ENOENT ? 0 : error;
    return ReadBase(base);
}

int Record::ReadBase(const std::string& bytes)
{
    std::istringstream lines(bytes);
    std::string line;
    if (!std::getline(lines, line) || line != BaseHeader)
        return EILSEQ;
    SourceRecord* current = nullptr;
    while (std::getline(lines, line))
    {
        std::istringstream in(line);
        std::string what, first, second, third, name;
        in >> what >> first;
        if (!Unescaped(first, name))
            return EILSEQ;
        if (what == "source")
        {
            // Only of a source the record names: one a release before this one dropped is gone.
            const auto found = m_sources.find(name);
            current = found == m_sources.end() ? nullptr : &found->second;
            continue;
        }
        if (what != "digest" && what != "row")
            return EILSEQ;
        std::string sourceDigest, targetDigest;
        if (what == "digest")
        {
            if (!ReadDigest(in, sourceDigest) || !ReadDigest(in, targetDigest))
                return EILSEQ;
            if (current == nullptr)
                continue;
            const auto file = current->files.find(name);
            if (file != current->files.end())
            {
                file->second.sourceDigest = sourceDigest;
                file->second.targetDigest = targetDigest;
            }
            continue;
        }
        std::string table, key;
        in >> second >> third;
        if (!Unescaped(second, table) || !Unescaped(third, key) || !ReadDigest(in, sourceDigest) ||
            !ReadDigest(in, targetDigest))
            return EILSEQ;
        if (current != nullptr)
            current->rows[name][table][key] = CarriedRows::RowBase{sourceDigest, targetDigest};
    }
    return 0;
}

int Record::ReadLooks(const std::string& bytes)
{
    std::istringstream lines(bytes);
    std::string line;
    if (!std::getline(lines, line) || line != RecordHeader)
        return EILSEQ;
    SourceRecord* current = nullptr;
    while (std::getline(lines, line))
    {
        std::istringstream in(line);
        std::string what, first, second;
        in >> what;
        if (what == "settings" && current != nullptr)
        {
            current->hasSettings = true;
            continue;
        }
        in >> first;
        std::string name;
        if (!Unescaped(first, name))
            return EILSEQ;
        if (what == "source")
            current = &m_sources[name];
        else if (current == nullptr)
            return EILSEQ;
        else if (what == "file")
        {
            CarriedFile carried;
            if (!ReadLook(in, carried.source) || !ReadLook(in, carried.target))
                return EILSEQ;
            current->files[name] = carried;
        }
        else if (what == "setting")
        {
            std::string value;
            in >> second;
            if (!Unescaped(second, value))
                return EILSEQ;
            current->hasSettings = true;
            current->settings[name] = value;
        }
        else
            return EILSEQ;
    }
    return 0;
}

int Record::Write(int folder) const
{
    std::string text = std::string(RecordHeader) + "\n";
    for (const auto& [source, record] : m_sources)
    {
        text += "source " + Escaped(source) + "\n";
        for (const auto& [name, carried] : record.files)
            text += "file " + Escaped(name) + " " + LookText(carried.source) + " " +
                    LookText(carried.target) + "\n";
        if (record.hasSettings)
            text += "settings\n";
        for (const auto& [key, value] : record.settings)
            text += "setting " + Escaped(key) + " " + Escaped(value) + "\n";
    }
    std::string base = std::string(BaseHeader) + "\n";
    for (const auto& [source, record] : m_sources)
    {
        base += "source " + Escaped(source) + "\n";
        for (const auto& [name, carried] : record.files)
            if (!carried.sourceDigest.empty() || !carried.targetDigest.empty())
                base += "digest " + Escaped(name) + " " + DigestText(carried.sourceDigest) + " " +
                        DigestText(carried.targetDigest) + "\n";
        for (const auto& [name, tables] : record.rows)
            for (const auto& [table, rows] : tables)
                for (const auto& [key, row] : rows)
                    base += "row " + Escaped(name) + " " + Escaped(table) + " " + Escaped(key) + " " +
                            DigestText(row.source) + " " + DigestText(row.target) + "\n";
    }
    if (const int error = WriteWhole(folder, RecordName, text, nullptr, true))
        return error;
    return WriteWhole(folder, BaseName, base, nullptr, true);
}

// ---- Carry -------------------------------------------------------------------------------

// A settled copy of a source's file in a temporary file of the target's folder (with the
// journal or log copied along, and what SQLite leaves beside it), removed unless it was moved in.
struct Carry::Snapshot
{
    int folder = -1;
    std::string name;
    Descriptor file{-1};
    std::vector<std::string> companions;
    ~Snapshot()
    {
        Drop();
        for (const std::string& companion : companions)
            ::unlinkat(folder, companion.c_str(), 0);
    }
    // Removes the copy (when it was not moved in).
    void Drop()
    {
        if (!name.empty())
            ::unlinkat(folder, name.c_str(), 0);
        name.clear();
        file.Close();
    }
};

Carry::Carry(int source, int target, std::string sourcePath, std::string targetPath, const Bounds& bounds,
             SourceRecord* record)
    : Carry(source, target, std::move(sourcePath), std::move(targetPath), std::string(), bounds, record,
            std::make_shared<Progress>(), false)
{
}

Carry::Carry(int source, int target, std::string sourcePath, std::string targetPath, std::string prefix,
             const Bounds& bounds, SourceRecord* record, std::shared_ptr<Progress> progress,
             bool ownsDescriptors)
    : m_source(source), m_target(target), m_sourcePath(std::move(sourcePath)),
      m_targetPath(std::move(targetPath)), m_prefix(std::move(prefix)), m_bounds(bounds), m_record(record),
      m_progress(std::move(progress)), m_ownsDescriptors(ownsDescriptors)
{
}

Carry::~Carry()
{
    if (!m_ownsDescriptors)
        return;
    ::close(m_source);
    ::close(m_target);
}

Outcome Carry::Refuse(const std::string& name, const std::string& why)
{
    m_progress->refusals.push_back(m_sourcePath + "/" + name + ": " + why);
    return Outcome::Refused;
}

Outcome Carry::PutOff(const std::string& name, const std::string& why)
{
    m_progress->putOff.push_back(m_sourcePath + "/" + name + ": " + why);
    return Outcome::PutOff;
}

void Carry::Decided(const std::string& name, const std::string& what)
{
    m_progress->decisions.push_back(m_prefix + name + ": " + what);
}

void Carry::List(std::vector<std::string>& files, std::vector<std::string>& folders)
{
    const int listing = ::openat(m_source, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
    {
        Refuse(".", std::string("cannot be listed: ") + std::strerror(errno));
        return;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir)
    {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(dir.get()))
    {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        struct stat st = {};
        if (::fstatat(m_source, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (S_ISREG(st.st_mode))
            files.push_back(name);
        else if (S_ISDIR(st.st_mode))
            folders.push_back(name);
        else
            Refuse(name, S_ISLNK(st.st_mode) ? "a link, not followed" : "no file or folder");
    }
}

Look Carry::TargetLook(const std::string& name) const
{
    struct stat st = {};
    return ::fstatat(m_target, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? LookOf(st) : Look();
}

void Carry::Remember(const std::string& name, const Look& source, int from, std::string sourceDigest)
{
    if (m_record == nullptr)
        return;
    CarriedFile carried{source, TargetLook(name), std::string(), std::string()};
    if (from >= 0 || !sourceDigest.empty())
    {
        carried.sourceDigest = !sourceDigest.empty() ? std::move(sourceDigest) : DigestOfSource(from, source);
        carried.targetDigest = carried.target.Exists() ? DigestOfTarget(m_target, name) : std::string();
    }
    m_record->files[RecordName(name)] = carried;
}

CarriedRows::StoreBase* Carry::RowsOf(const std::string& name)
{
    return m_record != nullptr ? &m_record->rows[RecordName(name)] : &m_scratchRows[RecordName(name)];
}

namespace
{
CarriedRows::Store StoreOf(Kind kind)
{
    switch (kind)
    {
    case Kind::Cookies:
        return CarriedRows::Store::Cookies;
    case Kind::BrowserCookies:
        return CarriedRows::Store::BrowserCookies;
    case Kind::StoredValues:
        return CarriedRows::Store::StoredValues;
    case Kind::LocalStorage:
        return CarriedRows::Store::LocalStorage;
    case Kind::Rows:
        return CarriedRows::Store::Rows;
    case Kind::File:
    case Kind::Database:
        break;
    }
    return CarriedRows::Store::None;
}

bool MergesRows(Kind kind)
{
    return StoreOf(kind) != CarriedRows::Store::None;
}

// A page's local storage, as the browser names its database.
bool IsLocalStorage(const std::string& name)
{
    const std::string suffix = ".localstorage";
    return name == "localstorage.sqlite3" ||
           (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}
} // namespace

// Opens the source's file for reading when the rule lets it be read: the descriptor, or -1
// with the outcome (Absent, or Refused with why).
namespace
{
int OpenSource(int folder, const std::string& name, struct stat& st, Outcome& outcome, std::string& why)
{
    Descriptor from(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    outcome = Outcome::Refused;
    if (!from.IsOpen())
    {
        if (errno == ENOENT)
            outcome = Outcome::Absent;
        why = errno == ELOOP ? "a link, not followed" : std::strerror(errno);
        return -1;
    }
    if (::fstat(from.Get(), &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "no regular file";
    else
        why = WhyNotReadable(from.Get(), st);
    return why.empty() ? from.Release() : -1;
}
} // namespace

int Carry::Open(const std::string& name, struct stat& st, Outcome& failed)
{
    std::string why;
    const int fd = OpenSource(m_source, name, st, failed, why);
    if (fd < 0 && failed != Outcome::Absent)
        failed = Refuse(name, why);
    return fd;
}

Outcome Carry::Snap(const std::string& name, bool database, int from, Look& look, Snapshot& snapshot)
{
    struct stat before = {};
    for (int attempt = 0;; ++attempt)
    {
        std::string unsettled;
        if (::fstat(from, &before) != 0)
            return Refuse(name, std::strerror(errno));
        struct statvfs room = {};
        if (::fstatvfs(m_target, &room) == 0 &&
            static_cast<int64_t>(room.f_bavail) * static_cast<int64_t>(room.f_frsize) - RoomOf(before) <
                m_bounds.minFreeBytes)
            return PutOff(name, "the disk of " + m_targetPath + " has no room for its " +
                                    std::to_string(before.st_size) + " bytes now (it keeps " +
                                    std::to_string(m_bounds.minFreeBytes) + " bytes free)");
        DatabaseState first;
        // A journal or log a writer left when it ended (nobody has the database open) belongs
        // to the database: copied with it, and the copy made whole by SQLite, as the next
        // writer would (a transaction cut off rolled back, what the log holds written in).
        bool withCompanions = false;
        if (database)
        {
            first = StateOf(m_source, name, from, before.st_size);
            if (!first.isDatabase)
                return Refuse(name, first.why);
            withCompanions = !first.why.empty() && !InUse(m_source, name);
            if (!first.why.empty() && !withCompanions && !first.worthAWait)
                return PutOff(name, first.why);
            if (!withCompanions)
                unsettled = first.why;
        }
        if (unsettled.empty())
        {
            snapshot.folder = m_target;
            snapshot.file.Reset(FileSystem::detail::MakeTemporaryIn(m_target, name, snapshot.name));
            if (!snapshot.file.IsOpen())
            {
                snapshot.name.clear();
                return Refuse(name, std::string("cannot be written into ") + m_targetPath + ": " +
                                        std::strerror(errno));
            }
            // What SQLite makes beside the copy when it opens it goes with it.
            if (database)
                for (const char* suffix : DatabaseCompanions)
                    snapshot.companions.push_back(snapshot.name + suffix);
            int error = CopyBytes(from, snapshot.file.Get(), before.st_size);
            struct stat after = {};
            bool settled =
                (error == 0 || error == EAGAIN) && ::fstat(from, &after) == 0 && SameState(before, after);
            if (settled && withCompanions)
            {
                std::string why;
                error = CopyCompanions(name, snapshot, settled, why);
                settled = settled && !InUse(m_source, name);
                if (error == 0 && settled &&
                    CarriedRows::MakeWhole(m_targetPath + "/" + snapshot.name, why) != 0)
                    return Refuse(name, why);
                if (error == 0 && !settled)
                    unsettled = "a writer opened it while it was copied";
                else if (error != 0)
                    return Refuse(name, why);
            }
            else if (settled && database)
            {
                const DatabaseState last = StateOf(m_source, name, from, after.st_size);
                settled = last.why.empty() && last.counter == first.counter;
                if (!settled)
                    unsettled = last.why.empty() ? "a writer changed it while it was copied" : last.why;
            }
            else if (!settled && (error == 0 || error == EAGAIN))
                unsettled = "it changed while it was copied";
            if (settled)
                error = 0;
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            if (error == 0 && settled &&
                ::fchmod(snapshot.file.Get(), FileSystem::detail::PrivateFileMode) != 0)
                error = errno;
            if (error == 0 && settled && ::futimens(snapshot.file.Get(), times) != 0)
                error = errno;
            if (error == 0 && settled && ::fsync(snapshot.file.Get()) != 0)
                error = errno;
            if (error == 0 && settled)
            {
                look = SourceLook(m_source, name, before, database);
                return Outcome::Copied;
            }
            snapshot.Drop();
            if (error != 0 && error != EAGAIN)
                return Refuse(name, std::string("cannot be written into ") + m_targetPath + ": " +
                                        std::strerror(error));
        }
        // Busy: tried again while the carry's waits last, else put off to the next start.
        const auto pause = std::chrono::milliseconds(CopyRetryPauseMs);
        if (std::chrono::steady_clock::now() + pause >= m_bounds.waitsEnd)
            return PutOff(name,
                          unsettled +
                              (attempt > 0 ? " at each of " + std::to_string(attempt + 1) + " tries" : ""));
        std::this_thread::sleep_for(pause);
    }
}

int Carry::CopyCompanions(const std::string& name, Snapshot& snapshot, bool& settled, std::string& why)
{
    for (const char* suffix : DatabaseCompanions)
    {
        struct stat st = {};
        Outcome outcome = Outcome::Refused;
        Descriptor from(OpenSource(m_source, name + suffix, st, outcome, why));
        if (!from.IsOpen())
        {
            if (outcome == Outcome::Absent)
                continue;
            why = name + suffix + ": " + why;
            return EPERM;
        }
        if (st.st_size == 0 || std::strcmp(suffix, "-shm") == 0)
            continue; // nothing in it, or only what its users share while they have it open
        const std::string copy = snapshot.name + suffix;
        Descriptor to(::openat(m_target, copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               FileSystem::detail::PrivateFileMode));
        if (!to.IsOpen())
        {
            const int error = errno;
            why = std::string("cannot be written into ") + m_targetPath + ": " + std::strerror(error);
            return error;
        }
        const int error = CopyBytes(from.Get(), to.Get(), st.st_size);
        struct stat after = {};
        if (error != 0 && error != EAGAIN)
        {
            why = std::string("cannot be written into ") + m_targetPath + ": " + std::strerror(error);
            return error;
        }
        settled = settled && error == 0 && ::fstat(from.Get(), &after) == 0 && SameState(st, after);
    }
    return 0;
}

Outcome Carry::Take(const std::string& name, Kind kind, int from, const Look& there)
{
    const bool database = kind != Kind::File;
    Snapshot snapshot;
    Look copied;
    const Outcome snapped = Snap(name, database, from, copied, snapshot);
    if (snapped != Outcome::Copied)
        return snapped;
    // What a file taken whole holds, there and here.
    const std::string digest = kind == Kind::File ? DigestOf(snapshot.file.Get()) : std::string();
    if (!there.Exists())
    {
        const int error = FileSystem::detail::MoveIn(m_target, snapshot.name, name, false);
        if (error == EEXIST)
            return Outcome::Present; // made meanwhile: decided again
        if (error != 0)
            return Refuse(name, std::string("cannot be written into ") + m_targetPath + ": " +
                                    std::strerror(error));
        snapshot.name.clear();
        FileSystem::detail::SyncFolder(m_target);
        if (MergesRows(kind))
        {
            // Both hold every row of it now: the base of the next merge.
            std::string why;
            if (CarriedRows::BaseOf(m_targetPath + "/" + name, StoreOf(kind), *RowsOf(name), why) != 0)
                RowsOf(name)->clear(); // no base: the next merge takes what both hold as new on both sides
        }
    }
    else if (kind == Kind::File)
    {
        // Only over the file decided on: one another writer put there meanwhile is decided again.
        if (TargetLook(name) != there)
            return Outcome::Present;
        if (const int error = FileSystem::detail::MoveIn(m_target, snapshot.name, name, true))
            return Refuse(name, std::string("cannot be written into ") + m_targetPath + ": " +
                                    std::strerror(error));
        snapshot.name.clear();
        FileSystem::detail::SyncFolder(m_target);
    }
    else
    {
        // A database in use is changed only through SQLite, under its lock: its users see it.
        const std::string target = m_targetPath + "/" + name;
        const std::string carried = m_targetPath + "/" + snapshot.name;
        std::string why;
        const CarriedRows::Store store = StoreOf(kind);
        CarriedRows::Sides sides;
        sides.carriedModifiedNs = copied.modifiedNs;
        sides.targetModifiedNs = there.modifiedNs;
        sides.onlyWhatIsLacking = m_adopting;
        sides.baseOnly = m_adopting && !WrittenSinceMark(copied);
        CarriedRows::Merged merged;
        const int error =
            CarriedRows::Merge(target, carried, store, *RowsOf(name), sides, m_bounds.waitsEnd, merged, why);
        if (error == CarriedRows::BusyError)
            return PutOff(name, why);
        if (error != 0)
            return Refuse(name, why);
        for (const std::string& decision : merged.decisions)
            Decided(name, decision);
        for (const std::string& left : merged.left)
            Refuse(name, left);
        // Said as carried only where a row arrived or went.
        if (store == CarriedRows::Store::None || merged.taken + merged.removed > 0)
        {
            m_progress->files += 1;
            m_progress->bytes += copied.size;
        }
        Remember(name, copied);
        return store == CarriedRows::Store::None ? Outcome::Copied : Outcome::Merged;
    }
    m_progress->files += 1;
    m_progress->bytes += copied.size;
    Remember(name, copied, -1, digest);
    return Outcome::Copied;
}

Outcome Carry::Sync(const std::string& name, Kind kind)
{
    const bool merges = MergesRows(kind);
    // Twice at most: a target another writer made or changed meanwhile is decided again.
    for (int pass = 0; pass < 2; ++pass)
    {
        struct stat st = {};
        Outcome failed = Outcome::Refused;
        Descriptor from(Open(name, st, failed));
        if (!from.IsOpen())
            return failed;
        const Look look = SourceLook(m_source, name, st, kind != Kind::File);
        const Look there = TargetLook(name);
        struct stat target = {};
        if (there.Exists() && (::fstatat(m_target, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 ||
                               !S_ISREG(target.st_mode)))
            return Refuse(name, "what is at that name in " + m_targetPath + " is no file");
        const CarriedFile* carried = nullptr;
        if (m_record != nullptr)
        {
            const auto found = m_record->files.find(RecordName(name));
            carried = found == m_record->files.end() ? nullptr : &found->second;
        }
        if (carried != nullptr && carried->source == look)
            return Outcome::Unchanged;
        const bool whole = kind == Kind::File;
        std::string sourceDigest;
        if (whole && carried != nullptr && !carried->sourceDigest.empty())
        {
            // Touched, or rewritten with the bytes it held: no change.
            sourceDigest = DigestOfSource(from.Get(), look);
            if (sourceDigest == carried->sourceDigest)
            {
                m_record->files[RecordName(name)].source = look;
                return Outcome::Unchanged;
            }
        }
        const bool writtenSince = WrittenSinceMark(look);
        if (m_adopting && ((there.Exists() && !merges) || (!there.Exists() && !writtenSince)))
        {
            // Carried before as it stands, or held by both: the target's kept.
            Remember(name, look, whole ? from.Get() : -1, sourceDigest);
            return Outcome::Unchanged;
        }
        if (carried == nullptr && whole && there.Exists() && !m_adopting)
        {
            // Held by both with the same bytes (a carry ended before its record was written):
            // nothing to decide.
            if (sourceDigest.empty())
                sourceDigest = DigestOfSource(from.Get(), look);
            if (!sourceDigest.empty() && DigestOfTarget(m_target, name) == sourceDigest)
            {
                Remember(name, look, from.Get(), sourceDigest);
                return Outcome::Unchanged;
            }
        }
        bool targetChanged = carried != nullptr ? carried->target != there : there.Exists();
        if (targetChanged && whole && carried != nullptr && there.Exists() && !carried->targetDigest.empty() &&
            DigestOfTarget(m_target, name) == carried->targetDigest)
        {
            targetChanged = false;
            m_record->files[RecordName(name)].target = there;
        }
        Outcome done = Outcome::Kept;
        if (!there.Exists() || merges || !targetChanged)
        {
            if (!there.Exists() && carried != nullptr && carried->target.Exists())
                Decided(
                    name,
                    "removed in the folder in use and changed in the earlier one since the last carry: the "
                    "earlier release's, of " +
                        TimeOf(look) + ", is taken");
            done = Take(name, kind, from.Get(), there);
        }
        else if (look.modifiedNs > there.modifiedNs)
        {
            Decided(name, std::string(carried != nullptr ? "changed in both since the last carry"
                                                         : "in both, none carried before") +
                              ": the later, the earlier release's of " + TimeOf(look) +
                              ", is taken over the one in use of " + TimeOf(there));
            done = Take(name, kind, from.Get(), there);
        }
        else
        {
            Decided(name, std::string(carried != nullptr ? "changed in both since the last carry"
                                                         : "in both, none carried before") +
                              ": the later, the one in use of " + TimeOf(there) +
                              ", is kept over the earlier release's of " + TimeOf(look));
            Remember(name, look, whole ? from.Get() : -1, sourceDigest);
        }
        if (done != Outcome::Present)
            return done;
    }
    return PutOff(name, "it changed in " + m_targetPath + " at each try to carry it");
}

void Carry::SyncTree(const std::string& folder)
{
    std::unique_ptr<Carry> inner = Into(folder);
    if (inner && !TooDeep(*inner, folder))
        inner->SyncTreeHere();
}

bool Carry::TooDeep(const Carry& inner, const std::string& folder)
{
    if (inner.m_depth <= MaxTreeDepth)
        return false;
    Refuse(folder, "deeper than " + std::to_string(MaxTreeDepth) + " folders");
    return true;
}

void Carry::SyncTreeHere(const std::string& handled)
{
    std::vector<std::string> files, folders;
    List(files, folders);
    for (const std::string& file : files)
        if (!IsCompanion(file) && file != handled)
            Sync(file, !BeginsAsDatabase(m_source, file) ? Kind::File
                       : IsLocalStorage(file)            ? Kind::LocalStorage
                                                         : Kind::Database);
    for (const std::string& below : folders)
        SyncTree(below);
}

namespace
{
// A tree's key is a few bytes; anything larger is no key.
constexpr int64_t MaxKeyBytes = 4096;

// The bytes of the target's file (at most MaxKeyBytes, never through a link): false where
// none can be read.
bool ReadTargetKey(int folder, const std::string& name, std::string& bytes)
{
    Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st = {};
    if (!file.IsOpen() || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MaxKeyBytes)
        return false;
    return FileSystem::detail::ReadToEnd(file.Get(), st.st_size, bytes) == 0;
}

// Whether the folder holds anything but the file of that name.
bool HoldsMoreThan(int folder, const std::string& name)
{
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return true;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir)
    {
        ::close(listing);
        return true;
    }
    while (const dirent* entry = ::readdir(dir.get()))
    {
        const std::string found = entry->d_name;
        if (found != "." && found != ".." && found != name)
            return true;
    }
    return false;
}
} // namespace

void Carry::SyncKeyedTree(const std::string& folder, const std::string& keyFile)
{
    std::unique_ptr<Carry> inner = Into(folder);
    if (!inner || TooDeep(*inner, folder))
        return;
    std::string sourceKey;
    std::string targetKey;
    Look look;
    if (inner->Read(keyFile, sourceKey, look, MaxKeyBytes) != Outcome::Copied ||
        !ReadTargetKey(inner->m_target, keyFile, targetKey))
    {
        // A key on one side only: the tree arrives with the source's, or keeps the target's.
        inner->SyncTreeHere();
        return;
    }
    if (sourceKey == targetKey)
    {
        // One key, and nothing to decide of it.
        inner->Remember(keyFile, look);
        inner->SyncTreeHere(keyFile);
        return;
    }
    if (HoldsMoreThan(inner->m_target, keyFile))
    {
        Refuse(folder, "made apart from the one in " + m_targetPath + "/" + folder +
                           ", which holds pages' data under a key of its own: it stays where it is");
        return;
    }
    struct stat st = {};
    Outcome failed = Outcome::Refused;
    Descriptor from(inner->Open(keyFile, st, failed));
    if (!from.IsOpen())
        return;
    inner->Decided(keyFile, "the one in use held nothing yet: the earlier release's key is taken with its tree");
    if (inner->Take(keyFile, Kind::File, from.Get(), inner->TargetLook(keyFile)) == Outcome::Copied)
        inner->SyncTreeHere(keyFile);
}

void Carry::Adopt(int64_t markedNs)
{
    m_adopting = true;
    m_markedNs = markedNs;
}

Outcome Carry::CopyFile(const std::string& name)
{
    return CopyWhenAbsent(name, false);
}

Outcome Carry::CopyDatabase(const std::string& name)
{
    return CopyWhenAbsent(name, true);
}

Outcome Carry::CopyWhenAbsent(const std::string& name, bool database)
{
    struct stat st = {};
    Outcome failed = Outcome::Refused;
    Descriptor from(Open(name, st, failed));
    if (!from.IsOpen())
        return failed;
    // Already there: the target's own, kept.
    if (TargetLook(name).Exists())
        return Outcome::Present;
    return Take(name, database ? Kind::Database : Kind::File, from.Get(), Look());
}

Outcome Carry::Read(const std::string& name, std::string& bytes, Look& look, int64_t maxBytes)
{
    struct stat st = {};
    Outcome failed = Outcome::Refused;
    Descriptor from(Open(name, st, failed));
    if (!from.IsOpen())
        return failed;
    if (st.st_size > maxBytes)
        return Refuse(name, "larger than " + std::to_string(maxBytes) + " bytes");
    if (const int error = FileSystem::detail::ReadToEnd(from.Get(), st.st_size, bytes))
        return Refuse(name, std::strerror(error));
    if (static_cast<int64_t>(bytes.size()) > maxBytes)
        return Refuse(name, "larger than " + std::to_string(maxBytes) + " bytes");
    look = LookOf(st);
    return Outcome::Copied;
}

Outcome Carry::WriteNew(const std::string& name, const std::string& bytes, const Look& source)
{
    const struct timespec modified = {static_cast<time_t>(source.modifiedNs / 1000000000LL),
                                      static_cast<long>(source.modifiedNs % 1000000000LL)};
    const int error = WriteWhole(m_target, name, bytes, &modified, false);
    if (error == EEXIST)
        return Outcome::Present;
    if (error != 0)
        return Refuse(name,
                      std::string("cannot be written into ") + m_targetPath + ": " + std::strerror(error));
    m_progress->files += 1;
    m_progress->bytes += static_cast<int64_t>(bytes.size());
    Remember(name, source);
    return Outcome::Copied;
}

std::unique_ptr<Carry> Carry::Into(const std::string& folder)
{
    Descriptor from(::openat(m_source, folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.IsOpen())
    {
        if (errno != ENOENT)
            Refuse(folder, errno == ENOTDIR || errno == ELOOP ? "no folder (a link is not followed)"
                                                              : std::strerror(errno));
        return nullptr;
    }
    struct stat st = {};
    if (::fstat(from.Get(), &st) != 0)
    {
        Refuse(folder, std::strerror(errno));
        return nullptr;
    }
    const std::string why = WhyNotReadable(from.Get(), st);
    if (!why.empty())
    {
        Refuse(folder, why);
        return nullptr;
    }
    if (::mkdirat(m_target, folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        Refuse(folder, std::string("cannot be made in ") + m_targetPath + ": " + std::strerror(errno));
        return nullptr;
    }
    Descriptor to(::openat(m_target, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat made = {};
    if (!to.IsOpen() || ::fstat(to.Get(), &made) != 0 || made.st_uid != ::geteuid())
    {
        Refuse(folder, "what is at that name in " + m_targetPath + " is no folder of the user's");
        return nullptr;
    }
    // The user's alone, as every folder the add-on keeps for the user, whatever the umask.
    if ((made.st_mode & 077) != 0 && ::fchmod(to.Get(), made.st_mode & 0700) != 0)
    {
        Refuse(folder,
               std::string("cannot be made private in ") + m_targetPath + ": " + std::strerror(errno));
        return nullptr;
    }
    const int source = from.Release();
    const int target = to.Release();
    std::unique_ptr<Carry> inner(new Carry(source, target, m_sourcePath + "/" + folder,
                                           m_targetPath + "/" + folder, m_prefix + folder + "/", m_bounds,
                                           m_record, m_progress, true));
    inner->m_adopting = m_adopting;
    inner->m_markedNs = m_markedNs;
    inner->m_depth = m_depth + 1;
    return inner;
}

// ---- Marks -------------------------------------------------------------------------------

CarriedMarks::~CarriedMarks()
{
    if (m_fd >= 0)
        ::close(m_fd); // closing lets go of the lock
}

int CarriedMarks::Take(int folder, int waitMs)
{
    Descriptor file(
        ::openat(folder, MarksName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file.IsOpen())
        return errno;
    struct stat st = {};
    if (::fstat(file.Get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return EPERM;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        if (std::chrono::steady_clock::now() >= deadline)
            return EWOULDBLOCK;
        std::this_thread::sleep_for(std::chrono::milliseconds(MarksPollMs));
    }
    std::string bytes;
    if (::fstat(file.Get(), &st) != 0)
        return errno;
    m_markedNs = Nanoseconds(st.st_mtim);
    if (st.st_size > MaxMarksBytes)
        return EFBIG;
    if (const int error = FileSystem::detail::ReadToEnd(file.Get(), st.st_size, bytes))
        return error;
    m_sources.clear();
    for (size_t start = 0; start < bytes.size();)
    {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        if (end > start)
            m_sources.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    m_fd = file.Release();
    return 0;
}

bool CarriedMarks::Has(const std::string& source) const
{
    return std::find(m_sources.begin(), m_sources.end(), source) != m_sources.end();
}

int CarriedMarks::Add(const std::string& source)
{
    if (m_fd < 0)
        return EBADF;
    if (source.find('\n') != std::string::npos)
        return EINVAL;
    const std::string line = source + "\n";
    if (::lseek(m_fd, 0, SEEK_END) < 0)
        return errno;
    if (const int error = FileSystem::detail::WriteAll(m_fd, line.data(), line.size()))
        return error;
    if (::fsync(m_fd) != 0)
        return errno;
    m_sources.push_back(source);
    return 0;
}
} // namespace FolderCarry
