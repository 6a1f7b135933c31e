#pragma once
// Helpers shared by the test programs.

#include <string>
#include <vector>

namespace KorvexTest
{
// A fresh folder under the system's temporary folder, removed with its content.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Result of a finished helper program.
struct CommandResult
{
    int exitCode = -1;
    std::string output; // standard output and standard error together
};

// Runs a program with its arguments (no shell) and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = {});

// True when the program is on the PATH.
bool HaveProgram(const std::string& name);

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// Path of a file under the tests' data folder.
std::string DataFile(const std::string& name);
} // namespace KorvexTest
