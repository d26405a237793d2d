/* Reads the version resource of a Windows binary as a user's file properties would, and checks
 * it against the release: version_info FILE VERSION. Prints what it found; exit status 0 when the
 * fixed and string versions, the product name, the original file name, a description and a
 * copyright are all there and right. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

static const char* text(void* data, const char* name) {
    char query[128];
    char* value = NULL;
    UINT length = 0;
    snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(data, query, (void**)&value, &length) || length == 0) return "";
    return value;
}

int main(int argc, char** argv) {
    static char data[65536];
    DWORD ignored = 0;
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    char fixed_version[64], base[MAX_PATH];
    const char* slash;
    int ok = 1;
    if (argc != 3) {
        fprintf(stderr, "usage: version_info FILE VERSION\n");
        return 2;
    }
    if (GetFileVersionInfoSizeA(argv[1], &ignored) == 0 ||
        !GetFileVersionInfoA(argv[1], 0, sizeof data, data)) {
        printf("%s: no version resource (error %lu)\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    if (!VerQueryValueA(data, "\\", (void**)&fixed, &length) || length < sizeof *fixed) {
        printf("%s: no fixed file information\n", argv[1]);
        return 1;
    }
    snprintf(fixed_version, sizeof fixed_version, "%lu.%lu.%lu",
             (unsigned long)HIWORD(fixed->dwFileVersionMS),
             (unsigned long)LOWORD(fixed->dwFileVersionMS),
             (unsigned long)HIWORD(fixed->dwFileVersionLS));
    slash = strrchr(argv[1], '/');
    if (slash == NULL) slash = strrchr(argv[1], '\\');
    snprintf(base, sizeof base, "%s", slash ? slash + 1 : argv[1]);

    printf("%s: fixed %s, FileVersion %s, ProductVersion %s, ProductName %s, OriginalFilename %s,"
           " FileDescription %s, LegalCopyright %s\n",
           argv[1], fixed_version, text(data, "FileVersion"), text(data, "ProductVersion"),
           text(data, "ProductName"), text(data, "OriginalFilename"),
           text(data, "FileDescription"), text(data, "LegalCopyright"));
    ok &= strcmp(fixed_version, argv[2]) == 0;
    ok &= strcmp(text(data, "FileVersion"), argv[2]) == 0;
    ok &= strcmp(text(data, "ProductVersion"), argv[2]) == 0;
    ok &= strcmp(text(data, "ProductName"), "Veltrane") == 0;
    ok &= _stricmp(text(data, "OriginalFilename"), base) == 0;
    ok &= strlen(text(data, "FileDescription")) > 0;
    ok &= strstr(text(data, "LegalCopyright"), "The Veltrane authors") != NULL;
    if (!ok) printf("%s: the version resource is not that of release %s\n", argv[1], argv[2]);
    return ok ? 0 : 1;
}
