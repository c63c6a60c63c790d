// Declaring a Python class. A binding file lists a class's members, each
// naming a small C++ function; this layer does everything else: matching the
// arguments, converting them, borrowing the object, refusing closed objects,
// calling the function, converting its result or raising its error, and
// releasing every borrow and reference. In spirit:
//
//     Class<hsmm::DurationParameters>("Duration")
//         .constructor<&duration_create>()
//         .method<"set_values", &duration_set_values, "values">()
//         .create();
//
// What a member does to its object is told by the first parameter of its
// function: `const V&` reads an open object (shared borrow), `V&` changes an
// open object (exclusive borrow), `std::optional<V>&` may also close it and
// `const std::optional<V>&` only looks whether it is open. The other
// parameters are the arguments, in order, one name each; a parameter of a
// class's value type (`const hsmm::StreamParameters&`) takes an object of that
// class (a `V&` borrows it exclusively, to change it), a
// `const callbacks::Function&` a callable, anything else a value
// converted by convert.h. A function returns a value, an optional value (None
// when absent), a Result (its error is raised), or nothing (None).
//
// Every call runs the same sequence, whose order callers can observe through
// the error a call with several faults raises: match the arguments; borrow the
// object; convert the arguments in order (an object argument must be of its
// class and is borrowed shared); refuse a closed object, then each closed
// object argument; check the callables; then the function's own work.
// Property setters convert their value before borrowing the object.
#pragma once

#include <Python.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/src/api/api.h"
#include "python/src/arguments.h"
#include "python/src/callbacks.h"
#include "python/src/classes.h"
#include "python/src/convert.h"
#include "python/src/object.h"

namespace talvo::python {

// A name given as a template argument, so that every member's names live in
// static storage and its call function knows them without a closure.
template <std::size_t N>
struct Name {
  char text[N]{};
  constexpr Name(const char (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
};

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};

// The object a member works on, told by its function's first parameter.
template <class P>
struct Receiver;
template <class V>
struct Receiver<const V&> {
  using Value = V;
  static constexpr Access access = Access::shared;
  static constexpr bool needs_open = true;
  static const V& get(Object<V>* object) { return *object->value; }
};
template <class V>
struct Receiver<V&> {
  using Value = V;
  static constexpr Access access = Access::exclusive;
  static constexpr bool needs_open = true;
  static V& get(Object<V>* object) { return *object->value; }
};
template <class V>
struct Receiver<std::optional<V>&> {
  using Value = V;
  static constexpr Access access = Access::exclusive;
  static constexpr bool needs_open = false;
  static std::optional<V>& get(Object<V>* object) { return object->value; }
};
template <class V>
struct Receiver<const std::optional<V>&> {
  using Value = V;
  static constexpr Access access = Access::shared;
  static constexpr bool needs_open = false;
  static const std::optional<V>& get(Object<V>* object) { return object->value; }
};

// One converted argument. `convert` runs in the conversion step, `open` in the
// closed-object step, `ready` in the callable step, `get` hands it over.
template <class T>
struct ValueSlot {
  T value{};
  bool convert(PyObject* object, const char* name) { return From<T>::convert(object, name, value); }
  bool open() const { return true; }
  bool ready() { return true; }
  T&& get() { return std::move(value); }
};

// An object argument, borrowed shared; exclusively (and handed over for
// changing) when the parameter is a `V&`.
template <class V, bool exclusive = false>
struct ObjectSlot {
  Object<V>* object = nullptr;
  Borrow borrow;

  bool convert(PyObject* argument, const char* name) {
    PyTypeObject* type = ClassOf<V>::type();
    if (!type) return false;
    if (!Py_IS_TYPE(argument, type)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got '%.200s'", name, type->tp_name,
                   Py_TYPE(argument)->tp_name);
      return false;
    }
    object = object_of<V>(argument);
    return borrow.acquire(object->borrow, exclusive ? Access::exclusive : Access::shared);
  }
  bool open() const {
    if (object->value) return true;
    api::consumed();
    return false;
  }
  bool ready() { return true; }
  std::conditional_t<exclusive, V&, const V&> get() { return *object->value; }
};

struct FunctionSlot {
  PyObject* object = nullptr;
  std::optional<callbacks::Function> function;

