#pragma once
// The working folder of one Java signer task and the encrypted task file in it, named as
// the signer expects: the temporary folder, 8 random letters and digits and a separator;
// in it "sgncfg_", 6 random letters and digits and ".bin". Both are made new (the file
// with mode 0600) and both go when the object ends, also after an exception.
//
// While the task lives, a locked mark lies in its folder (the hidden file ".run.lock",
// FileSystem::LiveMark): a task folder whose mark nobody holds belongs to a run whose
// process is gone (killed, crashed), and RemoveAbandoned removes it with the task file and
// its secrets.

#include "KXExport.h"

#include <memory>
#include <string>

namespace FileSystem
{
class LiveMark;
}

class KX_EXPORT SignerTaskFolder
{
public:
    // Throws std::runtime_error "Failed to create the signer task folder: <temporary
    // folder>" when no new folder or file can be made. The first task of a process first
    // removes the abandoned ones.
    SignerTaskFolder();
    ~SignerTaskFolder();
    SignerTaskFolder(const SignerTaskFolder&) = delete;
    SignerTaskFolder& operator=(const SignerTaskFolder&) = delete;

    // Ends with a separator.
    const std::wstring& Folder() const { return m_folder; }
    const std::wstring& TaskFile() const { return m_taskFile; }
    // Makes the task file new (mode 0600, empty) for the next run: a run's signer may have
    // taken it, and it was deleted then.
    void RenewTaskFile();

    // Removes the task folders of the process's temporary folder whose runs are gone (how
    // many), and the temporary folders of the user's processes that have ended, with the
    // task folders of their runs.
    static int RemoveAbandoned();
    static constexpr const char* MarkName = ".run.lock";

private:
    std::wstring m_folder;
    std::wstring m_taskFile;
    std::unique_ptr<FileSystem::LiveMark> m_mark;
};
