// What IndexEntry and IndexEntries do with their values: an entry is a
// feature path (held as text) with its phone list, which crosses into Python
// as a JSON array of strings; a list of entries is read from index text with
// context phones put around every line's phones. Also the feature file name
// of an index path (`index_append_suffix`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "toolkit/src/index.h"

namespace talvo::python::api {

// IndexEntry
Result<toolkit::index::Entry, IoError> index_entry_create(std::string stem, const std::string& phonemes_json);
std::string index_entry_stem(const toolkit::index::Entry& entry);
void index_entry_set_stem(toolkit::index::Entry& entry, std::string value);
std::string index_entry_phonemes_json(const toolkit::index::Entry& entry);
Result<void, IoError> index_entry_set_phonemes_json(toolkit::index::Entry& entry, const std::string& json);

// IndexEntries
Result<std::vector<toolkit::index::Entry>, IoError> index_entries_read(const std::vector<std::uint8_t>& bytes,
                                                                       const std::string& directory,
                                                                       const std::string& left_json,
                                                                       const std::string& right_json);

// index_append_suffix
Result<std::string, IoError> index_append_suffix(const std::string& path, const std::string& suffix);

}  // namespace talvo::python::api
