#include "anthropic/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/format.h"

namespace anthropic {
namespace {

// Longest wait in curl_multi_poll. Only a ceiling: socket activity, curl's own
// timers (the overall limit among them) and a cancellation all end it sooner.
constexpr int kPollCeilingMillis = 10000;

// Loopback and localhost are always reached directly: a proxy in the
// environment is for the outside world, and curl does not exempt them.
constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

std::atomic<size_t> peakBuffered{0};

void notePeak(size_t n) {
  size_t seen = peakBuffered.load(std::memory_order_relaxed);
  while (n > seen && !peakBuffered.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

core::Status checkHeader(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); })) {
    return core::Fail(core::Cat("invalid header field name ", core::Quote(name)));
  }
  // The value is never shown: it may be the credential.
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return core::Fail(core::Cat("invalid header field value for ", core::Quote(name)));
    }
  }
  return {};
}

std::string envOr(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (v == nullptr || *v == '\0') v = std::getenv(upper);
  return v == nullptr ? std::string() : std::string(v);
}

std::string noProxyList() {
  std::string env = envOr("no_proxy", "NO_PROXY");
  auto first = env.find_first_not_of(" \t");
  auto last = env.find_last_not_of(" \t");
  env = first == std::string::npos ? std::string() : env.substr(first, last - first + 1);
  // curl honours "*" only as the whole list.
  if (env == "*") return env;
  if (!env.empty()) env.push_back(',');
  env.append(kLoopbackNoProxy);
  return env;
}

core::Error curlError(CURLcode code, const char* errbuf) {
  std::string message = (errbuf != nullptr && errbuf[0] != '\0') ? errbuf : curl_easy_strerror(code);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  core::Kind kind = code == CURLE_OPERATION_TIMEDOUT ? core::Kind::DeadlineExceeded : core::Kind::Plain;
  return core::Error(std::move(message), kind);
}

core::Error multiError(CURLMcode code) { return core::Error(core::Cat("curl: ", curl_multi_strerror(code))); }

core::Error contextError(const core::Context& ctx) { return ctx.Err().value_or(core::CanceledError()); }

}  // namespace

// Idle multi handles, each with the easy handle it last ran, so a new stream
// inherits the connection cache, DNS cache and TLS sessions of the last one.
class transferPool {
 public:
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  transferPool() = default;
  transferPool(const transferPool&) = delete;
  transferPool& operator=(const transferPool&) = delete;

  ~transferPool() {
    for (Handles& h : idle_) release(h);
  }

  // The most recently returned handles, whose connections are the likeliest
  // to be alive, or new ones.
  core::Result<Handles> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    Handles h{curl_multi_init(), curl_easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      release(h);
      return core::Fail("curl: cannot create a transfer handle");
    }
    return h;
  }

  // Keeps handles whose transfer ended cleanly; frees the others, since a
  // half-read connection cannot serve another request.
  void Put(Handles h, bool reusable) {
    if (reusable) {
      curl_easy_reset(h.easy);  // drops pointers into the finished request
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleTransfers) {
        idle_.push_back(h);
        return;
      }
    }
    release(h);
  }

 private:
  static void release(Handles& h) {
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    h = {};
  }

  std::mutex mu_;  // guards idle_
  std::vector<Handles> idle_;
};

namespace {

// One exchange. Whichever task reads it drives it, one task at a time: the
// caller of Do until the headers are in, then the body's reader.
class curlResponse final : public HTTPResponse {
 public:
  curlResponse(std::shared_ptr<transferPool> pool, transferPool::Handles h, const core::Context& ctx,
               HTTPRequest req, curl_slist* headers)
      : pool_(std::move(pool)), h_(h), ctx_(ctx), req_(std::move(req)), headers_(headers) {
    errbuf_[0] = '\0';
  }
  ~curlResponse() override { Close(); }

