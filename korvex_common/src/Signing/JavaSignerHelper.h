#pragma once
// The helper of every signer run: starting a signer program and reading its output
// (JavaSignerHelper.cpp), the encrypted files through which the signer programs get
// their settings (JavaSignerHelper_files.cpp), the Java runtime that runs the signer jar
// (JavaSignerHelper_java.cpp), and the native signer package (JavaSignerHelper_native.cpp).
//
// Encrypted signer file: a 16-byte initialisation vector, then the AES-128-CBC
// encryption of the text with PKCS#7 padding. The key is derived from the file's own full
// path and a salt shared with the signer programs, so a file decrypts only under the name
// it was written to. Failures throw std::runtime_error with fixed texts.

#include "Signing/ISignerProgressListener.h"
#include "Signing/OutputProcessor.h"
#include "Signing/SignerRunParameters.h"

#include <cstddef>
#include <string>
#include <vector>

class SignerRunStop;

// How a signer run may end before its program does.
struct SignerRunLimits
{
    // A signer that prints nothing for longer than this is ended (0: no bound).
    int silenceLimitMs = 0;
    // A signer still running after this is ended (0: no bound).
    int totalLimitMs = 0;
    // Ends the run from another thread (its user's cancel); may be null. The add-on's stop
    // (SignerRunStop::StopAll) ends every run.
    SignerRunStop* stop = nullptr;
    // A file the signer reads at its start (its task, with secrets in it): deleted as soon
    // as the signer has read it and closed it, and in any case by its owner afterwards.
    std::wstring takenFile;
    // What the run keeps of the output.
    SignerOutputLimits output;
};

class JavaSignerHelper
{
public:
    JavaSignerHelper() = delete;

    // ---- Signer runs -------------------------------------------------------------------
    // The output pipe is read in pieces of this size; each completed line reaches the
    // listener before the next read.
    static constexpr size_t OutputReadBytes = 1024;

    // Runs the program of the command line (split into words, double quotes grouping
    // them; never given to a shell) with standard output and standard error joined, and
    // blocks until it has ended. A program that cannot start gives -1, 0 and an empty
    // output. hideWindow has no effect here (no console windows). A null listener is
    // allowed: nobody hears the results.
    //
    // The run ends when the signer ends: what it started in its process group ends with
    // it, and a child outside that keeps the output open is not waited for. The signer
    // ends with its host (the parent-death signal of the thread that runs it), and with
    // the add-on's stop (SignerRunStop::StopAll).
    static CommandResult ExecuteCommand(const std::wstring& commandLine, bool hideWindow,
                                        ISignerProgressListener* listener);
    // The same for a ready argument vector (UTF-8); an argument holding blanks or quotes
    // reaches the program unchanged.
    static CommandResult ExecuteCommand(const std::vector<std::string>& argv, ISignerProgressListener* listener);
    // The same within the limits; the result tells how the run ended.
    static CommandResult ExecuteCommand(const std::vector<std::string>& argv, ISignerProgressListener* listener,
                                        const SignerRunLimits& limits);

    // The setting that bounds the silence of a Java signer run (milliseconds; long enough
    // for a time-stamp server to answer and for the user to enter a PIN), and its default.
    // The environment a signer runs in: the given one ("NAME=value" entries), with the
    // character type made UTF-8 (LC_ALL=C.UTF-8) where it names another: a signer reads the
    // paths it is handed in its locale's encoding, and a document's path beyond ASCII would
    // not reach it whole under the POSIX locale of a service or an ssh session.
    static std::vector<std::string> SignerEnvironment(const std::vector<std::string>& environment);

    static constexpr const char* SilenceLimitSetting = "SignerSilenceLimitMs";
    static constexpr int DefaultSilenceLimitMs = 600000;
    // The setting that bounds the Java version probe (milliseconds), and its default.
    static constexpr const char* VersionProbeLimitSetting = "JavaVersionProbeLimitMs";
    static constexpr int DefaultVersionProbeLimitMs = 60000;
    // A setting of these (a positive number), else the default.
    static int LimitSetting(const char* name, int defaultValue);

