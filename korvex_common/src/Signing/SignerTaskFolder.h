#pragma once
// The working folder of one Java signer task and the encrypted task file in it, named as
// the signer expects: the temporary folder, 8 random letters and digits and a separator;
// in it "sgncfg_", 6 random letters and digits and ".bin". Both are made new (the file
// with mode 0600) and both go when the object ends, also after an exception.

#include <string>

class SignerTaskFolder
{
public:
    // Throws std::runtime_error "Failed to create the signer task folder: <temporary
    // folder>" when no new folder or file can be made.
    SignerTaskFolder();
    ~SignerTaskFolder();
    SignerTaskFolder(const SignerTaskFolder&) = delete;
    SignerTaskFolder& operator=(const SignerTaskFolder&) = delete;

    // Ends with a separator.
    const std::wstring& Folder() const { return m_folder; }
    const std::wstring& TaskFile() const { return m_taskFile; }

private:
    std::wstring m_folder;
    std::wstring m_taskFile;
};
