#pragma once
// The five built-ins in podcast order, with per-channel pairs for the mono ones: gate,
// equaliser pair, de-esser pair, compressor, limiter.

#include <utility>

#include "chain/chain.h"
#include "dsp/builtin.h"

namespace brellow::test {

inline Chain podcastBuiltins() {
  Chain chain;
  for (const char* id : {"zgt2", "zeq2", "zmdq", "zcp2", "zmx2"}) {
    ChainSlot slot;
    slot.id = id;
    slot.plugins.push_back(createBuiltin(id));
    slot.channels = slot.plugins[0]->numChannels();
    if (slot.channels == 1) slot.plugins.push_back(createBuiltin(id));
    chain.addSlot(std::move(slot));
  }
  return chain;
}

}  // namespace brellow::test
