// Index files: the utterances of a corpus, one per line as the file stem,
// one comma, then the phones separated by single spaces ("utt001,a b c").
// Lines end with LF or CR LF; empty lines are skipped but counted. There is
// no header, comment or escape syntax.
//
// Reading gives per utterance the path of its feature file (a directory
// joined with the stem) and its phones framed by fixed context phones, such
// as silence before and after.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::toolkit::index {

struct Entry {
  std::string path;                   // the directory joined with the stem
  std::vector<std::string> phonemes;  // left context, the line's phones, right context

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The entries of the index held in `bytes`, in line order. A `directory`
// holding a NUL byte is refused before anything is read.
Result<std::vector<Entry>, IoError> read(std::string_view bytes, std::string_view directory,
                                         const std::vector<std::string>& left, const std::vector<std::string>& right);

// The error of a malformed line (`line` counted from 1).
IoError format_error(std::size_t line);

// `path` directly followed by `suffix`, with nothing added between them. Either
// holding a NUL byte is refused: the result would name another file.
Result<std::string, IoError> append_suffix(std::string_view path, std::string_view suffix);

}  // namespace talvo::toolkit::index
