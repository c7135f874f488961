# Reads a tool's --help (the CLI11 layout: "Options:", "Positionals:",
# "Subcommands:" sections, one entry a line with its description from column
# 30 or on the next line) and prints one tab-separated record an entry:
#   opt  LONG  SHORT  VALUE  DESCRIPTION   (VALUE empty for a flag)
#   pos  NAME  TYPE
#   cmd  NAME  DESCRIPTION
# Only the help text is read, so that what it prints is what the tool takes.
function flush() {
  if (kind != "") printf "%s\t%s\n", record, desc
  kind = ""; desc = ""
}
/^[A-Za-z][A-Za-z ]*:$/ {
  flush()
  section = $0
  next
}
/^  [^ ]/ {
  flush()
  entry = substr($0, 3)
  if (section == "Options:" && match(entry, /^(-[A-Za-z0-9],)?--[A-Za-z0-9][A-Za-z0-9-]*/)) {
    names = substr(entry, 1, RLENGTH)
    rest = substr(entry, RLENGTH + 1)
    short = ""; long = names
    if (index(names, ",") > 0) { short = substr(names, 1, 2); long = substr(names, 4) }
    value = ""
    if (rest ~ /^ [^ ]/) {
      value = substr(rest, 2)
      sub(/  .*/, "", value)
      if (value ~ /^(Excludes|Needs):/) value = ""
      sub(/ (Excludes|Needs):.*/, "", value)
    }
    if (match(rest, /  +[^ ]/)) desc = substr(rest, RSTART + RLENGTH - 1)
    # A flag with exclusions: "--pty Excludes: --udp --tcp serve on ...".
    if (value == "" && rest ~ /^ (Excludes|Needs):/) {
      desc = rest
      sub(/^ (Excludes|Needs):( --[A-Za-z0-9-]+)+ +/, "", desc)
    }
    kind = "opt"; record = "opt\t" long "\t" short "\t" value
  } else if (section == "Positionals:") {
    split(entry, w, " ")
    kind = "pos"; record = "pos\t" w[1] "\t" w[2]
  } else if (section == "Subcommands:") {
    split(entry, w, " ")
    if (match(entry, /  +[^ ]/)) desc = substr(entry, RSTART + RLENGTH - 1)
    kind = "cmd"; record = "cmd\t" w[1]
  }
  next
}
/^   +[^ ]/ {
  if (kind != "" && desc == "") { desc = $0; sub(/^ +/, "", desc) }
  next
}
{ flush() }
END { flush() }
