/**
 * \brief  The operator delete trap.
 *
 * The loader has no heap, so deleting an object is a program error: it is
 * reported on Kx::cerr and otherwise ignored (nothing is freed). On the
 * target the global operator delete (plain and sized) ends here; the host
 * keeps its own operator delete and tests call these directly.
 */
#pragma once

#include <stddef.h>

namespace Kx {

/// "cxa pure delete operator called for object @<hex address>\n"
void delete_trap(void const *obj);
/// As above with " size <decimal size>" before the line end.
void delete_trap(void const *obj, size_t size);

}
