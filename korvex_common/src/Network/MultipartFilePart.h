#pragma once
// The one file of a multipart/form-data body (RFC 7578), copied out as the body is read:
// what a route that takes a file as its body gets when a page posts a form (FormData)
// instead. Reading is linear in the body and keeps at most a block and one part's header
// block in memory, whatever the body holds.

#include "KXExport.h"
#include "Network/HTTPHeaders.h"

#include <cstddef>
#include <functional>
#include <string>

class InputStream;

class KX_EXPORT MultipartFilePart
{
public:
    // The longest boundary RFC 2046 allows.
    static constexpr size_t MaxBoundaryLength = 70;
    // One part's header block, its empty line included.
    static constexpr size_t MaxPartHeadBytes = 16 * 1024;
    // What is read from the body at once.
    static constexpr size_t ReadBlockBytes = 64 * 1024;

    enum class Outcome
    {
        OneFile,      // the body carried one file, handed over whole
        NoFile,       // no part carried a file (fields only, or no part at all)
        SeveralFiles, // a second file came: the first was handed over, and is not the post
        Malformed,    // no closing boundary, a header block past its bound, a part begun wrong
    };

    // Called once with the file part's header block, before its bytes.
    using BeginFile = std::function<void(const HTTPHeaders& partHead)>;
    // Called with the file's bytes in order, none of them twice.
    using FileBytes = std::function<void(const char* data, size_t count)>;

    // Whether the boundary is one a body can be split by (1 to 70 characters, RFC 2046).
    static bool IsUsableBoundary(const std::string& boundary);
    // Reads the body to its closing boundary and hands the file part's bytes over. A part
    // whose Content-Disposition names a file ("filename" or "filename*") is a file, unless
    // the name is empty (a file field left empty); the other parts are skipped. Stops at
    // the second file. Failures of the stream or of the callbacks leave it as they are.
    static Outcome Extract(InputStream& body, const std::string& boundary, const BeginFile& begin,
                           const FileBytes& bytes);
    // Whether the part's header block names a file.
    static bool NamesAFile(const HTTPHeaders& partHead);
};
