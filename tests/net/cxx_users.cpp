// A library of the process that uses shared pointers and number formatting,
// and so defines the C++ library's unique symbols before the runtime loads.
#include <memory>
#include <string>

__attribute__((visibility("default"))) std::string kezoTestFormat(unsigned a, unsigned long b) {
  const std::shared_ptr<unsigned long> sum = std::make_shared<unsigned long>(a + b);
  return std::to_string(a) + std::to_string(*sum);
}
