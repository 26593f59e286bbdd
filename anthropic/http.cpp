#include "anthropic/http.h"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>

#include "anthropic/route.h"
#include "core/format.h"
#include "core/io.h"

namespace anthropic {
namespace {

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

std::string curlMessage(CURLcode code, const char* errbuf) {
  std::string message = (errbuf != nullptr && errbuf[0] != '\0') ? errbuf : curl_easy_strerror(code);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

core::Error curlError(CURLcode code, const char* errbuf) { return core::Error(curlMessage(code, errbuf)); }

TransportFailure::Cause causeOf(CURLcode code, bool viaProxy, long proxyStatus) {
  using C = TransportFailure::Cause;
  // A tunnel the proxy refused fails with a generic read error; its answer
  // to CONNECT is what tells.
  if (proxyStatus >= 300) return C::Proxy;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return C::Resolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return C::Proxy;
    case CURLE_COULDNT_CONNECT: return viaProxy ? C::Proxy : C::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return C::TLSVerify;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return C::TLS;
    case CURLE_OPERATION_TIMEDOUT: return C::Timeout;
    default: return C::Other;
  }
}

// Descriptors within this many of the process's limit count as run out: a
// transfer that failed for want of one has given its own back by the time
// its failure is seen, and others come and go meanwhile.
constexpr rlim_t kDescriptorSlack = 8;

// libcurl reports a file it could not open (its certificates) as that file
// being bad. A process, or system, out of descriptors is told apart by
// trying to open one and by counting what is open: the reason, or empty.
std::string descriptorShortage() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return std::strerror(err);
    return {};
  }
  ::close(fd);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return {};
  rlim_t open = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  if (open > 0) --open;  // the listing's own
  return open + kDescriptorSlack >= limit.rlim_cur ? std::strerror(EMFILE) : std::string();
}

// shortage: why no socket could be had, when that is why it failed.
core::Error transferError(CURLcode code, const char* errbuf, bool viaProxy, long proxyStatus,
                          std::string_view shortage) {
  core::Kind kind = code == CURLE_OPERATION_TIMEDOUT ? core::Kind::DeadlineExceeded : core::Kind::Plain;
  TransportFailure detail{causeOf(code, viaProxy, proxyStatus), static_cast<int>(code), static_cast<int>(proxyStatus)};
  std::string message = curlMessage(code, errbuf);
  if (!shortage.empty()) message = core::Cat(message, " (", shortage, ")");
  return core::Error::WithDetail(std::move(message), detail, kind);
}

core::Error multiError(CURLMcode code) { return core::Error(core::Cat("curl: ", curl_multi_strerror(code))); }


std::once_flag curlReady;

}  // namespace

void InitHTTP() {
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

namespace {

// The multi handle of one loop, driven through curl's socket interface: curl
// says which descriptors to watch and when to call it back, the loop watches
// them, and every transfer on this loop shares the handle's connection cache.
class CurlEngine final : public core::Loop::Timer {
 public:
  // The engine of the calling loop, made on its first exchange.
  static core::Result<CurlEngine*> ForThisLoop();

  CURLM* Multi() const { return multi_; }
  CURLSH* Share() const { return share_; }

  // Lets curl act on s as the mask says, then hands finished transfers
  // their results.
  void Act(curl_socket_t s, int mask);

  core::Status Add(CURL* easy) {
    if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) return core::Fail(multiError(mc));
    return {};
  }
  void Remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }

 private:
  // One socket curl asked us to watch.
  struct SocketWatch final : core::Loop::Watcher {
    CurlEngine* Engine;
    curl_socket_t Fd;
    void OnReady(uint32_t events) override {
      int mask = 0;
      if (events & EPOLLIN) mask |= CURL_CSELECT_IN;
      if (events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
      // This watch may be gone when act returns: curl can drop the socket.
      Engine->Act(Fd, mask);
    }
  };

  explicit CurlEngine(core::Loop& loop) : loop_(loop) {}

  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* e = static_cast<CurlEngine*>(userp);
    auto* w = static_cast<SocketWatch*>(socketp);
    if (what == CURL_POLL_REMOVE) {
      e->loop_.Unwatch(s);
      delete w;
      return 0;
    }
    if (w == nullptr) {
      w = new SocketWatch();
      w->Engine = e;
      w->Fd = s;
      curl_multi_assign(e->multi_, s, w);
    }
    uint32_t events = 0;
    if (what & CURL_POLL_IN) events |= EPOLLIN;
    if (what & CURL_POLL_OUT) events |= EPOLLOUT;
    // A descriptor the loop cannot watch fails its transfer through curl's
    // own timeout rather than silently: nothing else can report it here.
    (void)e->loop_.Watch(s, events, w);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* e = static_cast<CurlEngine*>(userp);
    if (timeoutMs < 0) {
      e->loop_.Disarm(e);
    } else {
      // Zero means at once, but not from inside this callback: the loop's
      // next round.
      e->loop_.Arm(e, core::Loop::Clock::now() + std::chrono::milliseconds(timeoutMs));
    }
    return 0;
  }

  void OnTimer() override { Act(CURL_SOCKET_TIMEOUT, 0); }

  core::Loop& loop_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
};

