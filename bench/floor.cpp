// The floor the plugin is measured against: a program that does what the
// plugin must do at the least possible cost. It reads the same frames, opens
// the same HTTPS stream with the same libcurl settings, one thread per
// stream, and forwards every event's data line as a chunk notification built
// by concatenation, with no JSON parsed or written. Whatever the plugin
// spends beyond this is the price of its own work.

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

// A frame from the host larger than this is not a benchmark's request.
constexpr size_t kMaxFrame = size_t{16} << 20;
constexpr long kTimeoutMillis = 300'000;
constexpr std::string_view kNoProxy = "localhost,127.0.0.0/8,::1";

std::mutex writeMu;  // one whole frame at a time on standard output
std::string apiKey;
std::string baseURL;

void writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(1);  // the host is gone
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Frames `body` into `out` (reusing its storage) and writes it.
void sendFrame(std::string& out, std::string_view body) {
  out = "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  std::lock_guard lock(writeMu);
  writeAll(out);
}

// The text between `key` and the next quote, for values without escapes.
std::string quotedAfter(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  size_t end = text.find('"', at);
  return end == std::string_view::npos ? std::string() : std::string(text.substr(at, end - at));
}

// The raw id of a request: the bytes after "id": up to the next , or }.
std::string rawID(std::string_view body) {
  size_t at = body.find("\"id\":");
  if (at == std::string_view::npos) return {};
  at += 5;
  size_t end = body.find_first_of(",}", at);
  return end == std::string_view::npos ? std::string() : std::string(body.substr(at, end - at));
}

void readConfig() {
  const char* root = std::getenv("ORVANE_PROFILE_ROOT");
  std::string path = std::string(root != nullptr ? root : ".") + "/plugins/orvane-minimax-provider/config.json";
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  apiKey = quotedAfter(text, "\"api_key\":\"");
  baseURL = quotedAfter(text, "\"base_url\":\"");
}

class Turn {
 public:
  Turn(std::string id, std::string streamID, std::string request)
      : id_(std::move(id)), request_(std::move(request)) {
    prefix_ = R"({"jsonrpc":"2.0","method":"orvane/provider/stream/chunk","params":{"stream_id":")" + streamID +
              R"(","event":)";
  }

  void Run() {
    CURL* e = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& h : {std::string("Content-Type: application/json"),
                                 "Authorization: Bearer " + apiKey, std::string("Anthropic-Version: 2023-06-01"),
                                 std::string("Accept: text/event-stream"), std::string("Expect:")}) {
      headers = curl_slist_append(headers, h.c_str());
    }
    std::string url = baseURL + "/v1/messages";
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.data());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kTimeoutMillis);
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
      curl_easy_setopt(e, CURLOPT_CAINFO, f);
    }
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
      curl_easy_setopt(e, CURLOPT_CAPATH, d);
    }
    curl_easy_setopt(e, CURLOPT_NOPROXY, std::string(kNoProxy).c_str());
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Turn::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);

    std::string answer;
    if (rc != CURLE_OK) {
      answer = R"({"jsonrpc":"2.0","id":)" + id_ + R"(,"error":{"code":-32603,"message":"curl failed"}})";
    } else if (status < 200 || status > 299) {
      answer = R"({"jsonrpc":"2.0","id":)" + id_ + R"(,"error":{"code":-32603,"message":"http status )" +
               std::to_string(status) + "\"}}";
    } else {
      answer = R"({"jsonrpc":"2.0","id":)" + id_ + R"(,"result":null})";
    }
    sendFrame(frame_, answer);
  }

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    size_t len = size * count;
    static_cast<Turn*>(self)->consume(std::string_view(data, len));
    return len;
  }

  // Splits the body into lines; only a partial last line is carried over.
  void consume(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry_.append(chunk);
        return;
      }
      if (carry_.empty()) {
        line(chunk.substr(0, nl));
      } else {
        carry_.append(chunk.substr(0, nl));
        line(carry_);
        carry_.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }

  void line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.starts_with("data:")) return;
    l.remove_prefix(5);
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
    if (l.empty()) return;
    body_ = prefix_;
    body_ += l;
    body_ += "}}";
    sendFrame(frame_, body_);
  }

  std::string id_;
  std::string request_;
  std::string prefix_;
  std::string carry_;
  std::string body_;
  std::string frame_;
};

// Reads Content-Length framed bodies from standard input.
class FrameReader {
 public:
  // False at the end of input or on a frame it cannot read.
  bool Next(std::string& body) {
    size_t length = 0;
    bool haveLength = false;
    for (;;) {
      std::string header;
      if (!line(header)) return false;
      if (header.empty()) break;
      if (header.size() > 15 && strncasecmp(header.data(), "Content-Length:", 15) == 0) {
        length = std::strtoull(header.c_str() + 15, nullptr, 10);
        haveLength = true;
      }
    }
    if (!haveLength || length == 0 || length > kMaxFrame) return false;
    body.clear();
    while (body.size() < length) {
      if (pos_ == buf_.size() && !fill()) return false;
      size_t k = std::min(length - body.size(), buf_.size() - pos_);
      body.append(buf_, pos_, k);
      pos_ += k;
    }
    return true;
  }

 private:
  bool line(std::string& out) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        out.append(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        while (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
      }
      out.append(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      if (out.size() > kMaxFrame || !fill()) return false;
    }
  }

  bool fill() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.erase(0, pos_);
      pos_ = 0;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_ALL);
  readConfig();
  FrameReader in;
  std::string body;
  std::string out;
  while (in.Next(body)) {
    std::string method = quotedAfter(body, "\"method\":\"");
    std::string id = rawID(body);
    if (method == "orvane/provider/stream") {
      std::string streamID = quotedAfter(body, "\"stream_id\":\"");
      // The host's frame goes to the server as the request body: it carries
      // the prompt, and the server reads nothing else of it.
      std::thread([t = std::make_shared<Turn>(id, streamID, body)] { t->Run(); }).detach();
    } else if (id.empty()) {
      continue;  // a notification
    } else if (method == "initialize") {
      sendFrame(out, R"({"jsonrpc":"2.0","id":)" + id +
                         R"(,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
                         R"("serverInfo":{"name":"orvane-minimax-provider","version":"0.1.0"}}})");
    } else {
      sendFrame(out, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":null})");
    }
  }
  // Like the plugin: the end of input ends the process at once, turns in
  // flight or not, without exit handlers running under TLS threads.
  _exit(0);
}
