/* The public header alone, as a C host compiles it; the layout checks inside
 * it fail the build when an offset or a size moves. */
#include "plcrtu/plcrtu.h"

int plcrtu_header_check_c(void) { return SENDBUF_MINSIZE + SENDBUF_NOBLOCK_MINSIZE + BLOCKBUF_SIZE(MAXBLOCKWORDS); }
