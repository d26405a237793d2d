// The failure a host kit function reports at run time: a library that does not load, a device
// context that cannot be made. The veltrane command ends with exit status 1 on it.
#pragma once

#include <stdexcept>

namespace veltrane {

class RunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace veltrane
