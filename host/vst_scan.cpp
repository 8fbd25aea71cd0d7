#include "host/vst_scan.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "host/scan_protocol.h"
#include "platform/child_process.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace brellow {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Report = std::function<void(const std::string& lines)>;

// How long a scan process may take to start and reach its first module.
constexpr std::chrono::seconds kStartLimit{60};
// A module's own output kept for its report, in bytes; the rest is left out.
constexpr std::size_t kMaxModuleOutput = 16 * 1024;
// Output without a line feed is taken as a line once it is this long, in bytes.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Appends the ".vst3" entries below `folder` to `modules`, in walk order, without loading any.
void findModules(const std::string& folder, std::vector<std::string>& modules) {
  std::error_code ec;
  const fs::path root = utf8ToPath(folder);
  if (!fs::is_directory(root, ec)) return;

  fs::recursive_directory_iterator it(root, ec);
  const fs::recursive_directory_iterator end;
  while (!ec && it != end) {
    const fs::directory_entry& entry = *it;
    if (entry.path().extension() == ".vst3") {
      std::error_code typeError;
      // A bundle folder is one module: its contents are never walked.
      if (entry.is_directory(typeError)) it.disable_recursion_pending();
      modules.push_back(pathToUtf8(entry.path()));
    }
    it.increment(ec);
  }
}

// "10 s", or "1500 ms" for a time that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds time) {
  const auto ms = time.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

void reportToStandardError(const std::string& lines) {
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  std::fflush(stderr);
}

// The module a scan process works on, from its begin line to its end line.
struct CurrentModule {
  bool begun = false;
  bool factory = false;  // its factory line came: the class lines after it count
  std::vector<std::string> classes;
  std::optional<std::string> exception;  // the message of the exception it threw
  std::string output;                    // its own lines for the report, indented
  bool outputCut = false;                // more output came than is kept

  void keepOutput(std::string_view line) {
    if (line.empty()) return;  // also the line feeds the protocol lines bring along
    const std::string kept = "  " + printable(line) + "\n";
    if (output.size() + kept.size() > kMaxModuleOutput) {
      outputCut = true;
      return;
    }
    output += kept;
  }
};

// How a scan process's work ended.
enum class ProcessEnd {
  moved,    // every module is done, or the process failed on one, which was skipped
  stopped,  // the whole scan's time ran out; the module it was on is not done
  failed    // the process could not be started or failed before reaching any module
};

// One scan process, working through `modules` from `next` on. Advances `next` past every
// module it listed or skipped and appends what it found to `found`.
class ScanProcess {
 public:
  ScanProcess(const ScanOptions& options, const Report& report,
              const std::vector<std::string>& modules, std::size_t& next,
              std::vector<ScannedPlugin>& found, Clock::time_point scanDeadline)
      : options_(options),
        report_(report),
        modules_(modules),
        next_(next),
        found_(found),
        scanDeadline_(scanDeadline) {}

