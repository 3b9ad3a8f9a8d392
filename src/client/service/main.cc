#include <iostream>

int main() {
  std::cout << "MorvaneClient" << std::endl;
  return 0;
}
