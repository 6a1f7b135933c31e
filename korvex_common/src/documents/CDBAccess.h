#pragma once
// The local materials database (building materials with their free attributes,
// composites with their layers and contour lines, the composite manager's dialog position
// and named user-data documents) and the statement routines it shares with the
// localisation database. Failures go to an MDBAccessListener; nothing here throws.

#include "KXExport.h"
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

struct BuildingMaterialStruct;
struct BuildingMaterialStructDefinition;
struct CompositeStruct;
struct CompositeStructDefinition;
struct CompositeStructWrapper;
struct FreeAttributeDef;
struct MaterialStruct;
class KorvexUserData;

class KX_EXPORT MDBAccessListener
{
public:
    virtual ~MDBAccessListener() = default;
    virtual void OnResult(int code, const std::string& message) = 0;
};

class KX_EXPORT CDBAccess
{
public:
    // A value bound to a "?" of a statement: outside text never becomes SQL.
    using Param = std::variant<int64_t, double, std::string>;

    // Code handed to the listener for a failed statement.
    static constexpr int StatementFailed = 1;
    // Code handed to the listener for a user-data document that could not be serialised.
    static constexpr int SerializeFailed = 2;
    // How long a statement waits for another connection's lock before it fails.
    static constexpr int DefaultBusyTimeoutMs = 5000;

    // ---- Statement routines ------------------------------------------------------------
    // The text forms are for fixed texts only (schema, upgrades, savepoints).
    static int Exec(sqlite3* db, std::string sql, MDBAccessListener* listener);
    static std::string GetFirstColumnText(sqlite3* db, std::string sql, MDBAccessListener* listener);
    static void LoadColumnText(sqlite3_stmt* statement, int column, std::wstring& text);
    // The column's bytes as stored (a NULL column gives an empty text).
    static void LoadColumnText(sqlite3_stmt* statement, int column, std::string& text);

    // The same with values bound to the statement's parameters in order.
    static int Exec(sqlite3* db, const std::string& sql, const std::vector<Param>& params,
                    MDBAccessListener* listener);
    static std::string GetFirstColumnText(sqlite3* db, const std::string& sql,
                                          const std::vector<Param>& params, MDBAccessListener* listener);
    // The same telling a failure from a missing row: the SQLite code (0 when the statement
    // ran, a failure being reported) and in text column 0 of the first row, empty when none.
    static int FirstColumnText(sqlite3* db, const std::string& sql, const std::vector<Param>& params,
                               MDBAccessListener* listener, std::string& text);
    // Calls onRow for every row of the bound statement; returns the SQLite code (0 when all
    // rows were read), a failure being reported.
    static int ForEachRow(sqlite3* db, const std::string& sql, const std::vector<Param>& params,
                          MDBAccessListener* listener, const std::function<void(sqlite3_stmt*)>& onRow);
    // A pattern for LIKE ... ESCAPE '\' that matches the text itself (ASCII letters in
    // either case): its "%", "_" and "\" are escaped.
    static std::string LikeLiteral(const std::string& text);

    // ---- The materials database ----------------------------------------------------------
    // Opens (creating when missing) and creates or upgrades the schema, waiting for another
    // connection's lock as a statement does. A failure is reported and leaves the object
    // without a connection, which every later operation tries to make again first: one that
    // cannot answers that failure.
    CDBAccess(std::wstring path, MDBAccessListener* listener);
    ~CDBAccess();
    CDBAccess(const CDBAccess&) = delete;
    CDBAccess& operator=(const CDBAccess&) = delete;

    // How long a statement waits for a lock another connection holds (a reader finishing
    // before a commit, a writer before a write) before the operation fails; 0 fails at once.
    void SetBusyTimeout(int milliseconds);
    int GetBusyTimeout() const { return m_busyTimeoutMs; }

    // A read that could not run (a lock held past the busy time-out, no connection) is
    // reported and answers its failure, never what it would answer for nothing stored: the
    // reads that answer an int give the SQLite code (LoadSandwichDialogPosition its 1), and
    // those that answer a record or a list give the empty one, whose failure is told here.
    // The SQLite code of the last read: 0 when it ran, whatever it found.
    int GetReadResult() const { return m_readResult; }

