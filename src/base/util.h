// Small helpers that belong to no concept of the tool's own: a scope guard, secure random
// numbers, symbols of libraries loaded at run time.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// Secure random numbers from getrandom(); dies with "failed to read random bytes: %v".
uint32_t randUint32();
// n secure random bytes, from the same source.
std::string randomBytes(size_t n);

// Runs a function when the scope ends, also when die() throws through it.
template <typename F>
struct ScopeGuard {
  F Fn;
  bool Active = true;
  explicit ScopeGuard(F f) : Fn(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (Active) Fn();
  }
};

// Looks a function up in a library opened with dlopen; false when it is missing.
template <typename F>
bool librarySymbol(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}
