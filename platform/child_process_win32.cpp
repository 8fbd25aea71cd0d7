// Child processes on Windows: CreateProcessW with the child's standard handles on two pipes.
// Our ends of the pipes are overlapped (a pipe pair made by name, as CreatePipe makes its own,
// but with overlapped I/O on our side), so that reading and writing wait on events with a time
// limit next to the process handle. The child's ends, and the handles the caller names, are the
// only handles it inherits. kill() and running() on other threads only use the process handle,
// which stays open and unchanged from start() to the destructor.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/unique_handle.h"
#include "platform/win32_text.h"

namespace brellow {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kPipeBuffer = 64 * 1024;  // bytes, each direction

DWORD waitMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

std::string errorText(const char* what, DWORD code) {
  return std::string(what) + ": " + lastErrorText(code);
}

// One pipe between us and the child: our end overlapped and not inheritable, the child's end
// synchronous and inheritable (handed on only through the process's handle list). False with
// the reason in `error`.
bool makePipe(bool childReads, UniqueHandle& ours, UniqueHandle& childs, std::string& error) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\brellow-child-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1));
  ours = UniqueHandle(
      CreateNamedPipeW(name.c_str(),
                       (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, kPipeBuffer, kPipeBuffer, 0, nullptr));
  if (!ours.valid()) {
    error = errorText("cannot make a pipe", GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  childs = UniqueHandle(CreateFileW(
      name.c_str(),
      childReads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
      &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!childs.valid()) {
    error = errorText("cannot open a pipe", GetLastError());
    return false;
  }
  return true;
}

// `arg` as one argument of a command line that the C runtime splits back into the same text:
// quoted when it is empty or holds blanks or quotes, backslashes doubled before a quote.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      quoted.append(backslashes * 2, L'\\');  // the closing quote must stay a quote
      break;
    }
    if (*it == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(*it);
  }
  quoted.push_back(L'"');
  return quoted;
}

// A process attribute list naming the handles a child may inherit; deleted when it goes.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the list points into it
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The caller's handles that a child inherits: only an inheritable handle can be in a process's
// handle list, so those that are not are made inheritable while the object lives, and no
// longer when it goes.
class InheritedHandles {
 public:
  InheritedHandles() = default;
  ~InheritedHandles() {
    for (HANDLE handle : madeInheritable_) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  // Adds `value` to `list` (once), inheritable. False with the reason in `error`.
  bool add(std::intptr_t value, std::vector<HANDLE>& list, std::string& error) {
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) {
      error = errorText(("cannot hand on handle " + std::to_string(value)).c_str(), GetLastError());
      return false;
    }
    if (std::find(list.begin(), list.end(), handle) != list.end()) return true;
    if (!(flags & HANDLE_FLAG_INHERIT)) {
      if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        error =
            errorText(("cannot hand on handle " + std::to_string(value)).c_str(), GetLastError());
        return false;
      }
      madeInheritable_.push_back(handle);
    }
    list.push_back(handle);
    return true;
  }

 private:
  std::vector<HANDLE> madeInheritable_;
};

// One overlapped transfer on our end of a pipe. The buffer and the OVERLAPPED stay put while
// a transfer is pending; finish() waits for a cancelled one before they may go.
struct Transfer {
  UniqueHandle pipe;
  UniqueHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED overlapped{};
  bool pending = false;

  // Cancels a pending transfer and waits until the system no longer touches it; then closes.
  void finish() {
    if (pending) {
      DWORD ignored = 0;
      CancelIoEx(pipe.get(), &overlapped);
      GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
      pending = false;
    }
    pipe.close();
  }
  // Starts a transfer through `call` (ReadFile or WriteFile); false when it failed at once.
  template <class Call>
  bool begin(Call call) {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
    if (call(&overlapped) || GetLastError() == ERROR_IO_PENDING) {
      pending = true;
      return true;
    }
    return false;
  }
  // The bytes a signalled transfer moved; false when it failed (the other end closed).
  bool complete(DWORD& bytes) {
    pending = false;
    return GetOverlappedResult(pipe.get(), &overlapped, &bytes, FALSE) != FALSE;
  }
};

}  // namespace

struct ChildProcess::Handles {
  UniqueHandle process;  // from start() to the destructor
  DWORD id = 0;
  bool reaped = false;
  Exit ended;               // once reaped
  Transfer input;           // our end of the child's standard input; closed once it ends
  Transfer output;          // our end of its output pipe; closed once it has ended
  std::string pending;      // start()'s input
  std::size_t written = 0;  // bytes of `pending` written
  bool keepInputOpen = false;
  std::string early;   // output read while write() waited, for the next read()
  char buffer[16384];  // the pending read's bytes