  // Starts the process and reads its lines until every module is done, the process fails on
  // one (which is then skipped and reported) or the time of the whole scan is up (the process
  // is then killed, nothing reported). `failed` after reporting why.
  ProcessEnd run() {
    std::string input;
    for (std::size_t i = next_; i < modules_.size(); ++i)
      input += escapeScanText(modules_[i]) + "\n";
    std::string error;
    // Below the normal priority: the scan never delays the audio of clients playing meanwhile.
    if (!child_.start(options_.childCommand, std::move(input), {.background = true}, error)) {
      report_("Scan: could not start the scan process: " + printable(error) + "\n");
      return ProcessEnd::failed;
    }
    const std::size_t first = next_;
    deadline_ = Clock::now() + kStartLimit;
    std::string text;  // output not yet split into lines
    while (next_ < modules_.size()) {
      // Checked before every read, so that a module whose output never stops still runs out of
      // time.
      const Clock::time_point until = std::min(deadline_, scanDeadline_);
      const Clock::time_point now = Clock::now();
      const ChildProcess::Output got =
          now < until ? child_.read(text, std::chrono::ceil<std::chrono::milliseconds>(until - now))
                      : ChildProcess::Output::timedOut;
      if (got == ChildProcess::Output::data) {
        std::size_t start = 0;
        for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos;
             start = feed + 1)
          onLine(std::string_view(text).substr(start, feed - start));
        text.erase(0, start);
        if (text.size() > kMaxLineBytes) {
          onLine(text);
          text.clear();
        }
        continue;
      }
      if (got == ChildProcess::Output::timedOut && Clock::now() >= scanDeadline_) {
        child_.kill();
        child_.wait();
        return ProcessEnd::stopped;
      }
      if (got == ChildProcess::Output::ended && !text.empty()) onLine(text);
      text.clear();
      if (!current_.begun && next_ == first) {
        // Not a module's doing: the process is not working at all.
        child_.kill();
        const ChildProcess::Exit exit = child_.wait();
        report_("Scan: the scan process ended before scanning (" +
                (got == ChildProcess::Output::timedOut
                     ? "no answer within " + durationText(kStartLimit)
                     : exit.text) +
                ")\n");
        return ProcessEnd::failed;
      }
      skip(failureReason(got));
      break;
    }
    return ProcessEnd::moved;
  }

 private:
  void onLine(std::string_view text) {
    ScanLine line = parseScanLine(text);
    switch (line.kind) {
      case ScanLine::Kind::output:
        if (current_.begun) current_.keepOutput(line.text);
        break;
      case ScanLine::Kind::begin:
        // While a module is current, a begin line is one the module printed itself: its time
        // limit runs on.
        if (current_.begun) break;
        current_ = CurrentModule{};
        current_.begun = true;
        deadline_ = Clock::now() + options_.moduleTimeout;
        break;
      case ScanLine::Kind::factory:
        // The child's own factory line comes after anything the module printed: class lines
        // before it are the module's.
        if (!current_.begun) break;
        current_.factory = true;
        current_.classes.clear();
        break;
      case ScanLine::Kind::audioClass:
        if (current_.factory) current_.classes.push_back(std::move(line.text));
        break;
      case ScanLine::Kind::error:
        if (current_.begun) current_.exception = std::move(line.text);
        break;
      case ScanLine::Kind::end:
        if (!current_.begun || next_ >= modules_.size()) break;
        if (current_.exception) {
          skip("the module threw an exception: " + *current_.exception);
        } else {
          for (std::string& name : current_.classes)
            found_.push_back(ScannedPlugin{std::move(name), modules_[next_]});
          ++next_;
          current_ = CurrentModule{};
        }
        // The next begin line follows at once; the time limit runs from here.
        deadline_ = Clock::now() + options_.moduleTimeout;
        break;
    }
  }

  // Why the process stopped on the current module: its output ended or the time ran out.
  std::string failureReason(ChildProcess::Output got) {
    const std::string noAnswer = "no answer within " + durationText(options_.moduleTimeout);
    // A process whose output has ended is ending; one that still runs after the module's time
    // is stopped like one that never answered.
    if (got == ChildProcess::Output::timedOut || !child_.waitForExit(options_.moduleTimeout)) {
      child_.kill();
      child_.wait();
      return noAnswer;
    }
    const ChildProcess::Exit exit = child_.wait();
    return exit.abnormal ? "the module crashed (" + exit.text + ")"
                         : "the module ended the scan process (" + exit.text + ")";
  }

  // Reports the current module as skipped, with its output, and moves on past it.
  void skip(const std::string& reason) {
    std::string lines =
        "Scan: skipped " + printable(modules_[next_]) + ": " + printable(reason) + "\n";
    lines += current_.output;
    if (current_.outputCut) lines += "  (further output left out)\n";
    report_(lines);
    ++next_;
    current_ = CurrentModule{};
  }

  const ScanOptions& options_;
  const Report& report_;
  const std::vector<std::string>& modules_;
  std::size_t& next_;
  std::vector<ScannedPlugin>& found_;
  const Clock::time_point scanDeadline_;  // the end of the whole scan's time
  ChildProcess child_;
  CurrentModule current_;
  // The end of the current module's time, set by its begin line (or, before it, by the end of
  // the module before it or the process's start); only the module's end line moves it on.
  Clock::time_point deadline_;
};

}  // namespace

std::vector<ScannedPlugin> scanVst3Folders(const ScanOptions& options) {
  std::vector<std::string> folders = defaultVst3Paths();
  folders.insert(folders.end(), options.extraFolders.begin(), options.extraFolders.end());
  std::vector<std::string> modules;
  for (const std::string& folder : folders) findModules(folder, modules);

  const Report report = options.report ? options.report : Report(reportToStandardError);
  std::vector<ScannedPlugin> found;
  std::size_t next = 0;
  const Clock::time_point scanDeadline = Clock::now() + options.scanTimeout;
  while (next < modules.size()) {
    // Each process carries on until a module fails; the next one starts after that module.
    ScanProcess process(options, report, modules, next, found, scanDeadline);
    ProcessEnd end = process.run();
    if (end == ProcessEnd::failed) return {};
    if (end == ProcessEnd::moved && next < modules.size() && Clock::now() >= scanDeadline)
      end = ProcessEnd::stopped;
    if (end == ProcessEnd::stopped) {
      const std::size_t left = modules.size() - next;
      report("Scan: stopped after " + durationText(options.scanTimeout) +
             "; skipped the remaining " + std::to_string(left) +
             (left == 1 ? " module\n" : " modules\n"));
      break;
    }
  }
  return found;
}

}  // namespace brellow
