// A whole page in Debian's Chromium, as a user meets it: one HTML page with
// 3 style sheets, 5 scripts, 45 images and 7 fonts (61 responses, about
// 1.9 MB) from an nginx origin behind a relay that delays every byte by
// 10 ms each way, loaded from fresh names
//   - directly over HTTP/2 (what real sites give the browser),
//   - directly over HTTP/1.1 (the browser with HTTP/2 off: the protocol of
//     both of the bridge's legs),
//   - through the bridge in its default mode (PAC file, in-app authority,
//     automatic pieces), its names read from a local Ulvo network of three
//     anvil providers.
// Each name is loaded cold (a name the running browser has not met: no
// connections to it yet; the cache is off) and then reloaded (warm: the
// browser's connections kept).
// The three ways take turns name by name, so a burst of other load on the
// machine hits all of them alike. Printed: medians of the load event and of
// the first byte of the HTML, the origin connections each load opened, the
// bridge's CPU per load, and ratios to direct HTTP/1.1.
//
//   build/bench/bench/page_bench [--names N]
//
// Needs root (port 443), nginx, Node.js and Chromium (scripts/setup).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "altls/authority/localca.h"
#include "altls/service.h"
#include "bench/harness.h"
#include "bench/localnet.h"
#include "support/testsupport.h"

namespace {

using namespace tavro;
using namespace tavro::bench;
using nlohmann::json;

constexpr auto kDelay = std::chrono::milliseconds(10);

std::string PageName(int i) { return "page" + std::to_string(i) + ".ulvo"; }

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::string SpkiHash(const std::string& spkiDER) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spkiDER.data()), spkiDER.size(), d);
  return Base64(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// A valid 24-bit BMP of about `bytes` bytes (the browser decodes it).
std::string Bitmap(size_t bytes, uint32_t seed) {
  const int w = 100;
  const int row = w * 3;  // a multiple of 4
  const int h = static_cast<int>(std::max<size_t>(1, (bytes - 54) / row));
  std::string px = tavro::testing::PseudoRandomBytes(size_t(row) * h, seed);
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  std::string out = "BM" + le(54 + px.size(), 4) + le(0, 4) + le(54, 4);
  out += le(40, 4) + le(w, 4) + le(h, 4) + le(1, 2) + le(24, 2) + le(0, 4) + le(px.size(), 4) + le(2835, 4) +
         le(2835, 4) + le(0, 4) + le(0, 4);
  return out + px;
}

// Text of `bytes` bytes made of comment lines, then `tail`.
std::string Filler(size_t bytes, const std::string& open, const std::string& close, const std::string& tail) {
  std::string out;
  const std::string line = open + " filler line of a page that is about as large as a real one " + close + "\n";
  while (out.size() + line.size() + tail.size() < bytes) out += line;
  return out + tail;
}

// Writes the page: index.html, css/0..2.css, js/0..4.js, img/0..44.bmp,
// font/0..6.woff2 (the fonts are used by the style sheets, so the browser
// fetches them; their bytes are not a real font, which it then ignores).
void WritePage(const std::filesystem::path& www) {
  for (const char* d : {"css", "js", "img", "font"}) std::filesystem::create_directories(www / d);
  std::string body;
  for (int i = 0; i < 3; ++i) {
    std::string css;
    for (int f = i; f < 7; f += 3) {
      css += "@font-face { font-family: f" + std::to_string(f) + "; src: url(/font/" + std::to_string(f) +
             ".woff2) format('woff2'); }\n.t" + std::to_string(f) + " { font-family: f" + std::to_string(f) +
             ", sans-serif; }\n";
    }
    WriteFile(www / "css" / (std::to_string(i) + ".css"), Filler(12000, "/*", "*/", css));
  }
  for (int i = 0; i < 5; ++i) {
    WriteFile(www / "js" / (std::to_string(i) + ".js"),
              Filler(20000, "//", "", "window.loaded = (window.loaded || 0) + 1;\n"));
  }
  for (int i = 0; i < 45; ++i) WriteFile(www / "img" / (std::to_string(i) + ".bmp"), Bitmap(36000, i + 1));
  for (int i = 0; i < 7; ++i) {
    WriteFile(www / "font" / (std::to_string(i) + ".woff2"), tavro::testing::PseudoRandomBytes(20000, 100 + i));
  }
  std::string html = "<!doctype html>\n<html><head><meta charset=utf-8><title>page</title>\n";
  for (int i = 0; i < 3; ++i) html += "<link rel=stylesheet href=/css/" + std::to_string(i) + ".css>\n";
  for (int i = 0; i < 5; ++i) html += "<script src=/js/" + std::to_string(i) + ".js></script>\n";
  html += "</head><body>\n";
  for (int f = 0; f < 7; ++f) html += "<p class=t" + std::to_string(f) + ">text in font " + std::to_string(f) + "</p>\n";
  for (int i = 0; i < 45; ++i) {
    html += "<img width=100 height=100 src=/img/" + std::to_string(i) + ".bmp>\n";
  }
  html = Filler(30000, "<!--", "-->", html) + "</body></html>\n";
  WriteFile(www / "index.html", html);
}

// Connections the relay has accepted, in memory shared with its process.
std::atomic<uint64_t>* SharedCounter() {
  void* p = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
  return new (p) std::atomic<uint64_t>(0);
}

// One direction of a delaying relay: every chunk read from `from` is written
// to `to` `kDelay` after it arrived, in order, whatever else is on the way.
void DelayedCopy(int from, int to) {
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> queue;
  bool ended = false;
  std::thread writer([&] {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !queue.empty() || ended; });
      if (queue.empty()) break;
      Chunk c = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(c.due);
      for (size_t off = 0; off < c.bytes.size();) {
        ssize_t n = ::send(to, c.bytes.data() + off, c.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += size_t(n);
      }
    }
    ::shutdown(to, SHUT_WR);
  });
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    std::lock_guard lock(mu);
    if (n <= 0) {
      ended = true;
      cv.notify_one();
      break;
    }
    queue.push_back({std::chrono::steady_clock::now() + kDelay, std::string(buf.data(), size_t(n))});
    cv.notify_one();
  }
  writer.join();
}

