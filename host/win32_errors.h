// Windows error codes and the Imaging Component's HRESULTs in plain words, for messages that
// name a file and then say what went wrong with it.
#pragma once

#include <string>

namespace veltrane {

// "the disk is full", "permission denied", ...: the system's text when it has none of ours.
std::string windows_error_words(unsigned long code);

// The same for an HRESULT: a codec's failure ("the codec found the data damaged"), a Windows
// error carried as an HRESULT, or the system's text; its number in parentheses.
std::string hresult_words(long hr);

}  // namespace veltrane
