#pragma once
// Brings what an earlier release keeps for the user in a folder into the folder this release
// keeps it in, at every start, as a file synchroniser reconciles two copies with what it
// recorded at the last reconciliation (the base: how each file looked and what it held, a
// digest; each row of a store by its values): a file the source changed since and the target
// did not is taken; one the target changed is kept; where both changed the later one wins
// (the stores merge row by row instead, CarriedRows), and what was decided is said. A file
// only touched, or rewritten with the bytes it held, is no change. Nothing at the source is ever moved or changed (an earlier release may
// still be at work there): it is read only through the descriptor of the folder judged
// (FolderTrust::OpenForReading), and the target is written only through the descriptor of the
// folder made for the user. Only regular files and folders are carried, never through a link;
// a file or folder is read only while it is the user's or the administrator's and nobody else
// may write it (else its content could be another user's choice); an SQLite database is copied
// whole as it stood between two of its writer's transactions, never torn, and one a writer
// keeps busy is put off to the next start, as is everything the disk has no room for now: a
// file is recorded as carried only once it arrived. Names beginning with a dot are passed
// over. Paths are UTF-8.

#include "CopyLimits.h"
#include "platform/CarriedRows.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace FolderCarry
{
// How long one start's carry waits, in all, for writers part-way through a transaction (and
// for a target database's lock) before it puts what is still busy off to the next start. A
// database whose log holds changes (its writer has it open) is put off at once.
constexpr int DefaultWaitMs = 1500;
// How long a start waits for another process of the user that carries into the same folder
// meanwhile: past it the start goes on without carrying (what that process carries is in the
// folder when it is done, and the rest is carried at a later start), so that no start waits
// on another's carry, nor on one stopped half-way.
constexpr int TurnWaitMs = 2000;
// The pause between two tries of a file that changed while it was copied.
constexpr int CopyRetryPauseMs = 50;

// Bounds of one start's carry (every source and folder of it together).
struct Bounds
{
    // What the disk of the target keeps free whatever the carry writes.
    int64_t minFreeBytes = CopyLimits::DefaultMinFreeBytes;
    // When the waits end.
    std::chrono::steady_clock::time_point waitsEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DefaultWaitMs);
};

// How a file looked: its identity, size and modification time. A size below 0: nothing there.
struct Look
{
    uint64_t inode = 0;
    int64_t size = -1;
    int64_t modifiedNs = 0;

    bool Exists() const { return size >= 0; }
    bool operator==(const Look& other) const
    {
        return inode == other.inode && size == other.size && modifiedNs == other.modifiedNs;
    }
    bool operator!=(const Look& other) const { return !(*this == other); }
};

// What the last carry from one source left: for each file (its path from the source's folder
// on) how it looked at the source when it was carried and how it looked in the target right
// after, and the settings it took (key, value: the source's, the base the next start's merge
// compares with).
struct CarriedFile
{
    Look source;
    Look target;
    // What each held (a digest of its bytes); empty where it is not known.
    std::string sourceDigest;
    std::string targetDigest;
};
struct SourceRecord
{
    std::map<std::string, CarriedFile> files;
    bool hasSettings = false;
    std::map<std::string, std::string> settings;
    // The base of each store's rows, by the store's path from the source's folder on.
    std::map<std::string, CarriedRows::StoreBase> rows;
};

// The record of what was carried into a folder, from every source, in the files ".kx-carry"
// (the looks and the settings, as the releases before this one read and write it) and
// ".kx-carry-base" (what each file and row held) in it (the user's alone, rewritten whole),
// read and written while CarriedMarks holds the turn. A release before this one that rewrites
// ".kx-carry" leaves the other as it was: what it holds stays true of what was carried.
class Record
{
public:
    // 0, or the error (a record that does not read is an error: nothing is carried on a base
    // that cannot be had, since everything would look changed).
    int Read(int folder);
    int Write(int folder) const;
    bool Has(const std::string& source) const { return m_sources.count(source) != 0; }
    SourceRecord& Of(const std::string& source) { return m_sources[source]; }

private:
    int ReadLooks(const std::string& bytes);
    int ReadBase(const std::string& bytes);

    std::map<std::string, SourceRecord> m_sources;
};

// What a file is to the carry.
enum class Kind
{
    File,           // taken whole, the later one where both changed
    Database,       // an SQLite database: taken whole, through SQLite into one that is there
    Cookies,        // the library's cookie database: rows merged by host, name and path
    BrowserCookies, // the browser's cookie database: the same
    StoredValues,   // the page's stored values: every table's rows merged by their key
    LocalStorage,   // a page's local storage: its items merged by key
    Rows,           // an SQLite database: every table's rows merged by their key
};

enum class Outcome
{
    Unchanged, // the source did not change since the last carry (or holds nothing new)
    Copied,    // the source's taken
    Merged,    // rows of the source's merged into the target's
    Kept,      // the target's kept (it changed, and later, or it is the target's own)
    Absent,    // the source holds nothing of that name
    Present,   // (copy when absent) the target holds something of that name already
    PutOff,    // a writer kept it busy, or the disk has no room now: tried again next start
    Refused,   // not carried; why in Refusals
};

// A carry from one folder into another, both held by descriptors (path-only ones too) that
// the caller keeps open for the carry's life; the paths only name them in what is told.
class Carry
{
public:
    struct Progress
    {
        int files = 0;
        int64_t bytes = 0;
        // What is not carried, and why.
        std::vector<std::string> refusals;
        // What a writer kept busy, or the disk had no room for: tried again at the next start.
        std::vector<std::string> putOff;
        // Where both changed since the last carry: which one was kept.
        std::vector<std::string> decisions;
    };

