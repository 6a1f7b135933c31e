#pragma once
// The report of an exception for readers outside the process (an answer to a page): as
// KXThrowable::ToString with its backtrace, whose frames keep their functions, files and
// lines but not their addresses, which would tell where the library lies in memory.

#include "KXExport.h"

#include <string>

class KXThrowable;

KX_EXPORT std::string ReportWithoutAddresses(const KXThrowable& exception, int indent);
