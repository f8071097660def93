// How both programs end: exit statuses and the one line a failure prints.
#pragma once

#include <cstdio>
#include <string>

namespace tools {

// 0 done, 1 the command failed (a refusal, a file, no driver, the driver), 2 the command line
// itself was wrong. On Linux either failure leaves the registry file as it was.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Prints "trellane: message" to standard error and gives back the status to exit with.
inline int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "trellane: %s\n", message.c_str());
    return code;
}

}  // namespace tools
