# One key, one fingerprint at configure: test-signing's key in compressed form
# (KEYS_DIR/test-compressed.pub) gets the fingerprint of its uncompressed form,
# and is built in uncompressed.
#
#   cmake -DKEYS_DIR=DIR -P check_trusted_key_forms.cmake   (in a scratch folder)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/TrustedKeys.cmake")
trusted_key_fingerprints("${KEYS_DIR}/test-signing.pub" plain)
trusted_key_fingerprints("${KEYS_DIR}/test-compressed.pub" compressed)
if(NOT plain STREQUAL "10f8d18dca452e5d" OR NOT compressed STREQUAL plain)
    message(FATAL_ERROR "fingerprints differ: ${plain} uncompressed, ${compressed} compressed")
endif()
write_trusted_keys_source("${KEYS_DIR}/test-compressed.pub" "${CMAKE_BINARY_DIR}/keys.cpp")
file(READ "${CMAKE_BINARY_DIR}/keys.cpp" source)
file(READ "${KEYS_DIR}/test-signing.pub" uncompressed)
string(REGEX MATCH "-----BEGIN PUBLIC KEY-----\n[^-]*-----END PUBLIC KEY-----" uncompressed
    "${uncompressed}")
string(FIND "${source}" "${uncompressed}" at)
if(at LESS 0)
    message(FATAL_ERROR "the compressed key is not built in uncompressed:\n${source}")
endif()
