/*
 * Writes gathered families in the Prometheus text format. GatherText runs a gatherer and passes
 * its families to WriteText, which appends to the caller's string through the helpers for labels,
 * escaping and numbers. Families and metrics are written in the order given, so sorting is up to
 * the gatherer.
 */
#include "platform/prometheus/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brinmor::platform::prometheus {
namespace {

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision argument, to_chars gives the shortest digits that read back as the same
  // double. The code below only moves the decimal point, so no precision is lost.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Exponents from -4 to 5 are written out in full: 100000 stays "100000", while 1000000 becomes
  // "1e+06".
  if (exp < -4 || exp >= 6) {
    out += sci;  // d[.ddd]e±XX, as shortest
    return;
  }
  bool negative = mantissa.starts_with('-');
  if (negative) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (exp < 0) {
    out += "0.";
    // For 0.00025 the scientific form is 2.5e-04, so three zeros go between "0." and the digits
    // "25".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  // Too few digits for the integer part are padded with zeros: 100 is 1e+02, so "1" gets two
  // zeros. 1234.5 has five digits and int_len 4, and is split below.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    return;
  }
  out.append(digits, 0, int_len);
  out += '.';
  out.append(digits, int_len);
}

// With quote false, as for HELP text, double quotes stay as they are; label values stand inside
// quotes and need them escaped. A raw newline would end the line early in both.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// {a="1",b="2"} with an optional extra pair (le) last; nothing when there are no pairs.
void AppendLabels(std::string& out, const std::vector<LabelPair>& labels, std::string_view extra_name = {},
                  double extra_value = 0) {
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (const LabelPair& l : labels) {
    if (!first) out += ',';
    first = false;
    out += l.Name;
    out += "=\"";
    AppendEscaped(out, l.Value, true);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    AppendFloat(out, extra_value);
    out += '"';
  }
  out += '}';
}

void AppendSample(std::string& out, std::string_view name, std::string_view suffix, const std::vector<LabelPair>& labels,
                  double value) {
  out += name;
  out += suffix;
  AppendLabels(out, labels);
  out += ' ';
  AppendFloat(out, value);
  out += '\n';
}

}  // namespace

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

void WriteText(std::string& out, const std::vector<MetricFamily>& families) {
  for (const MetricFamily& f : families) {
    if (f.Metrics.empty()) continue;
    if (!f.Help.empty()) {
      out += "# HELP ";
      out += f.Name;
      out += ' ';
      AppendEscaped(out, f.Help, false);
      out += '\n';
    }
    out += "# TYPE ";
    out += f.Name;
    out += ' ';
    out += TypeName(f.Type);
    out += '\n';
    for (const Metric& m : f.Metrics) {
      if (f.Type != MetricType::kHistogram) {
        AppendSample(out, f.Name, "", m.Labels, m.Value);
        continue;
      }
      for (const Bucket& b : m.Buckets) {
        out += f.Name;
        out += "_bucket";
        AppendLabels(out, m.Labels, "le", b.UpperBound);
        out += ' ';
        AppendFloat(out, static_cast<double>(b.CumulativeCount));
        out += '\n';
      }
      out += f.Name;
      out += "_bucket";
      // The +Inf bucket is not stored in Buckets. It is written last with the total count, which
      // includes observations above the highest bound.
      AppendLabels(out, m.Labels, "le", INFINITY);
      out += ' ';
      AppendFloat(out, static_cast<double>(m.Count));
      out += '\n';
      AppendSample(out, f.Name, "_sum", m.Labels, m.Sum);
      AppendSample(out, f.Name, "_count", m.Labels, static_cast<double>(m.Count));
    }
  }
}

Result<std::string> GatherText(const Gatherer& gatherer) {
  Gathered g = gatherer.Gather();
  // On an error no text is returned, even if some families were gathered. A caller that wants
  // partial output can use Gather and WriteText directly.
  if (g.Error) return g.Error;
  std::string out;
  WriteText(out, g.Families);
  return out;
}

}  // namespace brinmor::platform::prometheus
