#pragma once

#include <type_traits>
#include <typeinfo>

namespace brn {

// dynamic_cast<T*>(object) for a call site that nearly always meets one
// concrete class Likely (derived from T, or by default T itself): that
// class is recognised by its type_info, a comparison of two name pointers
// in one program, before the cast's walk of the class hierarchy, which
// costs a few hundred instructions for a class deep in it. Any other class takes
// the cast, so the answer is always dynamic_cast's.
template <typename T, typename Likely = T, typename Base>
T* LikelyCast(Base* object) {
  static_assert(std::is_base_of_v<T, Likely>, "Likely must be a T");
  if (object == nullptr) return nullptr;
  if (typeid(*object) == typeid(Likely)) return static_cast<Likely*>(object);
  return dynamic_cast<T*>(object);
}

// dynamic_cast<T*>(object) for a call site that nearly always meets one
// concrete class Usual that is no T: an object of exactly that class has no
// T part, so it is answered nullptr by its type_info alone, sparing the
// failing cast, which walks the whole class hierarchy. Any other class
// takes the cast, so the answer is always dynamic_cast's.
template <typename T, typename Usual, typename Base>
T* UnlikelyCast(Base* object) {
  static_assert(!std::is_base_of_v<T, Usual>, "Usual must not be a T");
  if (object == nullptr) return nullptr;
  if (typeid(*object) == typeid(Usual)) return nullptr;
  return dynamic_cast<T*>(object);
}

}  // namespace brn
