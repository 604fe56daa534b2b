// The omrel-bridge executable: a thin entry point over the library.
int main() { return 0; }
