// The public header alone, as a C++ host compiles it, from C++98 on; the
// layout checks inside it fail the build when an offset or a size moves.
#include "plcrtu/plcrtu.h"

int PlcrtuHeaderCheckCxx() { return SENDBUF_MINSIZE + SENDBUF_NOBLOCK_MINSIZE + BLOCKBUF_SIZE(MAXBLOCKWORDS); }
