#!/bin/sh
# Generates a tool's man page (help2man) and its bash and zsh completions from
# the tool's own --help (and each subcommand's), so that neither can drift from
# the options the tool takes.
#   cli-docs.sh TOOL OUTDIR VERSION "ONE-LINE NAME" [INCLUDE.h2m]
# writes OUTDIR/man/TOOL.1, OUTDIR/bash-completion/TOOL and OUTDIR/zsh/_TOOL.
set -eu
tool=$1 out=$2 version=$3 whatis=$4 include=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$tool")
bindir=$(cd "$(dirname "$tool")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out/man" "$out/bash-completion" "$out/zsh"

entries() { awk -f "$here/help-entries.awk"; }
"$tool" --help | entries > "$tmp/top"
commands=$(awk -F'\t' '$1 == "cmd" { print $2 }' "$tmp/top")
for c in $commands; do "$tool" "$c" --help | entries > "$tmp/cmd.$c"; done

# A value's completion: its choices ({a,b} or a|b), files for a path, or none.
choices() {
  case $1 in
    *'{'*'}'*) echo "$1" | sed 's/.*{\(.*\)}.*/\1/; s/,/ /g' ;;
    *'|'*) echo "$1" | tr '|' ' ' ;;
  esac
}
is_path() { case "$1 $2" in *PATH*|*FILE*|--state*|--key-file*) return 0 ;; esac; return 1; }

# The man page: help2man on the top-level help, with a COMMANDS section made of
# each subcommand's usage line, description and options.
{
  if [ -n "$commands" ]; then
    echo "[COMMANDS]"
    for c in $commands; do
      usage=$("$tool" "$c" --help | sed -n 's/^Usage: [^ ]* \(.*\)/\1/p' | sed 's/\[OPTIONS\] *//')
      desc=$(awk -F'\t' -v c="$c" '$1 == "cmd" && $2 == c { print $3 }' "$tmp/top")
      printf '.TP\n\\fB%s\\fR\n%s\n' "$usage" "$desc"
      # roff takes a bare '-' for a hyphen: options are written with '\-'.
      awk -F'\t' '$1 == "opt" && $2 != "--help" { o = $2; gsub(/-/, "\\-", o)
        printf ".br\n\\fB%s\\fR  %s\n", o, $5 }' "$tmp/cmd.$c"
    done
  fi
} > "$tmp/commands.h2m"
set -- --no-info --section=1 --version-string="$version" --name="$whatis" \
  --output="$out/man/$name.1"
if [ -s "$tmp/commands.h2m" ]; then set -- "$@" --include="$tmp/commands.h2m"; fi
if [ -n "$include" ]; then set -- "$@" --include="$include"; fi
PATH="$bindir:$PATH" help2man "$@" "$name"

# bash
fn=_$(echo "$name" | tr -c 'A-Za-z0-9\n' '_')
{
  echo "# bash completion for $name, generated from its --help by docs/cli-docs.sh"
  echo "$fn() {"
  echo '  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i'
  echo '  case $prev in'
  awk -F'\t' '$1 == "opt" && $4 != "" { print $2 "\t" $4 }' "$tmp/top" $(for c in $commands; do echo "$tmp/cmd.$c"; done) |
    sort -u | while IFS="$(printf '\t')" read -r opt value; do
      list=$(choices "$value")
      if [ -n "$list" ]; then
        echo "    $opt) COMPREPLY=(\$(compgen -W \"$list\" -- \"\$cur\")); return ;;"
      elif is_path "$opt" "$value"; then
        echo "    $opt) COMPREPLY=(\$(compgen -f -- \"\$cur\")); return ;;"
      else
        echo "    $opt) return ;;"
      fi
    done
  echo '  esac'
  echo "  local commands=\"$(echo $commands)\""
  echo '  for ((i = 1; i < COMP_CWORD; i++)); do'
  echo '    case " $commands " in *" ${COMP_WORDS[i]} "*) cmd=${COMP_WORDS[i]}; break ;; esac'
  echo '  done'
  echo "  local options=\"$(awk -F'\t' '$1 == "opt" { printf "%s%s ", ($3 != "" ? $3 " " : ""), $2 }' "$tmp/top")\""
  echo '  case $cmd in'
  for c in $commands; do
    opts=$(awk -F'\t' '$1 == "opt" && $2 != "--help" { printf "%s ", $2 }' "$tmp/cmd.$c")
    if grep -q '^pos	FILE' "$tmp/cmd.$c"; then
      echo "    $c) options=\"\$options $opts\"; [[ \$cur != -* ]] && { COMPREPLY=(\$(compgen -f -- \"\$cur\")); return; } ;;"
    elif [ -n "$opts" ]; then
      echo "    $c) options=\"\$options $opts\" ;;"
    fi
  done
  echo '  esac'
  echo '  if [[ $cur == -* || -z $commands ]]; then'
  echo '    COMPREPLY=($(compgen -W "$options" -- "$cur"))'
  echo '  elif [[ -z $cmd ]]; then'
  echo '    COMPREPLY=($(compgen -W "$commands" -- "$cur"))'
  echo '  fi'
  echo '}'
  echo "complete -F $fn $name"
} > "$out/bash-completion/$name"

