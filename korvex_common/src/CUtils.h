#pragma once
// CUtils: the library's static helpers. Its members are grouped by concern; the
// portable file and folder logic lives in utils.cpp, the operating-system parts in
// utils_platforms.cpp, text helpers in utils_text.cpp and encodings in
// utils_encodings.cpp.

#include "KXExport.h"
#include <cstdint>
#include <string>
#include <vector>

class CopyBudget;

class KX_EXPORT CUtils
{
public:
    CUtils() = delete;

    // ---- Text encodings -------------------------------------------------------------
    // Wide strings hold UTF-16 code units; an element from U+10000 to U+10FFFF (as wide
    // text from a 32-bit source holds it) is taken as that character. For text that is
    // shown, logged or put into a message: neither conversion throws, and what cannot
    // convert (a byte sequence that is no UTF-8, a lone surrogate) becomes U+FFFD while
    // the rest is kept; the failure goes to the library's log (a bounded number per
    // process).
    static std::wstring StringUTF8ToWstring(const std::string& text);
    static std::string WstringToStringUTF8(const std::wstring& text);
    // For text that is about to be stored or sent: false, the output untouched and nothing
    // logged when the text does not convert (the caller refuses it).
    static bool TryWstringToStringUTF8(const std::wstring& text, std::string& utf8);
    static bool TryStringUTF8ToWstring(const std::string& text, std::wstring& wide);
    // The text with every byte sequence that is no UTF-8 replaced by U+FFFD.
    static std::string ReplaceInvalidUTF8(const std::string& text);
    // The user's ANSI code page (platform/CodePages.h). The text ends at its first NUL;
    // characters the target cannot hold become a default character.
    static std::wstring StringUserCPToWstring(const std::string& text);
    static std::string WstringToStringUserCP(const std::wstring& text);
    // Text in a character set named "...MSWIN<n>" or "...ISO8859P2" (other ISO names and
    // other names: the user's code page) to UTF-8; the input unchanged when that fails.
    static std::string ConvertToUTF8(const std::string& text, const char* characterSet);

    // ---- Text and strings -----------------------------------------------------------
    // Narrow strings are byte strings, wide strings UTF-16 units; wide operations work
    // unit by unit. Case changes and case-blind tests touch only A-Z and a-z, whatever
    // the process locale. None of these keeps the strings it is given.
    static std::vector<std::string> Split(const std::string& text, char delimiter, bool skipEmpty, bool trim);
    static std::vector<std::wstring> Split(const std::wstring& text, wchar_t delimiter, bool skipEmpty,
                                           bool trim);
    static std::string Trim(const std::string& text, const std::string& characters);
    static std::wstring Trim(const std::wstring& text, const std::wstring& characters);
    // Removes the blanks of IsBlankChar from both ends.
    static std::wstring RemoveTrailingWhiteSpaces(std::wstring text);
    static std::string ToLowerCase(const std::string& text);
    static std::wstring ToLowerCase(const std::wstring& text);
    static std::string ToUpperCase(const std::string& text);
    static std::wstring ToUpperCase(const std::wstring& text);
    // Replaces every non-overlapping match, left to right; returns the count.
    static int ReplaceAllSubstrings(std::string& text, std::string from, std::string to);
    static int ReplaceAllSubstrings(std::wstring& text, std::wstring from, std::wstring to);
    static std::string ReplaceAll(const std::string& text, std::string from, std::string to);
    static std::string Quote(const std::string& text, char quote);
    static std::wstring Quote(const std::wstring& text, char quote);
    static std::string RemoveQuotes(const std::string& text, char quote);
    static std::wstring RemoveQuotes(const std::wstring& text, char quote);

    static bool StringsEqualsCaseInsensitive(const std::string& a, const std::string& b);
    static bool StringsEqualsCaseInsensitive(const std::wstring& a, const std::wstring& b);
    static bool StringsEqualsCaseInsensitive(const char* a, const char* b);
    static bool IsBlankChar(wchar_t c);
    // "*" is any run of characters, "?" any one character except ".".
    static bool WildcardMatch(const std::wstring& pattern, const std::wstring& text);

