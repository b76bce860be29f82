// The setup wizard's pages on Windows.
#include "platform/ui/windows/prompt.h"

namespace platform::ui::detail::windows {

namespace {
constexpr const char* kNoWizard = "the setup wizard's pages are not shown on Windows by this build";
}

bool runWizardPage(const WizardPageOptions&, WizardPageResult&, Failure& failure) {
  failure = {ERROR_NOT_SUPPORTED, kNoWizard};
  return false;
}

bool runProgressPage(const WizardPageOptions&, const std::function<void(ProgressReport&)>&, Failure& failure) {
  failure = {ERROR_NOT_SUPPORTED, kNoWizard};
  return false;
}

void closeWizard() {}

}  // namespace platform::ui::detail::windows