  ~Handles() {
    input.finish();
    output.finish();
  }

  void closeInput() {
    input.finish();
    pending = std::string();
    written = 0;
  }

  // Starts writing the rest of start()'s input unless a write is under way; closes the input
  // when all is written (unless it stays open) or the child is gone.
  void feed() {
    if (!input.pipe.valid() || input.pending) return;
    if (written < pending.size()) {
      const DWORD size =
          static_cast<DWORD>(std::min<std::size_t>(pending.size() - written, 1u << 20));
      if (!input.begin([&](OVERLAPPED* o) {
            return WriteFile(input.pipe.get(), pending.data() + written, size, nullptr, o);
          }))
        closeInput();
      return;
    }
    if (keepInputOpen) {
      pending = std::string();
      written = 0;
    } else {
      closeInput();
    }
  }

  // Starts reading the output unless a read is under way; closes the pipe when it has ended.
  // False when there is nothing to wait for.
  bool awaitOutput() {
    if (!output.pipe.valid()) return false;
    if (output.pending) return true;
    if (output.begin([&](OVERLAPPED* o) {
          return ReadFile(output.pipe.get(), buffer, sizeof buffer, nullptr, o);
        }))
      return true;
    output.finish();
    return false;
  }
};

ChildProcess::ChildProcess() : handles_(std::make_unique<Handles>()) {}

ChildProcess::~ChildProcess() {
  if (handles_->process.valid() && !handles_->reaped) {
    kill();
    wait();
  }
}

bool ChildProcess::launch(const std::vector<std::string>& command, std::string input,
                          const Options& options, std::string& error) {
  Handles& h = *handles_;
  // The caller's handles first: checked before this function opens handles of its own, which
  // could take the value of one that has been closed.
  std::vector<HANDLE> handles;
  InheritedHandles inherited;  // inheritable until CreateProcessW is done
  for (const std::intptr_t value : options.inherit) {
    if (value == -1) continue;  // nothing to pass
    if (!inherited.add(value, handles, error)) return false;
  }
  UniqueHandle childInput, childOutput;
  if (!makePipe(true, h.input.pipe, childInput, error) ||
      !makePipe(false, h.output.pipe, childOutput, error)) {
    handles_ = std::make_unique<Handles>();
    return false;
  }
  handles.push_back(childInput.get());
  handles.push_back(childOutput.get());
  // Without the list (a system that has none), the child inherits every inheritable handle:
  // this program makes none but these (sockets and files are opened not inheritable).
  InheritList inherit(std::move(handles));

  const std::wstring program = utf8ToWide(command[0]);
  std::wstring line;
  for (const std::string& arg : command) {
    if (!line.empty()) line += L' ';
    line += quoteArgument(utf8ToWide(arg));
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = inherit.get() ? sizeof startup : sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = childInput.get();
  startup.StartupInfo.hStdOutput = childOutput.get();
  startup.StartupInfo.hStdError = childOutput.get();
  startup.lpAttributeList = inherit.get();
  PROCESS_INFORMATION info{};
  // No console of its own and none shared: console events (Ctrl+C) are for this process. A
  // background child starts suspended, so that its priority class is also set explicitly
  // before it runs: Wine ignores the class given to CreateProcessW.
  const DWORD flags = CREATE_NO_WINDOW | (inherit.get() ? EXTENDED_STARTUPINFO_PRESENT : 0) |
                      (options.background ? BELOW_NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED : 0);
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    const DWORD code = GetLastError();
    error = errorText(("cannot run " + command[0]).c_str(), code);
    handles_ = std::make_unique<Handles>();
    return false;
  }
  UniqueHandle thread(info.hThread);
  h.process = UniqueHandle(info.hProcess);
  if (options.background) {
    SetPriorityClass(h.process.get(), BELOW_NORMAL_PRIORITY_CLASS);
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      error = errorText(("cannot run " + command[0]).c_str(), GetLastError());
      TerminateProcess(h.process.get(), 1);
      WaitForSingleObject(h.process.get(), INFINITE);
      handles_ = std::make_unique<Handles>();
      return false;
    }
  }
  h.id = info.dwProcessId;
  h.pending = std::move(input);
  h.keepInputOpen = options.keepInputOpen;
  h.feed();
  return true;
}

