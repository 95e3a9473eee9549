# Writes the installed copy of one header: its includes of the library's own headers
# ("Core/IdBuffer.h") become includes under the installed prefix ("quill/Core/IdBuffer.h").
# Usage: cmake -DIN=source-header -DOUT=installed-copy -P PrefixIncludes.cmake
file(READ ${IN} text)
string(REGEX REPLACE "(\n#include \")((System|Core|Protocols)/)" "\\1quill/\\2" text "\n${text}")
string(SUBSTRING "${text}" 1 -1 text)
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