    // A name safe for folders and keys: other units than space, 0-9 and A..z become
    // "Ux" + decimal code.
    static std::wstring RemoveStringDiacritics(const std::wstring& text);
    static std::string JsonEscape(const std::string& text);
    static std::vector<std::string> ParseCommandLine(const std::string& line);
    static bool GetParameterValue(const std::vector<std::string>& items, const std::string& name,
                                  const std::string*& value);
    // Throws std::invalid_argument / std::out_of_range when the value is no long.
    static void ParseParameter(const std::vector<std::string>& items, const std::string& name, int& value);
    static void ParseParameter(const std::vector<std::string>& items, const std::string& name,
                               std::string& value);
    static void ParseParameter(const std::vector<std::string>& items, const std::string& name, bool& value);
    // Line readers accepting LF, CR LF and CR. The fast one cuts a writable buffer in place.
    static bool SafeGetlineFast(char*& cursor, char*& end, char*& line, uint64_t& length);
    static std::istream& SafeGetlineSlow(std::istream& stream, std::string& line);
    // Java's String.hashCode; other code compares these with constants.
    static uint32_t JavaHash(const char* text);
    static uint32_t JavaHash(const wchar_t* text);
    static uint32_t JavaHashLowerCase(const wchar_t* text);

    // Local time as "%I:%M:%S".
    static std::string GetCurrentTimeAsString();
    // Microseconds since 1601-01-01 00:00 UTC.
    static int64_t GetCurrentTimeMicro();
    // Milliseconds since 1970-01-01 00:00 UTC.
    static int64_t GetTimeOfDayMs();
    static void SleepMs(int milliseconds);

    // ---- Numbers and values ---------------------------------------------------------
    // Numbers are written and read in the C locale whatever the process locale. Text to
    // number conversions never throw: they give the caller's default on any failure.
    struct StructRGB
    {
        int32_t red = 0;
        int32_t green = 0;
        int32_t blue = 0;
    };

    // The out forms append to out and return it; FromDouble writes 6 significant digits,
    // its out forms 15. FromPointer writes 16 upper-case hexadecimal digits.
    static std::string FromInt(int value);
    static std::string& FromInt(int value, std::string& out);
    static std::wstring& FromInt(int value, std::wstring& out);
    static std::string FromUInt(unsigned int value);
    static std::string FromDouble(double value);
    static std::string& FromDouble(double value, std::string& out);
    static std::wstring& FromDouble(double value, std::wstring& out);
    static std::string FromPointer(const void* pointer);
    // Fixed notation with 17 decimals ("%.17f" in the C locale), as long as it needs to be:
    // large magnitudes run to hundreds of digits.
    static std::string FromDoubleFixed17(double value);
    // The shortest text that reads back as the same double: "100", "2.5", "1e-12",
    // "5e-324"; "inf", "-inf" and "nan" for the values that are no number.
    static std::string FromDoubleShortest(double value);
    // FromDoubleFixed17 where that text holds the value exactly (the form such values have
    // always been stored in), else FromDoubleShortest: a small value keeps every digit.
    static std::string FromDoubleFixed17Exact(double value);

    // The whole text must be a number; with commaFallback "1,5" reads as 1.5.
    static double ToDouble(const char* text, bool commaFallback, double defaultValue);
    static double ToDouble(const wchar_t* text, bool commaFallback, double defaultValue);
    // Reads a leading number; what follows it is ignored.
    static int64_t ToLongLong(const char* text, int base, int64_t defaultValue);
    static int64_t ToLongLong(const std::wstring& text, int base, int64_t defaultValue);
    static void* ToPointer(const std::string& text);
    static void* ToPointer(const std::wstring& text);
    static bool IsIntegerNumber(const char* text);
    static bool IsRealNumber(const char* text);
    // "r,g,b"; see the comment at its definition for partial texts.
    static StructRGB ToRGB(const char* text);

    static char HexFromSingleNumber(int value);
    static int ValFromSingleHexNumber(int character);
    static uint16_t GetLittleEndian16(const unsigned char* bytes);
    static uint32_t GetLittleEndian32(const unsigned char* bytes);
    static uint64_t GetLittleEndian64(const unsigned char* bytes);
    static uint32_t GetBigEndian32(const unsigned char* bytes);
    static void PutLittleEndian16(unsigned char* bytes, uint16_t value);
    static void PutLittleEndian32(unsigned char* bytes, uint32_t value);
    static void PutLittleEndian64(unsigned char* bytes, uint64_t value);
    static void PutBigEndian32(unsigned char* bytes, uint32_t value);
    static void PutBigEndian64(unsigned char* bytes, uint64_t value);
    // byteCount bytes of value, least significant first, as upper-case hex pairs.
    static std::string SerializeValueLittleEndian(uint64_t value, int byteCount);
    static std::string StringToHex(const std::string& bytes);
    static std::string StringToBytes(const std::string& hexText);

