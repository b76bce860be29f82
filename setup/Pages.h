// How the installation launcher shows its pages: through the platform's dialogs (GTK on a
// desktop, scripted in tests), as plain text prompts on a terminal, or not at all (silent).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace setup {

class Pages {
 public:
  virtual ~Pages() = default;
  virtual platform::ui::WizardPageResult show(const platform::ui::WizardPageOptions& page) = 0;
  // Runs `work` while a progress page is shown; false when the page could not be shown.
  virtual bool progress(const platform::ui::WizardPageOptions& page,
                        const std::function<void(platform::ui::ProgressReport&)>& work) = 0;
  virtual void error(const std::string& caption, const std::string& text) = 0;
};

// The platform's dialogs; when they have no user interface and standard input is a terminal,
// the terminal's prompts take over from the first page on.
std::unique_ptr<Pages> makeInteractivePages();
// No pages; errors go to standard error.
std::unique_ptr<Pages> makeSilentPages();

}  // namespace setup
