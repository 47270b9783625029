#!/usr/bin/env bash
# The API reference as installed (the docs component into a scratch prefix), opened in headless
# Chromium by check_reference.py. $1: the build folder; $2: a scratch folder; $3: the sources.
set -euo pipefail
build=${1:?build folder}
prefix=${2:?scratch folder}/prefix
source_dir=${3:?source folder}
rm -rf "$prefix"
cmake --install "$build" --component docs --prefix "$prefix" >/dev/null
exec python3 "$source_dir/tests/packaging/reference/check_reference.py" "$prefix/share/doc/kestrel" \
  "$source_dir/include/kestrel.h"
