/* A host as plain as they come, in C, with no runtime of its own beyond the system's: registers
 * its vectored exception handler last, raises the exception that names a thread (0x406D1388)
 * before loading the plug-in, after loading it (on this thread and on a new one) and after
 * unloading it, and fails unless its handler saw every one. A DLL that brings a threads library
 * of its own would install that library's handler, which takes the exception first. */
#include <stdio.h>
#include <windows.h>

#define THREAD_NAMING 0x406D1388

static volatile LONG seen = 0;

static LONG CALLBACK last_handler(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != THREAD_NAMING) return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&seen);
    return EXCEPTION_CONTINUE_EXECUTION;
}

static DWORD WINAPI raise_naming(void* unused) {
    struct {
        DWORD type;
        const char* name;
        DWORD thread;
        DWORD flags;
    } info = {0x1000, "quiet-host", (DWORD)-1, 0};
    (void)unused;
    RaiseException(THREAD_NAMING, 0, sizeof info / sizeof(ULONG_PTR), (const ULONG_PTR*)&info);
    return 0;
}

static int check(const char* when, int on_new_thread) {
    const LONG before = seen;
    if (on_new_thread) {
        HANDLE thread = CreateThread(NULL, 0, raise_naming, NULL, 0, NULL);
        if (thread == NULL) return 0;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    } else {
        raise_naming(NULL);
    }
    if (seen == before + 1) return 1;
    printf("quiet_host: %s, the host's last handler did not see 0x%08X\n", when, THREAD_NAMING);
    return 0;
}

int main(int argc, char** argv) {
    HMODULE module;
    int ok;
    if (argc != 2) {
        fprintf(stderr, "usage: quiet_host PLUGIN.dll\n");
        return 2;
    }
    AddVectoredExceptionHandler(0, last_handler);
    ok = check("before loading", 0);
    module = LoadLibraryA(argv[1]);
    if (module == NULL) {
        printf("quiet_host: cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    ok &= check("after loading", 0);
    ok &= check("on a thread started after loading", 1);
    FreeLibrary(module);
    ok &= check("after unloading", 0);
    printf("quiet_host: the host's handler saw %ld of 4\n", (long)seen);
    return ok ? 0 : 1;
}
