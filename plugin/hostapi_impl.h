#pragma once
// The server's HostAPI: host services sent as notifications on the
// connection the plugin is served on.

#include <memory>
#include <optional>
#include <string>

#include "core/json/value.h"
#include "mcp/conn.h"
#include "plugin/plugin.h"

namespace plugin {

inline constexpr char kMethodHostLog[] = "orvane/host/log";

class HostAPIImpl final : public HostAPI {
 public:
  // Weak: the connection's handlers own this object (through the run-once
  // Init), so a strong reference back would keep both alive for ever. While
  // anyone can still call in, a handler task holds the connection.
  explicit HostAPIImpl(std::weak_ptr<mcp::Conn> c) : conn_(std::move(c)) {}

  void EmitNotification(const std::string& method, json::Value params) override;
  void Log(const std::string& level, const std::string& msg, std::optional<json::Object> attrs) override;

 private:
  std::weak_ptr<mcp::Conn> conn_;
};

}  // namespace plugin
