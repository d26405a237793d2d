#include "options.h"

#include <cstdio>
#include <cstdlib>

#include "errors.h"

namespace veltrane {

namespace {

Verbosity g_verbosity = Verbosity::kNormal;

bool is_number(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

}  // namespace

Verbosity verbosity() { return g_verbosity; }
void set_verbosity(Verbosity level) { g_verbosity = level; }

void warn(const std::string& message) {
    if (g_verbosity != Verbosity::kQuiet) {
        std::fprintf(stderr, "veltrane: warning: %s\n", message.c_str());
    }
}

void tell(const std::string& message) {
    if (g_verbosity == Verbosity::kVerbose) std::fprintf(stderr, "veltrane: %s\n", message.c_str());
}

std::string opacity_percent(const std::string& text) {
    std::string number = text;
    const bool percent_sign = !number.empty() && number.back() == '%';
    if (percent_sign) number.pop_back();
    while (!number.empty() && number.back() == ' ') number.pop_back();
    if (!is_number(number)) return text;
    const double value = std::strtod(number.c_str(), nullptr);
    if (!percent_sign && value > 0 && value < 1) {
        warn("--opacity " + text + " means " + text + " %, nearly transparent: the opacity is " +
             "in percent (for half, write 50 or 50%)");
    }
    return number;
}

void refuse_argument_traps(const std::vector<std::string>& args,
                           const std::vector<std::string>& long_names) {
    for (const std::string& arg : args) {
        if (arg == "--") return;  // what follows is file names
        if (arg.size() < 3 || arg[0] != '-' || arg[1] == '-') continue;
        if (arg[2] == '=') {
            throw UsageError("\"" + arg + "\" would give " + arg.substr(0, 2) + " the value \"" +
                             arg.substr(2) + "\"; write " + arg.substr(0, 2) + " " + arg.substr(3) +
                             " instead");
        }
        const std::string word = arg.substr(1, arg.find('=') - 1);
        for (const std::string& name : long_names) {
            if (word == name) {
                throw UsageError("\"" + arg + "\": options of more than one letter take two " +
                                 "dashes: --" + name);
            }
        }
    }
}

}  // namespace veltrane
