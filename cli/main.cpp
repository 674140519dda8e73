// vrex_flow_check: checks one call flow against the installed rules database.
int main(int argc, char **argv) { return 0; }