    // Building materials and free attributes. A read that fails part-way answers the empty
    // record or list, never a part of it (GetReadResult tells the failure).
    BuildingMaterialStructDefinition GetBuildingMaterial(int id);
    std::vector<int> GetBuildingMaterialIds();
    std::vector<BuildingMaterialStructDefinition> GetBuildingMaterialStructDefs();
    std::vector<FreeAttributeDef> GetFreeAttributes();
    // 0 when done (material.nameExists set when one of that name was already stored), -1
    // when the cut surface is not among surfaceMaterials, else the failing SQLite code
    // (SQLITE_MISMATCH for a number that is not finite); a failure writes nothing and
    // leaves material as it was.
    int InsertBuildingMaterial(BuildingMaterialStruct& material, const std::vector<MaterialStruct>& surfaceMaterials,
                               std::wstring& surfaceFile);
    // 0 or 1 (the definition's nameExists) when done, else the failing SQLite code.
    int UpdateBuildingMaterial(const BuildingMaterialStructDefinition& material, bool unused);
    static const BuildingMaterialStruct* GetBuildingMaterial(const std::vector<BuildingMaterialStruct>& materials,
                                                             int index);
    static BuildingMaterialStructDefinition* GetBuildingMaterialStructDef(
        std::vector<BuildingMaterialStructDefinition>& materials, int index);
    static const MaterialStruct* GetMaterial(const std::vector<MaterialStruct>& materials, int index);

    // Dialog position of the composite manager and named user-data documents.
    // 0, x and y set when a position is stored; 1 when it could not be read, x and y as given.
    int LoadSandwichDialogPosition(int& x, int& y);
    int StoreSandwichDialogPosition(int x, int y);
    // Names match in either case of ASCII letters; "%" and "_" in them are plain characters.
    // 0 when no document has the name, else what reading the stored one answers (0, or
    // KorvexUserData's parse error); the SQLite code when the look-up could not run, the
    // document left as it was.
    int GetKXUserData(KorvexUserData& userData, const std::string& name);
    // The SQLite code of the write, or -1 (reported with SerializeFailed) when the document
    // cannot be written as XML that reads again; nothing is stored then.
    int SetKXUserData(const KorvexUserData& userData, const std::string& name);

    // Composites (sandwiches) with their layers, contour lines and user data.
    // A default definition (index -1) when no composite has the row id or korvex id.
    CompositeStructDefinition GetSandwich(int id);
    CompositeStructDefinition GetSandwichByKorvexID(const std::wstring& korvexId);
    // What GetKXUserData answers for the composite's document.
    int GetSandwichUserData(const std::string& korvexId, KorvexUserData& userData);
    std::vector<CompositeStructWrapper> GetSandwiches();
    // One entry per layer that uses the building material.
    std::vector<CompositeStructWrapper> GetSandwichesByBuildingMaterialID(int id);
    // 0 when stored as new, 1 when an identical composite is stored under usedName, -1
    // when its user data cannot be written as XML (reported with SerializeFailed), else the
    // failing SQLite code. Each attempt appends "_" and its name to composite.korvexId; a
    // failure stores nothing and leaves composite as it was.
    int InsertSandwich(CompositeStruct& composite, const std::vector<BuildingMaterialStruct>& buildingMaterials,
                       std::string& usedName);
    int UpdateSandwich(CompositeStructDefinition& oldComposite, CompositeStructDefinition& newComposite);
    int RemoveSandwich(int id);

private:
    // Makes the connection when there is none (opened and the schema made); its SQLite code.
    int Connect();
    int CreateTables();
    // Runs a read on the connection (made first when needed) as one read transaction, so
    // that all its statements see one committed version, and keeps its code for
    // GetReadResult.
    int Read(const std::function<int()>& read);
    int ReadBuildingMaterial(int id, BuildingMaterialStructDefinition& material);
    // The document's text read into userData: answer receives what GetKXUserData answers
    // once the look-up ran; the result is the look-up's SQLite code.
    int ReadKXUserData(KorvexUserData& userData, const std::string& name, int& answer);
    // What one attempt of InsertSandwich found besides its SQLite code (which may be 1,
    // SQLITE_ERROR, too, so the answers travel apart from it).
    struct InsertAttempt
    {
        bool identical = false;     // an equal composite has the name
        bool different = false;     // another composite has it: try the next name
        bool korvexIdTaken = false; // stored under a korvex id another composite has
    };
    int InsertSandwichWithName(CompositeStruct& composite,
                               const std::vector<BuildingMaterialStruct>& buildingMaterials,
                               const std::string& name, InsertAttempt& attempt);
    // The composite's user data under name: SetKXUserData's answer, or -1 (reported) when
    // the composite's data cannot be made into a document.
    int StoreCompositeUserData(const CompositeStruct& composite, const std::string& name);
    // The first composite the statement finds, with its layers and contour lines (index -1
    // when there is none); the SQLite code.
    int ReadSandwich(const char* sql, const std::vector<Param>& params, CompositeStructDefinition& composite);
    int LoadSandwichLayers(CompositeStructDefinition& composite);
    int LoadSandwichLineLayers(CompositeStructDefinition& composite);

    MDBAccessListener* m_listener = nullptr;
    std::wstring m_path;
    sqlite3* m_db = nullptr;
    int m_busyTimeoutMs = DefaultBusyTimeoutMs;
    int m_readResult = 0;
};
