// Status codes in words for the messages of the command line.
#pragma once

#include <string>

#include "platform/ntstatus.h"

namespace tools {

// "STATUS_OBJECT_NAME_NOT_FOUND"; "Win32 error N" for a wrapped Win32 error (win32_status.h);
// or "status 0xC00000XX" for a code without a name here.
std::string StatusName(NTSTATUS status);

}  // namespace tools
