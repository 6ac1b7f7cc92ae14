/**
 * \brief  The format modifiers Kx::hex and Kx::dec.
 */
#include <kx/iostream.h>

namespace Kx {

IOModifier const hex(16);
IOModifier const dec(10);

}
