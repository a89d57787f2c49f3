#include "quivel/proxy.h"

int main(int argc, char** argv) { return quivel::Main(argc, argv); }