# zsh
zspec() {  # one _arguments spec a line from opt records on stdin
  # Empty fields become "." first: read would join adjacent tabs.
  awk -F'\t' -v OFS='\t' '{ for (i = 1; i <= 5; ++i) if ($i == "") $i = "."; print }' |
  while IFS="$(printf '\t')" read -r kind opt short value desc; do
    [ "$kind" = opt ] || continue
    [ "$short" = . ] && short=
    [ "$value" = . ] && value=
    [ "$desc" = . ] && desc=
    d=$(printf '%s' "$desc" | sed "s/'/'\\\\''/g; s/\\[/\\\\[/g; s/\\]/\\\\]/g")
    action=
    if [ -n "$value" ]; then
      list=$(choices "$value")
      if [ -n "$list" ]; then action=":$opt:($list)"
      elif is_path "$opt" "$value"; then action=":$value:_files"
      else action=":$(printf '%s' "$value" | sed 's/ .*//; s/:/_/g'):"
      fi
    fi
    if [ -n "$short" ]; then
      printf "    '(%s %s)'{%s,%s}'[%s]%s' \\\\\n" "$short" "$opt" "$short" "$opt" "$d" "$action"
    else
      printf "    '%s[%s]%s' \\\\\n" "$opt" "$d" "$action"
    fi
  done
}
{
  echo "#compdef $name"
  echo "# zsh completion for $name, generated from its --help by docs/cli-docs.sh"
  if [ -n "$commands" ]; then
    echo "local -a commands=("
    awk -F'\t' '$1 == "cmd" { gsub(/'\''/, "'\''\\'\'''\''", $3); printf "  '\''%s:%s'\''\n", $2, $3 }' "$tmp/top"
    echo ")"
    echo "local curcontext=\$curcontext state line"
    echo "_arguments -C \\"
    zspec < "$tmp/top"
    echo "    '1:command:->command' '*::argument:->argument' && return"
    echo 'case $state in'
    echo "  command) _describe command commands ;;"
    echo '  argument)'
    echo '    case $words[1] in'
    for c in $commands; do
      printf '      %s) _arguments \\\n' "$c"
      awk -F'\t' '$1 == "opt" && $2 != "--help"' "$tmp/cmd.$c" | zspec | sed 's/^/    /'
      n=0
      awk -F'\t' '$1 == "pos" { print $2 }' "$tmp/cmd.$c" | while read -r p; do
        n=$((n + 1))
        if [ "$p" = FILE ]; then printf "          '%d:%s:_files' \\\\\n" "$n" "$p"
        else printf "          '%d:%s:' \\\\\n" "$n" "$p"; fi
      done
      echo "          ;;"
    done
    echo '    esac ;;'
    echo 'esac'
  else
    echo "_arguments \\"
    zspec < "$tmp/top"
    echo "    && return"
  fi
} > "$out/zsh/_$name"
