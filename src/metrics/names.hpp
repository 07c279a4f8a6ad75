// Checks of metric names, label names and label values, and the quoting used in error texts.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "metrics/model.hpp"

namespace metrics::detail {

// One letter, "_" or ":", then letters, digits, "_" or ":".
bool IsValidMetricName(std::string_view name);
// One letter or "_", then letters, digits or "_"; "__" is reserved as a prefix.
bool IsValidLabelName(std::string_view name);

// The text in double quotes with quotes, backslashes, control characters and bytes that are not
// UTF-8 escaped, so that an error text stays readable whatever the input was.
std::string Quote(std::string_view text);

// {name="value",...} as error texts show a sample's labels.
std::string LabelsText(std::span<const LabelPair> labels);

const char* TypeName(MetricType type);

}  // namespace metrics::detail
