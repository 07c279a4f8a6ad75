// A request and a response writer without a network: headers in, status, headers and the body
// (each write apart) out.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "httpapi/httpapi.hpp"

namespace exposition::testing {

// Header names match without regard to ASCII case: 'A' (65) plus 32 is 'a' (97), and other bytes
// compare as they are. The size check comes first because the loop indexes b by a's length.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class FakeRequest final : public httpapi::Request {
 public:
  explicit FakeRequest(std::vector<std::pair<std::string, std::string>> headers = {})
      : headers_(std::move(headers)) {}

  std::string_view Method() const override { return "GET"; }
  std::string_view Target() const override { return "/metrics"; }
  // The first matching entry wins, so a repeated header hides its later values. The view points
  // into headers_ and lasts only as long as this request.
  std::optional<std::string_view> Header(std::string_view name) const override {
    for (const auto& [n, v] : headers_) {
      if (SameName(n, name)) return v;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
};

class FakeResponse final : public httpapi::ResponseWriter {
 public:
  // Writes after the first fail_after ones fail, as when the client has gone.
  explicit FakeResponse(std::size_t fail_after = static_cast<std::size_t>(-1))
      : fail_after_(fail_after) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (status) return;
    // Removing the old entry first keeps one value per name; a replaced header moves to the end.
    DelHeader(name);
    headers.emplace_back(name, value);
  }
  void DelHeader(std::string_view name) override {
    if (status) return;
    std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
  }
  std::optional<std::string_view> GetHeader(std::string_view name) const override {
    for (const auto& [n, v] : headers) {
      if (SameName(n, name)) return v;
    }
    return std::nullopt;
  }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  // The status becomes 200 before the failure check, so a refused write still commits it. Only
  // accepted writes count: with fail_after 1 the first passes, the second finds writes at 1 and
  // fails, and so do later ones.
  errors::Status Write(std::span<const char> bytes) override {
    if (!status) status = 200;
    // Runs before the limit check, so the hook also sees writes that then fail, and it can hold
    // the caller inside a write.
    if (on_write) on_write();
    if (writes >= fail_after_) return errors::Fail("write: connection reset by peer");
    ++writes;
    body.append(bytes.data(), bytes.size());
    return {};
  }
  errors::Status Flush() override { return {}; }

  std::optional<std::string> Header(std::string_view name) const {
    if (auto v = GetHeader(name)) return std::string(*v);
    return std::nullopt;
  }

  std::optional<int> status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t writes = 0;
  std::function<void()> on_write;

 private:
  std::size_t fail_after_;
};

}  // namespace exposition::testing
