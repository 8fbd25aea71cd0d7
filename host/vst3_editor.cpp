// The editor of a hosted VST3 plug-in, in a window of its own.

#include "host/editor_window.h"
#include "host/vst3_plugin_impl.h"

using namespace Steinberg;

namespace brellow {

Vst3Plugin::Impl::Impl() = default;
Vst3Plugin::Impl::~Impl() = default;

bool Vst3Plugin::openEditor(void*) {
  if (!impl || !impl->controller || impl->editorOpen) return false;
  IPtr<IPlugView> view = owned(impl->controller->createView(Vst::ViewType::kEditor));
  if (!view) return false;

  int width = 400;
  int height = 300;
  ViewRect size;
  if (view->getSize(&size) == kResultOk) {
    width = size.right - size.left;
    height = size.bottom - size.top;
  }
  std::unique_ptr<EditorWindow> window =
      EditorWindow::open(view, "Brellow \xE2\x80\x94 " + pluginName, width, height);
  if (!window) return false;  // the view is released on the way out

  impl->editorView = view;
  impl->editorWindow = std::move(window);
  impl->editorOpen = true;
  return true;
}

void Vst3Plugin::closeEditor() {
  if (!impl || !impl->editorOpen) return;
  impl->editorOpen = false;
  if (impl->editorWindow) impl->editorWindow->close();  // view detached, thread ended
  impl->editorView = nullptr;  // the plug-in may still talk to the frame while it lets go
  impl->editorWindow.reset();
}

}  // namespace brellow
