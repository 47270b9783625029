#!/usr/bin/env bash
# The installed tree carries kestrelctl's man page and bash completion where man and
# bash-completion look, and both work there. $1: the build folder; $2: a scratch folder.
set -euo pipefail
build=${1:?build folder}
prefix=${2:?scratch folder}/prefix
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
failed=0
fail() { echo "install_docs_test: $*" >&2; failed=1; }

man=$prefix/share/man/man1/kestrelctl.1
completion=$prefix/share/bash-completion/completions/kestrelctl
[ -f "$man" ] || fail "no $man"
[ -f "$completion" ] || fail "no $completion"
[ $failed -eq 0 ] || exit 1

grep -q '^\.TH KESTRELCTL 1 "kestrel [0-9.]*"' "$man" || fail "no title line in $man"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS 'EXIT STATUS' 'THE DRIVER CATALOGUE'; do
  grep -q "^\.SH $section\$" "$man" || fail "no section $section in $man"
done
# A heading with text of its own (not only subsections), no path of a build tree, the
# documents named where they are installed, and the examples of EXIT STATUS outside its list.
[ "$(sed -n '/^\.SH COMMANDS$/{n;p}' "$man")" != "" ] && ! sed -n '/^\.SH COMMANDS$/{n;p}' "$man" | grep -q '^\.SS' ||
  fail "COMMANDS in $man has no text of its own"
grep -n 'build/linux\|build/mingw\|kestrel.s sources' "$man" && fail "$man names build-tree paths or the sources"
grep -q 'share/doc/kestrel' "$man" || fail "$man does not say where the docs are installed"
exit_status=$(sed -n '/^\.SH EXIT STATUS$/,/^\.SH /p' "$man")
grep -q '^Two failed calls' <<<"$exit_status" || fail "the examples of EXIT STATUS run into its list"
# groff formats it without a warning, when it is there to ask.
if command -v groff >/dev/null; then
  warnings=$(groff -k -man -Tutf8 -ww -z "$man" 2>&1) || fail "groff failed on $man"
  [ -z "$warnings" ] || fail "groff warns: $warnings"
fi

registered=$(bash --norc -c "source '$completion'; complete -p kestrelctl")
[ "$registered" = "complete -F _kestrelctl kestrelctl" ] || fail "the completion registers '$registered'"

[ $failed -eq 0 ] && echo "install_docs_test: man page and completion installed and working"
exit $failed
