// A value that can only be reached with its lock held.
//
//   Locked<Settings> settings;
//   settings.lock()->device_name = "x";
//   auto copy = *settings.lock();
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace brisvane {

// Holds the unique_lock for its whole life, so the pointer it hands out may only be used while the
// guard exists.
template <class T, class Mutex>
class LockedGuard {
 public:
  LockedGuard(T& value, Mutex& m) : value_(&value), lock_(m) {}
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_;
  std::unique_lock<Mutex> lock_;
};

template <class T>
class Locked {
 public:
  Locked() = default;
  template <class... Args>
  explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Locked(T value) : value_(std::move(value)) {}

  // Each call locks. A second lock() from the same thread while a guard is alive is undefined for
  // std::mutex.
  LockedGuard<T, std::mutex> lock() { return {value_, mutex_}; }
  LockedGuard<const T, std::mutex> lock() const { return {value_, mutex_}; }
  // The copy is made inside the full expression, before the temporary guard unlocks.
  T snapshot() const { return *lock(); }

 private:
  // Mutable so that the const lock() and read() can take it.
  mutable std::mutex mutex_;
  T value_{};
};

// Many readers or one writer.
template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}

  class ReadGuard {
   public:
    // A shared_lock, so any number of ReadGuards can coexist while no writer holds the mutex.
    ReadGuard(const T& v, std::shared_mutex& m) : value_(&v), lock_(m) {}
    const T* operator->() const { return value_; }
    const T& operator*() const { return *value_; }

   private:
    const T* value_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  ReadGuard read() const { return {value_, mutex_}; }
  // Reuses LockedGuard, whose unique_lock takes the shared_mutex exclusively.
  LockedGuard<T, std::shared_mutex> write() { return {value_, mutex_}; }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace brisvane
