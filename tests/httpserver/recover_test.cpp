// What the recover step logs of a failing handler: every thread, the failing one where it threw.
// The binary exports its symbols, so that the dump can name the handler's own function.
#include "httpserver/recover.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "client.hpp"
#include "httpserver/server.hpp"

namespace recover_test {

// Cold, so that the throw stays under the function's own name (see the consolelog test).
[[gnu::noinline, gnu::noclone, gnu::cold]] void FailInRecognisableFrame() {
  asm volatile("");
  throw std::runtime_error("the handler failed");
}

}  // namespace recover_test

namespace httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The message of the entry that holds marker, with its escapes undone.
std::string EntryMessage(const std::string& output, std::string_view marker) {
  const auto at = output.find(marker);
  if (at == std::string::npos) return {};
  std::string message;
  for (std::size_t i = at; i < output.size() && output[i] != '"'; ++i) {
    if (output[i] == '\\' && i + 1 < output.size()) {
      const char c = output[++i];
      message.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
    } else {
      message.push_back(output[i]);
    }
  }
  return message;
}

std::string Contents(std::FILE* f) {
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fileno(f), buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(Recover, DumpsEveryThreadTheFailingOneWhereItThrewWithinTheBuffer) {
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::tmpfile(), &std::fclose);
  Server server;
  server.SetOutput(fileno(out.get()));
  server.Use(Recover());
  server.GET("/fail", WrapHandler([](httpapi::ResponseWriter&, const httpapi::Request&) {
               recover_test::FailInRecognisableFrame();
             }));
  std::promise<unsigned short> listening;
  server.OnListening([&](std::string_view, unsigned short p) { listening.set_value(p); });
  std::thread run([&] { server.Start("127.0.0.1:0"); });
  const unsigned short port = listening.get_future().get();

  Client client(port);
  const auto reply = client.Get("/fail");
  server.Stop();
  run.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 500);

  const std::string prefix = "[PANIC RECOVER] the handler failed ";
  const std::string message = EntryMessage(Contents(out.get()), prefix);
  ASSERT_THAT(message, StartsWith(prefix + "thread "));
  const std::string dump = message.substr(prefix.size(), message.size() - prefix.size() - 1);
  EXPECT_LE(dump.size(), 4096u);
  const std::string failing = dump.substr(0, dump.find("\nthread "));
  EXPECT_THAT(failing, HasSubstr(" [running]:\n"));
  EXPECT_THAT(failing, HasSubstr("FailInRecognisableFrame")) << dump;
  // This test's own thread waits for the answer; the server's accept and serving loops run.
  EXPECT_THAT(dump, HasSubstr("\nthread ")) << dump;
  EXPECT_THAT(dump, HasSubstr(" [interrupted]:\n")) << dump;
}

}  // namespace
}  // namespace httpserver