    // record: what was carried from this source last, brought up to date as files arrive; null
    // for a carry without a record (CopyFile and CopyDatabase only).
    Carry(int source, int target, std::string sourcePath, std::string targetPath, const Bounds& bounds,
          SourceRecord* record = nullptr);
    ~Carry();
    Carry(const Carry&) = delete;
    Carry& operator=(const Carry&) = delete;

    // The names directly in the source of regular files and of folders (not beginning with a
    // dot); anything else (a link, a FIFO) is refused.
    void List(std::vector<std::string>& files, std::vector<std::string>& folders);
    // Brings the source's file into the target by the synchroniser's rule, as its kind says.
    Outcome Sync(const std::string& name, Kind kind);
    // The same for every file below the folder, taking SQLite databases (by their header) as
    // Database, each with its journal and log: the browser's storage of the pages' values.
    void SyncTree(const std::string& folder);
    // The same for a tree whose folders are named by hashes salted with a key kept in its file
    // keyFile (the browser's storage of the pages and its "salt"): two such trees made apart
    // name one page apart, so a tree is carried only into one of the same key. A target that
    // holds its key alone (a browser that started, and stored nothing yet) takes the source's
    // key with its tree; one that holds a key of its own and more keeps everything, and the
    // source's tree is refused (said, and tried again at the next start), never mixed in.
    void SyncKeyedTree(const std::string& folder, const std::string& keyFile);
    // A source an earlier carry marked as carried (at the time given) without a record: from
    // now on what its release wrote there since the mark brings what the target lacks (files,
    // and rows of stores; what both hold keeps the target's), and what is older counts as
    // carried as it stands (what the user removed here since stays removed); every file is
    // recorded as it stands.
    void Adopt(int64_t markedNs);
    // Whether the source's file of that look was written since the mark.
    bool WrittenSinceMark(const Look& look) const { return look.modifiedNs > m_markedNs; }
    bool Adopting() const { return m_adopting; }
    // Copies the source's file (a database as Sync copies one) to the same name in the target
    // when nothing is there; Present when something is.
    Outcome CopyFile(const std::string& name);
    Outcome CopyDatabase(const std::string& name);
    // The bytes of the source's file (at most maxBytes), judged as Sync judges it, and how it
    // looked.
    Outcome Read(const std::string& name, std::string& bytes, Look& look, int64_t maxBytes);
    // Puts the bytes in the target under the name, only where nothing is there (Present then).
    Outcome WriteNew(const std::string& name, const std::string& bytes, const Look& source);
    // The carry into the folder of that name: judged in the source as its files are, made in
    // the target (mode 0700) when missing. Null when the source has none or it is refused.
    std::unique_ptr<Carry> Into(const std::string& folder);
    // How the target's file looks now.
    Look TargetLook(const std::string& name) const;
    // The record's entry of the file (its path from the source's folder on).
    std::string RecordName(const std::string& name) const { return m_prefix + name; }

    // What was carried, put off and refused so far, by this carry and every carry Into made of it.
    const Progress& Done() const { return *m_progress; }

private:
    Carry(int source, int target, std::string sourcePath, std::string targetPath, std::string prefix,
          const Bounds& bounds, SourceRecord* record, std::shared_ptr<Progress> progress,
          bool ownsDescriptors);
    struct Snapshot;
    // The source's file opened for reading where the rule lets it be read; -1 with the outcome
    // (Absent, or Refused and said) where not.
    int Open(const std::string& name, struct stat& st, Outcome& failed);
    Outcome Take(const std::string& name, Kind kind, int from, const Look& there);
    Outcome Snap(const std::string& name, bool database, int from, Look& look, Snapshot& snapshot);
    // Every file and folder of the source below this carry's folder, as SyncTree carries them,
    // but for the file handled already.
    void SyncTreeHere(const std::string& handled = std::string());
    // Refuses the inner carry's folder where it lies deeper than a tree is followed.
    bool TooDeep(const Carry& inner, const std::string& folder);
    int CopyCompanions(const std::string& name, Snapshot& snapshot, bool& settled, std::string& why);
    Outcome CopyWhenAbsent(const std::string& name, bool database);
    // Records the file as carried: how it looks at the source, and what it and the target hold
    // (a digest; the source's computed where none is given).
    void Remember(const std::string& name, const Look& source, int from = -1, std::string sourceDigest = {});
    CarriedRows::StoreBase* RowsOf(const std::string& name);
    Outcome Refuse(const std::string& name, const std::string& why);
    Outcome PutOff(const std::string& name, const std::string& why);
    void Decided(const std::string& name, const std::string& what);

    int m_source;
    int m_target;
    std::string m_sourcePath;
    std::string m_targetPath;
    std::string m_prefix;
    Bounds m_bounds;
    SourceRecord* m_record;
    std::shared_ptr<Progress> m_progress;
    bool m_ownsDescriptors;
    bool m_adopting = false;
    int64_t m_markedNs = 0;
    int m_depth = 0;
    // The rows' base of a carry without a record.
    std::map<std::string, CarriedRows::StoreBase> m_scratchRows;
};

// The turn at carrying into a folder, and the sources an earlier carry marked as carried
// there, one a line in the mark file ".kx-carried" in it (the user's alone). The processes of
// the user take the file in turn (a lock held from Take to the object's end), so two that
// start at once carry one after the other, and the record is read and written in the turn.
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
    // When the mark file was last written (a source was marked), as it was taken.
    int64_t MarkedNs() const { return m_markedNs; }
    // Adds the source, flushed to the disk: 0 or the error.
    int Add(const std::string& source);

private:
    int m_fd = -1;
    int64_t m_markedNs = 0;
    std::vector<std::string> m_sources;
};
} // namespace FolderCarry
