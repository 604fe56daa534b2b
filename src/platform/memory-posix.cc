#include "platform/memory.h"

#include <stdlib.h>  // defines __GLIBC__ on glibc
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace omrel {

void releaseFreeMemory() {
#ifdef __GLIBC__
  // Every arena's free top and the free pages inside its heaps.
  (void)malloc_trim(0);
#endif
}

}  // namespace omrel
