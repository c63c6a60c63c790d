// The list classes: a Python class holding a sequence of the inner values of
// an element class. Each holds copies: `get` returns a new element object,
// `push` and `replace` store a copy of the element's value, checking nothing
// but its class and that it is open. A list class is one line:
//
//     list_class<hsmm::StreamParameters>("Streams").create()
//
// with the `replace` message and the element's argument name as further
// template arguments where they differ; a list with members of its own adds
// them to the returned declaration before `create()`.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/src/result.h"
#include "python/src/api/api.h"
#include "python/src/declare.h"

namespace talvo::python {

template <class E, Name out_of_range>
struct ListMembers {
  using List = std::vector<E>;

  static List create() { return {}; }
  static std::size_t length(const List& list) { return list.size(); }
  static std::optional<E> get(const List& list, std::size_t index) {
    if (index >= list.size()) return std::nullopt;
    return list[index];
  }
  static void push(List& list, const E& value) { list.push_back(value); }
  static Result<void, api::Message> replace(List& list, std::size_t index, const E& value) {
    if (index >= list.size()) return fail(api::Message{out_of_range.text});
    list[index] = value;
    return {};
  }
  static void clear(List& list) { list.clear(); }
};

template <class E, Name out_of_range = "collection index out of range", Name argument = "value">
Class<std::vector<E>> list_class(const char* name) {
  using Members = ListMembers<E, out_of_range>;
  Class<std::vector<E>> list(name);
  list.template constructor<&Members::create>()
      .template property<"length", &Members::length>()
      .template method<"get", &Members::get, "index">()
      .template method<"push", &Members::push, argument>()
      .template method<"replace", &Members::replace, "index", argument>()
      .template method<"clear", &Members::clear>();
  return list;
}

}  // namespace talvo::python
