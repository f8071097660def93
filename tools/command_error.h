// The failure a command reports: one line, exit status 1.
#pragma once

#include <stdexcept>

namespace tools {

// A failure to report: the message is one line; the run ends with exit status 1 and the
// registry file as it was.
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tools
