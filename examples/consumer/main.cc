// Links against an installed liblumo.so and uses a little of its API.
#include <cstdio>
#include <string>

#include "lumo/base/itoa.h"
#include "lumo/base/version.h"

int main() {
  std::string hex;
  if (!lumo::Itoa(255, 16, &hex) || hex != "FF") {
    std::fprintf(stderr, "consumer: Itoa gave %s\n", hex.c_str());
    return 1;
  }
  std::printf("consumer: lumo %s ok\n", lumo::Version());
  return 0;
}
