// The project's error values. Every fallible operation of the libraries
// returns one of these inside a Result:
//
// - ModelError: the HSMM library's error, and the toolkit's for model
//   definitions, initialization and training. One fixed text.
// - SignalError: the signal library's error, and the toolkit's for audio
//   preparation and feature extraction. One fixed text.
// - IoError: the I/O-style error with a kind (bad arguments, bad content,
//   a missing in-memory file, other, memory, early end of content) or an operating-system error
//   with its errno code.
//
// Fixed texts are string literals: the error keeps a view, never a copy.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace talvo {

struct ModelError {
  std::string_view message;

  std::string display() const { return std::string(message); }
  friend bool operator==(const ModelError&, const ModelError&) = default;
};

struct SignalError {
  std::string_view message;

  std::string display() const { return std::string(message); }
  friend bool operator==(const SignalError&, const SignalError&) = default;
};

enum class IoKind {
  invalid_input,  // the caller's arguments are wrong
  invalid_data,   // the content read is wrong
  not_found,      // a named in-memory file is absent
  other,
  out_of_memory,
  os,  // an operating-system failure; `os_code` holds its errno value
  unexpected_eof,  // the content ended before a fixed-size read was filled
};

struct IoError {
  IoKind kind = IoKind::other;
  std::string message;
  int os_code = 0;

  static IoError invalid_input(std::string message) { return {IoKind::invalid_input, std::move(message)}; }
  static IoError invalid_data(std::string message) { return {IoKind::invalid_data, std::move(message)}; }
  static IoError not_found(std::string message) { return {IoKind::not_found, std::move(message)}; }
  static IoError other(std::string message) { return {IoKind::other, std::move(message)}; }
  static IoError out_of_memory(std::string message) { return {IoKind::out_of_memory, std::move(message)}; }
  static IoError unexpected_eof(std::string message) { return {IoKind::unexpected_eof, std::move(message)}; }

  // The system's description of errno `code`; display() adds " (os error N)".
  static IoError from_os(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which need not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return {IoKind::os, std::string(text), code};
  }

  std::string display() const {
    if (kind == IoKind::os) return message + " (os error " + std::to_string(os_code) + ")";
    return message;
  }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace talvo