    // ---- Java runtime and the Java signer jar ---------------------------------------------
    // A runtime is usable when the number at the start of its version text is at least
    // this (1.8, 9, 11, 17 pass; 1.7 does not).
    static constexpr float MinimumJavaVersion = 1.79f;
    // The runtime's program, sought by exactly this name.
    static constexpr const wchar_t* JavaProgramName = L"java";
    // The signer jar, beside the library.
    static constexpr const wchar_t* SignerJarName = L"kxsigner.jar";

    // The remembered runtime, else the first usable one of a new search of the roots in
    // order; empty when there is none. A hit is remembered for the rest of the process
    // (not tested again) and the search is not repeated.
    static std::wstring FindJavaExecutable();
    // The first usable runtime of the folder tree, depth first in listing order; folders
    // that are links are not entered. A hit is remembered.
    static std::wstring FindJavaInDirectory(const std::wstring& folder);
    // Runs "<java> -version" (ended after the probe setting's time); true when the version
    // text it prints reads as a number of at least MinimumJavaVersion; version gets the
    // text when one was found. A version text without a leading number throws
    // std::invalid_argument (std::out_of_range when it is too large).
    static bool IsVersionCompatible(const std::wstring& javaPath, std::wstring& version);
    // The version text of a runtime's output: the first `version "TEXT"` whose TEXT is 1
    // to MaxVersionTextLength digits, dots and underscores; false when there is none.
    static bool ReadVersionText(const std::wstring& output, std::wstring& version);
    static constexpr size_t MaxVersionTextLength = 64;

    // The folders searched for a runtime, in order: by default the maker's own runtime
    // "<machine-wide root>/Korvex/zulu-jre8", then "/usr/lib/jvm".
    static std::vector<std::wstring> GetJavaSearchRoots();
    // Replaces the roots (an empty list restores the default ones) and forgets the
    // remembered runtime, so that the next search looks where the roots now say.
    static void SetJavaSearchRoots(const std::vector<std::wstring>& roots);

    static std::wstring GetJarPath();
    // The command line of a jar run, as logged: the three paths quoted.
    static std::wstring JarCommandLine(const std::wstring& java, const std::wstring& jar, const std::wstring& taskFile);
    // Runs the jar on the task file and returns the run's result, exit code uninterpreted.
    // workFolder is not used: the jar learns its folder from the task file. Without a
    // usable runtime std::runtime_error "Java executable path is not configured.". The
    // task file is deleted as soon as the jar has read it; a jar silent for longer than
    // the silence setting is ended; stop, when given, ends the run.
    static CommandResult RunJar(const std::wstring& taskFile, const std::wstring& workFolder,
                                ISignerProgressListener* listener, SignerRunStop* stop = nullptr);
    // Removes a working folder with everything in it.
    static void CleanUpTempDirectory(const std::wstring& folder);

    // ---- Encrypted signer files ----------------------------------------------------------
    // The salt and the number of repeated SHA-256 rounds of the key derivation are shared
    // with the signer programs; each is a setting whose default is the shared value.
    static constexpr const char* FileSaltSetting = "SignerFileSalt";
    static constexpr const char* DefaultFileSalt = "Kx4Sgn7Qe2Lm9Vt";
    static constexpr const char* FileKeyRoundsSetting = "SignerFileKeyRounds";
    static constexpr int DefaultFileKeyRounds = 1000;
    static constexpr size_t KeyBytes = 16;
    static constexpr size_t IvBytes = 16;

    // SHA-256 of the path (UTF-8) followed by the salt, then SHA-256 of the digest once per
    // round; the key is the first 16 bytes.
    static std::string DeriveConfigKey(const std::string& path);

