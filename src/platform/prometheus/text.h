#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/prometheus/metric.h"
#include "platform/prometheus/registry.h"

namespace brinmor::platform::prometheus {

// The content type of the text exposition format 0.0.4.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends the families in the text exposition format 0.0.4, in the order given (a gatherer
// sorts them): "# HELP" (when there is help) and "# TYPE" lines, then one line per sample;
// histograms as name_bucket{...,le="..."} lines up to le="+Inf", then name_sum and name_count.
void WriteText(std::string& out, const std::vector<MetricFamily>& families);

// Gathers and writes; a gathering error is returned instead of the text.
Result<std::string> GatherText(const Gatherer& gatherer);

// A sample value as the format writes it: the shortest text that reads back as the same
// number, in exponent form from 1e+06 up and below 1e-04 ("0.005", "100000", "1e+06",
// "1.5e-05"), "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);

}  // namespace brinmor::platform::prometheus
