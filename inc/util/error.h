// The engine's one exception type and the message builder.
#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <sstream>
#include <string>

namespace prism {

struct SourceLocation {
  const char* function;
  const char* file;
  uint32_t line;
};

inline std::ostream& operator<<(std::ostream& out, const SourceLocation& location) {
  return out << location.function << " at " << location.file << ":" << location.line;
}

// Streams every argument in order into one string: texts as they are, integers
// in decimal, bool as 1 or 0, floats in the stream's general form, pointers in
// hexadecimal and a SourceLocation as "function at file:line".
template <typename... Parts>
std::string makeMessage(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

std::string getBacktrace(int framesToSkip, int maxFrames);

class Error : public std::exception {
 public:
  Error(const SourceLocation& location, std::string message);
  ~Error() override = default;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

class AbortError : public Error {
 public:
  AbortError(const SourceLocation& location, const std::string& message) : Error(location, message) {}
};

// Caught by the create entry point; nothing raises it.
class ParameterError : public Error {
 public:
  using Error::Error;
};

[[noreturn]] void throwError(const char* function, const char* file, uint64_t line, const std::string& message);
[[noreturn]] void throwError(const char* function, const char* file, uint64_t line, const char* message);

}  // namespace prism

// Both raise with the location's file as the calling unit's `kUnit`: its path
// without the extension, as every location of the runtime foundation names it.
#define PRISM_THROW(message) ::prism::throwError(__func__, kUnit, __LINE__, (message))

// Raises "Expected <condition> to be True, but got False." when the condition fails.
#define PRISM_CHECK(condition)                                                          \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      ::prism::throwError(__func__, kUnit, __LINE__,                                    \
                          "Expected " #condition " to be True, but got False.");       \
    }                                                                                   \
  } while (0)
