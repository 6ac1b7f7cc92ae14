/**
 * \brief  Versatile Express V2P-CA9: the family's platform (vexpress-a15),
 *         built with this board's facts (board.conf next to this file).
 */
#define PLATFORM_VEXPRESS Platform_vexpress_a9
#include "../vexpress-a15/platform_vexpress.cc"
