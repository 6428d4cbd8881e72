// The median the benchmarks print of their runs.
#ifndef KESTRUNE_BENCH_MEDIAN_H_
#define KESTRUNE_BENCH_MEDIAN_H_

#include <algorithm>
#include <vector>

namespace kestrune::bench {

// The middle of `values` once sorted; of an even count, the upper of the two
// middle ones. `values` must not be empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace kestrune::bench

#endif  // KESTRUNE_BENCH_MEDIAN_H_
