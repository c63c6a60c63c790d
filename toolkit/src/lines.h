// Lines of the toolkit's line-based texts (label files, phone lists). A line
// ends at LF, and a CR just before that LF belongs to the ending, so texts
// written with LF and with CR LF read alike. A last line without LF keeps
// everything it holds.
#pragma once

#include <cstddef>
#include <string_view>

namespace talvo::toolkit {

// The line of `text` that begins at `start`, without its ending; moves
// `start` past the ending. Call while `start < text.size()`.
inline std::string_view next_line(std::string_view text, std::size_t& start) {
  const std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) {
    const std::string_view line = text.substr(start);
    start = text.size();
    return line;
  }
  std::string_view line = text.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  start = end + 1;
  return line;
}

}  // namespace talvo::toolkit
