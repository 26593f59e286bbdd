/*
 * Checks a manifest field by field and returns the first problem as an error that names the field
 * by its JSON path. It also fills in a missing activation, so it changes the manifest and cannot
 * be const.
 */
#include "plugin/manifest.h"

#include "core/format.h"

namespace plugin {

core::Status Manifest::Validate() {
  if (Name.empty()) return core::Fail("manifest.name is required");
  if (Version.empty()) return core::Fail("manifest.version is required");
  // Has to come before the separator test, as front() on an empty string is undefined.
  if (Executable.empty()) return core::Fail("manifest.executable is required");
  // Either separator: the host may run on a system that uses backslashes.
  if (Executable.front() == '/' || Executable.front() == '\\') {
    return core::Fail(core::Cat("manifest.executable must be relative to plugin dir, got ", core::Quote(Executable)));
  }
  // Only an empty value gets the default; a misspelt one such as "Lazy" is refused, since the
  // comparison is exact.
  if (Activation.empty()) {
    Activation = std::string(kActivationLazy);
  } else if (Activation != kActivationLazy && Activation != kActivationEager && Activation != kActivationSidecar) {
    return core::Fail(core::Cat("manifest.activation ", core::Quote(Activation), " not one of lazy/eager/sidecar"));
  }
  if (Contracts.Tools) {
    for (size_t i = 0; i < Contracts.Tools->size(); ++i) {
      // The index in the message counts from 0, so a nameless second tool is reported as tools[1].
      if ((*Contracts.Tools)[i].Name.empty()) {
        return core::Fail(core::Cat("manifest.contracts.tools[", i, "].name is required"));
      }
    }
  }
  // A provider may be left out, but one that is given needs a model: an absent list and an empty
  // one fail alike.
  if (Contracts.Provider && (!Contracts.Provider->Models || Contracts.Provider->Models->empty())) {
    return core::Fail("manifest.contracts.provider.models cannot be empty when provider contract is set");
  }
  if (Contracts.Channels) {
    for (size_t i = 0; i < Contracts.Channels->size(); ++i) {
      const ChannelContract& ch = (*Contracts.Channels)[i];
      if (ch.Name.empty()) return core::Fail(core::Cat("manifest.contracts.channels[", i, "].name is required"));
      if (ch.OutboundTool.empty()) {
        return core::Fail(core::Cat("manifest.contracts.channels[", i, "].outboundTool is required"));
      }
    }
  }
  return {};
}

}  // namespace plugin
