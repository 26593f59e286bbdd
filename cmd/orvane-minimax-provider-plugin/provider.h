#pragma once
// The MiniMax provider object: its constant manifest, its initialisation from
// the configuration file, and the streaming turn that chains the request
// translation, the Messages API client and the event translation.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "anthropic/client.h"
#include "cmd/orvane-minimax-provider-plugin/config.h"
#include "plugin/plugin.h"

namespace minimax {

inline constexpr std::string_view kPluginName = "orvane-minimax-provider";
inline constexpr std::string_view kPluginVersion = "0.1.0";
inline constexpr std::string_view kExecutable = "orvane-minimax-provider-plugin";
// Capacity of a turn's output queue: the back-pressure between the
// translator task and the chunk notifications.
inline constexpr size_t kOutputQueueCapacity = 32;

const std::vector<std::string>& supportedModels();

class MinimaxPlugin final : public plugin::ProviderPlugin {
 public:
  plugin::Manifest Manifest() const override;
  core::Status Init(const core::Context& ctx, plugin::HostAPI& host) override;
  // Starts loading libcurl and its TLS library on the blocking pool.
  void Initialized() override;
  // The turn as a task on the loop it is called on: opening the stream and
  // both of the turn's own tasks stay there.
  core::Task<plugin::StreamResult> StreamAsync(core::Context ctx, std::string modelID,
                                               canonical::TurnRequest req) override;
  // The same from a thread, waiting for the stream to open.
  plugin::StreamResult Stream(const core::Context& ctx, const std::string& modelID,
                              canonical::TurnRequest req) override;

  // Read-only views for tests of the initialisation.
  const HostConfig& Config() const { return cfg_; }
  std::shared_ptr<anthropic::Client> ClientForTest() const { return cli_.load(); }

 private:
  plugin::HostAPI* host_ = nullptr;
  HostConfig cfg_;
  // Published last by Init and read first by Stream, so a turn that sees a
  // client also sees the configuration written before it.
  std::atomic<std::shared_ptr<anthropic::Client>> cli_;
};

}  // namespace minimax
