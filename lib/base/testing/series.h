#pragma once

// Benchmark figures: repeated measurements of one quantity, reported as the median and the range
// (runs on a shared machine vary too much for a mean to mean much).

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qtb::testing {

struct Series {
  std::vector<double> values;

  void Add(double value) { values.push_back(value); }
  // The middle value (the upper one of the two middles for an even count).
  double Median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double Min() const {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  }
  double Max() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
  // "median [min .. max] unit (n runs)", with the given printf precision.
  std::string Text(const char* unit, int precision = 1) const {
    char out[160];
    std::snprintf(out, sizeof out, "%.*f %s [%.*f .. %.*f] (%zu runs)", precision, Median(), unit,
                  precision, Min(), precision, Max(), values.size());
    return out;
  }
};

}  // namespace qtb::testing
