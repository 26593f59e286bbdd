/*
 * Passes the plugin's events and log lines to the host as notifications. Each call locks the weak
 * connection for its own duration and does nothing once that is gone; the outcome of Notify is
 * dropped, so callers learn of no failure.
 */
#include "plugin/hostapi_impl.h"

#include <utility>

#include "core/context.h"

namespace plugin {

void HostAPIImpl::EmitNotification(const std::string& method, json::Value params) {
  auto c = conn_.lock();
  if (c == nullptr) return;
  (void)c->Notify(core::Context::Background(), method, std::move(params));
}

void HostAPIImpl::Log(const std::string& level, const std::string& msg, std::optional<json::Object> attrs) {
  auto c = conn_.lock();
  if (c == nullptr) return;
  // Missing attrs are sent as null, so the key is there either way.
  json::Object params{
      {"attrs", attrs ? json::Value(std::move(*attrs)) : json::Value(nullptr)},
      {"level", json::Value(level)},
      {"msg", json::Value(msg)},
  };
  (void)c->Notify(core::Context::Background(), kMethodHostLog, json::Value(std::move(params)));
}

}  // namespace plugin