  bool convert(PyObject* argument, const char*) {
    object = argument;
    return true;
  }
  bool open() const { return true; }
  bool ready() {
    auto created = callbacks::Function::create(Ref::borrow(object));
    if (!created) {
      api::raise(created.error());
      return false;
    }
    function.emplace(std::move(created).value());
    return true;
  }
  const callbacks::Function& get() { return *function; }
};

template <class P, class D = std::remove_cvref_t<P>>
using SlotFor = std::conditional_t<Declared<D>, ObjectSlot<D, std::is_same_v<P, D&>>,
                                   std::conditional_t<std::is_same_v<D, callbacks::Function>, FunctionSlot,
                                                      ValueSlot<D>>>;

template <class Tuple>
struct SlotsOf;
template <class... P>
struct SlotsOf<std::tuple<P...>> {
  using Type = std::tuple<SlotFor<P>...>;
};

// The parameters after the receiver.
template <class Tuple>
struct Tail;
template <class First, class... Rest>
struct Tail<std::tuple<First, Rest...>> {
  using Type = std::tuple<Rest...>;
};

template <class Slots, std::size_t... I>
bool convert_slots(Slots& slots, PyObject* const* objects, const char* const* names, std::index_sequence<I...>) {
  return (std::get<I>(slots).convert(objects[I], names[I]) && ...);
}
template <class Slots, std::size_t... I>
bool open_slots(Slots& slots, std::index_sequence<I...>) {
  return (std::get<I>(slots).open() && ...);
}
template <class Slots, std::size_t... I>
bool ready_slots(Slots& slots, std::index_sequence<I...>) {
  return (std::get<I>(slots).ready() && ...);
}

// Calls F with the leading arguments (the receiver, if any) and the slots.
template <auto F, class Slots, std::size_t... I, class... Leading>
PyObject* invoke(Slots& slots, std::index_sequence<I...>, Leading&&... leading) {
  using R = typename Signature<decltype(F)>::Result;
  if constexpr (std::is_void_v<R>) {
    F(std::forward<Leading>(leading)..., std::get<I>(slots).get()...);
    return none();
  } else {
    return to_python(F(std::forward<Leading>(leading)..., std::get<I>(slots).get()...));
  }
}

// The text after the module prefix of a class's type name.
inline const char* short_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

// A member without receiver: a static method or a module function.
template <Name name, auto F, Name... args>
struct FreeCall {
  using Parameters = typename Signature<decltype(F)>::Args;
  using Slots = typename SlotsOf<Parameters>::Type;
  static constexpr std::array<const char*, sizeof...(args)> names{args.text...};
  static_assert(std::tuple_size_v<Slots> == sizeof...(args), "one argument name per parameter");

  static PyObject* call(PyObject*, PyObject* const* arguments, Py_ssize_t count, PyObject* kwnames) noexcept {
    return api::boundary<PyObject*>(nullptr, [&]() -> PyObject* {
      std::array<PyObject*, names.size()> objects{};
      if (!match_arguments(name.text, names, arguments, count, kwnames, objects.data())) return nullptr;
      Slots slots;
      constexpr auto sequence = std::make_index_sequence<names.size()>();
      if (!convert_slots(slots, objects.data(), names.data(), sequence)) return nullptr;
      if (!open_slots(slots, sequence) || !ready_slots(slots, sequence)) return nullptr;
      return invoke<F>(slots, sequence);
    });
  }
};

template <Name name, auto F, Name... args>
struct MethodCall {
  using Parameters = typename Signature<decltype(F)>::Args;
  using Self = Receiver<std::tuple_element_t<0, Parameters>>;
  using V = typename Self::Value;
  using Slots = typename SlotsOf<typename Tail<Parameters>::Type>::Type;
  static constexpr std::array<const char*, sizeof...(args)> names{args.text...};
  static_assert(std::tuple_size_v<Slots> == sizeof...(args), "one argument name per parameter");

  static PyObject* call(PyObject* self, PyObject* const* arguments, Py_ssize_t count, PyObject* kwnames) noexcept {
    return api::boundary<PyObject*>(nullptr, [&]() -> PyObject* {
      std::array<PyObject*, names.size()> objects{};
      if (!match_arguments(name.text, names, arguments, count, kwnames, objects.data())) return nullptr;
      Object<V>* object = object_of<V>(self);
      Borrow borrow;
      if (!borrow.acquire(object->borrow, Self::access)) return nullptr;
      Slots slots;
      constexpr auto sequence = std::make_index_sequence<names.size()>();
      if (!convert_slots(slots, objects.data(), names.data(), sequence)) return nullptr;
      if (Self::needs_open && !object->value) return api::consumed();
      if (!open_slots(slots, sequence) || !ready_slots(slots, sequence)) return nullptr;
      return invoke<F>(slots, sequence, Self::get(object));
    });
  }
};

template <class R>
struct Made {
  using Type = R;
};
template <class T, class E>
struct Made<Result<T, E>> {
  using Type = T;
};

template <auto F, Name... args>
struct ConstructorCall {
  using R = typename Signature<decltype(F)>::Result;
  using V = typename Made<R>::Type;
  using Slots = typename SlotsOf<typename Signature<decltype(F)>::Args>::Type;
  static constexpr std::array<const char*, sizeof...(args)> names{args.text...};
  static_assert(std::tuple_size_v<Slots> == sizeof...(args), "one argument name per parameter");

