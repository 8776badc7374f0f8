#pragma once
// Poisoning-tolerant locking. Every mutex of the launcher is a Guarded<T> taken through lock_or_recover.
//
// A lock becomes "poisoned" when an exception that started while it was held unwinds through the holder's
// Guard. The launcher never gives up such a lock: each later acquisition writes one error record
//     [lock] verrou empoisonne sur <type name> : reprise de l'etat
// and hands out the value exactly as the failed holder left it. The mark is never cleared.
//
//     core::Guarded<Settings> settings{...};
//     auto g = core::lock_or_recover(settings);
//     g->theme = "dark";

#include <atomic>
#include <concepts>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace core {

namespace detail {
// Demangled C++ name of a type_info name; the raw name when demangling fails.
std::string demangle_type_name(const char* mangled);
// Writes the poisoned-lock error record. Never throws.
void report_poisoned_lock(std::string_view type_name) noexcept;
}  // namespace detail

// Name used for T in the poisoned-lock record. Specialise it for the launcher's own records, e.g.
//   template <> struct core::LockTypeName<AppStore> {
//     static std::string_view value() { return "vexil_client_lib::store::AppStore"; } };
template <class T>
struct LockTypeName {
  static std::string_view value() {
    static const std::string name = detail::demangle_type_name(typeid(T).name());
    return name;
  }
};

template <class T>
class Guard;
template <class T>
class Guarded;
template <class T>
Guard<T> lock_or_recover(Guarded<T>& guarded);

// A mutex around one value, with a poisoned mark. Neither copyable nor movable.
template <class T>
class Guarded {
 public:
  template <class... A>
    requires std::constructible_from<T, A...>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // True once a holder failed while holding the lock; stays true for the life of the process.
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class Guard<T>;

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// Proof of holding a Guarded<T>'s lock. Move-only; destruction unlocks. When destroyed by an exception that
// was thrown after the lock was taken (std::uncaught_exceptions() grew since taking), it marks the lock
// poisoned. A thread that was already unwinding when it took the lock does not poison it by releasing.
template <class T>
class [[nodiscard]] Guard {
 public:
  Guard(Guard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), unwinding_at_take_(other.unwinding_at_take_) {}

  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      unwinding_at_take_ = other.unwinding_at_take_;
    }
    return *this;
  }

  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  ~Guard() { release(); }

  T& operator*() const noexcept { return owner_->value_; }
  T* operator->() const noexcept { return &owner_->value_; }

 private:
  friend Guard<T> lock_or_recover<T>(Guarded<T>& guarded);

  explicit Guard(Guarded<T>& owner) : owner_(&owner) {
    owner_->mutex_.lock();
    unwinding_at_take_ = std::uncaught_exceptions();
  }

  void release() noexcept {
    if (owner_ == nullptr) return;
    if (std::uncaught_exceptions() > unwinding_at_take_) {
      owner_->poisoned_.store(true, std::memory_order_release);
    }
    owner_->mutex_.unlock();
    owner_ = nullptr;
  }

  Guarded<T>* owner_;
  int unwinding_at_take_ = 0;
};

// Takes the lock, waiting as long as it takes. Never fails: a poisoned lock is reported once per acquisition
// (error record naming LockTypeName<T>) and returned as it was left.
template <class T>
Guard<T> lock_or_recover(Guarded<T>& guarded) {
  Guard<T> guard(guarded);
  if (guarded.poisoned()) detail::report_poisoned_lock(LockTypeName<T>::value());
  return guard;
}

}  // namespace core
