// The Prometheus text exposition format, version 0.0.4: metric families with their HELP and
// TYPE lines, samples with escaped label values, numbers written the way Prometheus parses
// them (NaN, +Inf, -Inf, integers without an exponent), and a histogram whose observations
// take a few atomic additions and no lock, so it can sit on a busy path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrik {

// The Content-Type of an exposition.
inline constexpr const char* kPromContentType = "text/plain; version=0.0.4";

enum class PromType { kCounter, kGauge, kHistogram };

struct PromLabel {
  std::string_view name;
  std::string_view value;
};
using PromLabels = std::initializer_list<PromLabel>;

// Appends a label value with backslash, double quote and line feed escaped.
void appendPromLabelValue(std::string& out, std::string_view value);
// Appends a HELP text with backslash and line feed escaped.
void appendPromHelp(std::string& out, std::string_view help);
// Appends a sample value: "NaN", "+Inf", "-Inf", a whole number up to 2^53 in plain digits,
// anything else in the shortest form that reads back as the same double.
void appendPromNumber(std::string& out, double value);

// One exposition, written family by family. Names and label names are the caller's
// constants and are not checked; label values are escaped.
class PromText {
 public:
  // The HELP and TYPE lines that open a family; its samples follow.
  void family(std::string_view name, std::string_view help, PromType type);
  void sample(std::string_view name, PromLabels labels, double value);
  void sample(std::string_view name, double value) { sample(name, {}, value); }
  // The same with labels kept in a vector (built at run time).
  void sample(std::string_view name, const std::vector<PromLabel>& labels, double value);

  std::string& text() { return out_; }
  void reserve(size_t bytes) { out_.reserve(bytes); }

 private:
  void sampleWith(std::string_view name, std::span<const PromLabel> labels, double value);
  void sampleStart(std::string_view name);
  void label(bool first, const PromLabel& l);
  void sampleEnd(double value);

  std::string out_;
};

// A histogram of observations with fixed upper bounds. observe() is lock-free; write() reads
// each bucket once, so the count it shows always equals its +Inf bucket, while the sum may
// hold an observation whose bucket was read before it came.
class PromHistogram {
 public:
  // `bounds`: the buckets' upper bounds, ascending; +Inf is added by write().
  explicit PromHistogram(std::vector<double> bounds);
  void observe(double value);
  // The _bucket, _sum and _count samples of `name` (the family is the caller's).
  void write(PromText& out, std::string_view name, PromLabels labels = {}) const;

  uint64_t count() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double> bounds_;
  // Observations per bucket, not cumulative; the last one is above every bound.
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
  std::atomic<double> sum_{0};
};

}  // namespace tovrik
