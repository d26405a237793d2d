/*
 * Turns Windows error codes and HRESULTs into short lowercase phrases that can follow a file name
 * in a message. windows_error_words gives fixed words for common codes, then the system's own text
 * from system_text, then the bare number. hresult_words groups the Imaging Component's failures,
 * passes Win32 codes wrapped in an HRESULT to windows_error_words, and always appends the hex
 * number.
 */
#include "win32_errors.h"

#include <windows.h>
// After windows.h, which it needs.
#include <wincodec.h>

#include <cstdio>

#include "hostkit/utf8.h"

namespace veltrane {

namespace {

std::string system_text(DWORD code) {
    wchar_t buffer[512];
    // n is the count of characters written, and 0 when the system has no text for the code, so the
    // result is then empty.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buffer, 512, nullptr);
    std::string text = narrow(buffer, n);
    // Trailing line breaks, periods and spaces are dropped so the text reads mid-sentence: "Access
    // is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' ||
                             text.back() == ' ')) {
        text.pop_back();
    }
    // Only a lone leading capital is lowered: "Access is denied" becomes "access is denied", while
    // "RPC server ..." keeps its acronym.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
        !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::string windows_error_words(unsigned long code) {
    switch (code) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return "the disk is full";
        case ERROR_ACCESS_DENIED: return "permission denied";
        case ERROR_FILE_NOT_FOUND: return "no such file";
        case ERROR_PATH_NOT_FOUND: return "no such folder";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return "the file is in use by another program";
        case ERROR_WRITE_PROTECT: return "the disk is write-protected";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return "out of memory";
        case ERROR_HANDLE_EOF: return "the data ends early";
        default: break;
    }
    const std::string text = system_text(code);
    return text.empty() ? "Windows error " + std::to_string(code) : text;
}

std::string hresult_words(long hr) {
    char number[16];
    // The HRESULT is printed as unsigned 32-bit hex, so a negative hr such as 0x80070005 shows as
    // "0x80070005".
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(hr));
    std::string words;
    switch (static_cast<HRESULT>(hr)) {
        case WINCODEC_ERR_BADIMAGE:
        case WINCODEC_ERR_BADHEADER:
        case WINCODEC_ERR_BADSTREAMDATA:
        case WINCODEC_ERR_BADMETADATAHEADER:
        case WINCODEC_ERR_FRAMEMISSING:
        case WINCODEC_ERR_INTERNALERROR: words = "the codec found the data damaged"; break;
        case WINCODEC_ERR_STREAMREAD:
        case WINCODEC_ERR_STREAMNOTAVAILABLE:
        case WINCODEC_ERR_VALUEOUTOFRANGE: words = "the codec ran past the end of the data"; break;
        case WINCODEC_ERR_COMPONENTNOTFOUND:
        case WINCODEC_ERR_UNKNOWNIMAGEFORMAT: words = "no codec for it on this system"; break;
        case WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT:
        case WINCODEC_ERR_UNSUPPORTEDOPERATION:
        case WINCODEC_ERR_UNSUPPORTEDVERSION:
        case E_NOTIMPL: words = "a kind of image the system's codec does not handle"; break;
        case WINCODEC_ERR_STREAMWRITE: words = "the codec could not write its output"; break;
        case E_OUTOFMEMORY: words = "out of memory"; break;
        case E_FAIL: words = "the system's codec failed"; break;
        default:
            // A Win32 code wrapped in an HRESULT is unwrapped: 0x80070005 has facility 7 and code
            // 5, giving "permission denied (0x80070005)".
            if (HRESULT_FACILITY(hr) == FACILITY_WIN32) {
                words = windows_error_words(HRESULT_CODE(hr));
            } else {
                words = system_text(static_cast<DWORD>(hr));
                if (words.empty()) words = "the system's codec failed";
            }
    }
    return words + " (" + number + ")";
}

}  // namespace veltrane
