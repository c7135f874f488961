# Doxygen's input filter for the public headers: they are commented with plain
# `//` lines, which Doxygen does not read. A header's opening comment becomes
# the file's description, a comment line before a declaration its
# documentation, and a comment after a member on its line that member's.
# Lines are only rewritten, never added or removed, so that Doxygen's warnings
# name the header's own line numbers.
BEGIN { opening = 1; n = 0 }
function flush_opening(   i) {
  for (i = 1; i <= n; ++i) {
    if (i == 1) printf "/**"; else printf " * "
    printf "%s", held[i]
    if (i == n) printf " \\file */"
    printf "\n"
  }
  n = 0
}
{
  line = $0
  if (match(line, /^[ \t]*\/\//)) {
    indent = substr(line, 1, RLENGTH - 2)
    text = substr(line, RLENGTH + 1)
    if (opening) { held[++n] = text; next }
    if (text ~ /^[\/!]/) { print line; next }
    print indent "///" text
    next
  }
  if (opening) { flush_opening(); opening = 0 }
  at = index(line, "  // ")
  if (at > 0 && substr(line, 1, at) !~ /"/ && substr(line, 1, at) ~ /[^ \t]/) {
    line = substr(line, 1, at + 1) "///<" substr(line, at + 4)
  }
  print line
}
END { if (opening) flush_opening() }