  core::Status configure(std::chrono::milliseconds timeout) {
    CURL* e = h_.easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_URL, req_.URL.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    // The body is sent from req_, which lives as long as the transfer.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.Body.size()));
    set(CURLOPT_POSTFIELDS, req_.Body.data());
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // curl ignores these variables itself; honour them as other clients do.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') set(CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') set(CURLOPT_CAPATH, d);
    std::string noProxy = noProxyList();
    set(CURLOPT_NOPROXY, noProxy.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_HEADERFUNCTION, &curlResponse::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &curlResponse::onBody);
    set(CURLOPT_WRITEDATA, this);
    if (rc != CURLE_OK) return std::unexpected(curlError(rc, nullptr));
    return {};
  }

  // Starts the transfer and drives it until the final status is known.
  core::Status start() {
    // Any time the context is cancelled from now on, the wait in poll ends.
    wake_.emplace(ctx_.Token(), wakeMulti{h_.multi});
    if (CURLMcode mc = curl_multi_add_handle(h_.multi, h_.easy); mc != CURLM_OK) {
      return std::unexpected(multiError(mc));
    }
    added_ = true;
    while (!headersDone_ && !finished_) {
      if (auto st = step([&] { return headersDone_ || finished_; }); !st) return st;
    }
    if (!headersDone_) {
      if (result_ != CURLE_OK) return std::unexpected(curlError(result_, errbuf_));
      noteStatus();
    }
    return {};
  }

  int Status() const override { return status_; }

  core::Result<size_t> Read(char* out, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (pos_ < buf_.size()) {
        size_t k = std::min(n, buf_.size() - pos_);
        std::memcpy(out, buf_.data() + pos_, k);
        pos_ += k;
        if (pos_ == buf_.size()) {
          buf_.clear();  // keeps its storage
          pos_ = 0;
        }
        return k;
      }
      if (failed_) return std::unexpected(*failed_);
      if (finished_) {
        if (result_ == CURLE_OK) return std::unexpected(core::EndOfInputError());
        failed_ = curlError(result_, errbuf_);
        continue;
      }
      if (closed_) return core::Fail("read on a closed response");
      if (paused_) {
        // Drained: let curl hand over what it held back, from this, the
        // driving task, as curl requires.
        paused_ = false;
        if (CURLcode rc = curl_easy_pause(h_.easy, CURLPAUSE_CONT); rc != CURLE_OK) {
          failed_ = curlError(rc, nullptr);
        }
        continue;
      }
      if (auto st = step([&] { return pos_ < buf_.size() || finished_ || paused_; }); !st) {
        failed_ = st.error();
      }
    }
  }

  std::string ReadAll() override {
    collectAll_ = true;
    std::string all;
    char chunk[16384];
    for (;;) {
      auto n = Read(chunk, sizeof chunk);
      if (!n) break;
      all.append(chunk, *n);
    }
    return all;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Unregistering waits for a wakeup in flight, so none can reach the
    // handles once they belong to the pool again.
    wake_.reset();
    if (added_) curl_multi_remove_handle(h_.multi, h_.easy);
    added_ = false;
    pool_->Put(h_, finished_ && result_ == CURLE_OK);
    pool_.reset();
    h_ = {};
    curl_slist_free_all(headers_);
    headers_ = nullptr;
  }

 private:
  struct wakeMulti {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
  };

