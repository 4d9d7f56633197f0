# Writes a C++ source holding the bytes of IN as the std::string_view NAME in
# namespace tarnevo::embedded, so pages and images can be edited as the files
# they are and still ship inside the executable.
#   cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<identifier> -P embed.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} by cmake/embed.cmake; edit the file, not this.\n"
  "#include <string_view>\n"
  "namespace tarnevo::embedded {\n"
  "namespace {\n"
  "// One byte more than the file, so that an empty file still makes an array.\n"
  "const unsigned char bytes[] = {\n${bytes}0x00};\n"
  "}  // namespace\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME}(reinterpret_cast<const char*>(bytes), sizeof bytes - 1);\n"
  "}  // namespace tarnevo::embedded\n")
# Only a changed file is replaced, so an unchanged input rebuilds nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