thread_local CurlEngine* loopEngine = nullptr;

}  // namespace

// One exchange, on the loop of the task that started it.
class CurlTransfer {
 public:
  CurlTransfer(CurlEngine& engine, const core::Context& ctx, HTTPRequest req, curl_slist* headers)
      : engine_(engine), ctx_(ctx), req_(std::move(req)), headers_(headers) {
    errbuf_[0] = '\0';
  }
  ~CurlTransfer() { Close(); }

  core::Status configure(std::chrono::milliseconds timeout) {
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return core::Fail("curl: cannot create a transfer handle");
    CURL* e = easy_;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
    };
    set(CURLOPT_PRIVATE, this);
    set(CURLOPT_SHARE, engine_.Share());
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
    const TrustSources trust = ChooseTrust();
    if (trust.CAFileFromEnv) set(CURLOPT_CAINFO, trust.CAFile.c_str());
    if (trust.CADirFromEnv) set(CURLOPT_CAPATH, trust.CADir.c_str());
    // The route is chosen here, not by curl's reading of the environment, so
    // that `--check` reports what the transfers do. An empty proxy and an
    // empty exemption list keep curl from consulting the variables itself.
    const Route route = ChooseRoute(req_.URL);
    viaProxy_ = !route.Proxy.empty();
    set(CURLOPT_PROXY, route.Proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_OPENSOCKETFUNCTION, &CurlTransfer::onOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, this);
    set(CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
    set(CURLOPT_HEADERDATA, this);
    // HTTP/1.1 even where the server offers HTTP/2. Back-pressure pauses a
    // transfer, and the system's libcurl (7.88) mishandles a paused HTTP/2
    // stream: it stops reading the whole connection, so every turn
    // multiplexed beside a held-up one stalls, and a resumed stream's last
    // bytes wait inside curl until the server happens to send more. Over
    // HTTP/1.1 a pause is TCP's flow control, one connection per concurrent
    // turn, each reused by later turns with the TLS session shared.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    set(CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
    set(CURLOPT_WRITEDATA, this);
    if (rc != CURLE_OK) return core::Fail(curlError(rc, nullptr));
    return {};
  }

  core::Status start() {
    if (auto st = engine_.Add(easy_); !st) return st;
    added_ = true;
    return {};
  }

  // co_await t.Headers(): until the final status is known, the transfer
  // ends, or ctx is cancelled.
  class HeadersAwaiter {
   public:
    explicit HeadersAwaiter(CurlTransfer& t) : t_(t) {}
    bool await_ready() const noexcept { return t_.headersDone_ || t_.finished_; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (t_.ctx_.Done()) return false;
      slot_.Prepare(h);
      t_.waiter_ = &slot_;
      parked_ = true;
      slot_.Watch(t_.ctx_);
      return true;
    }
    core::Status await_resume() {
      bool cancelled = false;
      if (parked_) {
        if (t_.waiter_ == &slot_) t_.waiter_ = nullptr;
        cancelled = slot_.Finish();
      }
      if (!t_.headersDone_ && !t_.finished_) {
        // Cancelled (or never parked because it already was).
        (void)cancelled;
        return core::Fail(t_.ctx_.Reason());
      }
      if (!t_.headersDone_) {
        if (t_.result_ != CURLE_OK) return core::Fail(t_.failure());
        t_.noteStatus();
      }
      return {};
    }

   private:
    CurlTransfer& t_;
    core::WaitSlot slot_;
    bool parked_ = false;
  };
  HeadersAwaiter Headers() { return HeadersAwaiter(*this); }

  int Status() const { return status_; }

  // The phases reached so far; curl keeps them until the handle goes.
  ExchangeTimes times() const {
    auto phase = [&](CURLINFO info) {
      curl_off_t us = 0;
      if (easy_ == nullptr || curl_easy_getinfo(easy_, info, &us) != CURLE_OK) us = 0;
      return std::chrono::microseconds(us);
    };
    return ExchangeTimes{phase(CURLINFO_CONNECT_TIME_T), phase(CURLINFO_APPCONNECT_TIME_T),
                         phase(CURLINFO_STARTTRANSFER_TIME_T)};
  }