  static PyObject* call(PyTypeObject* type, PyObject* arguments, PyObject* keywords) noexcept {
    return api::boundary<PyObject*>(nullptr, [&]() -> PyObject* {
      std::array<PyObject*, names.size()> objects{};
      if (!match_arguments(short_name(type), names, arguments, keywords, objects.data())) return nullptr;
      Slots slots;
      constexpr auto sequence = std::make_index_sequence<names.size()>();
      if (!convert_slots(slots, objects.data(), names.data(), sequence)) return nullptr;
      if (!open_slots(slots, sequence) || !ready_slots(slots, sequence)) return nullptr;
      return [&]<std::size_t... I>(std::index_sequence<I...>) -> PyObject* {
        R made = F(std::get<I>(slots).get()...);
        if constexpr (is_result<R>) {
          if (!made) {
            api::raise(made.error());
            return nullptr;
          }
          return make_object<V>(type, std::move(made).value());
        } else {
          return make_object<V>(type, std::move(made));
        }
      }(sequence);
    });
  }
};

template <auto Get>
struct Getter {
  using Self = Receiver<std::tuple_element_t<0, typename Signature<decltype(Get)>::Args>>;
  using V = typename Self::Value;

  static PyObject* get(PyObject* self, void*) noexcept {
    return api::boundary<PyObject*>(nullptr, [&]() -> PyObject* {
      Object<V>* object = object_of<V>(self);
      Borrow borrow;
      if (!borrow.acquire(object->borrow, Self::access)) return nullptr;
      if (Self::needs_open && !object->value) return api::consumed();
      std::tuple<> slots;
      return invoke<Get>(slots, std::index_sequence<>(), Self::get(object));
    });
  }
};

// `argument` is the name a conversion error gives the new value.
template <auto Set, Name argument = "value">
struct Setter {
  using Parameters = typename Signature<decltype(Set)>::Args;
  using Self = Receiver<std::tuple_element_t<0, Parameters>>;
  using V = typename Self::Value;
  using Slots = std::tuple<SlotFor<std::tuple_element_t<1, Parameters>>>;

  static int set(PyObject* self, PyObject* value, void*) noexcept {
    return api::boundary<int>(-1, [&]() -> int {
      if (!value) {
        PyErr_SetString(PyExc_AttributeError, "property has no deleter");
        return -1;
      }
      Slots slots;
      const char* const names[] = {argument.text};
      constexpr auto sequence = std::make_index_sequence<1>();
      if (!convert_slots(slots, &value, names, sequence)) return -1;
      Object<V>* object = object_of<V>(self);
      Borrow borrow;
      if (!borrow.acquire(object->borrow, Self::access)) return -1;
      if (Self::needs_open && !object->value) {
        api::consumed();
        return -1;
      }
      if (!open_slots(slots, sequence) || !ready_slots(slots, sequence)) return -1;
      Ref result = Ref::steal(invoke<Set>(slots, sequence, Self::get(object)));
      return result ? 0 : -1;
    });
  }
};

// The members every class has.
template <class V>
void close_value(std::optional<V>& value) {
  value.reset();
}
template <class V>
bool closed_state(const std::optional<V>& value) {
  return !value.has_value();
}
template <class V>
V cloned_value(const V& value) {
  return value;
}

// Calls `make` the first time and returns its type ever after; a failed
// creation is tried again on the next request. A thread that has to wait for
// another thread's creation lets go of the interpreter lock while it waits,
// so that the creating thread can finish.
template <class Make>
PyTypeObject* create_once(Make make) {
  static std::mutex mutex;
  static PyTypeObject* type = nullptr;
  if (!mutex.try_lock()) {
    Py_BEGIN_ALLOW_THREADS
    mutex.lock();
    Py_END_ALLOW_THREADS
  }
  std::lock_guard lock(mutex, std::adopt_lock);
  if (!type) type = make();
  return type;
}

namespace detail {
// Raises RuntimeError naming the class, caused by the interpreter's error.
void raise_class_creation(const char* name);
}  // namespace detail

template <class V>
class Class {
 public:
  explicit Class(const char* name) : name_(std::string("talvo_rs.") + name), short_name_(name) {}

