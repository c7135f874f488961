#!/bin/sh
# Writes bootload-fleet(5), the manifest of `bootload fleet`, from the section
# "The manifest" of docs/FLEETS.md (its text and its table of keys), so that
# the page and the guide cannot part.
#   fleet-man.sh FLEETS.md VERSION OUT.5
set -eu
guide=$1 version=$2 out=$3
awk -v version="$version" '
  # Markdown inline code and links to roff: `x` bold, [text](link) its text.
  function roff(s) {
    gsub(/\\/, "\\e", s)
    gsub(/\[[^]]*\]\([^)]*\)/, "&", s)
    while (match(s, /\[[^]]*\]\([^)]*\)/)) {
      t = substr(s, RSTART + 1, RLENGTH); sub(/\]\(.*/, "", t)
      s = substr(s, 1, RSTART - 1) t substr(s, RSTART + RLENGTH)
    }
    while (match(s, /`[^`]*`/)) s = substr(s, 1, RSTART - 1) "\\fB" substr(s, RSTART + 1, RLENGTH - 2) "\\fR" substr(s, RSTART + RLENGTH)
    gsub(/-/, "\\-", s)
    if (s ~ /^[.'"'"']/) s = "\\&" s
    return s
  }
  function trim(s) { gsub(/^ +| +$/, "", s); return s }
  BEGIN {
    print ".TH BOOTLOAD-FLEET 5 \"\" \"bootload " version "\" \"File Formats\""
    print ".SH NAME"
    print "bootload-fleet \\- the manifest of a bootload fleet run"
    print ".SH SYNOPSIS"
    print ".B bootload fleet"
    print ".I MANIFEST"
    print "[\\fB\\-\\-jobs\\fR \\fIN\\fR] [\\fB\\-\\-json\\fR] [\\fB\\-\\-results\\fR \\fIFILE\\fR] [\\fB\\-\\-shard\\fR \\fIK/N\\fR] [\\fB\\-\\-retries\\fR \\fIN\\fR]"
    print ".SH DESCRIPTION"
    print "A manifest is a TOML file that names every unit of a fleet run, each on its own device,"
    print "and what is done to it."
  }
  /^## / { inside = ($0 == "## The manifest"); next }
  !inside { next }
  /^\| key \|/ || /^\|---/ { if (!keys++) print ".SH KEYS"; next }
  /^\| / {
    n = split($0, f, /[ ]\|[ ]/)
    key = trim(f[1]); sub(/^\| */, "", key)
    where = trim(f[2]); values = trim(f[3]); meaning = trim(f[4]); sub(/ *\|$/, "", meaning)
    print ".TP"
    print roff(key) " (" (where == "both" ? "[defaults] or [[unit]]" : "[[unit]] only") ")"
    print roff(meaning) ": " roff(values)
    next
  }
  /^$/ { if (text) print ".PP"; text = 0; next }
  { print roff($0); text = 1 }
  END {
    print ".SH EXIT STATUS"
    print "0 when every unit succeeded, 1 when any failed, 2 for a usage error or a manifest that"
    print "does not read (the error names the file, line and column), 130 and 143 when Ctrl\\-C or"
    print "SIGTERM cancelled the run."
    print ".SH FILES"
    print "/usr/share/doc/bootloader/README.md"
    print ".SH SEE ALSO"
    print ".BR bootload (1),"
    print ".BR bootload\\-unit (1)"
  }' "$guide" > "$out"
