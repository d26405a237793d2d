/* The Veltrane plug-in interface, for hosts: the five exports and the 19 operations of IPlugin.
 *
 * A host loads the library (veltrane.dll, or libveltrane.so on Linux), resolves the exports by
 * name, asks Create_Plugin for an object, drives it through its table of operations and hands it
 * back to Release_Plugin. docs/hosting.md is the guide; examples/host.c a complete host in C.
 *
 * C++ sees IPlugin as an abstract class whose virtual functions are the 19 operations in slot
 * order. C sees the same object as a struct whose first member points to a table of 19 function
 * pointers, IPluginVtbl, in the same order; call an operation as
 *
 *     plugin->vtbl->Process(VELTRANE_THIS(plugin), dst, first, second, width, height, &block);
 *
 * Calling conventions on 32-bit x86 Windows: the operations are __thiscall (the object in ECX, the
 * stack words removed by the callee), the exports __cdecl. GCC and Clang spell __thiscall for C
 * function pointers as __attribute__((thiscall)), which VELTRANE_METHOD expands to. MSVC's C
 * compiler has no __thiscall pointers; there VELTRANE_METHOD is __fastcall and VELTRANE_THIS
 * passes a second, unused register argument: __fastcall puts the first two words in ECX and EDX,
 * the rest on the stack, and the callee removes them, so for the integer, pointer and float
 * arguments of this interface the call is the __thiscall one with EDX unused. Elsewhere (64-bit,
 * Linux) an operation is a plain function whose first argument is the object.
 *
 * Every stack argument is one 32-bit word on 32-bit Windows, including the ones the plug-in never
 * reads; an operation removes exactly the words listed, so its declaration below must be kept. */
#ifndef VELTRANE_PLUGIN_H
#define VELTRANE_PLUGIN_H

#include <stdint.h>

#include "parameters.h"

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define VELTRANE_CDECL __cdecl
#if defined(__GNUC__) || defined(__clang__)
#define VELTRANE_METHOD __attribute__((thiscall))
#define VELTRANE_THIS(object) (object)
#define VELTRANE_SELF(type) type* self
#elif defined(__cplusplus)
#define VELTRANE_METHOD __thiscall
#define VELTRANE_THIS(object) (object)
#define VELTRANE_SELF(type) type* self
#else
#define VELTRANE_METHOD __fastcall
#define VELTRANE_THIS(object) (object), 0
#define VELTRANE_SELF(type) type* self, int32_t unused_edx
#endif
#else
#define VELTRANE_CDECL
#define VELTRANE_METHOD
#define VELTRANE_THIS(object) (object)
#define VELTRANE_SELF(type) type* self
#endif

/* A word the plug-in never reads: pass 0. */
typedef uint32_t VeltraneWord;
/* A colour, 0x00BBGGRR: red in the lowest byte. */
typedef uint32_t VeltraneColor;
/* A GDI device context: the same type as <windows.h>'s HDC (STRICT, the default). On Linux, a
 * device context of the library's own small GDI layer (libveltrane_gdi.so, docs/hosting.md). */
struct HDC__;
typedef struct HDC__* VeltraneDC;

#ifdef __cplusplus

/* The plug-in object. No destructor: an object is freed by Release_Plugin alone. */
class IPlugin {
public:
    virtual const char* GetName() = 0;                                          /*  0 */
    virtual const char* GetDescription() = 0;                                   /*  1 */
    virtual int32_t GetInputCount() = 0;                                        /*  2 */
    virtual int32_t GetKindCode() = 0;                                          /*  3 */
    virtual VeltraneColor GetColorA() = 0;                                      /*  4 */
    virtual VeltraneColor GetColorB() = 0;                                      /*  5 */
    virtual int32_t GetIntegerA() = 0;                                          /*  6 */
    virtual int32_t GetIntegerB() = 0;                                          /*  7 */
    virtual int32_t GetParameters(ParameterBlock* params) = 0;                  /*  8 */
    virtual int32_t GetIntegerC() = 0;                                          /*  9 */
    virtual int32_t DrawLabel(VeltraneDC hdc, int32_t x, int32_t y, VeltraneWord, VeltraneWord,
                              float scale, VeltraneWord, const ParameterBlock* params) = 0; /* 10 */
    virtual int32_t HookA(VeltraneWord, VeltraneWord) = 0;                      /* 11 */
    virtual void HookB(VeltraneWord, VeltraneWord, VeltraneWord, VeltraneWord, VeltraneWord,
                       VeltraneWord, VeltraneWord, VeltraneWord, VeltraneWord, VeltraneWord,
                       VeltraneWord, VeltraneWord, VeltraneWord, VeltraneWord) = 0; /* 12 */
    virtual void HookC(VeltraneWord, VeltraneWord, VeltraneWord, VeltraneWord,
                       VeltraneWord) = 0;                                       /* 13 */
    virtual void Process(uint8_t* dst, const uint8_t* first, const uint8_t* second, int32_t width,
                         int32_t height, const ParameterBlock* params) = 0;     /* 14 */
    virtual int32_t HookD(VeltraneWord, VeltraneWord, VeltraneWord, VeltraneWord,
                          VeltraneWord) = 0;                                    /* 15 */
    virtual int32_t HookE(VeltraneWord, VeltraneWord, VeltraneWord, VeltraneWord,
                          VeltraneWord) = 0;                                    /* 16 */
    virtual int32_t HookF(VeltraneWord, VeltraneWord, VeltraneWord, VeltraneWord,
                          VeltraneWord) = 0;                                    /* 17 */
    virtual int32_t HookG(VeltraneWord, VeltraneWord, VeltraneWord) = 0;        /* 18 */
};

#else /* C */