// Runs the delaying relay from `listen` to `to` in a process of its own (so
// its CPU is not counted as the bridge's); returns its process id.
pid_t StartRelay(const std::string& listenHost, const std::string& toHost, uint16_t toPort,
                 std::atomic<uint64_t>* accepted) {
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto listenAt = Endpoint(listenHost, 443);
  if (ln < 0 || ::bind(ln, listenAt.data(), listenAt.size()) != 0 || ::listen(ln, 128) != 0) {
    throw std::runtime_error("relay: cannot listen on " + listenHost + ":443");
  }
  pid_t pid = fork();
  if (pid != 0) {
    ::close(ln);
    return pid;
  }
  const auto to = Endpoint(toHost, toPort);
  for (;;) {
    int client = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    accepted->fetch_add(1);
    std::thread([client, to] {
      int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      if (origin < 0 || ::connect(origin, to.data(), to.size()) != 0) {
        ::close(client);
        if (origin >= 0) ::close(origin);
        return;
      }
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(origin, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread back(DelayedCopy, origin, client);
      DelayedCopy(client, origin);
      back.join();
      ::close(client);
      ::close(origin);
    }).detach();
  }
}

// One Chromium driven by page_load.js over a pipe, one command at a time.
class Browser {
 public:
  Browser(const std::string& script, const std::vector<std::string>& flags, const std::string& profile) {
    // The preference the product's profile sets (no prediction: the browser
    // looks nothing up ahead), so each way meets the names as that browser
    // does.
    std::filesystem::create_directories(profile + "/Default");
    WriteFile(profile + "/Default/Preferences", R"({"net":{"network_prediction_options":2}})");
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string flagsJSON = json(flags).dump();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("node", "node", script.c_str(), flagsJSON.c_str(), profile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Browser() {
    std::fputs("quit\n", to_);
    std::fclose(to_);
    std::fclose(from_);
    int status;
    waitpid(pid_, &status, 0);
  }
  json Ask(const std::string& command) {
    std::fputs((command + "\n").c_str(), to_);
    std::fflush(to_);
    char line[65536];
    if (!std::fgets(line, sizeof line, from_)) throw std::runtime_error("the browser driver ended");
    json answer = json::parse(line);
    if (answer.contains("error")) throw std::runtime_error(command + ": " + answer["error"].get<std::string>());
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// A child process, killed when this ends.
struct Process {
  pid_t pid;
  ~Process() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// The three ways, in the order of the table's rows.
constexpr int kWays = 3;
const char* const kWayNames[kWays] = {"direct HTTP/2", "direct HTTP/1.1", "bridge (default)"};

// What the loads run against, started in order: the delaying relay's
// process (before any thread of this one), the origin behind it with the
// page, the local network naming the pages at the relay, the local authority,
// the service with the product's defaults (automatic pieces, the in-app
// authority, as many I/O threads as cores) and one browser for each way.
struct Rig {
  explicit Rig(int names)
      : originHost(tavro::testing::UniqueLoopbackAddress()),
        relayHost(tavro::testing::UniqueLoopbackAddress()),
        accepted(SharedCounter()),
        relay{StartRelay(relayHost, originHost, kOriginPort, accepted)},
        origin(dir.path(), PageName(0),
               {.host = originHost,
                .port = kOriginPort,
                .listen = " http2",
                .server = "    types { text/html html; text/css css; application/javascript js; image/bmp bmp; "
                          "font/woff2 woff2; }\n"}),
        net(StartNetwork(PageNames(names), relayHost, origin.Cert().pin)),
        ca(OpenCA(dir.path() + "/state")),
        service(StartService(*net, {.Pieces = altls::DefaultPieces, .PiecesAuto = true, .ProxyCA = ca})) {
    WritePage(origin.Www());
    StartBrowsers();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    browsers.clear();
    service->Stop();
  }

  // The pages' names, one more than measured for the warm-up.
  static std::vector<std::string> PageNames(int names) {
    std::vector<std::string> out;
    for (int i = 0; i <= names; ++i) out.push_back(PageName(i));
    return out;
  }

  void StartBrowsers() {
    const std::string script = (std::filesystem::path(__FILE__).parent_path() / "page_load.js").string();
    const std::string& d = dir.path();
    const std::vector<std::string> direct = {"--host-resolver-rules=MAP *.ulvo " + relayHost,
                                             "--ignore-certificate-errors-spki-list=" +
                                                 SpkiHash(origin.Cert().spki_der)};
    std::vector<std::string> directH1 = direct;
    directH1.push_back("--disable-http2");
    std::string caSPKI;
    for (const auto& h : ca->SPKIHashes()) caSPKI += (caSPKI.empty() ? "" : ",") + h;
    const std::string pac = "http://" + ProxyAddr(*service) + "/proxy.pac";
    browsers.push_back(std::make_unique<Browser>(script, direct, d + "/profile0"));
    browsers.push_back(std::make_unique<Browser>(script, directH1, d + "/profile1"));
    browsers.push_back(std::make_unique<Browser>(
        script, std::vector<std::string>{"--proxy-pac-url=" + pac, "--ignore-certificate-errors-spki-list=" + caSPKI},
        d + "/profile2"));
  }

  static constexpr uint16_t kOriginPort = 8443;
  const std::string originHost, relayHost;
  std::atomic<uint64_t>* accepted;
  Process relay;
  tavro::testing::TempDir dir;
  NginxOrigin origin;
  std::unique_ptr<tavro::testing::Devnet> net;
  std::shared_ptr<altls::LocalCA> ca;
  std::unique_ptr<altls::Service> service;
  std::vector<std::unique_ptr<Browser>> browsers;
};

struct Column {
  std::vector<double> load[2], firstByte[2], connected, requested, conns[2], cpu[2], responses, bytes;
};

// One load of page `i` by way `w`, cold or a warm reload.
void Load(Rig& rig, int i, int w, bool warm, Column& col) {
  uint64_t c0 = rig.accepted->load();
  double cpu0 = ProcessUsage().cpu;
  json r = rig.browsers[w]->Ask(warm ? std::string("reload") : "load https://" + PageName(i) + "/");
  col.load[warm].push_back(r["load"].get<double>());
  col.firstByte[warm].push_back(r["firstByte"].get<double>());
  col.conns[warm].push_back(double(rig.accepted->load() - c0));
  col.cpu[warm].push_back((ProcessUsage().cpu - cpu0) * 1e3);
  if (!warm) {
    col.connected.push_back(r["connected"].get<double>());
    col.requested.push_back(r["requested"].get<double>());
    col.responses.push_back(r["responses"].get<double>());
    col.bytes.push_back(r["bytes"].get<double>());
  }
}

// A warm-up load of a name not measured, for each browser and the bridge's
// provider connections; then the ways take turns name by name.
std::array<Column, kWays> Measure(Rig& rig, int names) {
  for (auto& b : rig.browsers) b->Ask("load https://" + PageName(names) + "/");
  std::array<Column, kWays> cols;
  for (int i = 0; i < names; ++i) {
    for (int turn = 0; turn < kWays; ++turn) {
      int w = (i + turn) % kWays;
      for (int warm = 0; warm < 2; ++warm) Load(rig, i, w, warm, cols[w]);
    }
  }
  return cols;
}

void Print(int names, const std::array<Column, kWays>& cols) {
  std::printf("page benchmark: medians of %d fresh names, %.0f responses, %.2f MB, origin behind a relay "
              "delaying %lld ms each way\n",
              names, Median(cols[0].responses), Median(cols[0].bytes) / 1e6, static_cast<long long>(kDelay.count()));
  std::printf("%-18s %9s %9s %9s %9s %9s %9s %9s %11s\n", "", "load", "ratio to", "load", "ratio to", "1st byte",
              "origin", "origin", "bridge CPU");
  std::printf("%-18s %9s %9s %9s %9s %9s %9s %9s %11s\n", "way", "cold ms", "HTTP/1.1", "warm ms", "HTTP/1.1",
              "cold ms", "conns c", "conns w", "c/w ms");
  for (int w = 0; w < kWays; ++w) {
    const Column& c = cols[w];
    std::printf("%-18s %9.0f %9.2f %9.0f %9.2f %9.1f %9.0f %9.0f", kWayNames[w], Median(c.load[0]),
                Median(c.load[0]) / Median(cols[1].load[0]), Median(c.load[1]),
                Median(c.load[1]) / Median(cols[1].load[1]), Median(c.firstByte[0]), Median(c.conns[0]),
                Median(c.conns[1]));
    if (w >= 2) std::printf("  %5.0f/%-4.0f", Median(c.cpu[0]), Median(c.cpu[1]));
    std::printf("\n");
  }
  std::printf("\ncold HTML, ms from the start of the navigation: connected (tunnel and TLS), request sent, first byte\n");
  for (int w = 0; w < kWays; ++w) {
    const Column& c = cols[w];
    std::printf("%-18s %9.1f %9.1f %9.1f\n", kWayNames[w], Median(c.connected), Median(c.requested),
                Median(c.firstByte[0]));
  }
  std::printf("origin conns: connections the origin's relay accepted during the load; bridge CPU: this process's,\n"
              "which runs the bridge and nothing else meanwhile\n");
}

}  // namespace

int main(int argc, char** argv) {
  int names = 12;
  if (!Flags("[--names N]").Number("--names", names, 1).Parse(argc, argv)) return 2;
  try {
    std::array<Column, kWays> cols;
    {
      Rig rig(names);
      cols = Measure(rig, names);
    }
    Print(names, cols);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
