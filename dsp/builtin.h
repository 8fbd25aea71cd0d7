#pragma once
// The built-in processors that stand in for outside plug-ins: the factory, the parameter-key
// rules they share, and the table helper each of them builds its parameters from.

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "plugin.h"

namespace brellow {

// A new, independent built-in for plug-in id `id` ("zgt2", "zeq2", "zmdq", "zcp2" or "zmx2",
// letter case ignored), holding its parameter defaults at 48000 Hz. Empty for any other id.
std::shared_ptr<IPlugin> createBuiltin(const std::string& id);

// The normalised form of a parameter key: lower case, every white-space byte removed.
// "Boost/Cut 1" -> "boost/cut1".
std::string normKey(std::string s);

// True when `key` names the parameter with short symbol `symbol` or display name `name`,
// comparing normalised forms.
bool keyEq(const std::string& key, const char* symbol, const char* name);

// One row of a built-in's parameter table: the parameter's key, its range and default, and the
// float field of processor type P that holds its value.
template <class P>
struct ParamRow {
  const char* symbol;
  const char* name;
  float minValue;
  float maxValue;
  float defaultValue;
  float P::*field;
};

template <class P, std::size_t N>
using ParamTable = std::array<ParamRow<P>, N>;

// The first row of `table` that `key` names, or null.
template <class P, std::size_t N>
const ParamRow<P>* findParam(const ParamTable<P, N>& table, const std::string& key) {
  for (const ParamRow<P>& row : table) {
    if (keyEq(key, row.symbol, row.name)) return &row;
  }
  return nullptr;
}

// The rows of `table` as ParamInfo records, in table order.
template <class P, std::size_t N>
std::vector<ParamInfo> describeParams(const ParamTable<P, N>& table) {
  std::vector<ParamInfo> infos;
  infos.reserve(N);
  for (const ParamRow<P>& row : table) {
    infos.push_back(ParamInfo{row.symbol, row.name, row.minValue, row.maxValue,
                              row.defaultValue, false});
  }
  return infos;
}

// Stores `value`, clamped to the row's range, in the field of `processor` that `key` names.
// False, changing nothing, when no row matches.
template <class P, std::size_t N>
bool setTableParam(P& processor, const ParamTable<P, N>& table, const std::string& key,
                   float value) {
  const ParamRow<P>* row = findParam(table, key);
  if (row == nullptr) return false;
  processor.*(row->field) = std::max(std::min(value, row->maxValue), row->minValue);
  return true;
}

// The value of the field of `processor` that `key` names; 0 when no row matches.
template <class P, std::size_t N>
float getTableParam(const P& processor, const ParamTable<P, N>& table, const std::string& key) {
  const ParamRow<P>* row = findParam(table, key);
  return row == nullptr ? 0.0f : processor.*(row->field);
}

}  // namespace brellow