  // One step of a read: bytes, the end, a failure, or nothing yet (false).
  bool tryRead(char* out, size_t n, std::optional<core::Result<size_t>>& result) {
    for (;;) {
      if (pos_ < buf_.size()) {
        size_t k = std::min(n, buf_.size() - pos_);
        std::memcpy(out, buf_.data() + pos_, k);
        pos_ += k;
        if (pos_ == buf_.size()) {
          buf_.clear();  // keeps its storage
          pos_ = 0;
        }
        result = k;
        return true;
      }
      if (failed_) {
        result = core::Fail(*failed_);
        return true;
      }
      if (finished_) {
        if (result_ == CURLE_OK) {
          result = core::Fail(core::EndOfInputError());
          return true;
        }
        failed_ = failure();
        continue;
      }
      if (closed_) {
        result = core::Fail("read on a closed response");
        return true;
      }
      if (paused_) {
        // Drained: let curl hand over what it held back. This runs on the
        // loop that drives the transfer, outside curl's callbacks, as curl
        // requires; the held-back bytes may arrive inside this call.
        paused_ = false;
        if (CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT); rc != CURLE_OK) failed_ = curlError(rc, nullptr);
        continue;
      }
      if (ctx_.Done()) {
        result = core::Fail(ctx_.Reason());
        return true;
      }
      return false;
    }
  }

  void park(core::WaitSlot* slot) { waiter_ = slot; }
  void unpark(core::WaitSlot* slot) {
    if (waiter_ == slot) waiter_ = nullptr;
  }
  const core::Context& Ctx() const { return ctx_; }

  void collect(size_t limit) {
    collectLimit_ = limit;
    collectAll_ = true;
  }
  size_t collected() const { return collectTotal_; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (added_) engine_.Remove(easy_);
    added_ = false;
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    curl_slist_free_all(headers_);
    headers_ = nullptr;
  }

  // The end of the exchange, from the engine's message queue.
  void onDone(CURLcode result) {
    finished_ = true;
    result_ = result;
    // A file curl could not open (its certificates) is reported as that file
    // being bad; asked at once, while descriptors are as short as they were.
    if (result != CURLE_OK && result != CURLE_OPERATION_TIMEDOUT && shortage_.empty()) shortage_ = descriptorShortage();
    if (added_) engine_.Remove(easy_);
    added_ = false;
    wake();
  }

 private:
  core::Error failure() const {
    long proxyStatus = 0;
    if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
    return transferError(result_, errbuf_, viaProxy_, proxyStatus, shortage_);
  }

  void wake() {
    if (core::WaitSlot* w = std::exchange(waiter_, nullptr)) w->Wake();
  }

  void noteStatus() {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    headersDone_ = true;
  }

  // As curl opens its sockets, but keeping why one could not be had: curl
  // itself reports only a connection that failed.
  static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
    curl_socket_t s = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (s == CURL_SOCKET_BAD) static_cast<CurlTransfer*>(self)->shortage_ = std::strerror(errno);
    return s;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    size_t len = size * count;
    std::string_view line(data, len);
    // The blank line ends a header block; interim 1xx blocks are skipped.
    if (!t->headersDone_ && (line == "\r\n" || line == "\n")) {
      long code = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        t->noteStatus();
        t->wake();
      }
    }
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    size_t len = size * count;
    if (!t->headersDone_) t->noteStatus();
    if (t->collectAll_) {
      // An error answer: keep its head, count the rest, never pause.
      t->collectTotal_ += len;
      size_t room = t->collectLimit_ > t->buf_.size() ? t->collectLimit_ - t->buf_.size() : 0;
      t->buf_.append(data, std::min(room, len));
      return len;
    }
    // Holding back a whole chunk (never part of one) is what curl's pause
    // requires; it hands the chunk over again after the unpause.
    if (t->buf_.size() - t->pos_ >= kMaxBufferedBody) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf_.append(data, len);
    notePeak(t->buf_.size() - t->pos_);
    t->wake();
    return len;
  }

  CurlEngine& engine_;
  core::Context ctx_;
  HTTPRequest req_;
  curl_slist* headers_;
  CURL* easy_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  // The task waiting on this transfer, if any. Loop thread only: only the
  // slot itself is reached from other threads, by a cancellation.
  core::WaitSlot* waiter_ = nullptr;

  std::string buf_;  // body bytes received and not yet read, from pos_
  size_t pos_ = 0;
  int status_ = 0;
  bool headersDone_ = false;
  bool added_ = false;
  bool paused_ = false;
  bool finished_ = false;
  bool collectAll_ = false;
  bool closed_ = false;
  bool viaProxy_ = false;
  size_t collectLimit_ = 0;
  size_t collectTotal_ = 0;
  CURLcode result_ = CURLE_OK;
  std::string shortage_;  // why no socket or file could be had, if that failed it
  std::optional<core::Error> failed_;
};

