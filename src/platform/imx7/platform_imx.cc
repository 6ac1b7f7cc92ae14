/**
 * \brief  i.MX7 Dual and Solo: the family's platform (imx6), built with
 *         this board's facts (board.conf next to this file).
 */
#define PLATFORM_IMX Platform_imx_imx7
#include "../imx6/platform_imx.cc"
