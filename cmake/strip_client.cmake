# Makes the stripped copy of the client that the installer carries, and a
# header naming its digest: the copy is included by the assembler, which the
# compiler cache cannot see, so the digest is what tells the cache that the
# installer's source changed.
#   cmake -DSTRIP=<strip> -DIN=<client> -DOUT=<stripped copy> -DSTAMP=<header> -P strip_client.cmake
execute_process(COMMAND "${STRIP}" --strip-all -o "${OUT}" "${IN}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${STRIP} failed on ${IN}")
endif()
file(SHA256 "${OUT}" digest)
file(WRITE "${STAMP}.tmp" "// The client embedded in the installer has this SHA-256:\n// ${digest}\n")
file(COPY_FILE "${STAMP}.tmp" "${STAMP}" ONLY_IF_DIFFERENT)
file(REMOVE "${STAMP}.tmp")
