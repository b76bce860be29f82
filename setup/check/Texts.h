// Every text bidhaven-check shows a person, in one table so that translations find them all;
// each goes through fill() or tr() where it is shown.
// {1}, {2}, ... are filled in by fill(); a translation may move them, never drop one.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/ui/language.h"

namespace check::text {

// The three kinds of line and the fix's lead.
inline constexpr const char* kOk = "ok";
inline constexpr const char* kNote = "note";
inline constexpr const char* kProblem = "problem";
inline constexpr const char* kHowToFix = "how to fix:";
inline constexpr const char* kAllWell = "All is well.";
// The count stands after the colon so that the sentence needs no singular or plural form: with "1"
// it reads "Problems found: 1."
inline constexpr const char* kProblemsFound = "Problems found: {1}.";
// Says "some" because only a Line whose repair is set can be mended by --fix, which means
// manifests and registrations; expired certificates or a full disk stay as they are.
inline constexpr const char* kFixable = "Some of them can be repaired by running \"sudo bidhaven-check --fix\".";

// Shared fixes.
inline constexpr const char* kFixRunFix = "Run \"sudo bidhaven-check --fix\".";
// "Repair" is a choice in the setup's pages, not the --fix option. A translation has to use the
// word those pages show, or the reader will not find it.
inline constexpr const char* kFixRepair = "Run the setup again and choose Repair.";
// The command is typed as it stands, so a translation may change the sentence and the sample file
// name but not "bhcert import-pkcs12".
inline constexpr const char* kFixImport =
    "Import a valid certificate with its key: bhcert import-pkcs12 your-certificate.pfx";

// Installed files and registrations.
inline constexpr const char* kNotInstalled = "The product is not installed (no {1}).";
inline constexpr const char* kFixInstall = "Run the setup you downloaded from the tender site.";
// {1} is a number, but fill() takes only strings, so the caller turns it into text first.
inline constexpr const char* kFilesOk = "The installed files are in place ({1} files).";
inline constexpr const char* kFileMissing = "An installed file is missing: {1}";
inline constexpr const char* kRegistrationOk = "Registered: {1}.";
inline constexpr const char* kRegistrationMissing = "Not registered: {1}.";
// The registration comes first and the missing file second. Both are plain strings, so swapped
// values would compile and show a wrong sentence.
inline constexpr const char* kRegistrationBroken = "{1} is registered with a file that is not there: {2}";

// Browsers.
inline constexpr const char* kNoBrowser = "No browser the helper works with was found.";
inline constexpr const char* kFixNoBrowser = "Install Chromium or Firefox ESR: sudo apt install chromium";
inline constexpr const char* kManifestOk = "{1}: the helper's host manifest is in {2}.";
inline constexpr const char* kManifestMissing = "{1}: the helper's host manifest is missing from {2}.";
inline constexpr const char* kManifestWrong = "{1}: the host manifest in {2} is not the helper's ({3}).";
inline constexpr const char* kExtensionOk = "{1}: the extension is installed and enabled in the profile \"{2}\".";
inline constexpr const char* kExtensionMissing = "{1}: the extension is not installed in the profile \"{2}\".";
inline constexpr const char* kExtensionDisabled = "{1}: the extension is disabled in the profile \"{2}\".";
// Kept apart from kExtensionDisabled because the remedy differs: an extension refused for its
// missing signature cannot simply be turned on.
inline constexpr const char* kExtensionRefused =
    "{1}: the browser refuses the extension in the profile \"{2}\" (it is not signed).";
// A browser makes its profile when it first starts, and extensions are recorded there. Before that
// there is nothing to look at, hence the advice in kFixNoProfile to start it once.
inline constexpr const char* kNoProfile = "{1}: no profile yet, so the extension cannot be checked.";
inline constexpr const char* kFixNoProfile = "Start {1} once, close it, then run bidhaven-check again.";
// {1} is the place Chromium takes the extension from, not the browser's name as in
// kFixVendorMissing and kFixFirefoxMissing. The browser is written out in the text.
inline constexpr const char* kFixChromiumMissing =
    "Restart Chromium: it takes the extension from {1} when it starts. If it still lacks, run the setup again and "
    "choose Repair.";
inline constexpr const char* kFixVendorMissing =
    "Restart {1} and accept the extension \"Bidhaven tender helper\" it offers, or add it from the browser's "
    "web store.";
inline constexpr const char* kFixFirefoxMissing =
    "Open about:addons in {1} and enable \"Bidhaven tender helper\" (Firefox asks once whether to take extensions "
    "installed for all users).";
inline constexpr const char* kFixEnable = "Open {1} and turn \"Bidhaven tender helper\" on.";
inline constexpr const char* kFirefoxUnsigned =
    "{1} cannot load the extension of this installation: it is not signed, and Firefox loads only signed extensions.";
inline constexpr const char* kFixFirefoxUnsigned =
    "Use Chromium, or ask the tender site's support for a setup that carries the signed extension.";
inline constexpr const char* kSnapPortal =
    "{1} is a snap: it starts the helper through the desktop's WebExtensions portal.";
// Names Firefox outright and has no placeholder, so it suits kSnapPortal only where {1} there is
// Firefox.
inline constexpr const char* kFixSnapPortal =
    "The first time the tender site uses the helper, Firefox asks whether it may start it: choose Allow.";
inline constexpr const char* kSnapNoPortal =
    "{1} is a snap and needs the desktop's portal service (xdg-desktop-portal), which is not installed.";
inline constexpr const char* kFixSnapNoPortal = "sudo apt install xdg-desktop-portal, then log out and in again.";
// A limit of the sandbox and not of the installation: neither --fix nor a new setup run changes
// it, so kFixFlatpak sends the reader to another browser.
inline constexpr const char* kFlatpak =
    "{1} is a Flatpak: Flatpak browsers cannot start the helper (they reach no program outside their sandbox "
    "without a proxy).";
inline constexpr const char* kFixFlatpak =
    "Open the tender site in a browser installed from a Debian package (Chromium: sudo apt install chromium).";

// The host.
inline constexpr const char* kHostOk = "The helper's host starts and answers ({1}).";
inline constexpr const char* kHostFailed = "The helper's host did not answer ({1}): {2}";
inline constexpr const char* kFixHost = "Run the setup again and choose Repair; if that does not help, send a support bundle.";

// Certificates.
inline constexpr const char* kCertOk = "Certificate \"{1}\" ({2}), valid until {3}, with its key.";
inline constexpr const char* kCertExpired = "Certificate \"{1}\" ({2}) expired on {3}.";
// Takes four values, one more than kCertOk and kCertExpired: the days left come last, as a bare
// number. With "12" as {4} the sentence ends "in 12 days."
inline constexpr const char* kCertExpiring = "Certificate \"{1}\" ({2}) expires on {3}, in {4} days.";
inline constexpr const char* kFixExpiring = "Ask your certificate authority for a new certificate before then.";
// {3} is the start of the validity here, while in kCertOk, kCertExpired and kCertExpiring it is
// the end. Passing the end date would give a believable but false sentence.
inline constexpr const char* kCertNotYet = "Certificate \"{1}\" ({2}) is valid only from {3}.";
// A computer clock that runs behind makes a good certificate look as if it were not valid yet, so
// the clock is the first thing to look at.
inline constexpr const char* kFixNotYet = "Check the computer's date and time.";
// Has no date, so only two values are passed. The certificate alone holds the public key; a
// signature needs the private one.
inline constexpr const char* kCertNoKey = "Certificate \"{1}\" ({2}) has no private key: it cannot sign.";
inline constexpr const char* kCertEntryBroken = "A certificate of the store cannot be read: {1}";
inline constexpr const char* kNoUsableCert = "No certificate with a usable key: proposals cannot be signed.";
inline constexpr const char* kStoreUnreadable = "The certificate store cannot be read: {1}";
inline constexpr const char* kToken = "Token \"{1}\" in slot {2} of the module {3}.";
inline constexpr const char* kTokenCert = "Certificate \"{1}\" is on the token \"{2}\".";

// The site.
inline constexpr const char* kSiteBadUrl = "{1} is not an https address.";
inline constexpr const char* kFixSiteUrl = "Give the site's address as it starts: https://...";
inline constexpr const char* kDnsOk = "{1} is found ({2}).";
// Finding the name, reaching the port and the secure connection build on one another, so each
// stage has its own failure text and the reader learns how far the connection got.
inline constexpr const char* kDnsFailed = "{1} cannot be found: {2}";
inline constexpr const char* kFixDns = "Check the address and the network connection (and the DNS server).";
inline constexpr const char* kConnectFailed = "{1} cannot be reached on port {2}: {3}";
inline constexpr const char* kFixConnect =
    "Check the network connection; a firewall or a proxy may be in the way (ask your network administrator).";
inline constexpr const char* kTlsOk = "{1} speaks {2} with a trusted certificate.";
inline constexpr const char* kTlsFailed = "The secure connection to {1} failed: {2}";
// Separate from kTlsFailed, which covers a connection that broke down for other reasons: an
// untrusted certificate calls for the stronger warning in kFixUntrusted, not to send proposals.
inline constexpr const char* kTlsUntrusted = "The certificate of {1} is not trusted: {2}";
inline constexpr const char* kFixUntrusted =
    "Do not send proposals now: something between you and the site, or the site itself, shows a certificate this "
    "computer does not trust. Ask the tender site's support.";
inline constexpr const char* kClientOk = "{1} accepts the certificate \"{2}\".";
inline constexpr const char* kClientRefused = "{1} refuses the certificate \"{2}\": {3}";
// {1} follows "accepts" without a space, so the value brings its own or is "". For example " (A,
// B)" gives "the tender site accepts (A, B); ask", and "" gives "the tender site accepts; ask".
inline constexpr const char* kFixClientRefused =
    "Use a certificate from an authority the tender site accepts{1}; ask the tender site's support.";
// Neither this text nor kClientNoCert and kClientNoKey says that the site refused a certificate:
// in these cases none was judged. Only kClientRefused reports a refusal.
inline constexpr const char* kClientNotAsked = "{1} does not ask for a client certificate.";
inline constexpr const char* kClientNoCert = "No certificate to try with {1}.";
inline constexpr const char* kClientNoKey = "The key of \"{1}\" could not be used: {2}";
inline constexpr const char* kFixClientNoKey = "Give the key's passphrase (or the token's PIN) when it is asked.";

// Proxies.
inline constexpr const char* kNoProxy = "No proxy is set.";
inline constexpr const char* kProxy = "{1} is set: {2}.";
// Worded with "if they fail" because a proxy that is set is not a fault in itself; many networks
// need one.
inline constexpr const char* kFixProxy =
    "Uploads go through this proxy; if they fail, ask your network administrator whether it lets the tender site "
    "through.";

// Free space.
inline constexpr const char* kSpaceOk = "The {1} ({2}) has {3} MiB free.";
// With "temporary folder", "/tmp", "40" and "100" this reads "The temporary folder (/tmp) has only
// 40 MiB free; the helper needs at least 100 MiB." Both amounts are in MiB, so bytes have to be
// divided by 1048576 first.
inline constexpr const char* kSpaceLow = "The {1} ({2}) has only {3} MiB free; the helper needs at least {4} MiB.";
// {3} is the reason here, not an amount as in kSpaceOk and kSpaceLow.
inline constexpr const char* kSpaceUnknown = "The {1} ({2}) cannot be examined: {3}";
inline constexpr const char* kFixSpace = "Delete files you do not need from {1}.";
// Worded to stand inside "The {1} ({2}) ...", hence lower case and no article. The same holds for
// kLogFolder.
inline constexpr const char* kTempFolder = "temporary folder";
inline constexpr const char* kLogFolder = "log folder";

// --fix and --bundle.
inline constexpr const char* kRepaired = "Repaired: {1}";
// The reason in brackets fits what Line::repair returns: "" means repaired, anything else says why
// not.
inline constexpr const char* kRepairFailed = "Could not repair: {1} ({2})";
// Ends with a colon because main() prints the members below it, one indented line each.
inline constexpr const char* kBundleWritten = "Support bundle written: {1}. It contains:";
// A promise to the person who sends the bundle: whatever is added to writeBundle() has to keep
// this sentence true.
inline constexpr const char* kBundleNoSecrets =
    "It holds no keys, passphrases or documents: only the report, the helper's logs and version information.";
inline constexpr const char* kBundleFailed = "The support bundle could not be written: {1}";
// The exit statuses listed here are the ones main() returns, so both change together. The text has
// no newline at its end because main() adds it. Option names and the line breaks stay as they are
// in a translation.
inline constexpr const char* kUsage =
    "Usage: bidhaven-check [--site https://ADDRESS] [--json] [--fix] [--bundle FILE]\n"
    "Checks the Bidhaven helper's installation, browsers, certificates and, with --site, the connection to the "
    "tender site.\n"
    "  --site URL     also check the site: name, secure connection, its certificate, your certificate\n"
    "  --json         the report as JSON (for support staff)\n"
    "  --fix          repair what the installation owns (host manifests, registrations)\n"
    "  --bundle FILE  write a support bundle (.tar.gz) for the tender site's support\n"
    "Exit status: 0 when all is well, 1 when a problem was found, 2 for a bad command line.";

// In the reader's language (the catalog the dialogs use), with {1}, {2}, ... filled with the
// values in order.
inline std::string fill(const char* text, std::initializer_list<std::string> values) {
  // Values go by position: the first replaces {1}, the second {2}, wherever a translation has
  // moved them. The list is copied into a vector because trfValues() is given one.
  return platform::ui::trfValues(text, std::vector<std::string>(values));
}
using platform::ui::tr;

}  // namespace check::text
