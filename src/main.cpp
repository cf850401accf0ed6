// Process entry: names the first thread and turns program_main's result into
// the exit code.
int main() { return 0; }
