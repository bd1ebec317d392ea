# The public keys a pkg-unpack built with PKG_TRUSTED_KEYS accepts a signed
# package from. Each key is checked to be EC P-256, built in with its point
# uncompressed whatever form the file holds, and named by its fingerprint
# (the first 8 bytes of SHA-256 over that DER public key, as pkg-seal prints
# it), so that a producer can compare the two.

# _trusted_keys_canonical(FILE PEMS FINGERPRINTS): each key of FILE in its
# one encoding (the point uncompressed, whatever form the file holds), as PEM
# blocks and as fingerprints; stops the configure on anything but P-256
# public keys.
function(_trusted_keys_canonical file pems_out fingerprints_out)
    find_program(PKG_OPENSSL_COMMAND openssl REQUIRED)
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "PKG_TRUSTED_KEYS: ${file} does not exist")
    endif()
    file(READ "${file}" text)
    string(REPLACE "\r" "" text "${text}")
    string(REGEX MATCHALL "-----BEGIN PUBLIC KEY-----\n[^-]*-----END PUBLIC KEY-----" blocks
        "${text}")
    # Any other block first, so that a private key given alone is named as
    # one.
    string(REGEX MATCHALL "-----BEGIN [A-Z ]+-----" begins "${text}")
    list(LENGTH blocks count)
    list(LENGTH begins all)
    if(NOT count EQUAL all)
        message(FATAL_ERROR "PKG_TRUSTED_KEYS: ${file} holds a block that is not a public key "
                            "(a private key?): only public keys belong there")
    endif()
    if(NOT blocks)
        message(FATAL_ERROR "PKG_TRUSTED_KEYS: ${file} holds no public key "
                            "(-----BEGIN PUBLIC KEY-----)")
    endif()
    set(work "${CMAKE_BINARY_DIR}/CMakeFiles/trusted-keys")
    file(MAKE_DIRECTORY "${work}")
    set(pems "")
    set(fingerprints "")
    set(n 0)
    foreach(block IN LISTS blocks)
        math(EXPR n "${n} + 1")
        file(WRITE "${work}/key.pem" "${block}\n")
        execute_process(
            COMMAND "${PKG_OPENSSL_COMMAND}" pkey -pubin -in "${work}/key.pem" -noout -text_pub
            OUTPUT_VARIABLE info ERROR_VARIABLE error RESULT_VARIABLE result)
        if(NOT result EQUAL 0 OR NOT info MATCHES "prime256v1")
            message(FATAL_ERROR "PKG_TRUSTED_KEYS: key ${n} of ${file} is not an EC P-256 "
                                "public key ${error}")
        endif()
        execute_process(
            COMMAND "${PKG_OPENSSL_COMMAND}" pkey -pubin -in "${work}/key.pem"
                    -ec_conv_form uncompressed -outform DER -out "${work}/key.der"
            RESULT_VARIABLE result)
        execute_process(
            COMMAND "${PKG_OPENSSL_COMMAND}" pkey -pubin -in "${work}/key.pem"
                    -ec_conv_form uncompressed
            OUTPUT_VARIABLE pem RESULT_VARIABLE pem_result)
        if(NOT result EQUAL 0 OR NOT pem_result EQUAL 0)
            message(FATAL_ERROR "PKG_TRUSTED_KEYS: key ${n} of ${file} cannot be read")
        endif()
        file(SHA256 "${work}/key.der" digest)
        string(SUBSTRING "${digest}" 0 16 fingerprint)
        list(APPEND fingerprints "${fingerprint}")
        string(STRIP "${pem}" pem)
        list(APPEND pems "${pem}")
    endforeach()
    file(REMOVE "${work}/key.pem" "${work}/key.der")
    set(${pems_out} "${pems}" PARENT_SCOPE)
    set(${fingerprints_out} "${fingerprints}" PARENT_SCOPE)
endfunction()

# trusted_key_fingerprints(FILE OUT): the fingerprints of the keys in FILE;
# stops the configure on anything but P-256 public keys.
function(trusted_key_fingerprints file out)
    _trusted_keys_canonical("${file}" pems fingerprints)
    set(${out} "${fingerprints}" PARENT_SCOPE)
endfunction()

# write_trusted_keys_source(FILE OUT): the keys as a C++ source, each in its
# one encoding.
function(write_trusted_keys_source file out)
    _trusted_keys_canonical("${file}" blocks fingerprints)
    string(JOIN "\n" pem ${blocks})
    set(content "// Generated from ${file} by cmake/TrustedKeys.cmake: public keys only.\n")
    string(APPEND content "#include \"verify/trusted_keys.hpp\"\n\n")
    string(APPEND content "extern const char trusted_keys_pem[] = R\"pem(${pem}\n)pem\";\n")
    string(APPEND content
        "extern const std::size_t trusted_keys_pem_length = sizeof trusted_keys_pem - 1;\n")
    file(CONFIGURE OUTPUT "${out}" CONTENT "${content}" @ONLY)
endfunction()