    // The initialisation vector (from the system's random source) followed by the
    // ciphertext. "Failed to set AES encryption key" for a key that is not 16 bytes.
    static std::string AesEncrypt(const std::string& plainText, const std::string& key);
    // "CipherText is too small to contain an IV" below 16 bytes; "AES CBC decryption
    // failed" without a whole number of blocks after it; "Invalid PKCS#7 padding" unless
    // every padding byte holds the padding's length.
    static std::string AesDecrypt(const std::string& data, const std::string& key);

    // Writes the encrypted file under the key of its path, replacing the file's content
    // (a file made beforehand keeps its mode). "Failed to write encrypted content to file."
    static void EncryptContentToFile(const std::string& plainText, const std::wstring& path);
    // The file's bytes; "Failed to read file: <path>" when it is missing or unreadable.
    static std::string ReadFromFile(const std::wstring& path);
    static std::string ReadAndDecrypt(const std::wstring& path);

    // The native signer's configuration (time-stamp authority, its credentials, the
    // remaining time stamps, the shared secret), encrypted into a new file of the
    // temporary folder; returns its path. The caller deletes the file after the run.
    static std::wstring CreateAndEncryptConfig(const std::string& tsaUrl, const std::string& tsaUsername,
                                               const std::string& tsaPassword, int remainingStamps,
                                               const std::string& sharedSecret);
    // A new empty file (mode 0600, made only if nothing was there) in the temporary folder;
    // "Failed to create temporary file: <folder>" when none can be made.
    static std::wstring GenerateTempFilename();
    // The path of a run folder: the temporary folder and 5 random letters and digits. Its
    // parent exists afterwards; the folder itself is not made. Empty when the temporary
    // folder cannot be made private.
    static std::wstring GenerateTempDirname();

    // ---- Native signer package (JavaSignerHelper_native.cpp) ------------------------------
    // The native signer ships as the ZIP archive of its program, encrypted as a whole
    // with AES-128 in ECB mode after padding to whole blocks (the last byte gives the
    // padding's length, 1 to 16), in the package file beside the library. Each run
    // unpacks it into a run folder of its own, runs it and removes the folder.
    static constexpr const wchar_t* NativeSignerProgramName = L"kxsigner_win.exe";
    static constexpr const wchar_t* NativePackageName = L"kxsgnenc.bin";
    // The package key (32 hexadecimal digits), a setting whose default is the key the
    // package is encrypted with.
    static constexpr const char* PackageKeySetting = "SignerPackageKey";
    static constexpr const char* DefaultPackageKeyHex = "3f9a1c7e52b04d8816e2a97c0b5fd364";

    // Decrypts and unpacks the package into a new run folder, runs the signer program
    // with the parameters and returns its exit code (-1 when it cannot start). The run
    // folder is removed on every way out; exceptions are logged and thrown on.
    static int DecompressAndRun(const SignerRunParameters& parameters, ISignerProgressListener* listener);
    // The program's argument vector (UTF-8): the program, then each option that is set
    // followed by its value as one argument.
    static std::vector<std::string> NativeSignerArguments(const std::wstring& executable,
                                                          const SignerRunParameters& parameters);
    // Runs the program with those arguments; the exit code.
    static int RunNativeSigner(const std::wstring& executable, const SignerRunParameters& parameters,
                               ISignerProgressListener* listener);
    // Decrypts the package file into "tmp.zip" of the run folder; returns that path.
    static std::wstring DecryptPackageToZip(const std::wstring& runFolder, const std::wstring& packagePath,
                                            const std::string& key);
    // Decrypts the package bytes and writes the plain archive to the file, replacing it.
    // "Invalid padding length during AES decryption." for a last byte outside 1..16 and
    // for data that is empty or not whole blocks.
    static void AesDecryptToFile(const std::string& data, const std::string& key, const std::wstring& outputPath);
    // "Failed to decompress zip file: <path>" when the archive cannot be unpacked.
    static void UnzipPackage(const std::wstring& zipPath, const std::wstring& runFolder);
    // The package key from its setting (the default when it is unset or not 32
    // hexadecimal digits).
    static std::string PackageKey();
};
