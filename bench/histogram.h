#pragma once
// Latency histogram: log-linear buckets over microseconds, 32 sub-buckets
// per power of two (values are kept within about 3 %), from 1 µs to about
// 2^40 µs. Not thread-safe: each thread records into its own and the
// results are merged.
#include <array>
#include <bit>
#include <cstdint>

namespace artshow::bench {

class Histogram {
 public:
  static constexpr int kSubBits = 5;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kMaxExp = 40;
  static constexpr int kBuckets = (kMaxExp + 1) * kSub;

  void Record(std::uint64_t micros) {
    ++counts_[Index(micros)];
    ++total_;
    if (micros > max_) max_ = micros;
  }

  void Merge(const Histogram& other) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    if (other.max_ > max_) max_ = other.max_;
  }

  std::uint64_t Count() const { return total_; }
  std::uint64_t Max() const { return max_; }

  // The value at quantile q (0..1): the middle of the bucket holding it.
  double Quantile(double q) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_));
    if (rank >= total_) rank = total_ - 1;
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen > rank) return Middle(i);
    }
    return static_cast<double>(max_);
  }

 private:
  // Values below kSub each have a bucket of their own; above, the top
  // kSubBits + 1 bits pick the bucket.
  static int Index(std::uint64_t v) {
    if (v < kSub) return static_cast<int>(v);
    int exp = std::bit_width(v) - 1 - kSubBits;  // >= 0
    if (exp >= kMaxExp) return kBuckets - 1;
    const auto sub = static_cast<int>((v >> exp) - kSub);  // 0..kSub-1
    return (exp + 1) * kSub + sub;
  }

  static double Middle(int index) {
    if (index < kSub) return index;
    const int exp = index / kSub - 1;
    const int sub = index % kSub;
    const double low = static_cast<double>(static_cast<std::uint64_t>(kSub + sub) << exp);
    const double width = static_cast<double>(std::uint64_t{1} << exp);
    return low + width / 2;
  }

  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace artshow::bench
