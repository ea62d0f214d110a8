# Sourced by the run and test scripts: installs the Debian packages named
# as arguments of ensure_packages when they are missing.
ensure_packages() {
  missing=""
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
      || missing="$missing $pkg"
  done
  if [ -n "$missing" ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq $missing >/dev/null
  fi
}

BUILD_PACKAGES="cmake g++ make pkg-config libsqlite3-dev libsodium-dev libmd4c-dev libicu-dev"

# The formatter that scripts/check_format.sh holds the C++ files to
# (.clang-format): its layout of the same file differs between versions, so
# the check runs only with this one, Debian bookworm's.
CLANG_FORMAT_PACKAGE="clang-format"
CLANG_FORMAT_VERSION="14.0.6"
