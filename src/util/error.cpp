/*
 * Composes the text of a prism::Error once, in its constructor, from the message, a newline and
 * the source location with a fixed backtrace line; the throwError overloads pack their function,
 * file and line into that location and throw.
 */
#include "util/error.h"

#include <utility>

namespace prism {

std::string getBacktrace(int /*framesToSkip*/, int /*maxFrames*/) { return "(no backtrace available)"; }

Error::Error(const SourceLocation& location, std::string message) {
  const std::string context =
      makeMessage("Exception raised from ", location, " (most recent call first):\n", getBacktrace(2, 64));
  std::ostringstream out;
  out << message << std::endl << context;
  what_ = out.str();
}

void throwError(const char* function, const char* file, uint64_t line, const std::string& message) {
  throw Error(SourceLocation{function, file, static_cast<uint32_t>(line)}, message);
}

void throwError(const char* function, const char* file, uint64_t line, const char* message) {
  throw Error(SourceLocation{function, file, static_cast<uint32_t>(line)}, std::string(message));
}

}  // namespace prism
