# Writes the pendant's page into a C++ source file, as bytes, so that the
# binary carries it and nothing is installed beside it:
#   cmake -DINPUT=page.html -DOUTPUT=page.cpp -P embed.cmake
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
# Sixteen bytes a line.
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT} by embed.cmake: do not edit.\n"
  "#include <cstddef>\n"
  "extern const unsigned char PendantPage[];\n"
  "extern const std::size_t PendantPageSize;\n"
  "const unsigned char PendantPage[] = {\n${bytes}0x00};\n"
  "const std::size_t PendantPageSize = ${size};\n")
