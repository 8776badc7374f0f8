// The program an update installs in the tests: says it started, with its arguments, and ends with 42.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("update probe started:");
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  std::fflush(stdout);
  return 42;
}
