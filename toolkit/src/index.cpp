/*
 * Turns index text into entries, one per non-empty line, in line order. Each line is checked as
 * UTF-8 and stripped of its line end. It is then split at its single comma: the stem before it is
 * joined onto the directory, and the space-separated phones after it go between copies of the left
 * and right context lists. `format_error` builds the message for a malformed line from its number,
 * and `append_suffix` concatenates after passing both parts through check_path. Allocation failure
 * inside the loop is returned as an IoError instead of escaping as an exception.
 */
#include "toolkit/src/index.h"

#include <new>
#include <utility>

#include "base/src/path.h"
#include "toolkit/src/json.h"

namespace talvo::toolkit::index {
namespace {

// A stem that starts with '/' is used as it stands and the directory is ignored. Otherwise one '/'
// is added only when the directory is non-empty and lacks one: ("feat", "u1") and ("feat/", "u1")
// both give "feat/u1", and ("", "u1") gives "u1".
std::string joined(std::string_view directory, std::string_view stem) {
  if (!stem.empty() && stem[0] == '/') return std::string(stem);
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path += stem;
  return path;
}

}  // namespace

IoError format_error(std::size_t line) {
  return IoError::invalid_data("index format error at line " + std::to_string(line) + ": expected filename,phonemes");
}

Result<std::string, IoError> append_suffix(std::string_view path, std::string_view suffix) {
  if (auto checked = check_path({path, suffix}); !checked) return fail(std::move(checked).error());
  std::string out(path);
  out += suffix;
  return out;
}

Result<std::vector<Entry>, IoError> read(std::string_view bytes, std::string_view directory,
                                         const std::vector<std::string>& left, const std::vector<std::string>& right) {
  if (auto checked = check_path({directory}); !checked) return fail(std::move(checked).error());
  std::vector<Entry> entries;
  std::size_t line_number = 0;
  std::size_t start = 0;
  try {
    while (start < bytes.size()) {
      const std::size_t newline = bytes.find('\n', start);
      // The end includes the LF, so the next search starts after it; a last line without LF runs
      // to the end of the text.
      const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline + 1;
      std::string_view line = bytes.substr(start, end - start);
      start = end;
      if (!json::valid_utf8(line)) return fail(IoError::invalid_data("stream did not contain valid UTF-8"));
      // Counted before empty lines are skipped, so format_error numbers match the file's own
      // lines.
      ++line_number;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (line.empty()) continue;

      const std::size_t comma = line.find(',');
      // Exactly one comma, not first: "u1" and ",a" and "u1,a,b" fail, while "u1," gives an entry
      // with only the context phones.
      if (comma == std::string_view::npos || comma == 0 || line.find(',', comma + 1) != std::string_view::npos) {
        return fail(format_error(line_number));
      }
      Entry entry;
      entry.path = joined(directory, line.substr(0, comma));
      entry.phonemes = left;
      const std::string_view phones = line.substr(comma + 1);
      // Each space ends one phone, so "a  b" gives "a", "", "b" and a trailing space gives a last
      // empty phone.
      if (!phones.empty()) {
        std::size_t from = 0;
        for (;;) {
          const std::size_t space = phones.find(' ', from);
          if (space == std::string_view::npos) {
            entry.phonemes.emplace_back(phones.substr(from));
            break;
          }
          entry.phonemes.emplace_back(phones.substr(from, space - from));
          from = space + 1;
        }
      }
      entry.phonemes.insert(entry.phonemes.end(), right.begin(), right.end());
      entries.push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    return fail(IoError::other("memory allocation failed"));
  }
  return entries;
}

}  // namespace talvo::toolkit::index
