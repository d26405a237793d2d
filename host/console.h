// The command line and the console as the command takes them: arguments as UTF-8 strings, and
// UTF-8 text shown as such on a console.
#pragma once

namespace veltrane {

#ifdef _WIN32
// Replaces argc and argv by the command line as Windows holds it, in UTF-16, converted to UTF-8
// (the C library's own argv is in the ANSI code page, which turns Ωmega.png into Omega.png), and
// has a console show UTF-8 until the process exits.
void use_utf8(int& argc, char**& argv);
#else
inline void use_utf8(int&, char**&) {}  // arguments are bytes already
#endif

}  // namespace veltrane
