// The HTTP server as the exporter runs it, with a stand-in for the metrics handler: a fixed
// text body of about 5 KiB, streamed in pieces of up to 4 KiB with a flush after each, gzip at
// level 6 when the client accepts it, compressors from a pool.
//
//   httpserver_bench_server [address [idle [threads]]]
//                                            serve on address (default 127.0.0.1:19555),
//                                            keeping at most idle compressors (default 4), on
//                                            so many threads (default 0: the server's choice)
//   httpserver_bench_server --body           print the body, for a static copy
#include <malloc.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/recover.hpp"
#include "httpserver/server.hpp"

namespace {

constexpr std::size_t kPiece = 4096;

// Sixty samples in the exposition's text form, about 5 KiB like a scrape of the exporter.
std::string Body() {
  static constexpr const char* kFamilies[][2] = {
      {"siemens_pac3100_active_power", "Active power in W"},
      {"siemens_pac3100_apparent_power", "Apparent power in VA"},
      {"siemens_pac3100_current", "Current in A"},
      {"siemens_pac3100_frequency", "Frequency in Hz"},
      {"siemens_pac3100_voltage", "Voltage in V"},
  };
  std::string body;
  for (const auto& [name, help] : kFamilies) {
    body.append("# HELP ").append(name).append(" ").append(help).append("\n");
    body.append("# TYPE ").append(name).append(" gauge\n");
    for (const char* device : {"device0", "device1"}) {
      for (const char* phase : {"A", "B", "C", "A_N", "B_N", "C_N"}) {
        body.append(name).append("{device=\"").append(device).append("\",phase=\"");
        body.append(phase).append("\"} 230.1999969482422\n");
      }
    }
  }
  return body;
}

// Deflate state is some 256 KiB; taken from a pool rather than set up per request, which would
// fault it in anew each time. As in the exporter's handler, only a few stay idle after a burst.
class GzipPool {
 public:
  explicit GzipPool(std::size_t max_idle) : max_idle_(max_idle) {}

  struct Stream {
    z_stream z{};
    Stream() { deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); }
    ~Stream() { deflateEnd(&z); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
  };

  std::unique_ptr<Stream> Take() {
    const std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<Stream>();
    auto stream = std::move(free_.back());
    free_.pop_back();
    return stream;
  }
  void Give(std::unique_ptr<Stream> stream) {
    deflateReset(&stream->z);
    const std::lock_guard lock(mu_);
    if (free_.size() < max_idle_) free_.push_back(std::move(stream));
  }

 private:
  const std::size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Stream>> free_;
};

bool AcceptsGzip(const httpapi::Request& r) {
  const auto value = r.Header("Accept-Encoding");
  return value && value->find("gzip") != std::string_view::npos;
}

void WriteGzip(GzipPool& pool, httpapi::ResponseWriter& w, std::string_view body) {
  auto stream = pool.Take();
  char out[kPiece];
  for (std::size_t at = 0; at <= body.size(); at += kPiece) {
    const std::string_view piece = body.substr(std::min(at, body.size()), kPiece);
    const bool last = at + kPiece >= body.size();
    stream->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream->z.avail_in = static_cast<uInt>(piece.size());
    do {
      stream->z.next_out = reinterpret_cast<Bytef*>(out);
      stream->z.avail_out = sizeof out;
      deflate(&stream->z, last ? Z_FINISH : Z_NO_FLUSH);
      const std::size_t n = sizeof out - stream->z.avail_out;
      if (n > 0 && !w.Write(std::span<const char>(out, n))) break;
    } while (stream->z.avail_out == 0);
    static_cast<void>(w.Flush());
    if (last) break;
  }
  pool.Give(std::move(stream));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string body = Body();
  if (argc > 1 && std::string_view(argv[1]) == "--body") {
    std::fwrite(body.data(), 1, body.size(), stdout);
    return 0;
  }
  mallopt(M_ARENA_MAX, 2);  // as the exporter does
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1:19555";
  const std::size_t idle = argc > 2 ? std::stoul(argv[2]) : 4;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 0;

  auto pool = std::make_shared<GzipPool>(idle);
  httpserver::Server server;
  server.SetThreads(threads);
  server.OnMemoryFreed([] { ::malloc_trim(0); });
  server.Use(httpserver::Recover());
  server.GET("/metrics", httpserver::WrapHandler([&body, pool](httpapi::ResponseWriter& w,
                                                               const httpapi::Request& r) {
               w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
               if (AcceptsGzip(r)) {
                 w.SetHeader("Content-Encoding", "gzip");
                 WriteGzip(*pool, w, body);
                 return;
               }
               for (std::size_t at = 0; at < body.size(); at += kPiece) {
                 const std::string_view piece = std::string_view(body).substr(at, kPiece);
                 if (!w.Write(std::span<const char>(piece.data(), piece.size()))) return;
                 static_cast<void>(w.Flush());
               }
             }));
  const errors::Error err = server.Start(address);
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}
