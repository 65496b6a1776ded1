// Timing helpers of the benchmark programs: a figure is the median of its runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

inline double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double timeMs(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
