#pragma once
// The password interfaces of the ZIP archive classes. The caller of ZipFile supplies an
// MZipAuthentizationCache (ZipFile never deletes it); ZipFile itself is the
// MZipDataSecurityProvider through which its member streams ask for passwords.

#include "KXExport.h"
#include <string>

class ZipFile;

class KX_EXPORT MZipAuthentizationCache
{
public:
    // Answers of GetPassword.
    enum TPasswordAnswer
    {
        Password_None = 0,    // no password
        Password_Given = 1,   // a password, final
        Password_Retry = 2,   // a password; ask again when it is wrong
        Password_TooLong = 3, // the password does not fit
    };

    virtual int GetPassword(ZipFile* archive, const std::wstring& entryName, int entryIndex,
                            bool archiveLevel, std::wstring& password) = 0;
    // The salt arrives with its final length and is to be filled with random bytes.
    virtual void FillSalt(std::string& salt) = 0;
    // The encryption mode of new streamed entries (0 none, 1 traditional, 2-4 AES).
    virtual int GetEncryptionMode(ZipFile* archive, const std::wstring& entryName) = 0;
    virtual void PasswordAccepted(ZipFile* archive, const std::wstring& entryName,
                                  const std::wstring& password) = 0;

protected:
    virtual ~MZipAuthentizationCache() = default;
};

class KX_EXPORT MZipDataSecurityProvider
{
public:
    virtual int GetPassword(int index, std::wstring& password) = 0;
    virtual void PasswordAccepted(int index, const std::wstring& password) = 0;
    virtual void FillSalt(std::string& salt) = 0;
    virtual ~MZipDataSecurityProvider() = default;
};
