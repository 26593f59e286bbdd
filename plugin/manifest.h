#pragma once
// The manifest a plugin describes itself with: name, version, how the host
// activates it, its program file and the contracts it offers. The server
// refuses to serve a manifest that Validate rejects.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "core/json/fields.h"

namespace plugin {

// How the host activates the plugin: "lazy", "eager" or "sidecar".
using Activation = std::string;

inline constexpr std::string_view kActivationLazy = "lazy";
inline constexpr std::string_view kActivationEager = "eager";
inline constexpr std::string_view kActivationSidecar = "sidecar";

struct ToolContract {
  std::string Name;
  std::string Description;
  json::Raw InputSchema;
};

struct ProviderContract {
  // Must not be empty.
  json::List<std::string> Models;
};

struct ChannelContract {
  std::string Name;
  std::string OutboundTool;
};

struct Contracts {
  json::List<ToolContract> Tools;
  std::optional<ProviderContract> Provider;
  json::List<ChannelContract> Channels;
  json::List<std::string> PreservedKeywords;
};

struct Manifest {
  std::string Name;
  std::string Version;
  plugin::Activation Activation;
  // Relative to the plugin's directory.
  std::string Executable;
  plugin::Contracts Contracts;

  // Checks the manifest, stopping at the first failure; an empty activation
  // becomes "lazy" once the name, version and executable have passed.
  core::Status Validate();
};

}  // namespace plugin

template <>
struct json::Fields<plugin::ToolContract> {
  using R = plugin::ToolContract;
  static constexpr std::tuple Table{
      Field{"name", &R::Name},
      Field{"description", &R::Description},
      Field{"inputSchema", &R::InputSchema, OmitEmpty},
  };
};

template <>
struct json::Fields<plugin::ProviderContract> {
  using R = plugin::ProviderContract;
  static constexpr std::tuple Table{
      Field{"models", &R::Models},
  };
};

template <>
struct json::Fields<plugin::ChannelContract> {
  using R = plugin::ChannelContract;
  static constexpr std::tuple Table{
      Field{"name", &R::Name},
      Field{"outboundTool", &R::OutboundTool},
  };
};

template <>
struct json::Fields<plugin::Contracts> {
  using R = plugin::Contracts;
  static constexpr std::tuple Table{
      Field{"tools", &R::Tools, OmitEmpty},
      Field{"provider", &R::Provider, OmitEmpty},
      Field{"channels", &R::Channels, OmitEmpty},
      Field{"preservedKeywords", &R::PreservedKeywords, OmitEmpty},
  };
};

template <>
struct json::Fields<plugin::Manifest> {
  using R = plugin::Manifest;
  static constexpr std::tuple Table{
      Field{"name", &R::Name},
      Field{"version", &R::Version},
      Field{"activation", &R::Activation},
      Field{"executable", &R::Executable},
      Field{"contracts", &R::Contracts},
  };
};
