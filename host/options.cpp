/*
 * Checks the command line before the real parser runs: a verbosity level that warn and tell read,
 * opacity text turned into a percentage, and two passes over the arguments that throw UsageError
 * with the wording to use instead. check_arguments sorts each argument into a positional name, a
 * long option or a cluster of short options, and consults the command's OptionSyntax list.
 * did_you_mean ranks long option names with edit_distance from modes.cpp and feeds the suggestions
 * into those errors. set_verbosity is meant to be called before anything warns, since warn and
 * tell read the level at the moment they print.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "errors.h"
#include "modes.h"

namespace veltrane {

namespace {

// One level for the whole process; nothing locks it, so it is set from one thread before messages
// are printed.
Verbosity g_verbosity = Verbosity::kNormal;

// A decimal number as people write it: an optional sign, digits with at most one point, and an
// optional exponent. Nothing else: no hexadecimal, no infinity or NaN, no spaces.
bool is_decimal(const std::string& text) {
    size_t i = 0;
    // One leading sign, then a run of digits that may hold one point: "12.5", "5.", ".5" and "-3"
    // all pass this loop.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // A point with no digits (".", "-.") is refused here, before any exponent is looked at.
    if (digits == 0) return false;
    // After 'e' an optional sign and at least one digit are needed: "1e2" and "1.5e-3" pass, while
    // "1e" and "1e+" fail at the check below.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const size_t exponent = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == exponent) return false;
    }
    // Any character left over fails the whole text: "1.2.3" stops at its second point, and " 5" or
    // "5 " stop at the space.
    return i == text.size();
}

// Wraps the text in double quotes with no escaping, for error messages only.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

Verbosity verbosity() { return g_verbosity; }
void set_verbosity(Verbosity level) { g_verbosity = level; }

// Warnings are dropped only at kQuiet, so both kNormal and kVerbose print them.
void warn(const std::string& message) {
    if (g_verbosity != Verbosity::kQuiet) {
        std::fprintf(stderr, "veltrane: warning: %s\n", message.c_str());
    }
}

// Only kVerbose prints; the default kNormal keeps these silent.
void tell(const std::string& message) {
    if (g_verbosity == Verbosity::kVerbose) std::fprintf(stderr, "veltrane: %s\n", message.c_str());
}

// Returns the number as written, in percent: "50", "50%" and "50 %" all give 50, and "1e2" gives
// 100.
double opacity_percent(const std::string& text) {
    std::string number = text;
    const bool percent_sign = !number.empty() && number.back() == '%';
    if (percent_sign) number.pop_back();
    while (percent_sign && !number.empty() && number.back() == ' ') number.pop_back();  // "50 %"
    // Text that is not decimal becomes NAN, so the single finiteness test below rejects it
    // together with overflows such as "1e999", which strtod makes infinite.
    const double value = is_decimal(number) ? std::strtod(number.c_str(), nullptr) : NAN;
    if (!std::isfinite(value)) {
        throw UsageError("the opacity must be a decimal number in percent, as 50 or 50%, not " +
                         quoted(text));
    }
    // Out-of-range values only warn and are still returned: -10 warns about going past FIRST, 150
    // about going past the mode's result.
    if (value < 0 || value > 100) {
        warn("--opacity " + text + " is outside 0-100: the plug-in extrapolates past " +
             (value < 0 ? "FIRST" : "the mode's result") + " (0 is FIRST, 100 the mode's result)");
    } else if (!percent_sign && value > 0 && value <= 1) {
        warn("--opacity " + text + " means " + number + " %, nearly transparent: the opacity is " +
             "in percent (" + (value == 1 ? "for full opacity ask for 100" : "for half, write 50") +
             ")");
    }
    return value;
}

// The allowed distance grows with the word and counts its dashes: "--opactiy" has 9 characters,
// which gives 3, and "--opacity" is 2 edits away. A candidate that starts with the word, such as
// "--opacity" for "--op", scores 0 and is listed first.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& candidates) {
    const size_t near = std::max<size_t>(2, word.size() / 3);
    std::vector<std::pair<size_t, std::string>> found;
    for (const std::string& candidate : candidates) {
        const size_t distance = edit_distance(word, candidate);
        const bool prefix = word.size() >= 3 && candidate.compare(0, word.size(), word) == 0;
        if (distance <= near || prefix) found.emplace_back(prefix ? 0 : distance, candidate);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    // The stable sort keeps candidate order among equal scores, and unique then drops any
    // identical name and score pairs that have ended up next to each other.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::string text;
    // At most three names, joined as ` did you mean "a" or "b" or "c"`, with "?" added only when
    // some were found.
    for (size_t k = 0; k < found.size() && k < 3; ++k) {
        text += (k == 0 ? " did you mean " : " or ") + quoted(found[k].second);
    }
    return text.empty() ? text : text + "?";
}

void check_arguments(const CommandSyntax& syntax, const std::vector<std::string>& args) {
    const std::string help = "'veltrane help " + syntax.name + "' lists its options";
    // Exact lookup across every spelling of every option, short and long.
    auto find = [&](const std::string& name) -> const OptionSyntax* {
        for (const OptionSyntax& option : syntax.options) {
            for (const std::string& each : option.names) {
                if (each == name) return &option;
            }
        }
        return nullptr;
    };
    // Only names longer than two characters are offered as suggestions, so "--mode" can be
    // suggested and "-o" cannot.
    std::vector<std::string> long_names;
    for (const OptionSyntax& option : syntax.options) {
        for (const std::string& name : option.names) {
            if (name.size() > 2) long_names.push_back(name);
        }
    }
    std::vector<std::string> names;
    bool options_end = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-", anything that does not start with a dash, and everything after "--" count as
        // positional names.
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            names.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg[1] == '-') {
            // "--opacity=50" is looked up as "--opacity"; name and arg differ in length exactly
            // when an '=' value is attached.
            const std::string name = arg.substr(0, arg.find('='));
            const OptionSyntax* option = find(name);
            if (option == nullptr) {
                const std::string near = did_you_mean(name, long_names);
                throw UsageError(syntax.name + " has no option " + name + ";" +
                                 (near.empty() ? " " + help : near));
            }
            if (!option->takes_value && name.size() != arg.size()) {
                throw UsageError(name + " is a switch and takes no value; write " + name + " alone");
            }
            // A value option written without '=' consumes the next argument, so that argument is
            // never counted as a name.
            if (option->takes_value && name.size() == arg.size()) {
                if (i + 1 == args.size()) throw UsageError(name + " needs a value");
                ++i;
            }
            continue;
        }
        // One dash: short options, several flags together (-qv), or a short option and its
        // value (-oout.png).
        for (size_t k = 1; k < arg.size(); ++k) {
            const OptionSyntax* option = find(std::string("-") + arg[k]);
            if (option == nullptr) {
                // Arguments such as "-5" or "-0.5" get no suggestion, since they look like numbers
                // or files rather than misspelt options.
                const bool number = arg.find_first_not_of("0123456789.", 1) == std::string::npos;
                const std::string near =
                    number ? "" : did_you_mean("--" + arg.substr(1, arg.find('=') - 1), long_names);
                throw UsageError(quoted(arg) + " is no option of " + syntax.name +
                                 (near.empty() ? "" : ";" + near) +
                                 "; a file whose name starts with '-' is named ./" + arg +
                                 ", or after -- (veltrane " + syntax.name + " [OPTIONS] -- " +
                                 arg + ")");
            }
            if (option->takes_value) {
                // "-opactiy 50": one dash and a misspelt long name, not -o and "pactiy".
                const std::string value = arg.substr(k + 1);
                // For "-opactiy", k is 1 and the value "pactiy" is near "--opacity", so the error
                // suggests it; "-oout.png" contains '.', skips the search and keeps "out.png" as
                // -o's value.
                const std::string near = k == 1 && !value.empty() &&
                                                 value.find_first_of("./\\") == std::string::npos
                                             ? did_you_mean("--" + arg.substr(1), long_names)
                                             : "";
                if (!near.empty()) {
                    throw UsageError(quoted(arg) + " would give " + arg.substr(0, 2) +
                                     " the value " + quoted(value) + ";" + near +
                                     " (options of more than one letter take two dashes)");
                }
                // A value option at the end of its cluster takes its value from the next argument
                // instead.
                if (k + 1 == arg.size()) {
                    if (i + 1 == args.size()) throw UsageError(arg + " needs a value");
                    ++i;
                }
                // The rest of the cluster is the value, so no later characters are read as flags.
                break;
            }
        }
    }
    // Every positional name past the syntax's list is quoted in the error, along with the names
    // the command does take, or "none".
    if (names.size() > syntax.positionals.size()) {
        std::string extra;
        for (size_t k = syntax.positionals.size(); k < names.size(); ++k) {
            if (!extra.empty()) extra += ' ';
            extra += quoted(names[k]);
        }
        std::string takes;
        for (const std::string& name : syntax.positionals) takes += " " + name;
        throw UsageError("too many names: " + extra + " (" + syntax.name + " takes" +
                         (takes.empty() ? " none" : takes) + ")");
    }
    // Names the missing required positionals in order: with FIRST and SECOND required and one name
    // given, the error reads "SECOND is missing".
    if (names.size() < syntax.required) {
        std::string missing;
        for (size_t k = names.size(); k < syntax.required; ++k) {
            missing += (missing.empty() ? "" : " and ") + syntax.positionals[k];
        }
        throw UsageError(missing + (syntax.required - names.size() > 1 ? " are" : " is") +
                         " missing");
    }
}

// Makes a separate pass from check_arguments that looks only at single-dash arguments of three or
// more characters, checking them against the long names given without their dashes.
void refuse_argument_traps(const std::vector<std::string>& args,
                           const std::vector<std::string>& long_names) {
    for (const std::string& arg : args) {
        // The first "--" ends the scan, so later file names such as "-mode" are never refused.
        if (arg == "--") return;  // what follows is file names
        if (arg.size() < 3 || arg[0] != '-' || arg[1] == '-') continue;
        // "-o=x.png" is refused with the advice to write "-o x.png", since a parser would
        // otherwise take "=x.png" as the value.
        if (arg[2] == '=') {
            throw UsageError("\"" + arg + "\" would give " + arg.substr(0, 2) + " the value \"" +
                             arg.substr(2) + "\"; write " + arg.substr(0, 2) + " " + arg.substr(3) +
                             " instead");
        }
        // The word runs from after the dash up to any '=': "-opacity=50" gives "opacity" and
        // "-mode" gives "mode", each compared exactly with the long names.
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
