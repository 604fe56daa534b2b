/*
 * Gives unused CRT heap memory back to the system through _heapmin, ignoring failure.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace omrel {

void releaseFreeMemory() { (void)_heapmin(); }

}  // namespace omrel
