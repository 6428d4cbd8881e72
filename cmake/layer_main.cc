// The program each layer is linked into alone; see layers.cmake.
int main() { return 0; }
