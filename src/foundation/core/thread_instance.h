#pragma once

namespace brn {

// The calling thread's own T, made at its first use and destroyed when the
// thread exits. Get answers nullptr from the moment that destruction
// starts: a destructor that runs later in the thread's exit (another
// thread-local object freeing through T) finds none, rather than a T
// destroyed or made again. Each thread reaches only its own T.
template <typename T>
class TBRNThreadInstance {
 public:
  static T* Get() {
    if (gone_) return nullptr;
    thread_local Holder holder;
    return &holder.Value;
  }

 private:
  struct Holder {
    T Value;
    // Runs before Value's own destructor.
    ~Holder() { gone_ = true; }
  };
  static thread_local bool gone_;
};

template <typename T>
thread_local bool TBRNThreadInstance<T>::gone_ = false;

}  // namespace brn
