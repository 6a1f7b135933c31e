#pragma once
// The launcher's standard handles: the pipes to the plug-in manager.

#include <initializer_list>
#include <string_view>

namespace ParentChannel
{
// True when both the standard input and the standard output are open descriptors.
bool StandardHandlesOpen();

// A parent that stops reading must not kill the launcher: its writes fail instead. The
// programs its plug-in runs start with the default action (a writer into a closed pipe ends).
void IgnoreBrokenPipe();

// The launcher ends with the process that started it, also when that one is killed
// outright while a plug-in call hangs (it would never read the end of its input). False
// when the parent is gone already.
bool EndWithParent();

// Writes the pieces to the standard output in one system call (repeated only for what
// a signal or a full pipe left unwritten), after what the plug-in printed through the C
// runtime. 0 on success, else the errno of the failed write.
int WriteToParent(std::initializer_list<std::string_view> pieces);
} // namespace ParentChannel
