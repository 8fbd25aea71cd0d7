// Building a chain from a preset: real VST3 plug-ins where the scan found them, built-in
// stand-ins everywhere else, per-channel pairs for mono plug-ins, and the preset's values.

#include <cctype>
#include <iostream>

#include "builtin.h"
#include "chain.h"
#include "vst3_plugin.h"

namespace brellow {

namespace {

// One element of the preset's "plugins" array, as read.
struct Entry {
  std::string id;
  std::string name;
  json params;
  std::string channel;
};

// One slot to build.
struct SlotDef {
  std::string id;
  std::string name;
  json params;
  bool perChannel = false;
};

bool sameLowerCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The module path of the first scanned plug-in called `name` (ASCII case ignored), or null.
const std::string* findScanned(const std::vector<std::pair<std::string, std::string>>& scanned,
                               const std::string& name) {
  for (const auto& [scannedName, path] : scanned)
    if (sameLowerCase(scannedName, name)) return &path;
  return nullptr;
}

// Applies the numeric members of the def's params object to `plugin`, in key order; a key the
// plug-in rejects is reported on standard error. Other value types are skipped silently.
void applyParams(IPlugin& plugin, const SlotDef& def) {
  if (!def.params.is_object()) return;
  for (const auto& [key, value] : def.params.items()) {
    if (!value.is_number()) continue;
    const auto v = static_cast<float>(value.get<double>());
    if (!plugin.setParam(key, v)) {
      std::cerr << "Chain: preset param '" << key << "' did not match any parameter on '"
                << def.name << "' (slot " << def.id << "); check the VST3 title.\n";
    }
  }
}

}  // namespace

bool Chain::load(const json& preset, const std::vector<std::pair<std::string, std::string>>& scanned,
                 double newSampleRate, int newBlockSize, bool mock, std::string& error) {
  slots.clear();
  cpuPercent = 0.0;
  sampleRate = newSampleRate;
  blockSize = newBlockSize;

  name = preset.value("chain", std::string("chain"));
  targetLufs = preset.value("target_lufs", -16.0);
  truePeakDb = preset.value("true_peak_db", -1.0);

  if (!preset.contains("plugins") || !preset["plugins"].is_array()) {
    error = "preset has no plugins array";
    return false;
  }

  std::vector<Entry> entries;
  for (const json& element : preset["plugins"]) {
    entries.push_back(Entry{element.value("id", std::string()),
                            element.value("name", std::string()),
                            element.value("params", json::object()),
                            element.value("channel", std::string())});
  }

  // Two entries of one mono plug-in marked per channel ("L", "R") make one slot, configured by
  // the first of them.
  std::vector<SlotDef> defs;
  for (const Entry& entry : entries) {
    if (!entry.channel.empty()) {
      const bool taken = std::any_of(defs.begin(), defs.end(), [&](const SlotDef& def) {
        return def.perChannel && def.id == entry.id;
      });
      if (taken) continue;
    }
    defs.push_back(SlotDef{entry.id, entry.name, entry.params, !entry.channel.empty()});
  }

  for (const SlotDef& def : defs) {
    ChainSlot slot;
    slot.id = def.id;
    slot.name = def.name;

    std::shared_ptr<IPlugin> first;
    const std::string* path = mock ? nullptr : findScanned(scanned, def.name);
    if (path) {
      std::string loadError;
      if (auto plugin = Vst3Plugin::load(*path, def.name, sampleRate, blockSize, loadError)) {
        first = std::move(plugin);
        slot.isVst = true;
        slot.channels = first->numChannels();
      } else {
        slot.loadError = loadError;
        std::cerr << "Chain: real VST '" << def.name << "' failed to load (" << loadError
                  << "), using built-in DSP for this slot.\n";
      }
    }
    if (!first) {
      first = createBuiltin(def.id);
      if (!first) {
        error = "unknown plugin id '" + def.id + "' and no built-in stand-in exists";
        slots.clear();
        cpuPercent = 0.0;
        return false;
      }
      slot.channels = first->numChannels();
    }
    applyParams(*first, def);
    slot.plugins.push_back(std::move(first));

    if (slot.channels == 1 && def.perChannel) {
      std::shared_ptr<IPlugin> right;
      if (slot.isVst) {
        std::string loadError;
        if (auto plugin = Vst3Plugin::load(*path, def.name, sampleRate, blockSize, loadError)) {
          right = std::move(plugin);
        } else {
          std::cerr << "Chain: real VST '" << def.name
                    << "' failed to load for the right channel (" << loadError
                    << "), using built-in DSP for that channel.\n";
        }
      }
      if (!right) right = createBuiltin(def.id);
      if (right) {
        applyParams(*right, def);
        slot.plugins.push_back(std::move(right));
      }
    }
    slots.push_back(std::move(slot));
  }
  return true;
}

}  // namespace brellow
