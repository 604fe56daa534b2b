#include "platform/exit.h"

#include <unistd.h>

namespace omrel {

void exitNow(int status) { _exit(status); }

}  // namespace omrel
