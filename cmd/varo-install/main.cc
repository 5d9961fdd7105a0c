// varo-install: installs, upgrades and removes the varo daemon bundle.
#include "cmd/varo-install/memory.h"
#include "cmd/varo-install/run.h"

int main(int argc, char** argv) {
  varo::cmd::guardMemory();
  return varo::cmd::runProgram(argc, argv);
}
