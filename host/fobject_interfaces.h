#pragma once
// The reference counting and interface lookup of a host object that derives from the SDK's
// Steinberg::FObject and implements one VST3 interface: queryInterface answers `Interface`
// (and FUnknown) and hands everything else to FObject.

#include "base/source/fobject.h"

#define BRELLOW_FOBJECT_INTERFACE(Class, Interface) \
  OBJ_METHODS(Class, Steinberg::FObject)            \
  DEFINE_INTERFACES                                 \
  DEF_INTERFACE(Interface)                          \
  END_DEFINE_INTERFACES(Steinberg::FObject)         \
  REFCOUNT_METHODS(Steinberg::FObject)
