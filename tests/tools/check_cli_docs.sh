#!/usr/bin/env bash
# The man page and the bash and zsh completions of a program against its own
# --help: every option and subcommand the help names (and every option of each
# subcommand's help) appears in all three, and the bash completion, run as
# bash runs it, completes option names, option values and subcommands.
#   check_cli_docs.sh TOOL DOCS_DIR
set -euo pipefail
tool=$1 docs=$2
name=$(basename "$tool")
here=$(cd "$(dirname "$0")/../.." && pwd)
man=$docs/man/$name.1 bash_file=$docs/bash-completion/$name zsh_file=$docs/zsh/_$name
status=0
fail() { echo "$name: $*"; status=1; }

entries=$("$tool" --help | awk -f "$here/docs/help-entries.awk")
commands=$(awk -F'\t' '$1 == "cmd" { print $2 }' <<< "$entries")
for c in $commands; do
  entries+=$'\n'$("$tool" "$c" --help | awk -F'\t' '$1 == "opt"' <(awk -f "$here/docs/help-entries.awk"))
done
options=$(awk -F'\t' '$1 == "opt" { print $2; if ($3 != "") print $3 }' <<< "$entries" | sort -u)
[ -n "$options" ] || fail "no options read from --help"
for o in $options; do
  grep -q -- "$(sed 's/-/\\\\-/g' <<< "$o")" "$man" || fail "$o is not in the man page"
  grep -q -- "$o" "$bash_file" || fail "$o is not in the bash completion"
  grep -q -- "$o" "$zsh_file" || fail "$o is not in the zsh completion"
done
for c in $commands; do
  grep -q -- "$(sed 's/-/\\\\-/g' <<< "$c")" "$man" || fail "command $c is not in the man page"
  grep -q -- "$c" "$bash_file" || fail "command $c is not in the bash completion"
  grep -q -- "'$c:" "$zsh_file" || fail "command $c is not in the zsh completion"
done

# What the bash completion offers for the words typed so far (the last one
# being completed).
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
           fn=$(complete -p "${COMP_WORDS[0]}" | sed "s/.*-F \([^ ]*\).*/\1/"); "$fn"
           printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_file" "$@"
}
expect() {  # WANTED WORDS...: WANTED is among the offers
  local wanted=$1; shift
  complete_words "$@" | grep -qx -- "$wanted" || fail "completing '$*' does not offer $wanted"
}
first_valued=$(awk -F'\t' '$1 == "opt" && $4 != "" { print $2; exit }' <<< "$entries")
expect "$first_valued" "$name" "${first_valued:0:4}"
if grep -q -- '--protocol' <<< "$options"; then expect text "$name" --protocol t; fi
for c in $commands; do expect "$c" "$name" "${c:0:3}"; done
if grep -q '^activate$' <<< "$commands"; then expect --force "$name" --sim activate --f; fi
exit $status
