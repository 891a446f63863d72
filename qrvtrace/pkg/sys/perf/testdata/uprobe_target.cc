// A program for user-probe tests: calls probed(100), probed(101), ... as many times as its
// argument says.
#include <cstdlib>

extern "C" [[gnu::noinline]] int probed(int x) {
  asm volatile("" ::: "memory");  // keeps the calls
  return x * 2 + 1;
}

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1;
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += probed(100 + i);
  return sum == 0 ? 1 : 0;
}
