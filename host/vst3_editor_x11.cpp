// The plug-in editor window on Linux.

#include "vst3_plugin_impl.h"

namespace brellow {

// Empty but complete, as the unique_ptr in Impl needs where the destructor below is compiled.
class EditorWindow {};

Vst3Plugin::Impl::Impl() = default;
Vst3Plugin::Impl::~Impl() = default;

bool Vst3Plugin::hasEditor() const {
  if (!impl || !impl->controller) return false;
  Steinberg::IPlugView* view = impl->controller->createView(Steinberg::Vst::ViewType::kEditor);
  if (!view) return false;
  // The caller owns the reference createView returns, so the trial view is dropped here.
  view->release();
  return true;
}

bool Vst3Plugin::openEditor(void*) { return false; }

void Vst3Plugin::closeEditor() {}

}  // namespace brellow
