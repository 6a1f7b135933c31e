/* Preloaded into a program under test (LD_PRELOAD): a disk that fails part-way, or that
 * stops answering. KORVEX_FAIL_READ lists files by their last path component, each with the
 * offset of its bad sector: "notes.json@200000,first.json@0". Every read of such a regular
 * file gets the bytes before its offset and then EIO. A file listed with "stuck" in place of
 * the offset ("held.json@stuck") never answers: its first read writes "stuck reading" and
 * the name to standard error and never returns (as on a network file system whose server
 * went away). Reads through descriptors (read, pread, copy_file_range) and through streams
 * (fopen, whose reads go through this file's read) are covered; writes and other files are
 * not touched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*ReadFunction)(int, void*, size_t);
typedef ssize_t (*PreadFunction)(int, void*, size_t, off_t);
typedef ssize_t (*CopyRangeFunction)(int, off_t*, int, off_t*, size_t, unsigned int);
typedef FILE* (*OpenFunction)(const char*, const char*);

static void* Next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

/* The path of the descriptor's file into path (PATH_MAX bytes); false when unknown. */
static int PathOf(int fd, char* path)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, PATH_MAX - 1);
    path[length > 0 ? length : 0] = '\0';
    return length > 0;
}

/* BadOffset's answer for a file whose reads never return. */
#define STUCK_OFFSET (-2)

/* The offset of the descriptor's bad sector: -1 when it reads no failing file,
 * STUCK_OFFSET for one that never answers. */
static long long BadOffset(int fd)
{
    const char* list = getenv("KORVEX_FAIL_READ");
    struct stat status;
    if (list == NULL || *list == '\0' || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    char path[PATH_MAX];
    if (!PathOf(fd, path))
        return -1;
    const char* base = strrchr(path, '/');
    base = base != NULL ? base + 1 : path;
    const size_t baseLength = strlen(base);
    for (const char* entry = list; *entry != '\0';)
    {
        const char* at = strchr(entry, '@');
        if (at == NULL)
            return -1;
        if ((size_t)(at - entry) == baseLength && strncmp(entry, base, baseLength) == 0)
            return strncmp(at + 1, "stuck", 5) == 0 ? STUCK_OFFSET : atoll(at + 1);
        const char* next = strchr(at, ',');
        if (next == NULL)
            return -1;
        entry = next + 1;
    }
    return -1;
}

/* Says which file the read waits for, then waits for good. */
static void Hang(int fd)
{
    char path[PATH_MAX];
    PathOf(fd, path);
    dprintf(2, "stuck reading %s\n", path);
    for (;;)
        pause();
}

/* How many of count bytes at offset (or, given as NULL, at the descriptor's position) the
 * disk gives: fewer before the bad offset, and none (-1, EIO) from it on; count itself for
 * a file that does not fail. */
static ssize_t Readable(int fd, const off_t* at, size_t count)
{
    const long long bad = count > 0 ? BadOffset(fd) : -1;
    if (bad == STUCK_OFFSET)
        Hang(fd);
    if (bad < 0)
        return (ssize_t)count;
    const long long offset = at != NULL ? *at : lseek(fd, 0, SEEK_CUR);
    if (offset >= bad)
    {
        errno = EIO;
        return -1;
    }
    return offset + (long long)count > bad ? (ssize_t)(bad - offset) : (ssize_t)count;
}

static ssize_t ReadDescriptor(int fd, void* buffer, size_t count)
{
    static ReadFunction next;
    if (next == NULL)
        next = (ReadFunction)Next("read");
    const ssize_t readable = Readable(fd, NULL, count);
    if (readable < 0)
        return -1;
    return next(fd, buffer, (size_t)readable);
}

ssize_t read(int fd, void* buffer, size_t count)
{
    return ReadDescriptor(fd, buffer, count);
}

static ssize_t PreadDescriptor(const char* name, int fd, void* buffer, size_t count, off_t offset)
{
    const PreadFunction next = (PreadFunction)Next(name);
    const ssize_t readable = Readable(fd, &offset, count);
    if (readable < 0)
        return -1;
    return next(fd, buffer, (size_t)readable, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    return PreadDescriptor("pread", fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset)
{
    return PreadDescriptor("pread64", fd, buffer, count, offset);
}

ssize_t copy_file_range(int from, off_t* fromOffset, int to, off_t* toOffset, size_t count,
                        unsigned int flags)
{
    const CopyRangeFunction next = (CopyRangeFunction)Next("copy_file_range");
    const ssize_t readable = Readable(from, fromOffset, count);
    if (readable < 0)
        return -1;
    return next(from, fromOffset, to, toOffset, (size_t)readable, flags);
}

/* A stream of the failing file reads through ReadDescriptor: the C library's own reads
 * of its streams do not come by this file's read. */
static ssize_t CookieRead(void* cookie, char* buffer, size_t count)
{
    return ReadDescriptor(fileno((FILE*)cookie), buffer, count);
}

static int CookieSeek(void* cookie, off64_t* offset, int whence)
{
    const off_t at = lseek(fileno((FILE*)cookie), *offset, whence);
    if (at < 0)
        return -1;
    *offset = at;
    return 0;
}

static int CookieClose(void* cookie)
{
    return fclose((FILE*)cookie);
}

static FILE* OpenStream(const char* name, const char* path, const char* mode)
{
    const OpenFunction next = (OpenFunction)Next(name);
    FILE* file = next(path, mode);
    if (file == NULL || mode[0] != 'r' || strchr(mode, '+') != NULL || BadOffset(fileno(file)) < 0)
        return file;
    const cookie_io_functions_t functions = {CookieRead, NULL, CookieSeek, CookieClose};
    FILE* failing = fopencookie(file, "r", functions);
    if (failing == NULL)
        fclose(file);
    return failing;
}

FILE* fopen(const char* path, const char* mode)
{
    return OpenStream("fopen", path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    return OpenStream("fopen64", path, mode);
}
