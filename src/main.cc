// The omrel-bridge executable: a thin entry point over the library.
#include "bridge/entry.h"

int main() { omrel::bridgeMain(); }
