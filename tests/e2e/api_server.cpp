#include "tests/e2e/api_server.h"

#include <chrono>
#include <ctime>

#include "core/json/fields.h"

namespace e2e {
namespace {

constexpr time_t kPatience = 120;  // seconds

}  // namespace

std::string SSE(const std::vector<std::string>& datas) {
  std::string out;
  for (const std::string& d : datas) {
    std::string type = "message";
    json::Value v;
    if (json::Unmarshal(d, v)) {
      if (auto* o = v.Get<json::Object>()) {
        if (auto it = o->find("type"); it != o->end() && it->second.Get<std::string>()) {
          type = *it->second.Get<std::string>();
        }
      }
    }
    out += "event: " + type + "\ndata: " + d + "\n\n";
  }
  return out;
}

APIServer::APIServer(int workers) {
  server_.Raw().new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
  // The server waits for the program however slowly it goes: with hundreds
  // of turns in a sanitizer build on a busy machine, a handshake or a
  // back-pressured stream can stall past httplib's 5 s, and a server that
  // then drops the connection fails a healthy turn ("getpeername() failed
  // ...", or a stream cut short). Only a client that truly leaves ends it.
  server_.Raw().set_read_timeout(kPatience);
  server_.Raw().set_write_timeout(kPatience);
  server_.Raw().Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
    Script s;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req.body);
      if (script_) s = script_(req.body);
    }
    cv_.notify_all();
    if (s.noHeaders) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      res.status = 503;
      return;
    }
    if (s.status != 200 && !s.more) {
      res.status = s.status;
      res.set_content(s.body, "application/json");
      return;
    }
    res.status = s.status;  // a failed status with a body made by more
    const char* type = s.status == 200 ? "text/event-stream" : "application/json";
    auto sent = std::make_shared<bool>(false);
    res.set_chunked_content_provider(type, [this, s, sent](size_t, httplib::DataSink& sink) mutable {
      if (!*sent) {
        *sent = true;
        if (!s.body.empty() && !sink.write(s.body.data(), s.body.size())) return false;
        if (s.cutAfterBody) return false;  // abort without the closing chunk
        if (!s.holdOpen && !s.more) {
          sink.done();
          return true;
        }
      }
      if (s.more) {
        std::string piece;
        bool again = s.more(piece);
        if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
        if (!again) {
          if (s.cutAfterMore) return false;
          sink.done();
        }
        return true;
      }
      // Held open: pace pings until released or the client has gone (the
      // write then fails).
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return released_; });
      if (released_) {
        sink.done();
        return true;
      }
      lock.unlock();
      static const std::string ping = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
      return sink.write(ping.data(), ping.size());
    });
  });
  server_.Start();
}

APIServer::~APIServer() {
  Release();
  server_.Stop();
}

void APIServer::SetScript(std::function<Script(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  script_ = std::move(fn);
}

std::vector<std::string> APIServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool APIServer::WaitRequests(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
}

void APIServer::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

}  // namespace e2e