typedef struct IPlugin IPlugin;

#if defined(__GNUC__) && !defined(__clang__)
/* GCC applies thiscall to these pointers as asked, and warns that it is meant for C++ methods. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#endif

/* The table of operations, in slot order. */
typedef struct IPluginVtbl {
    const char*(VELTRANE_METHOD* GetName)(VELTRANE_SELF(IPlugin));
    const char*(VELTRANE_METHOD* GetDescription)(VELTRANE_SELF(IPlugin));
    int32_t(VELTRANE_METHOD* GetInputCount)(VELTRANE_SELF(IPlugin));
    int32_t(VELTRANE_METHOD* GetKindCode)(VELTRANE_SELF(IPlugin));
    VeltraneColor(VELTRANE_METHOD* GetColorA)(VELTRANE_SELF(IPlugin));
    VeltraneColor(VELTRANE_METHOD* GetColorB)(VELTRANE_SELF(IPlugin));
    int32_t(VELTRANE_METHOD* GetIntegerA)(VELTRANE_SELF(IPlugin));
    int32_t(VELTRANE_METHOD* GetIntegerB)(VELTRANE_SELF(IPlugin));
    int32_t(VELTRANE_METHOD* GetParameters)(VELTRANE_SELF(IPlugin), ParameterBlock* params);
    int32_t(VELTRANE_METHOD* GetIntegerC)(VELTRANE_SELF(IPlugin));
    int32_t(VELTRANE_METHOD* DrawLabel)(VELTRANE_SELF(IPlugin), VeltraneDC hdc, int32_t x,
                                        int32_t y, VeltraneWord, VeltraneWord, float scale,
                                        VeltraneWord, const ParameterBlock* params);
    int32_t(VELTRANE_METHOD* HookA)(VELTRANE_SELF(IPlugin), VeltraneWord, VeltraneWord);
    void(VELTRANE_METHOD* HookB)(VELTRANE_SELF(IPlugin), VeltraneWord, VeltraneWord, VeltraneWord,
                                 VeltraneWord, VeltraneWord, VeltraneWord, VeltraneWord,
                                 VeltraneWord, VeltraneWord, VeltraneWord, VeltraneWord,
                                 VeltraneWord, VeltraneWord, VeltraneWord);
    void(VELTRANE_METHOD* HookC)(VELTRANE_SELF(IPlugin), VeltraneWord, VeltraneWord, VeltraneWord,
                                 VeltraneWord, VeltraneWord);
    void(VELTRANE_METHOD* Process)(VELTRANE_SELF(IPlugin), uint8_t* dst, const uint8_t* first,
                                   const uint8_t* second, int32_t width, int32_t height,
                                   const ParameterBlock* params);
    int32_t(VELTRANE_METHOD* HookD)(VELTRANE_SELF(IPlugin), VeltraneWord, VeltraneWord,
                                    VeltraneWord, VeltraneWord, VeltraneWord);
    int32_t(VELTRANE_METHOD* HookE)(VELTRANE_SELF(IPlugin), VeltraneWord, VeltraneWord,
                                    VeltraneWord, VeltraneWord, VeltraneWord);
    int32_t(VELTRANE_METHOD* HookF)(VELTRANE_SELF(IPlugin), VeltraneWord, VeltraneWord,
                                    VeltraneWord, VeltraneWord, VeltraneWord);
    int32_t(VELTRANE_METHOD* HookG)(VELTRANE_SELF(IPlugin), VeltraneWord, VeltraneWord,
                                    VeltraneWord);
} IPluginVtbl;

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

/* The plug-in object: the pointer to its table and nothing else the host may touch. */
struct IPlugin {
    const IPluginVtbl* vtbl;
};

VELTRANE_LAYOUT_CHECK(slot_count, sizeof(IPluginVtbl) == 19 * sizeof(void (*)(void)));
VELTRANE_LAYOUT_CHECK(process_slot, offsetof(IPluginVtbl, Process) == 14 * sizeof(void (*)(void)));
VELTRANE_LAYOUT_CHECK(hookg_slot, offsetof(IPluginVtbl, HookG) == 18 * sizeof(void (*)(void)));

#endif /* __cplusplus */

#define VELTRANE_SLOT_COUNT 19

/* The exports, by name (and on Windows by ordinal, from 1 in this order). */
#define VELTRANE_EXPORT_CREATE_PLUGIN "Create_Plugin"   /* ordinal 1 */
#define VELTRANE_EXPORT_GET_CATEGORY "GetCategory"      /* ordinal 2 */
#define VELTRANE_EXPORT_GET_PLUGIN_ID "GetPluginID"     /* ordinal 3 */
#define VELTRANE_EXPORT_GET_PLUGIN_NAME "GetPluginName" /* ordinal 4 */
#define VELTRANE_EXPORT_RELEASE_PLUGIN "Release_Plugin" /* ordinal 5 */

#ifdef __cplusplus
extern "C" {
#endif

/* The exports' types, for the addresses GetProcAddress or dlsym give. Create_Plugin returns a new
 * object, or null when memory is exhausted; Release_Plugin frees one (null is accepted). Texts are
 * constant storage of the library, valid while it is loaded; never free them. */
typedef IPlugin*(VELTRANE_CDECL* VeltraneCreatePlugin)(void);
typedef int32_t(VELTRANE_CDECL* VeltraneGetCategory)(void);
typedef const char*(VELTRANE_CDECL* VeltraneGetText)(void); /* GetPluginID, GetPluginName */
typedef void(VELTRANE_CDECL* VeltraneReleasePlugin)(IPlugin* plugin);

#ifdef __cplusplus
}
#endif

#endif /* VELTRANE_PLUGIN_H */
