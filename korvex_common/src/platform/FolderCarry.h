#pragma once
// Copies what an earlier release kept for the user in a folder into the folder this release
// keeps it in: each file once, never moving or changing anything at the source (an earlier
// release may still be at work there), reading only through the descriptor of the folder
// judged (FolderTrust::OpenForReading) and writing only through the descriptor of the folder
// made for the user. Only regular files and folders are carried, never through a link; a file
// or folder is read only while it is the user's or the administrator's and nobody else may
// write it (else its content could be another user's choice); an SQLite database is copied
// whole as it stood between two of its writer's transactions, never torn. Names beginning
// with a dot are passed over. Paths are UTF-8.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace FolderCarry
{
// Bounds of one carry (every folder of it together).
struct Bounds
{
    // A larger file is not carried.
    int64_t fileBytes = 256LL << 20;
    // Past this many bytes altogether nothing more is carried.
    int64_t totalBytes = 1LL << 30;
};

// How often a copy of a file that changed while it was copied is tried again, and the pause
// between the tries.
constexpr int CopyAttempts = 20;
constexpr int CopyRetryPauseMs = 50;

enum class Outcome
{
    Copied,
    Absent,  // the source holds nothing of that name
    Present, // the target holds something of that name already: left as it is
    Refused, // not carried; why in Refusals
};

// A carry from one folder into another, both held by descriptors (path-only ones too) that
// the caller keeps open for the carry's life; the paths only name them in what is told.
class Carry
{
public:
    struct Progress
    {
        int64_t bytes = 0;
        std::vector<std::string> refusals;
        // Something was not carried only because a writer was at work on it (it may be, later).
        bool unsettled = false;
    };

    Carry(int source, int target, std::string sourcePath, std::string targetPath, const Bounds& bounds);
    ~Carry();
    Carry(const Carry&) = delete;
    Carry& operator=(const Carry&) = delete;

    // The names directly in the source of regular files and of folders (not beginning with a
    // dot); anything else (a link, a FIFO) is refused.
    void List(std::vector<std::string>& files, std::vector<std::string>& folders);
    // Copies the source's file to the same name in the target when nothing is there. A file
    // written while it is copied is copied again, until it stays the same over a copy.
    Outcome CopyFile(const std::string& name);
    // The same for an SQLite database (rollback journal or write-ahead log): copied only as it
    // stands when no writer is part-way through a transaction and its log holds nothing,
    // which its file change counter, its journal and its log tell.
    Outcome CopyDatabase(const std::string& name);
    // The bytes of the source's file, judged as CopyFile judges it (at most fileBytes).
    Outcome Read(const std::string& name, std::string& bytes);
    // The carry into the folder of that name: judged in the source as its files are, made in
    // the target (mode 0700) when missing. Null when the source has none or it is refused.
    std::unique_ptr<Carry> Into(const std::string& folder);

    // What was copied and refused so far, by this carry and every carry Into made of it.
    const Progress& Done() const { return *m_progress; }

private:
    Carry(int source, int target, std::string sourcePath, std::string targetPath, const Bounds& bounds,
          std::shared_ptr<Progress> progress, bool ownsDescriptors);
    Outcome Copy(const std::string& name, bool database);
    Outcome Refuse(const std::string& name, const std::string& why);

    int m_source;
    int m_target;
    std::string m_sourcePath;
    std::string m_targetPath;
    Bounds m_bounds;
    std::shared_ptr<Progress> m_progress;
    bool m_ownsDescriptors;
};

// The sources whose data a folder holds already, one a line in the mark file ".kx-carried" in
// it (the user's alone): what was carried once is not carried again, so nothing the user
// removed since comes back. The processes of the user take the file in turn (a lock held from
// Take to the object's end), so two that start at once carry once.
class CarriedMarks
{
public:
    CarriedMarks() = default;
    ~CarriedMarks();
    CarriedMarks(const CarriedMarks&) = delete;
    CarriedMarks& operator=(const CarriedMarks&) = delete;

    // Opens (makes) the mark file in the folder held by the descriptor and locks it, waiting
    // while another process holds it, at most waitMs: 0, EWOULDBLOCK past the wait, or the
    // error.
    int Take(int folder, int waitMs);
    bool Has(const std::string& source) const;
    // Adds the source, flushed to the disk: 0 or the error.
    int Add(const std::string& source);

private:
    int m_fd = -1;
    std::vector<std::string> m_sources;
};
} // namespace FolderCarry