    // ---- Base64, random values and data protection ----------------------------------
    // Base64 of RFC 4648 (standard alphabet, padded). Decoding stops quietly at the
    // first character outside the alphabet ("=", blanks, line breaks...).
    static std::string Base64Encode(const std::string& bytes);
    static std::string Base64Encode(const unsigned char* data, unsigned int length);
    static std::string Base64Decode(const std::string& text);
    // Random text from the first alphabetSize characters of "0-9a-zA-Z" (1..62, other
    // sizes mean 62); a length below 1 means 1. Drawn from the OS random source.
    static std::string GetRandomASCIIString(int length, int alphabetSize);
    static std::wstring GetRandomASCIIWString(int length, int alphabetSize);
    // Lower-case GUID text (36 characters, no braces) and a version-4 UUID text.
    static std::string CreateGUID();
    static std::string GenerateUUID();
    // Data protection bound to the user (OSEncryptString) or the machine
    // (OSMachineEncrypt); the entropy is bound as additional data. Either decrypt
    // opens a blob of either scope. False, output unchanged, on any failure.
    static bool OSEncryptString(const std::string& plain, std::string& sealed, std::string entropy);
    static bool OSDecryptString(const std::string& sealed, std::string& plain, std::string entropy);
    static bool OSMachineEncrypt(const std::string& plain, std::string& sealed, std::string entropy);
    static bool OSMachineDecrypt(const std::string& sealed, std::string& plain, std::string entropy);
    // Folder of the user's data-protection key (mode 0700); defaults to
    // "<home>/.local/share/Korvex" (the home from the password database), or, for a user
    // without a home to write in, the user's data folder (Config::GetUserDataDir), which
    // keeps the key as long as what it protects. An empty path restores the default.
    static std::wstring GetUserKeyFolder();
    static void SetUserKeyFolder(const std::wstring& path);
    // Repeating-key XOR; both directions are the same operation.
    static std::string EncryptSimple(const std::string& data, const std::string& key);
    static std::string DecryptSimple(const std::string& data, const std::string& key);
    // Blob: 3-byte version prefix (not examined), 12-byte nonce, ciphertext, 16-byte tag.
    static bool DecryptAESGCM(const std::string& blob, std::string& plain, std::string key);

    // ---- Well-known folders, paths and module identity ------------------------------
    // Module identity. The override (empty = none) replaces the path of the module
    // that holds the library's code; an empty path clears it.
    static std::wstring GetModuleFilePath();
    static void SetModuleFilePath(const std::wstring& path);
    // How many times the override was set: what a caller worked out from the path holds
    // while this stays the same.
    static uint64_t GetModuleFilePathChanges();
    static std::wstring GetModuleDirPath();
    // Stores the handle of the module holding the library into *(void**)moduleHandle.
    static void GetKXModuleHandle(void* moduleHandle);
    // Host id judged from the install folder ("ArchiCAD", or "ArchiCAD26" with version).
    static std::wstring GetModuleId(bool withVersion);
    static std::string GetKXPlatform();
    static int GetCurrentProcessID();
    static uint64_t GetCurrentThreadId();
    // Id of the thread that loaded the library (normally the host's main thread).
    static uint64_t GetMainThreadId();

    // User and machine.
    static std::wstring GetOsUserId();
    static std::string GetComputerDnsName();
    // Looks the display name up in the uninstall registry: a folder of records under
    // the machine-wide root (GetUninstallRegistryPath), one file per program holding
    // "DisplayName=..." and "InstallLocation=..." lines in UTF-8.
    static bool FindInstalledProgram(const std::wstring& displayName, std::wstring* installLocation);
    static std::wstring GetUninstallRegistryPath();

    // Well-known folders. The machine-wide application-data root defaults to
    // "/var/lib" (machine-wide state); the host and tests set it (an empty path restores
    // the default).
    static constexpr const wchar_t* DefaultSystemProgramDataPath = L"/var/lib";
    static std::wstring GetSystemProgramDataPath();
    static void SetSystemProgramDataPath(const std::wstring& path);
    static std::wstring GetProgramDataKorvexPath();
    static std::wstring GetKxSystemDirPath();
    // Throws std::runtime_error "Failed to get current dir" when it cannot be read.
    static std::wstring GetCurrentDirPath();

