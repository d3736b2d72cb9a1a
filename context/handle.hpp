#pragma once
// Owning handles for C resources: one move-only owner per handle, released by the C
// library's own function, so no free or cleanup call is written by hand.
#include <utility>

namespace pk {

// Unique<T, Release>: move-only owner of a `T*` released with `Release(T*)`.
// e.g. `using CurlList = Unique<curl_slist, curl_slist_free_all>;`
template <class T, auto Release>
class Unique {
 public:
  Unique() noexcept = default;
  explicit Unique(T* p) noexcept : p_(p) {}
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  Unique(Unique&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Unique& operator=(Unique&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Unique() { reset(); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) noexcept {
    if (T* old = std::exchange(p_, p)) Release(old);
  }
  // For C out-parameters (`GError** error`, `char** part`): the old value is released first.
  T** out() noexcept {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// For C callbacks that free a `void*` they were handed: deletes it as a `T`.
template <class T>
void delete_as(void* p) noexcept {
  delete static_cast<T*>(p);
}

}  // namespace pk
