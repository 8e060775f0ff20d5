// Test driver for the relay exchange (filled in with the relay work).
int main() { return 0; }