namespace {

core::Result<CurlEngine*> CurlEngine::ForThisLoop() {
  if (loopEngine != nullptr) return loopEngine;
  core::Loop* loop = core::Loop::Current();
  assert(loop != nullptr && "exchanges run on a loop");
  InitHTTP();
  std::unique_ptr<CurlEngine> e(new CurlEngine(*loop));
  e->multi_ = curl_multi_init();
  e->share_ = curl_share_init();
  if (e->multi_ == nullptr || e->share_ == nullptr) {
    if (e->multi_ != nullptr) curl_multi_cleanup(e->multi_);
    if (e->share_ != nullptr) curl_share_cleanup(e->share_);
    return core::Fail("curl: cannot create a transfer handle");
  }
  // One loop, one thread: the share needs no locks.
  curl_share_setopt(e->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(e->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(e->multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::onSocket);
  curl_multi_setopt(e->multi_, CURLMOPT_SOCKETDATA, e.get());
  curl_multi_setopt(e->multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::onTimer);
  curl_multi_setopt(e->multi_, CURLMOPT_TIMERDATA, e.get());
  // Kept for the life of the loop, which is the life of the process.
  loopEngine = e.release();
  return loopEngine;
}

void CurlEngine::Act(curl_socket_t s, int mask) {
  int running = 0;
  curl_multi_socket_action(multi_, s, mask, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    CURLcode result = msg->data.result;
    // msg is invalid once the handle is removed, which onDone does.
    if (priv != nullptr) static_cast<CurlTransfer*>(priv)->onDone(result);
  }
}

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


HTTPResponse::HTTPResponse(std::unique_ptr<CurlTransfer> t) : t_(std::move(t)) {}
HTTPResponse::~HTTPResponse() = default;

int HTTPResponse::Status() const { return t_->Status(); }

HTTPResponse::ReadAwaiter HTTPResponse::Read(char* buf, size_t n) { return ReadAwaiter(*t_, buf, n); }

bool HTTPResponse::ReadAwaiter::await_suspend(std::coroutine_handle<> h) {
  if (n_ == 0) {
    out_ = size_t{0};
    return false;
  }
  if (t_.tryRead(buf_, n_, out_)) return false;
  slot_.Prepare(h);
  t_.park(&slot_);
  parked_ = true;
  slot_.Watch(t_.Ctx());
  return true;
}

core::Result<size_t> HTTPResponse::ReadAwaiter::await_resume() {
  if (parked_) {
    t_.unpark(&slot_);
    if (slot_.Finish()) return core::Fail(t_.Ctx().Reason());
    if (!t_.tryRead(buf_, n_, out_)) return size_t{0};
  }
  return std::move(*out_);
}

core::Task<HTTPResponse::Collected> HTTPResponse::ReadAll(size_t limit) {
  t_->collect(limit);
  Collected all;
  char chunk[16384];
  for (;;) {
    auto n = co_await Read(chunk, sizeof chunk);
    if (!n) break;
    all.Text.append(chunk, *n);
  }
  all.Total = t_->collected();
  co_return all;
}

void HTTPResponse::Close() { t_->Close(); }

core::Task<core::Result<std::unique_ptr<HTTPResponse>>> HTTPClient::Do(const core::Context& ctx, HTTPRequest req,
                                                                       ExchangeTimes* times) const {
  const std::string where = core::Cat("post ", core::Quote(req.URL));
  auto fail = [&](core::Error e) { return core::Fail(core::Wrap(where, std::move(e))); };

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
      co_return fail(std::move(st.error()));
    }
    haveExpect = haveExpect || name == "Expect";
    // "Name;" is curl's spelling of a header with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      curl_slist_free_all(headers);
      co_return fail(core::Error("curl: out of memory"));
    }
  }
  // A large body is sent at once rather than after a 100-continue round
  // trip that some servers never answer.
  if (!haveExpect && !add("Expect:")) {
    curl_slist_free_all(headers);
    co_return fail(core::Error("curl: out of memory"));
  }

  auto engine = CurlEngine::ForThisLoop();
  if (!engine) {
    curl_slist_free_all(headers);
    co_return fail(std::move(engine.error()));
  }
  auto t = std::make_unique<CurlTransfer>(**engine, ctx, std::move(req), headers);
  if (auto st = t->configure(Timeout); !st) co_return fail(std::move(st.error()));
  if (auto st = t->start(); !st) co_return fail(std::move(st.error()));
  auto st = co_await t->Headers();
  if (times != nullptr) *times = t->times();
  if (!st) {
    t->Close();
    co_return fail(std::move(st.error()));
  }
  co_return std::make_unique<HTTPResponse>(std::move(t));
}

size_t PeakBufferedBody() { return peakBuffered.load(std::memory_order_relaxed); }
void ResetPeakBufferedBody() { peakBuffered.store(0, std::memory_order_relaxed); }

}  // namespace anthropic
