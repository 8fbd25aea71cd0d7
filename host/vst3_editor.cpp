// The editor of a hosted VST3 plug-in, in a window of its own.

#include <cstdio>

#include "host/editor_window.h"
#include "host/host_report.h"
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
  // The host's one reference, taken before the editor thread starts: this thread touches the
  // view's reference count again only once that thread has ended (some plug-ins count their
  // references in ways that are not safe across threads).
  impl->editorView = view;
  view = nullptr;

  bool stuck = false;
  std::unique_ptr<EditorWindow> window = EditorWindow::open(
      impl->editorView.get(), "Brellow \xE2\x80\x94 " + pluginName, width, height, stuck);
  if (stuck) {
    reportHostLine("Plug-in '" + printable(pluginName) + "': its editor did not open within " +
                   std::to_string(EditorWindow::kAttachWaitMs / 1000) + " s.");
    impl->keepForever = true;  // the view stays in use by the editor thread for good
    return false;
  }
  if (!window) {
    impl->editorView = nullptr;
    return false;
  }
  impl->editorWindow = std::move(window);
  return true;
}

bool Vst3Plugin::editorOpen() const {
  return impl && impl->editorWindow && !impl->editorWindow->lost();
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
