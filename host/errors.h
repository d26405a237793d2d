// The two ways a veltrane command fails, and the exit status each one ends with.
#pragma once

#include <stdexcept>
#include <string>

#include "hostkit/errors.h"

namespace veltrane {

// RunError (hostkit/errors.h): a failure at run time, a file missing, unreadable, corrupt or too
// large, sizes that differ, a plug-in that does not load. Exit status 1.

// The command line asks for something that cannot be: an unknown mode, an opacity that is not a
// number. Exit status 2, the same as the argument parser's own errors.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kExitRunError = 1;
inline constexpr int kExitUsageError = 2;

}  // namespace veltrane
