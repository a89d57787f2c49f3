#include "tamsen/cmd/server/app.h"

int main(int argc, char** argv) { return tamsen::cmd::Main(argc, argv); }
