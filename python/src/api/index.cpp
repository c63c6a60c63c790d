/*
 * Converts index entries between the toolkit record and Python, where an entry's phone list
 * travels as a JSON array of strings. Every JSON input goes through read_phones, so a malformed
 * array fails as the module's IoError before any entry is built or changed.
 */
#include "python/src/api/index.h"

#include <string_view>
#include <utility>

#include "python/src/api/documents.h"
#include "toolkit/src/json.h"

namespace talvo::python::api {
namespace {

// JSON reading errors become IoError here, so that every caller fails with the same error type as
// the rest of the module.
Result<std::vector<std::string>, IoError> read_phones(const std::string& json) {
  auto phones = toolkit::json::read_strings(json);
  if (!phones) return fail(json_error(phones.error()));
  return std::move(phones).value();
}

}  // namespace

Result<toolkit::index::Entry, IoError> index_entry_create(std::string stem, const std::string& phonemes_json) {
  auto phones = read_phones(phonemes_json);
  if (!phones) return fail(std::move(phones).error());
  return toolkit::index::Entry{std::move(stem), std::move(phones).value()};
}

std::string index_entry_stem(const toolkit::index::Entry& entry) { return entry.path; }
void index_entry_set_stem(toolkit::index::Entry& entry, std::string value) { entry.path = std::move(value); }

std::string index_entry_phonemes_json(const toolkit::index::Entry& entry) {
  return toolkit::json::write_strings(entry.phonemes);
}

// The entry is changed only after the whole array reads, so a failing text leaves the old phones
// in place.
Result<void, IoError> index_entry_set_phonemes_json(toolkit::index::Entry& entry, const std::string& json) {
  auto phones = read_phones(json);
  if (!phones) return fail(std::move(phones).error());
  entry.phonemes = std::move(phones).value();
  return {};
}

Result<std::vector<toolkit::index::Entry>, IoError> index_entries_read(const std::vector<std::uint8_t>& bytes,
                                                                       const std::string& directory,
                                                                       const std::string& left_json,
                                                                       const std::string& right_json) {
  // Both context lists are read before the index bytes are touched. A failure in either returns
  // before the index is read.
  auto left = read_phones(left_json);
  if (!left) return fail(std::move(left).error());
  auto right = read_phones(right_json);
  if (!right) return fail(std::move(right).error());
  // The bytes are viewed as text without copying and without checking any encoding.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return toolkit::index::read(text, directory, *left, *right);
}

Result<std::string, IoError> index_append_suffix(const std::string& path, const std::string& suffix) {
  return toolkit::index::append_suffix(path, suffix);
}

}  // namespace talvo::python::api
