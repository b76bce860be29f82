// Dialogs of ours on Windows, where the system has none: the PIN/passphrase prompt, the send
// confirmation and the wizard pages. Modal on the calling thread, like the system's dialogs.
#pragma once

#include "platform/ui/internal.h"

namespace platform::ui::detail::windows {

bool runSecretPrompt(const SecretPromptOptions& options, SecretPromptResult& result, Failure& failure);
bool runSendConfirmation(const SendConfirmationOptions& options, SendConfirmationResult& result, Failure& failure);
bool runWizardPage(const WizardPageOptions& options, WizardPageResult& result, Failure& failure);
bool runProgressPage(const WizardPageOptions& options, const std::function<void(ProgressReport&)>& work,
                     Failure& failure);
void closeWizard();

// Control identifiers, for programs that drive the dialogs (tests).
enum ControlId : int {
  kIdText = 1001,
  kIdLead = 1002,
  kIdFiles = 1003,
  kIdNotice = 1004,
  kIdSecretCaption = 1005,
  kIdSecret = 1006,
  kIdIcon = 1007,
  kIdNoticeIcon = 1008,
  kIdWizardBack = 100,
};

}  // namespace platform::ui::detail::windows
