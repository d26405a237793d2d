/* The parameter block: the host-owned records through which a Veltrane plug-in describes its two
 * parameters (GetParameters) and receives their current values (Process, DrawLabel).
 *
 * The byte layout is binding and the same on every platform: records of 296 bytes, 8-byte
 * aligned, little-endian, the numbers IEEE-754 doubles. Record 0 is the blend mode, record 1 the
 * opacity in percent; a block may hold more records, which the plug-in never touches.
 *
 * Usable from C (C89 and later) and C++. */
#ifndef VELTRANE_PARAMETERS_H
#define VELTRANE_PARAMETERS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VELTRANE_ALIGN8 alignas(8)
#elif defined(_MSC_VER)
#define VELTRANE_ALIGN8 __declspec(align(8))
#elif defined(__GNUC__)
#define VELTRANE_ALIGN8 __attribute__((aligned(8)))
#else
#define VELTRANE_ALIGN8
#endif

/* One parameter record. */
typedef struct VELTRANE_ALIGN8 PluginParameter {
    char name[256];  /* kind 0: the title; kind 3: the items, separated by '|'; NUL-terminated */
    double value;    /* the current value; for kind 3 the index of the chosen item, from 0 */
    double minimum;  /* bounds of the value, for the host to present; the plug-in does not clamp */
    double maximum;
    double aux;      /* written as 0.0; the host's */
    int32_t kind;    /* VELTRANE_KIND_NUMERIC or VELTRANE_KIND_ITEM_LIST */
    int32_t padding; /* never read or written by the plug-in */
} PluginParameter;

/* The two records the plug-in uses. A host may pass a larger array of records in its place. */
typedef struct ParameterBlock {
    PluginParameter record[2];
} ParameterBlock;

#define VELTRANE_KIND_NUMERIC 0   /* a number between minimum and maximum */
#define VELTRANE_KIND_ITEM_LIST 3 /* the index of one of the items listed in name */

#define VELTRANE_PARAMETER_COUNT 2 /* what GetParameters returns */
#define VELTRANE_RECORD_MODE 0     /* value: the blend mode index, 0 to 27, truncated toward zero */
#define VELTRANE_RECORD_OPACITY 1  /* value: the opacity in percent, 0 to 100, not clamped */
#define VELTRANE_MODE_COUNT 28

/* Layout checks, valid in C89 as in C++: a negative array size stops the compiler. */
#define VELTRANE_LAYOUT_CHECK(name, condition) typedef char veltrane_layout_##name[(condition) ? 1 : -1]
VELTRANE_LAYOUT_CHECK(record_size, sizeof(PluginParameter) == 296);
VELTRANE_LAYOUT_CHECK(name_offset, offsetof(PluginParameter, name) == 0);
VELTRANE_LAYOUT_CHECK(value_offset, offsetof(PluginParameter, value) == 256);
VELTRANE_LAYOUT_CHECK(minimum_offset, offsetof(PluginParameter, minimum) == 264);
VELTRANE_LAYOUT_CHECK(maximum_offset, offsetof(PluginParameter, maximum) == 272);
VELTRANE_LAYOUT_CHECK(aux_offset, offsetof(PluginParameter, aux) == 280);
VELTRANE_LAYOUT_CHECK(kind_offset, offsetof(PluginParameter, kind) == 288);
VELTRANE_LAYOUT_CHECK(padding_offset, offsetof(PluginParameter, padding) == 292);
VELTRANE_LAYOUT_CHECK(block_size, sizeof(ParameterBlock) == 592);

#endif /* VELTRANE_PARAMETERS_H */