bool ChildProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  Handles& h = *handles_;
  // The pipe may still take bytes for a child that has ended: Wine, for one, closes an ended
  // process's handles only after its handle is signalled.
  if (h.input.pipe.valid() && WaitForSingleObject(h.process.get(), 0) == WAIT_OBJECT_0)
    h.closeInput();
  const Clock::time_point deadline = Clock::now() + timeout;
  std::size_t sent = 0;  // bytes of `bytes` written
  bool ours = false;     // the write under way is of `bytes`, not of start()'s input
  for (;;) {
    if (!h.input.pending) {
      h.feed();  // start()'s input goes first
      if (!h.input.pipe.valid()) return false;
      if (!h.input.pending) {
        if (sent == bytes.size()) return true;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, 1u << 20));
        if (!h.input.begin([&](OVERLAPPED* o) {
              return WriteFile(h.input.pipe.get(), bytes.data() + sent, size, nullptr, o);
            }))
          break;  // the child no longer reads
        ours = true;
      }
    }
    if (Clock::now() >= deadline) break;
    // The input first: a write that completed counts even when the child ended meanwhile.
    HANDLE waits[3] = {h.input.event.get()};
    DWORD count = 1;
    const DWORD outputAt = h.awaitOutput() ? count++ : 0;
    if (outputAt) waits[outputAt] = h.output.event.get();
    waits[count++] = h.process.get();

    const DWORD woken = WaitForMultipleObjects(count, waits, FALSE, waitMilliseconds(deadline));
    if (woken == WAIT_OBJECT_0) {
      DWORD done = 0;
      if (!h.input.complete(done)) break;  // the child's end closed
      (ours ? sent : h.written) += done;
      ours = false;
    } else if (outputAt && woken == WAIT_OBJECT_0 + outputAt) {
      DWORD done = 0;
      if (h.output.complete(done)) {
        h.early.append(h.buffer, done);
      } else {
        h.output.finish();  // read() tells that the output ended
      }
    } else {
      break;  // the child has ended, or time is up: a write under way is cancelled
    }
  }
  h.closeInput();
  return false;
}

void ChildProcess::closeInput() {
  Handles& h = *handles_;
  h.keepInputOpen = false;
  h.feed();
}

ChildProcess::Output ChildProcess::read(std::string& out, std::chrono::milliseconds timeout) {
  Handles& h = *handles_;
  if (!h.early.empty()) {
    out += h.early;
    h.early = std::string();
    return Output::data;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  while (h.awaitOutput()) {
    h.feed();
    // The output first: when it and the process are both signalled, the bytes come first.
    HANDLE waits[3] = {h.output.event.get()};
    DWORD count = 1;
    const DWORD inputAt = h.input.pending ? count++ : 0;
    if (inputAt) waits[inputAt] = h.input.event.get();
    const DWORD processAt = count++;
    waits[processAt] = h.process.get();

    const DWORD woken = WaitForMultipleObjects(count, waits, FALSE, waitMilliseconds(deadline));
    if (woken == WAIT_TIMEOUT) return Output::timedOut;
    if (woken == WAIT_OBJECT_0) {
      DWORD bytes = 0;
      if (!h.output.complete(bytes)) break;  // the child's end closed
      if (bytes > 0) {
        out.append(h.buffer, bytes);
        return Output::data;
      }
    } else if (inputAt && woken == WAIT_OBJECT_0 + inputAt) {
      DWORD bytes = 0;
      if (h.input.complete(bytes)) {
        h.written += bytes;
      } else {
        h.closeInput();  // the child no longer reads
      }
    } else {
      // The child has ended and no output is waiting: whatever still keeps the pipe open (a
      // process the child started) is not waited for.
      break;
    }
  }
  h.output.finish();
  return Output::ended;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  Handles& h = *handles_;
  if (!h.process.valid() || h.reaped) return true;
  return WaitForSingleObject(h.process.get(), waitMilliseconds(Clock::now() + timeout)) ==
         WAIT_OBJECT_0;
}

bool ChildProcess::running() {
  const Handles& h = *handles_;
  return h.process.valid() && WaitForSingleObject(h.process.get(), 0) == WAIT_TIMEOUT;
}

void ChildProcess::kill() {
  // Fails harmlessly on a process that has ended: the handle still names it.
  if (handles_->process.valid()) TerminateProcess(handles_->process.get(), 1);
}

long ChildProcess::pid() const { return static_cast<long>(handles_->id); }

void crashQuietly() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

ChildProcess::Exit ChildProcess::wait() {
  Handles& h = *handles_;
  if (!h.process.valid() || h.reaped) return h.ended;
  WaitForSingleObject(h.process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(h.process.get(), &code);
  h.reaped = true;
  // Exception codes (access violation 0xC0000005, illegal instruction 0xC000001D, ...) carry
  // the severity "error" in their top bits.
  h.ended.abnormal = (code & 0xC0000000u) == 0xC0000000u;
  char text[32];
  std::snprintf(text, sizeof text, "exit code 0x%08lX", static_cast<unsigned long>(code));
  h.ended.text = text;
  return h.ended;
}

}  // namespace brellow