  template <auto F, Name... args>
  Class& constructor() {
    new_ = &ConstructorCall<F, args...>::call;
    signature_ = short_name_ + "(" + joined<args...>() + ")\n--\n\n";
    return *this;
  }

  template <Name name, auto F, Name... args>
  Class& method() {
    std::string doc = std::string(name.text) + "($self";
    if constexpr (sizeof...(args) > 0) doc += ", " + joined<args...>();
    methods_.push_back({name.text, reinterpret_cast<void (*)()>(&MethodCall<name, F, args...>::call),
                        METH_FASTCALL | METH_KEYWORDS, doc + ")\n--\n\n"});
    return *this;
  }

  template <Name name, auto F, Name... args>
  Class& static_method() {
    methods_.push_back({name.text, reinterpret_cast<void (*)()>(&FreeCall<name, F, args...>::call),
                        METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                        std::string(name.text) + "(" + joined<args...>() + ")\n--\n\n"});
    return *this;
  }

  // A read-only property, or a read-write one when a setter is given; the
  // setter's value is called `argument` in its conversion errors.
  template <Name name, auto Get, auto Set = nullptr, Name argument = "value">
  Class& property() {
    setter setter_function = nullptr;
    if constexpr (!std::is_same_v<decltype(Set), std::nullptr_t>) setter_function = &Setter<Set, argument>::set;
    properties_.push_back({name.text, &Getter<Get>::get, setter_function, nullptr, nullptr});
    return *this;
  }

  // For the classes whose values are not copied from Python.
  Class& without_cloned() {
    cloned_ = false;
    return *this;
  }

  // Creates the type object; nullptr with an exception set on failure.
  PyTypeObject* create() {
    method<"close", &close_value<V>>();
    method<"free", &close_value<V>>();
    property<"is_closed", &closed_state<V>>();
    if (cloned_) method<"cloned", &cloned_value<V>>();

    // A type refers to its method and property tables and their texts for
    // as long as it lives, which is until the process ends; so do these.
    auto* tables = new Tables;
    tables->name = name_;
    tables->doc = signature_;
    tables->entries = std::move(methods_);
    for (const MethodEntry& entry : tables->entries) {
      tables->methods.push_back({entry.name, reinterpret_cast<PyCFunction>(entry.function), entry.flags,
                                 entry.doc.c_str()});
    }
    tables->methods.push_back({nullptr, nullptr, 0, nullptr});
    tables->properties = std::move(properties_);
    tables->properties.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&destroy_object<V>)},
        {Py_tp_doc, const_cast<char*>(tables->doc.c_str())},
        {Py_tp_methods, tables->methods.data()},
        {Py_tp_getset, tables->properties.data()},
    };
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (new_) slots.push_back({Py_tp_new, reinterpret_cast<void*>(new_)});
    else flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    slots.push_back({0, nullptr});

    PyType_Spec type_spec{tables->name.c_str(), static_cast<int>(sizeof(Object<V>)), 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (!type) {
      detail::raise_class_creation(tables->name.c_str());
      return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(type);
  }

 private:
  struct MethodEntry {
    const char* name;
    void (*function)();
    int flags;
    std::string doc;
  };
  struct Tables {
    std::string name;
    std::string doc;
    std::vector<MethodEntry> entries;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> properties;
  };

  template <Name... args>
  static std::string joined() {
    std::string text;
    ((text += (text.empty() ? "" : ", "), text += args.text), ...);
    return text;
  }

  std::string name_;
  std::string short_name_;
  std::string signature_;
  newfunc new_ = nullptr;
  std::vector<MethodEntry> methods_;
  std::vector<PyGetSetDef> properties_;
  bool cloned_ = true;
};

// A module function: its definition lives as long as the process.
template <Name name, auto F, Name... args>
PyMethodDef* function() {
  static const std::string doc = std::string(name.text) + "(" + [] {
    std::string text;
    ((text += (text.empty() ? "" : ", "), text += args.text), ...);
    return text;
  }() + ")\n--\n\n";
  static PyMethodDef definition = {name.text,
                                   reinterpret_cast<PyCFunction>(
                                       reinterpret_cast<void (*)()>(&FreeCall<name, F, args...>::call)),
                                   METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  return &definition;
}

}  // namespace talvo::python
