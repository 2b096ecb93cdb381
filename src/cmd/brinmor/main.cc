#include <cstdio>

int main() {
  std::puts("quarn brinmor dev");
  return 0;
}
