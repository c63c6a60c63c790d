/*
 * Tests for reading index text, where each nonblank line holds a file name, one comma and
 * space-separated phonemes, and for the helpers that build paths and error messages. The entries
 * helper flattens a whole read into one string, so each table row compares a single expected text
 * covering paths, phoneme lists or the error message.
 */
#include "toolkit/src/index.h"

#include <gtest/gtest.h>

namespace talvo::toolkit::index {
namespace {

// Formats each entry as its path, a colon, every phoneme in angle brackets and a semicolon, so an
// empty phoneme shows as "<>" and a failed read shows as "error: " plus its message.
std::string entries(std::string_view bytes, std::string_view directory = "feat",
                    const std::vector<std::string>& left = {}, const std::vector<std::string>& right = {}) {
  auto read = index::read(bytes, directory, left, right);
  if (!read) return "error: " + read.error().message;
  std::string out;
  for (const auto& entry : *read) {
    out += entry.path + ":";
    for (const auto& phone : entry.phonemes) out += "<" + phone + ">";
    out += ";";
  }
  return out;
}

TEST(IndexFile, ReadsEntriesLineByLine) {
  const struct {
    const char* bytes;
    const char* entries;
  } rows[] = {
      {"", ""},
      {"\r\n\n\r\r\n", ""},
      {"utt1,a b c", "feat/utt1:<a><b><c>;"},
      {"utt1,", "feat/utt1:;"},
      {"utt1,a b ", "feat/utt1:<a><b><>;"},
      {"utt1,a  b", "feat/utt1:<a><><b>;"},
      {"utt1, a", "feat/utt1:<><a>;"},
      {"utt1,a\tb", "feat/utt1:<a\tb>;"},
      {"utt1,a\r\r\nutt2,b\n", "feat/utt1:<a>;feat/utt2:<b>;"},
      {" utt1,a", "feat/ utt1:<a>;"},
      {"/abs/utt1,a", "/abs/utt1:<a>;"},
      {"utt1", "error: index format error at line 1: expected filename,phonemes"},
      {",a", "error: index format error at line 1: expected filename,phonemes"},
      {"utt1,a,b", "error: index format error at line 1: expected filename,phonemes"},
      {"\n\nutt1 a", "error: index format error at line 3: expected filename,phonemes"},
      {"utt1,a\n\xff,b", "error: stream did not contain valid UTF-8"},
      {"utt1,\xc3\xa9", "feat/utt1:<\xc3\xa9>;"},
  };
  // Splitting is on single spaces only, so empty pieces and tabs stay in the phonemes; exactly one
  // comma and a nonempty name are required, line numbers count blank lines, and one invalid UTF-8
  // byte fails the whole read.
  for (const auto& row : rows) EXPECT_EQ(entries(row.bytes), row.entries) << row.bytes;
  EXPECT_EQ(index::read("x", "", {}, {}).error().kind, IoKind::invalid_data);
}

TEST(IndexFile, ContextPhonesAndDirectories) {
  EXPECT_EQ(entries("utt1,a b c", "feat", {"sil"}, {"sil"}), "feat/utt1:<sil><a><b><c><sil>;");
  EXPECT_EQ(entries("utt1,", "feat", {"sil", "x"}, {"sil"}), "feat/utt1:<sil><x><sil>;");
  // An empty directory leaves the name bare, and a directory already ending in a slash gets no
  // second one.
  EXPECT_EQ(entries("utt1,a", ""), "utt1:<a>;");
  EXPECT_EQ(entries("utt1,a", "feat/"), "feat/utt1:<a>;");
  EXPECT_EQ(entries("utt1,a", "/"), "/utt1:<a>;");
}

TEST(IndexFile, AppendsSuffixesAndNamesLines) {
  // The suffix is added to the whole name, so an existing extension such as ".wav" stays.
  EXPECT_EQ(append_suffix("a/b", ".lab").value(), "a/b.lab");
  EXPECT_EQ(append_suffix("a/b.wav", ".lab").value(), "a/b.wav.lab");
  EXPECT_EQ(format_error(12).display(), "index format error at line 12: expected filename,phonemes");
}

}  // namespace
}  // namespace talvo::toolkit::index
