// From a request target to the path that routing compares. Pure functions of their bytes.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace httpserver {

struct RoutePath {
  std::string path;        // what routing compares, byte for byte
  std::string_view query;  // the raw query string, without "?"; a view into the target
};

// Splits the target into path and query and picks the path to route by: the decoded path,
// unless the client encoded it differently from the canonical encoding of that decoded path,
// in which case its raw form is routed ("/%6Detrics" stays "/%6Detrics"). Accepts the
// origin form, the absolute form ("http://host/metrics"), "*", and the authority form for
// CONNECT. Fails for a target that is not a request URI (a bad percent escape, a relative path).
errors::Result<RoutePath> ChoosePath(std::string_view method, std::string_view target);

// Percent-decoding of a path ("+" stays "+"); fails on "%" not followed by two hex digits.
errors::Result<std::string> UnescapePath(std::string_view raw);

// The canonical encoding of a decoded path: everything but letters, digits, "-._~" and
// "$&+,/:;=@" as "%XX" with upper-case hex digits.
std::string EscapePath(std::string_view path);

// Whether the query string holds a parameter of this name, with or without a value. Pairs
// are separated by "&"; a pair holding ";" or a bad escape is skipped; "+" decodes to a blank.
bool HasQueryParam(std::string_view query, std::string_view name);

}  // namespace httpserver
