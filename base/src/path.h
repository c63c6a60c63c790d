// File paths as the operating system takes them. A path crosses to the system
// as a C string, which ends at the first NUL byte: a path holding one would
// silently name another file (the text before the NUL), and an extraction
// could read a recording and then overwrite it. Every operation that takes a
// path refuses such a path with `check_path` before it opens anything.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo {

inline constexpr std::string_view nul_path_message = "path contains a NUL byte";

// Nothing when no path holds a NUL byte; otherwise the invalid-input error
// "path contains a NUL byte".
[[nodiscard]] inline Result<void, IoError> check_path(std::initializer_list<std::string_view> paths) {
  for (const std::string_view path : paths) {
    if (path.find('\0') != std::string_view::npos) return fail(IoError::invalid_input(std::string(nul_path_message)));
  }
  return {};
}

}  // namespace talvo