    // Path text; both "/" and "\\" count as separators where a path is read.
    static std::string GetPathSeparator();
    static std::wstring GetPathSeparatorW();
    static std::wstring GetPathSeparatorsW();
    static bool IsPathSeparator(int character);
    static std::wstring ToSystemPath(const std::wstring& path);
    // The path as the system calls take it: UTF-8 of its system form. Empty when the path
    // is no UTF-16 (a lone surrogate): no file here has such a name, so the call made with
    // it fails rather than reach a file with a replaced name.
    static std::string ToNativePath(const std::wstring& path);
    static std::string GetCorrectPlatformPath(std::string path);
    static std::wstring GetCorrectPlatformPath(std::wstring path);
    static std::wstring GetBasePath(const std::wstring& path);
    static std::wstring GetFileNameFromPath(const std::wstring& path);
    static std::wstring GetFileExtensionWithDot(const std::wstring& path);
    static std::string RemoveFileExtension(const std::string& path);
    static std::wstring RemoveFileExtension(const std::wstring& path);
    static void SetExtenstion(std::wstring& path, const std::wstring& extension);
    static std::wstring RemoveDirectoryNotSupportedChars(const std::wstring& name);
    static bool IsValidFilename(const std::wstring& name);
    static bool RealPath(std::wstring& path);

    // ---- Files and folders ----------------------------------------------------------
    // Failures come back as results (false, empty text, an error number) and log
    // entries; nothing here ends the process. DirEntry is defined in DirEntry.h.
    static bool FileExists(const std::wstring& path);
    static bool IsExistingDirectory(std::wstring path);
    // 0 and the entry filled; otherwise the system error number, entry unchanged.
    static int FileInfo(std::wstring path, struct DirEntry& entry);

    static bool CreateFileKX(std::wstring path);
    // The longest file name the file systems take, in bytes of its UTF-8 form.
    static constexpr size_t MaxFileNameBytes = 255;
    // The name shortened, when its UTF-8 form is longer than maxBytes, until it fits: its
    // stem loses characters at its end (whole grapheme clusters: a letter keeps its marks,
    // a flag or an emoji sequence stays whole) and its extension stays; an extension that
    // leaves no room for a character of stem goes with the rest. A name that fits is
    // returned as it is.
    static std::wstring FitFileName(const std::wstring& name, size_t maxBytes);
    // The name a file takes beside others of its name: the name itself for 0, else its stem,
    // " (number)" and its extension ("same.bin", "same (1).bin"); the extension is that of
    // the file name alone, and a name's leading dot starts none.
    static std::wstring NumberedFileName(const std::wstring& name, int number);
    // Makes a new empty file (mode 0600) in the folder (the text is put before the name as
    // it stands: a folder ends with its separator) under the first of the name's numbered
    // names that nothing has, never over a file that is there (a name too long for the
    // file system shortened to fit with its number, as FitFileName does); its path, or empty
    // when none can be made (NumberedNameAttempts tried) or the name is no file name (empty,
    // "." or "..", or holding a separator).
    static std::wstring CreateNumberedFileKX(const std::wstring& folder, const std::wstring& name);
    static constexpr int NumberedNameAttempts = 1000;
    static bool DeleteFileKX(std::wstring path);
    static bool CopyFileKX(std::wstring from, std::wstring to, bool failIfExists);
    static bool CopyFileToPath(std::wstring file, std::wstring folder);
    static bool CopyFilesToPath(std::vector<std::wstring>& files, std::wstring folder, bool overwrite);
    static bool CopyDirectoryNonRecursive(std::wstring from, std::wstring to, bool overwrite);
    static bool RenameFileKX(const std::wstring& from, const std::wstring& to, bool replace);

