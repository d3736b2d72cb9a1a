# cmake -DIN=<text file> -DOUT=<cpp file> -DNAMESPACE=<ns> -DFUNCTION=<name> -DHEADER=<include>
# Writes a translation unit whose function returns the file's bytes as a string_view.
file(READ "${IN}" text)
set(delim "pkjs")
while(text MATCHES "\\)${delim}\"")
  string(APPEND delim "x")
endwhile()
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

std::string_view ${FUNCTION}() noexcept {
  static constexpr char text[] = R\"${delim}(${text})${delim}\";
  return {text, sizeof text - 1};
}

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