  // Runs curl once; if that brought nothing the caller waits for, sleeps in
  // poll until the sockets, a timer or a cancellation need attention.
  template <class Pred>
  core::Status step(Pred ready) {
    if (ctx_.Done()) return std::unexpected(contextError(ctx_));
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h_.multi, &running); mc != CURLM_OK) {
      return std::unexpected(multiError(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h_.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h_.easy) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready()) return {};
    if (CURLMcode mc = curl_multi_poll(h_.multi, nullptr, 0, kPollCeilingMillis, nullptr); mc != CURLM_OK) {
      return std::unexpected(multiError(mc));
    }
    return {};
  }

  void noteStatus() {
    long code = 0;
    curl_easy_getinfo(h_.easy, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    headersDone_ = true;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<curlResponse*>(self);
    size_t len = size * count;
    std::string_view line(data, len);
    // The blank line ends a header block; interim 1xx blocks are skipped.
    if (!r->headersDone_ && (line == "\r\n" || line == "\n")) {
      long code = 0;
      curl_easy_getinfo(r->h_.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) r->noteStatus();
    }
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<curlResponse*>(self);
    size_t len = size * count;
    if (!r->headersDone_) r->noteStatus();
    // Holding back a whole chunk (never part of one) is what curl's pause
    // requires; it hands the chunk over again after the unpause.
    if (!r->collectAll_ && r->buf_.size() - r->pos_ >= kMaxBufferedBody) {
      r->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    r->buf_.append(data, len);
    if (!r->collectAll_) notePeak(r->buf_.size() - r->pos_);
    return len;
  }

  std::shared_ptr<transferPool> pool_;
  transferPool::Handles h_;
  core::Context ctx_;
  HTTPRequest req_;
  curl_slist* headers_;
  char errbuf_[CURL_ERROR_SIZE];
  std::optional<std::stop_callback<wakeMulti>> wake_;

  std::string buf_;  // body bytes received and not yet read, from pos_
  size_t pos_ = 0;
  int status_ = 0;
  bool headersDone_ = false;
  bool added_ = false;
  bool paused_ = false;
  bool finished_ = false;
  bool collectAll_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<core::Error> failed_;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void HTTPRequest::SetHeader(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  for (auto& [k, v] : Headers) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  Headers.emplace_back(std::move(key), std::move(value));
}

core::Result<HTTPRequest> NewPostRequest(std::string url, std::string body) {
  auto bad = [&](std::string_view why) { return core::Fail(core::Cat("parse ", core::Quote(url), ": ", why)); };
  if (url.find('\0') != std::string::npos) return bad("invalid control character in URL");
  CURLU* u = curl_url();
  if (u == nullptr) return core::Fail("curl: cannot create a URL handle");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s != nullptr) scheme = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return bad(curl_url_strerror(rc));
  if (scheme != "http" && scheme != "https") {
    return core::Fail(core::Cat("unsupported protocol scheme ", core::Quote(scheme)));
  }
  HTTPRequest req;
  req.URL = std::move(url);
  req.Body = std::move(body);
  return req;
}

HTTPClient::HTTPClient() : pool_(std::make_shared<transferPool>()) {}

core::Result<std::unique_ptr<HTTPResponse>> HTTPClient::Do(const core::Context& ctx, HTTPRequest req) const {
  const std::string where = core::Cat("post ", core::Quote(req.URL));
  auto fail = [&](core::Error e) { return std::unexpected(core::Wrap(where, std::move(e))); };

  curl_slist* headers = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next != nullptr) headers = next;
    return next != nullptr;
  };
  bool haveExpect = false;
  for (const auto& [name, value] : req.Headers) {
    if (auto st = checkHeader(name, value); !st) {
      curl_slist_free_all(headers);
      return fail(std::move(st.error()));
    }
    haveExpect = haveExpect || name == "Expect";
    // "Name;" is curl's spelling of a header with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      curl_slist_free_all(headers);
      return fail(core::Error("curl: out of memory"));
    }
  }
  // A large body is sent at once rather than after a 100-continue round
  // trip that some servers never answer.
  if (!haveExpect && !add("Expect:")) {
    curl_slist_free_all(headers);
    return fail(core::Error("curl: out of memory"));
  }

  auto handles = pool_->Take();
  if (!handles) {
    curl_slist_free_all(headers);
    return fail(std::move(handles.error()));
  }
  auto resp = std::make_unique<curlResponse>(pool_, *handles, ctx, std::move(req), headers);
  if (auto st = resp->configure(Timeout); !st) return fail(std::move(st.error()));
  if (auto st = resp->start(); !st) {
    resp->Close();
    return fail(std::move(st.error()));
  }
  return std::unique_ptr<HTTPResponse>(std::move(resp));
}

size_t PeakBufferedBody() { return peakBuffered.load(std::memory_order_relaxed); }
void ResetPeakBufferedBody() { peakBuffered.store(0, std::memory_order_relaxed); }

}  // namespace anthropic
