// The guest's /bin/true: the child that the probe traces.
int main() { return 0; }
