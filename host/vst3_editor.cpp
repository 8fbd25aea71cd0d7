// The editor of a hosted VST3 plug-in, in a window of its own.

#include <cstdio>

#include "host/editor_window.h"
#include "host/vst3_plugin_impl.h"
#include "platform/text.h"

using namespace Steinberg;

namespace brellow {

Vst3Plugin::Impl::Impl() = default;
Vst3Plugin::Impl::~Impl() = default;

bool Vst3Plugin::openEditor(void*) {
  if (!impl || !impl->controller || impl->failed || impl->keepForever) return false;
  // A window whose display went away is taken down first; the new one tries a new connection.
  if (impl->editorWindow && impl->editorWindow->lost()) closeEditor();
  if (impl->editorWindow) return false;

  IPtr<IPlugView> view;
  int width = 400;
  int height = 300;
  impl->guarded("createView", [&] {
    view = owned(impl->controller->createView(Vst::ViewType::kEditor));
    ViewRect size;
    if (view && view->getSize(&size) == kResultOk) {
      width = size.right - size.left;
      height = size.bottom - size.top;
    }
  });
  if (!view) return false;

  bool stuck = false;
  std::unique_ptr<EditorWindow> window =
      EditorWindow::open(view, "Brellow \xE2\x80\x94 " + pluginName, width, height, stuck);
  if (stuck) {
    std::fprintf(stderr, "Plug-in '%s': its editor did not open within %d s.\n",
                 printable(pluginName).c_str(), EditorWindow::kAttachWaitMs / 1000);
    impl->editorView = view;  // in use by the editor thread for good
    impl->keepForever = true;
    return false;
  }
  if (!window) return false;  // the view is released on the way out

  impl->editorView = view;
  impl->editorWindow = std::move(window);
  return true;
}

void Vst3Plugin::closeEditor() {
  if (!impl || !impl->editorWindow) return;
  if (!impl->editorWindow->close()) {  // view detached, thread ended, unless it hangs
    impl->keepForever = true;          // the window, the view and the plug-in stay with its thread
    return;
  }
  impl->editorView = nullptr;  // released while the window's frame is still there
  impl->editorWindow.reset();
}

}  // namespace brellow
