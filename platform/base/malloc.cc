#include "platform/base/malloc.h"

#include <malloc.h>

namespace platform {

void BoundMallocArenas() { mallopt(M_ARENA_MAX, kMallocArenas); }

}  // namespace platform
