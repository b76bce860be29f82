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

# All or nothing: when one registration fails, those already made are undone.
register_all() {
  if step "registering the NPAPI plug-in npgate" register_npapi &&
    step "registering the helper component Kel.BidhavenHelper" register_helper &&
    step "registering the ActiveX control Ocxgate" register_ocxgate; then
    return 0
  fi
  echo "$product: a registration failed; the registrations already made are undone." >&2
  unregister_all
  return 1
}
# ---- end of the shared part ----
