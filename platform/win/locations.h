// Where the system keeps machine-level and user-level state on this platform.
//
// By default the locations follow FHS (machine) and XDG (user) conventions. When the
// environment variable BIDHAVEN_ROOT names a directory, every location moves below it, as if
// that directory were the root of a private machine with one user whose home is
// $BIDHAVEN_ROOT/home; XDG_* variables are then ignored. Tests and demos always use a root.
#pragma once

#include <filesystem>

namespace platform {

// The value of BIDHAVEN_ROOT, or an empty path when it is not set (the real machine).
std::filesystem::path machineRoot();

// An absolute FHS path ("/var/lib/x") relocated under the machine root when there is one; a
// path already inside the root (a file installed there) stays as it is.
std::filesystem::path rooted(const std::filesystem::path& absolute);

// Machine-wide state (registry machine hive, machine certificate stores): /var/lib/bidhaven.
std::filesystem::path machineStateDir();
// Machine-wide settings: /etc/bidhaven. The installed package keeps the deployment's settings
// files there (kept by the package tool across repairs and upgrades).
std::filesystem::path machineConfigDir();
// A deployment setting file: machineConfigDir()/name when something of that name is there (an
// administrator's file, even one that cannot be read: it is never silently bypassed), otherwise
// the default shipped in `shippedFolder` beside the component that reads it.
std::filesystem::path settingsFile(const std::filesystem::path& name, const std::filesystem::path& shippedFolder);
// Installed programs (the ProgramFiles known folder): /opt.
std::filesystem::path programFilesDir();

// The user's home: $HOME (or the password database), or $BIDHAVEN_ROOT/home.
std::filesystem::path userHome();
// $XDG_CONFIG_HOME/bidhaven (default ~/.config/bidhaven): user hive, user settings.
std::filesystem::path userConfigDir();
// $XDG_DATA_HOME (default ~/.local/share): the LocalAppData known folder.
std::filesystem::path userDataHome();
// $XDG_DATA_HOME/bidhaven: the user's certificate stores and other data of ours.
std::filesystem::path userDataDir();
// The user's documents (the Documents known folder): XDG_DOCUMENTS_DIR of the user's
// user-dirs.dirs when that folder exists, else ~/Documents when it exists, else the home.
std::filesystem::path userDocumentsDir();
// Temporary files: $TMPDIR or /tmp, or $BIDHAVEN_ROOT/tmp.
std::filesystem::path tempDir();

}  // namespace platform
