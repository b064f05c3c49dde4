#!/usr/bin/env bash
# Fresh Debian 12 machine: install what is needed, build, and start the launcher.
# The launcher starts the service installed beside it; when no real velmorinth-server is
# there, the test double of the service stands in so that the whole start can be seen.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
scripts/build.sh
install_dir="${VELMORINTH_INSTALL_DIR:-$PWD/build/portable}"
mkdir -p "$install_dir"
cp build/velmorinth-launcher "$install_dir/"
if [ ! -x "$install_dir/velmorinth-server" ] && [ -x build/tests/fakes/launcher_service/velmorinth-server ]; then
  cp build/tests/fakes/launcher_service/velmorinth-server "$install_dir/"
fi
exec "$install_dir/velmorinth-launcher"
