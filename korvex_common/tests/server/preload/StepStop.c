/* Preloaded into a program under test (LD_PRELOAD): ends or halts it at one step of its work
 * in a folder, as a power cut or a kill would. Every rename, link and removal of an entry
 * whose path begins with KORVEX_STEP_FOLDER is a step. KORVEX_STEP_LOG, when set, names a
 * file that gets a line for each step ("rename FROM TO", "link FROM TO", "unlink PATH",
 * "rmdir PATH"). At step KORVEX_STEP_AT (1: the first), before it is made, the program is
 * killed (SIGKILL), or, with KORVEX_STEP_HALT set, halts (SIGSTOP) and makes the step once it
 * is continued. Calls through a folder's descriptor are judged by the folder's path. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int g_steps = 0;

static void* Next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

/* The path a call names: the folder's path joined to a relative name. */
static void FullPath(int folder, const char* path, char* full, size_t size)
{
    if (path[0] == '/' || folder == AT_FDCWD)
    {
        if (path[0] == '/')
            snprintf(full, size, "%s", path);
        else
        {
            char here[PATH_MAX];
            snprintf(full, size, "%s/%s", getcwd(here, sizeof here) != NULL ? here : ".", path);
        }
        return;
    }
    char link[64];
    char base[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    const ssize_t length = readlink(link, base, sizeof base - 1);
    base[length > 0 ? length : 0] = '\0';
    snprintf(full, size, "%s/%s", base, path);
}

static int InFolder(const char* path)
{
    const char* folder = getenv("KORVEX_STEP_FOLDER");
    return folder != NULL && *folder != '\0' && strncmp(path, folder, strlen(folder)) == 0;
}

/* Counts a step on the paths (the second may be NULL) and ends or halts the program at the
 * chosen one. */
static void Step(const char* what, const char* one, const char* other)
{
    if (!InFolder(one) && (other == NULL || !InFolder(other)))
        return;
    const int step = __atomic_add_fetch(&g_steps, 1, __ATOMIC_SEQ_CST);
    const char* log = getenv("KORVEX_STEP_LOG");
    if (log != NULL && *log != '\0')
    {
        FILE* out = fopen(log, "a");
        if (out != NULL)
        {
            fprintf(out, "%s %s%s%s\n", what, one, other != NULL ? " " : "", other != NULL ? other : "");
            fclose(out);
        }
    }
    const char* at = getenv("KORVEX_STEP_AT");
    if (at == NULL || atoi(at) != step)
        return;
    raise(getenv("KORVEX_STEP_HALT") != NULL ? SIGSTOP : SIGKILL);
}

/* A step on one path, or on two (other not NULL), each named through its folder. */
static void StepAt(const char* what, int folder, const char* path, int otherFolder, const char* other)
{
    char one[PATH_MAX * 2], two[PATH_MAX * 2];
    FullPath(folder, path, one, sizeof one);
    if (other != NULL)
        FullPath(otherFolder, other, two, sizeof two);
    Step(what, one, other != NULL ? two : NULL);
}

int renameat2(int oldFolder, const char* from, int newFolder, const char* to, unsigned int flags)
{
    StepAt("rename", oldFolder, from, newFolder, to);
    int (*next)(int, const char*, int, const char*, unsigned int) = Next("renameat2");
    return next(oldFolder, from, newFolder, to, flags);
}

int renameat(int oldFolder, const char* from, int newFolder, const char* to)
{
    StepAt("rename", oldFolder, from, newFolder, to);
    int (*next)(int, const char*, int, const char*) = Next("renameat");
    return next(oldFolder, from, newFolder, to);
}

int rename(const char* from, const char* to)
{
    StepAt("rename", AT_FDCWD, from, AT_FDCWD, to);
    int (*next)(const char*, const char*) = Next("rename");
    return next(from, to);
}

int linkat(int oldFolder, const char* from, int newFolder, const char* to, int flags)
{
    StepAt("link", oldFolder, from, newFolder, to);
    int (*next)(int, const char*, int, const char*, int) = Next("linkat");
    return next(oldFolder, from, newFolder, to, flags);
}

int link(const char* from, const char* to)
{
    StepAt("link", AT_FDCWD, from, AT_FDCWD, to);
    int (*next)(const char*, const char*) = Next("link");
    return next(from, to);
}

int unlinkat(int folder, const char* path, int flags)
{
    StepAt((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", folder, path, AT_FDCWD, NULL);
    int (*next)(int, const char*, int) = Next("unlinkat");
    return next(folder, path, flags);
}

int unlink(const char* path)
{
    StepAt("unlink", AT_FDCWD, path, AT_FDCWD, NULL);
    int (*next)(const char*) = Next("unlink");
    return next(path);
}

int rmdir(const char* path)
{
    StepAt("rmdir", AT_FDCWD, path, AT_FDCWD, NULL);
    int (*next)(const char*) = Next("rmdir");
    return next(path);
}
