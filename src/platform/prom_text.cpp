// The Prometheus text exposition writer and the lock-free histogram.
#include "platform/prom_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tovrik {

namespace {

// Builds exposition text by appending to one string: family() writes the two header lines, and
// each sample() overload goes through sampleWith(), which writes the name, the labels, then the
// number. The append helpers do the escaping and number formatting on that same string.
// PromHistogram counts observations in separate atomic buckets and turns them into cumulative
// samples only when write() hands them to a PromText. The caller must call family() before the
// samples that belong to it, since nothing here checks the order.
const char* typeName(PromType type) {
  switch (type) {
    case PromType::kCounter:
      return "counter";
    case PromType::kGauge:
      return "gauge";
    case PromType::kHistogram:
      return "histogram";
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn when a new
  // enumerator is not handled.
  return "untyped";
}

// Doubles hold every integer up to this exactly; beyond it digits would be invented.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

}  // namespace

void appendPromLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// Double quotes stay as they are, because HELP text is not quoted; a raw line feed would end the
// line early.
void appendPromHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void appendPromNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  std::to_chars_result r;
  // The range test also keeps the cast to int64_t defined; NaN and the infinities have already
  // returned above.
  if (value == std::trunc(value) && std::fabs(value) <= kExactIntegers) {
    // Plain digits rather than 1e+06: easier on the eye, and the same to every parser.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value);
  }
  // to_chars writes no terminating zero, so r.ptr is what marks the end of the digits.
  out.append(buf, r.ptr);
}

void PromText::family(std::string_view name, std::string_view help, PromType type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendPromHelp(out_, help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += typeName(type);
  out_ += '\n';
}

void PromText::sampleStart(std::string_view name) {
  out_ += name;
}

void PromText::label(bool first, const PromLabel& l) {
  out_ += first ? '{' : ',';
  out_ += l.name;
  out_ += "=\"";
  appendPromLabelValue(out_, l.value);
  out_ += '"';
}

void PromText::sampleEnd(double value) {
  out_ += ' ';
  appendPromNumber(out_, value);
  out_ += '\n';
}

void PromText::sample(std::string_view name, PromLabels labels, double value) {
  sampleWith(name, std::span<const PromLabel>(labels.begin(), labels.size()), value);
}

void PromText::sample(std::string_view name, const std::vector<PromLabel>& labels, double value) {
  sampleWith(name, labels, value);
}

void PromText::sampleWith(std::string_view name, std::span<const PromLabel> labels,
                          double value) {
  sampleStart(name);
  bool first = true;
  for (const PromLabel& l : labels) {
    label(first, l);
    first = false;
  }
  // Still true when there were no labels: no brace was opened, and the sample reads "name value".
  if (!first) out_ += '}';
  sampleEnd(value);
}

// bounds_ is declared before buckets_, so its size is known here; make_unique starts each counter
// at zero.
PromHistogram::PromHistogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

// With bounds 0.1, 0.5 and 1, a value of 0.5 lands in bucket 1 and a value of 2 in bucket 3, the
// extra one.
void PromHistogram::observe(double value) {
  // The first bucket whose bound is not below the value ("le"); past the last, +Inf.
  const size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

uint64_t PromHistogram::count() const {
  uint64_t n = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) n += buckets_[i].load(std::memory_order_relaxed);
  return n;
}

void PromHistogram::write(PromText& out, std::string_view name, PromLabels labels) const {
  const std::string bucket = std::string(name) + "_bucket";
  std::vector<PromLabel> withLe(labels.begin(), labels.end());
  withLe.push_back({"le", ""});
  std::string le;
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Stored counts 2, 3, 1 come out as 2, 5, 6.
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    le.clear();
    appendPromNumber(le, i < bounds_.size() ? bounds_[i] : INFINITY);
    // The label only views `le`, so it is set again after each rewrite, which may change the
    // length or move the buffer.
    withLe.back().value = le;
    out.sample(bucket, withLe, static_cast<double>(cumulative));
  }
  const std::vector<PromLabel> plain(labels.begin(), labels.end());
  out.sample(std::string(name) + "_sum", plain, sum());
  out.sample(std::string(name) + "_count", plain, static_cast<double>(cumulative));
}

}  // namespace tovrik