    // With pathEndsWithFileName the last path item is a file name and is not created.
    static bool CreateDirectories(std::wstring path, bool pathEndsWithFileName);
    // Paths shorter than four characters are refused (false). Symbolic links are removed
    // as links, never followed; names beginning with a dot are kept.
    static bool RemoveDirectoryKX(std::wstring path, bool contents, bool recursive, bool keepFolder);
    // This process's own folder in the user's temporary folder "<product folder>/Temp/<user
    // id>/" (or, when someone else holds that name, another user's folder or a link, in a
    // folder the process made for itself beside it, "<user id>." and random characters):
    // "<process id>_" and random characters, private to the user, made when missing, and
    // kept for the process's life by a lock beside it. Empty when none can be had.
    static std::wstring GetTempPathKX();
    // Empties this process's temporary folder (names beginning with a dot stay) and removes
    // the folders of the user's processes that have ended; a live process's folder stays.
    static void ClearTempDir();
    // Only the latter: removes the temporary folders of the user's processes that have ended
    // (however they ended) with everything in them.
    static void RemoveEndedProcessesTempDirs();
    // Whether the folder (its separator at the end or not) is the temporary folder that
    // GetTempPathKX gives the user's live process of that id.
    static bool IsTempPathOfProcess(const std::wstring& folder, int64_t processId);
    // A new empty file (mode 0600) named by 16 random characters and the suffix's
    // file-name part (shortened as FitFileName does when the whole would not fit); empty
    // when it cannot be made.
    static std::wstring CreateTempFileKX(std::wstring suffix);
    // A new folder of this process's own in a folder users share (such as the system's
    // temporary folder), named by the prefix and six random letters and digits, private to
    // the user and marked as the process's temporary folder is, for the process's life or
    // until RemoveMarkedTempDir removes it; first removes, with everything in them, the
    // folders of that name the user's processes which have ended (however they ended) made
    // there (a folder of that name without its mark is not of ours and stays). Empty when
    // none can be made.
    static std::wstring CreateMarkedTempDir(const std::wstring& folder, const std::wstring& prefix);
    // Removes a folder CreateMarkedTempDir made, with everything in it, and then its mark.
    static void RemoveMarkedTempDir(const std::wstring& path);
    // A new folder for what is loaded or run as code (the libraries an engine loads from a
    // folder), in this process's temporary folder (GetTempPathKX): made from that folder held
    // open right after it was judged the user's along its whole way, under a name of the
    // prefix and random characters nobody could take first, private to the user. Empty when
    // none can be made: never in a folder others share. The caller removes it.
    static std::wstring CreateCodeDir(const std::wstring& prefix);

    // Listings append to the vector. Folder paths shorter than four characters are refused.
    static void GetEntriesInDirectory(std::vector<DirEntry>& entries, const std::wstring& folder);
    // The same for a folder named in the system's own bytes, which need not be UTF-8 (a
    // folder found by a listing): a file or folder of any name can be reached by its
    // DirEntry::nativeName.
    static void GetEntriesInNativeDirectory(std::vector<DirEntry>& entries, const std::string& folder);
    static void GetFilesInDirectory(std::vector<std::wstring>& files, const std::wstring& folder);
    static void GetSubdirectoriesInDirectory(std::vector<std::wstring>& folders, const std::wstring& folder);
    static void GetFilesInDirContainingString(const std::wstring& folder, const std::wstring& text,
                                              std::vector<std::wstring>& files);

    // Whole files. UTF-8 reads turn CR LF into LF; UTF-16 files carry a byte-order mark.
    static std::wstring LoadFileToWString(const std::wstring& path);
    static std::wstringstream LoadFileToWStream(const std::wstring& path);
    static std::wstring LoadUTF16FileToWString(std::wstring path);
    // UTF-8 first, UTF-16 (wasUtf16 set) when that gives nothing.
    static std::wstring LoadFileToWString(const std::wstring& path, std::locale& locale, bool& wasUtf16);
    // Replaces the file (through a temporary file) with the text in UTF-8, or in UTF-16
    // big-endian after the mark FE FF. Text that has no UTF-8 form leaves the file as it is.
    static void WriteStringToFile(const std::wstring& path, const std::wstring& text, const std::locale& locale,
                                  bool utf16);
    static bool WriteBytesToFile(const std::wstring& path, const std::string& bytes, bool append);
    // Appends the bytes as they are (the narrow path is UTF-8).
    static void AppendStringToFile(const std::string& path, const std::string& text);
    static bool AppendStringToFile(const std::wstring& path, const std::string& text);

    static bool FileContainsString(std::wstring path, const std::wstring& text);
    static void SortFileNamesByExtensions(std::vector<std::wstring>& names);
    // Extracts every file of the archive into the folder (utils_unzip.cpp); entries that
    // would land outside the folder, or cannot be made, are left out and make the result
    // false. An archive beyond the default CopyLimits is refused before anything is
    // written.
    static bool UnzipFile(std::wstring archive, std::wstring folder, bool clearFolder);
    // The same within the budget's limits and stop, but an archive with an entry that
    // cannot be made is refused whole: throws the reason (KXException; the budget's
    // KXIOException for a bound). Names and sizes are checked before anything is written;
    // a stop or a failure later leaves the files made so far to the caller, the one being
    // written removed.
    static void ExtractArchive(const std::wstring& archive, const std::wstring& folder, CopyBudget& budget);

