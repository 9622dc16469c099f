#!/bin/sh
# Installs the build into a fresh prefix and checks what movelta-cli brings
# besides itself: its completions for bash, zsh and fish and its manual page,
# each where those look under the prefix, each what the installed program
# says now, each valid for the program that reads it.
# usage: check_cli_install.sh BUILD_DIR
set -eu
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "check_cli_install: $*" >&2; exit 1; }
cli="$prefix/bin/movelta-cli"
[ -x "$cli" ] || fail "bin/movelta-cli is not installed"

# Each file as the program writes it: generated in the build, never copied
# from a source that could drift from the commands.
same() {
  file="$prefix/$1"
  shift
  [ -f "$file" ] || fail "$file is not installed"
  "$cli" "$@" | cmp -s - "$file" || fail "$file differs from \`movelta-cli $*\`"
}
same share/bash-completion/completions/movelta-cli completions bash
same share/zsh/site-functions/_movelta-cli completions zsh
same share/fish/vendor_completions.d/movelta-cli.fish completions fish
same share/man/man1/movelta-cli.1 man-page

# The shells read their scripts (each where it is installed).
checked=""
if command -v bash >/dev/null 2>&1; then
  bash -n "$prefix/share/bash-completion/completions/movelta-cli" || fail "bash refuses its completions"
  # Sourced, they offer the commands and an option's values.
  offered=$(bash -c '. "$1"; COMP_WORDS=(movelta-cli process --engine ""); COMP_CWORD=3; _movelta_cli;
                     echo "${COMPREPLY[*]}"' sh "$prefix/share/bash-completion/completions/movelta-cli")
  [ "$offered" = "gvhmr sam3dbody" ] || fail "bash offers \`$offered\` for process --engine"
  checked="$checked bash"
fi
if command -v zsh >/dev/null 2>&1; then
  zsh -n "$prefix/share/zsh/site-functions/_movelta-cli" || fail "zsh refuses its completions"
  checked="$checked zsh"
fi
if command -v fish >/dev/null 2>&1; then
  fish -n "$prefix/share/fish/vendor_completions.d/movelta-cli.fish" || fail "fish refuses its completions"
  offered=$(fish -c "source '$prefix/share/fish/vendor_completions.d/movelta-cli.fish'; complete -C 'movelta-cli runtime '" |
            cut -f1 | sort | tr '\n' ' ')
  [ "$offered" = "add-body-model install status stop " ] || fail "fish offers \`$offered\` after runtime"
  checked="$checked fish"
fi
# groff reads the page without a warning.
if command -v groff >/dev/null 2>&1; then
  warnings=$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/movelta-cli.1" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about movelta-cli.1: $warnings"
  checked="$checked groff"
fi
echo "installed: movelta-cli's completions and manual page (read by:$checked)"
