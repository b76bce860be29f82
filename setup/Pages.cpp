/*
 * Shows the launcher's pages in one of three ways behind the same interface: platform dialogs,
 * text prompts, or nothing. The dialog variant starts with the platform's user interface and, if
 * none is available, creates the terminal variant and passes later pages to it. Work given to
 * progress runs with a reporter suited to the variant, and without dialogs it runs directly on the
 * calling thread. Error messages fall back to standard error when no message box can be shown.
 */
#include "setup/Pages.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

namespace setup {

namespace ui = platform::ui;

namespace {

// Each new step on its own line; the fraction as a percentage when known.
class TerminalReport : public ui::ProgressReport {
 public:
  void report(double fraction, const std::string& step) override {
    std::lock_guard lock(mutex_);
    // Compares the step only, so a changed fraction under the same text prints nothing.
    if (step == last_) return;
    last_ = step;
    std::cout << "  " << step;
    // A negative fraction means unknown. The cast truncates: 0.425 prints as 42%.
    if (fraction >= 0) std::cout << " (" << static_cast<int>(fraction * 100) << "%)";
    std::cout << std::endl;
  }

 private:
  std::mutex mutex_;
  std::string last_;  // guarded by mutex_
};

class NoReport : public ui::ProgressReport {
 public:
  void report(double, const std::string&) override {}
};

// Plain text prompts for an administrator on a terminal without a desktop.
class TerminalPages : public Pages {
 public:
  // Repeats the prompt until the answer is usable. The choices are numbered from 1 on screen but
  // returned from 0, so "2" gives index 1.
  ui::WizardPageResult show(const ui::WizardPageOptions& page) override {
    std::cout << "\n== " << page.heading << " ==\n" << page.text << "\n";
    for (size_t i = 0; i < page.choices.size(); ++i) {
      std::cout << "  " << (i + 1) << ") " << page.choices[i] << (i == page.preselected ? " (default)" : "") << "\n";
    }
    while (true) {
      std::cout << "[Enter] " << page.acceptLabel;
      if (!page.choices.empty()) std::cout << " (or the number of an option)";
      if (page.backAllowed) std::cout << ", b to go back";
      if (page.cancellable) std::cout << ", c to cancel";
      std::cout << ": " << std::flush;
      std::string line;
      if (!std::getline(std::cin, line)) {
        // Input ended: nobody is there to go on.
        return {page.cancellable ? ui::Status::Cancelled : ui::Status::Chosen, page.preselected, {}};
      }
      if (line.empty()) return {ui::Status::Chosen, page.preselected, {}};
      if (page.backAllowed && (line == "b" || line == "B")) {
        ui::WizardPageResult back{ui::Status::Chosen, page.preselected, {}};
        back.back = true;
        return back;
      }
      if (page.cancellable && (line == "c" || line == "C")) return {ui::Status::Cancelled, 0, {}};
      if (!page.choices.empty()) {
        size_t n = 0;
        try {
          n = std::stoul(line);
        } catch (const std::exception&) {
          // Text that is no number, or one too large to convert, becomes 0, which is outside the
          // valid range and prompts again.
          n = 0;
        }
        if (n >= 1 && n <= page.choices.size()) return {ui::Status::Chosen, n - 1, {}};
      }
    }
  }
  bool progress(const ui::WizardPageOptions& page, const std::function<void(ui::ProgressReport&)>& work) override {
    std::cout << "\n== " << page.heading << " ==\n" << page.text << "\n" << std::flush;
    TerminalReport report;
    work(report);
    return true;
  }
  void error(const std::string& caption, const std::string& text) override {
    std::cerr << caption << ": " << text << std::endl;
  }
};

class DialogPages : public Pages {
 public:
  // Closes the wizard when the launcher lets go of its pages.
  ~DialogPages() override { ui::EndWizard(); }
  ui::WizardPageResult show(const ui::WizardPageOptions& page) override {
    if (terminal_) return terminal_->show(page);
    ui::WizardPageResult r = ui::ShowWizardPage(page);
    // The page that failed is shown again on the terminal, so its question still gets an answer.
    if (r.status == ui::Status::Failed && switchToTerminal()) return terminal_->show(page);
    return r;
  }
  bool progress(const ui::WizardPageOptions& page, const std::function<void(ui::ProgressReport&)>& work) override {
    if (terminal_) return terminal_->progress(page, work);
    // The fallback passes the same `work` on, which relies on false meaning that it has not run;
    // otherwise it would run twice.
    if (ui::RunWithProgressPage(page, work)) return true;
    if (switchToTerminal()) return terminal_->progress(page, work);
    return false;
  }
  void error(const std::string& caption, const std::string& text) override {
    ui::EndWizard();  // the message stands alone, not over a page that no longer goes on
    // MessageBoxW returns 0 when it could not show the box; the message then goes to standard
    // error so that it is not lost.
    if (terminal_ || MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONERROR) == 0) {
      std::cerr << caption << ": " << text << std::endl;
    }
  }

 private:
  // Only when there is no user interface at all; a dialog that failed for another reason
  // (a broken script, say) is a failure of its own.
  bool switchToTerminal() {
    // Must follow the failed call directly, as lastError describes the latest failure. Without a
    // terminal on standard input nobody could answer prompts, so the failure stands.
    if (ui::lastError().rfind("no user interface is available", 0) != 0 || isatty(0) == 0) return false;
    terminal_ = std::make_unique<TerminalPages>();
    return true;
  }
  // Null while dialogs are in use; once set it is never reset, so the switch lasts for the life of
  // the object.
  std::unique_ptr<TerminalPages> terminal_;
};

// Answers a page as if its default had been accepted, so the preselected choice decides what a
// silent run does.
class SilentPages : public Pages {
 public:
  ui::WizardPageResult show(const ui::WizardPageOptions& page) override {
    return {ui::Status::Chosen, page.preselected, {}};
  }
  bool progress(const ui::WizardPageOptions&, const std::function<void(ui::ProgressReport&)>& work) override {
    // `work` expects a reporter even when nobody watches, so it gets one that discards everything.
    NoReport none;
    work(none);
    return true;
  }
  void error(const std::string& caption, const std::string& text) override {
    std::cerr << caption << ": " << text << std::endl;
  }
};

}  // namespace

std::unique_ptr<Pages> makeInteractivePages() { return std::make_unique<DialogPages>(); }
std::unique_ptr<Pages> makeSilentPages() { return std::make_unique<SilentPages>(); }

}  // namespace setup
