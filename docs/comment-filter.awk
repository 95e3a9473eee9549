# Doxygen input filter: the headers are documented with plain // comments, written to be read in
# the header itself; this turns them into documentation comments on the way into Doxygen, so that
# the headers stay as they are and remain the one source of the reference.
#   - the first comment block of a file (after #pragma once) describes the file;
#   - a block of // lines documents the declaration below it;
#   - a trailing "  // text" after a member documents that member;
#   - separator lines ("// ----") are dropped; NOLINT and similar tool notes stay plain comments.
# Backslashes, "@" and "<" in comment text are escaped, so that Windows-style paths, "\xNN",
# mail-like names and "<host>" read as text instead of Doxygen commands or HTML tags.

# Escapes outside `code spans` only: inside them Doxygen shows every character as it is. Built
# character by character, since awks differ in what backslashes mean in gsub's replacement.
function escape(text,    out, i, c, code) {
  out = ""
  code = 0
  for (i = 1; i <= length(text); i++) {
    c = substr(text, i, 1)
    if (c == "`") code = !code
    if (!code && index("\\@<>%#&", c) > 0) out = out "\\"
    out = out c
  }
  return out
}

BEGIN { seen_pragma = 0; file_block = 0; file_done = 0 }

{
  line = $0
  if (line ~ /^#pragma once/) { seen_pragma = 1; print line; next }

  # A full comment line.
  if (match(line, /^[ \t]*\/\/+/)) {
    indent = line
    sub(/\/\/.*/, "", indent)
    text = substr(line, RSTART + RLENGTH)
    if (text ~ /^[ \t]*-{4,}[ \t]*$/ || text ~ /^[ \t]*={4,}[ \t]*$/) { print ""; next }
    if (text ~ /^[ \t]*NOLINT/) { print line; next }
    if (seen_pragma && !file_done && !file_block) {
      file_block = 1
      print indent "/// @file"
    }
    print indent "///" escape(text)
    next
  }

  if (file_block && !file_done) {
    file_done = 1
    # An empty line after the file's block keeps it apart from the first declaration.
  }
  if (seen_pragma && line !~ /^[ \t]*$/) file_done = 1

  # A trailing comment after code (outside strings): a member's own note.
  if (line !~ /"/ && match(line, /[;,{][ \t]+\/\/ /)) {
    code = substr(line, 1, RSTART)
    rest = substr(line, RSTART + 1)
    if (rest ~ /NOLINT/) { print line; next }
    sub(/\/\/ /, "///< ", rest)
    pos = index(rest, "///< ")
    print code substr(rest, 1, pos + 4) escape(substr(rest, pos + 5))
    next
  }
  print line
}
