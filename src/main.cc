// The omrel-bridge executable: a thin entry point over the library.
#include "entry.h"

int main() { omrel::bridgeMain(); }
