/* Live reference objects by kind, for leak tests in outside native code.
 *
 * The context pointer of the `__pyx_vtable__` capsule of `JNIRef` (PyCapsule_GetContext)
 * points to one vdp_LiveCounts of the module, updated under the interpreter lock as reference
 * objects are made and freed. */
#ifndef VARDELPY_LIVE_COUNTS_H
#define VARDELPY_LIVE_COUNTS_H

#include <Python.h>

typedef enum {
    VDP_KIND_JNIREF,
    VDP_KIND_GLOBAL,
    VDP_KIND_LOCAL,
    VDP_KIND_WEAK,
    VDP_KINDS
} vdp_Kind;

typedef struct vdp_LiveCounts {
    /* Objects of each type alive now; VDP_KIND_JNIREF counts JNIRef itself and its Python
     * subclasses. */
    Py_ssize_t refs[VDP_KINDS];
} vdp_LiveCounts;

#endif
