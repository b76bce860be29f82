# ---- shared by the maintainer scripts (put in place when the package is built) ----
product=@PRODUCT_NAME@
version=@PRODUCT_VERSION@
vendor=@MANUFACTURER@
# DPKG_ROOT names the root that dpkg installs into (--root with chrootless maintainer scripts).
# The install folder, the registry and every other machine location are below it then, so
# our tools are told the same root; on the machine itself an inherited root must not leak in.
root="${DPKG_ROOT:-}"
if [ -n "$root" ]; then BIDHAVEN_ROOT="$root"; export BIDHAVEN_ROOT; else unset BIDHAVEN_ROOT; fi
dir="$root"@INSTALL_FOLDER@
reg="$dir/"@REG_TOOL@
npgate=@NPGATE_FILE@
npgate_version=@NPGATE_VERSION@
ocxgate=@OCXGATE_FILE@
regsvr=@REGSVR_TOOL@
helper=@HELPER_FILE@
helper_tool=@HELPER_TOOL@
npapi_key='HKLM\Software\MozillaPlugins\@KelBidhaven/npgate'

# A tool's "not found" (exit 1) means there was nothing left to remove.
removed() {
  "$@"
  rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 1 ]
}

register_npapi() {
  [ -n "$npgate" ] || return 0
  "$reg" set "$npapi_key" ProductName REG_SZ "$product" &&
    "$reg" set "$npapi_key" Path REG_SZ "$dir/$npgate" &&
    "$reg" set "$npapi_key" Vendor REG_SZ "$vendor" &&
    "$reg" set "$npapi_key" Version REG_SZ "$npgate_version"
}
unregister_npapi() {
  [ -n "$npgate" ] || return 0
  removed "$reg" delete "$npapi_key" --tree
}

# The helper component's class, ProgID, interface and type-library rows.
register_helper() {
  [ -n "$helper_tool" ] || return 0
  "$dir/$helper_tool" register "$dir/$helper" "$dir/Kel.Bidhaven.WebPagePlugin.tlb"
}
unregister_helper() {
  [ -n "$helper_tool" ] || return 0
  "$dir/$helper_tool" unregister
}

register_ocxgate() {
  [ -n "$ocxgate" ] || return 0
  "$dir/$regsvr" /s "$dir/$ocxgate"
}
unregister_ocxgate() {
  [ -n "$ocxgate" ] || return 0
  "$dir/$regsvr" /u /s "$dir/$ocxgate"
}

# Removal runs the installation's steps in reverse; it goes on past a failing step so that as
# much as possible is undone, and reports whether everything was.
unregister_all() {
  ok=0
  unregister_ocxgate || ok=1
  unregister_helper || ok=1
  unregister_npapi || ok=1
  return $ok
}

# One step of the installation; when it fails, says which one (the launcher shows that line).
step() {
  what=$1
  shift
  "$@" && return 0
  echo "$product: step failed: $what" >&2
  return 1
}

# Every key the registrations write, in the machine's hive (HKCR writes land in its classes).
# A failed registration puts these back as they were before it began.
owned_keys() {
  cat <<'KEYS'
HKLM\Software\MozillaPlugins\@KelBidhaven/npgate
HKLM\Software\Classes\CLSID\{C3ACCEC0-47C2-39D9-870C-22E2D319206D}
HKLM\Software\Classes\Kel.BidhavenHelper
HKLM\Software\Classes\Interface\{6D8D5A25-04B4-396F-9B0C-2BA5D537EB11}
HKLM\Software\Classes\TypeLib\{78F2A766-8509-48DC-8E80-2E3B9782737C}
HKLM\Software\Classes\CLSID\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}
HKLM\Software\Classes\CLSID\{E5CB32D4-1D4E-4520-A512-D0220BA1BD39}
HKLM\Software\Classes\CorvaneSoftware.SimpleShim
HKLM\Software\Classes\CorvaneSoftware.SimpleShim.1
HKLM\Software\Classes\Interface\{980FE29B-FE66-476F-B07A-0F5B9E362AAE}
HKLM\Software\Classes\Interface\{2F415773-D96D-4F2C-BF12-D3F3F740A743}
HKLM\Software\Classes\TypeLib\{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}
KEYS
}

# The owned keys as they are now, as .reg text that puts them back: each key is deleted, then
# written again if it existed.
save_rows() {
  printf 'Windows Registry Editor Version 5.00\n'
  keys=$(owned_keys)
  while IFS= read -r key; do
    printf '\n[-%s]\n' "$key"
    # (|| keeps set -e, which a command substitution may bring back, from ending it here)
    rc=0
    rows=$("$reg" export "$key" 2>/dev/null) || rc=$?
    case $rc in
      0) printf '%s\n' "$rows" | tail -n +2 ;;
      1) ;;
      *) "$reg" export "$key" >/dev/null; return 1 ;;
    esac
  done <<KEYS
$keys
KEYS
}

# All or nothing: when one registration fails, the rows go back to what they were before it
# began (nothing, on a first installation; the working version's rows on an upgrade or repair,
# so the browsers keep working).
register_all() {
  if ! saved=$(save_rows); then
    echo "$product: step failed: reading the registrations as they are" >&2
    return 1
  fi
  if step "registering the NPAPI plug-in npgate" register_npapi &&
    step "registering the helper component Kel.BidhavenHelper" register_helper &&
    step "registering the ActiveX control Ocxgate" register_ocxgate; then
    return 0
  fi
  if printf '%s\n' "$saved" | "$reg" import -; then
    echo "$product: a registration failed; the registrations are put back as they were before it began." >&2
  else
    echo "$product: a registration failed; the registrations could not be put back as they were." >&2
  fi
  return 1
}
# ---- end of the shared part ----
