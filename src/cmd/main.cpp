#include <cstdio>

int main() {
  std::fputs("tallowmere 0.13.1\n", stdout);
  return 0;
}
