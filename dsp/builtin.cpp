/*
 * Picks the concrete processor class for an id and hands it back as a shared IPlugin.
 */
#include "dsp/builtin.h"

#include "dsp/builtin_deesser.h"
#include "dsp/builtin_dynamics.h"
#include "dsp/builtin_eq.h"

namespace brellow {

std::shared_ptr<IPlugin> createBuiltin(const std::string& id) {
  // The literals below must stay lower case: one with a capital could never match.
  const std::string lower = asciiLower(id);
  if (lower == "zgt2") return std::make_shared<BuiltinGate>();
  if (lower == "zeq2") return std::make_shared<BuiltinEQ>();
  if (lower == "zmdq") return std::make_shared<BuiltinDeesser>();
  if (lower == "zcp2") return std::make_shared<BuiltinComp>();
  if (lower == "zmx2") return std::make_shared<BuiltinLimiter>();
  return nullptr;
}

}  // namespace brellow
