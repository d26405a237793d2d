#include "validate.h"

#include <cstdio>

namespace veltrane {

int run_validate(const std::string&, const char*) {
    std::fprintf(stderr, "veltrane: validate is not built yet\n");
    return 1;
}

int run_check(const std::string&, const std::string&) { return 1; }

}  // namespace veltrane
