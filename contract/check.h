// A named check of the contract: a function that drives a loaded plug-in library as a host would
// and reports what it finds. The validator runs each in a child process of its own; the plug-in
// tests run the same list in-process as one parameterised test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hostkit/PluginLibrary.h"

namespace veltrane::contract {

enum class Verdict { Pass, Fail, Skip };

// Where a check's findings go, line by line, as they come: the validator prints them (so a crash
// keeps the ones before it), a test turns each failure into a test failure.
class Findings {
public:
    // `failure` false: a note, such as why a check does not apply.
    using Sink = std::function<void(bool failure, const std::string& line)>;
    explicit Findings(Sink sink) : sink_(std::move(sink)) {}

    void fail(const std::string& line) {
        ++failures_;
        sink_(true, line);
    }
    void expect(bool ok, const std::string& line) {
        if (!ok) fail(line);
    }
    void note(const std::string& line) { sink_(false, line); }
    Verdict skip(const std::string& why) {
        sink_(false, why);
        return Verdict::Skip;
    }
    Verdict verdict() const { return failures_ == 0 ? Verdict::Pass : Verdict::Fail; }

private:
    Sink sink_;
    int failures_ = 0;
};

// The library under check.
struct Subject {
    std::string path;
    PluginLibrary& library;
};

struct Check {
    const char* name;   // what the validator and the test call it: "parameter-block"
    const char* theme;  // binary, pixels, label, guest
    const char* what;   // one line for the report
    Verdict (*run)(Subject&, Findings&);
};

// Every check, in the order the validator runs them.
const std::vector<Check>& checks();

// The check named `name`, or null.
const Check* find_check(const std::string& name);

}  // namespace veltrane::contract