    // ---- Processes and windows ------------------------------------------------------
    // The command line is the program, a blank and the arguments; it is split into
    // words (double quotes group them) and started directly, never through a shell.
    // 0 and the process handle (release it with CloseProcess); otherwise the system
    // error number (2 for a missing program), process untouched.
    static int CreateProcessKX(const std::wstring& program, const std::wstring& arguments, void*& process,
                               bool hidden);
    // The same, with the bytes on the program's standard input, which then ends (secrets
    // go here, never on the command line, which every user of the machine can read).
    // The call returns at once, whatever the program reads: input larger than a pipe holds
    // is written on until the program has read it, closed its input or is closed.
    static int CreateProcessKX(const std::wstring& program, const std::wstring& arguments, void*& process,
                               bool hidden, const std::string& standardInput);
    // The exit code, 123 when the time-out (0 = 300000 ms) passed and the program was
    // ended, or the system error number when it could not start.
    static int ExecProcessKX(const std::wstring& program, const std::wstring& arguments, int timeoutMs);
    static bool IsProcessRunning(void* process);
    // By executable file name; exact false compares A-Z case-blind and as a substring.
    static bool IsProcessRunning(std::wstring name, bool exact, int64_t& processId);
    static void CloseProcess(void* process);
    static std::wstring GetProcessFilePath();

    // Windows of the window system (platform/WindowSystem.h); handles are opaque.
    static bool GetProcessWindowHandle(unsigned long processId, void*& window);
    static void BringProcessToForeground(int64_t processId);
    static void BringApplicationToForeground(void* window);
    static void HideApplication(void* window, bool hide);
    // True when the window is visible.
    static bool IsApplicationHidden(void* window);
    static void SwitchToWindow(void* window, bool altTab);
    static void CloseWindow(void* window);
    static void* GetAnyWindowByCaption(const wchar_t* caption);

    // Handing a file or an address to the desktop's opener (xdg-open by default, see
    // platform/Process.h). OpenWebPage takes http and https addresses only,
    // OpenMailAddress "mailto:" addresses only (handed to the user's mail program).
    static bool OpenFile(const std::wstring& path, bool wait);
    static bool OpenWebPage(const std::wstring& url);
    static bool OpenMailAddress(const std::wstring& address);
    // Lets every user read the file and only its owner write it; false when it cannot.
    static bool MakeFileReadableByAll(const std::wstring& path);

    // ---- Image sizes ----------------------------------------------------------------
    // Each sets width and height to 0 first. 0 on success, -1 when the file does not
    // exist or cannot be read; -2 when the JPEG loader finds no image; -3 for a path that
    // names neither ".png" nor ".jpg"/".jpeg" (case-sensitive, anywhere in the path).
    static int GetPNGSize(std::wstring path, int& width, int& height);
    static int GetJPGSize(std::wstring path, int& width, int& height);
    static int GetImageSizeFromFile(std::wstring path, int& width, int& height);

    // ---- Dialogs and message boxes --------------------------------------------------
    // Shown through the UserInterface stand-in (platform/UserInterface.h). Kind bits:
    // 2 = information icon, 8 = warning icon, 16 = error icon; the box has an OK button only.
    static void ShowMessageBox(void* parent, std::wstring caption, std::wstring text, int kind);
    // 1 when the user answers yes, 2 otherwise; the last two texts are not used.
    static int ShowYesNoAskMessageBox(void* parent, std::wstring caption, std::wstring text, std::wstring,
                                      std::wstring);
    // The chosen full path, or empty when cancelled.
    static std::wstring ShowSaveFileDialog(const std::wstring& fileName);
    // True with the chosen folder plus a trailing separator; false, folder unchanged,
    // when cancelled. Opens at the folder picked last in this process.
    static bool ShowDirectoryPicker(void* parent, const std::wstring& prompt, std::wstring& folder);

    // ---- Crash handling ---------------------------------------------------------------
    // The fault filter of the library's guarded calls (platform/CrashHandler.h). It never
    // takes a fault away: the search for a handler always goes on after it. The pointers
    // argument is the platform's fault context and is not used.
    static int UnhandledExceptionHandler(unsigned int exceptionCode, void* pointers);
    static bool SupportCrashHandling();
    static int CrashHandlerAddVideo();
    static void UninstallCRExceptionFiler();
};
