# The key fingerprint: the first 8 bytes of SHA-256 over the raw key bytes
# followed by the raw IV bytes, in lowercase hex. pkg-seal prints the same.
#
# CMake strings cannot hold a NUL byte, and a key may contain one, so
# string(SHA256) and file(SHA256) cannot take the raw bytes. SHA-256 is done
# here on 32-bit words in math(EXPR), which needs nothing from the build host:
# cross builds included.

set(_sha256_k
    428a2f98 71374491 b5c0fbcf e9b5dba5 3956c25b 59f111f1 923f82a4 ab1c5ed5
    d807aa98 12835b01 243185be 550c7dc3 72be5d74 80deb1fe 9bdc06a7 c19bf174
    e49b69c1 efbe4786 0fc19dc6 240ca1cc 2de92c6f 4a7484aa 5cb0a9dc 76f988da
    983e5152 a831c66d b00327c8 bf597fc7 c6e00bf3 d5a79147 06ca6351 14292967
    27b70a85 2e1b2138 4d2c6dfc 53380d13 650a7354 766a0abb 81c2c92e 92722c85
    a2bfe8a1 a81a664b c24b8b70 c76c51a3 d192e819 d6990624 f40e3585 106aa070
    19a4c116 1e376c08 2748774c 34b0bcb5 391c0cb3 4ed8aa4a 5b9cca4f 682e6ff3
    748f82ee 78a5636f 84c87814 8cc70208 90befffa a4506ceb bef9a3f7 c67178f2)

# Right rotation of a 32-bit word.
macro(_sha256_rotr out x n)
    math(EXPR ${out} "((${x} >> ${n}) | (${x} << (32 - ${n}))) & 0xFFFFFFFF")
endmacro()

# A word as 8 lowercase hex digits.
function(_sha256_word_hex word out_var)
    set(text "")
    foreach(shift 28 24 20 16 12 8 4 0)
        math(EXPR nibble "(${word} >> ${shift}) & 15")
        string(SUBSTRING "0123456789abcdef" ${nibble} 1 digit)
        string(APPEND text "${digit}")
    endforeach()
    set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# sha256_of_hex(HEX OUT_VAR): the SHA-256 digest, as 64 lowercase hex digits,
# of the bytes that HEX spells (an even number of hex digits).
function(sha256_of_hex hex out_var)
    string(TOLOWER "${hex}" hex)
    string(LENGTH "${hex}" digits)
    math(EXPR bits "${digits} * 4")
    # Padding: 0x80, zeros up to 56 bytes modulo 64, the bit length in 8 bytes.
    string(APPEND hex "80")
    string(LENGTH "${hex}" digits)
    math(EXPR zeros "(128 + 112 - ${digits} % 128) % 128")
    if(zeros GREATER 0)
        string(REPEAT "0" ${zeros} fill)
        string(APPEND hex "${fill}")
    endif()
    math(EXPR length_high "(${bits} >> 32) & 0xFFFFFFFF")
    math(EXPR length_low "${bits} & 0xFFFFFFFF")
    _sha256_word_hex(${length_high} high_hex)
    _sha256_word_hex(${length_low} low_hex)
    string(APPEND hex "${high_hex}${low_hex}")
    string(LENGTH "${hex}" digits)
    math(EXPR last_block "${digits} / 128 - 1")

    set(h 0x6a09e667 0xbb67ae85 0x3c6ef372 0xa54ff53a 0x510e527f 0x9b05688c 0x1f83d9ab 0x5be0cd19)
    foreach(block RANGE ${last_block})
        foreach(t RANGE 15)
            math(EXPR at "${block} * 128 + ${t} * 8")
            string(SUBSTRING "${hex}" ${at} 8 word)
            math(EXPR w${t} "0x${word}")
        endforeach()
        foreach(t RANGE 16 63)
            math(EXPR t2 "${t} - 2")
            math(EXPR t7 "${t} - 7")
            math(EXPR t15 "${t} - 15")
            math(EXPR t16 "${t} - 16")
            set(x ${w${t2}})
            _sha256_rotr(r17 ${x} 17)
            _sha256_rotr(r19 ${x} 19)
            math(EXPR s1 "${r17} ^ ${r19} ^ (${x} >> 10)")
            set(x ${w${t15}})
            _sha256_rotr(r7 ${x} 7)
            _sha256_rotr(r18 ${x} 18)
            math(EXPR s0 "${r7} ^ ${r18} ^ (${x} >> 3)")
            math(EXPR w${t} "(${s1} + ${w${t7}} + ${s0} + ${w${t16}}) & 0xFFFFFFFF")
        endforeach()

        list(GET h 0 a)
        list(GET h 1 b)
        list(GET h 2 c)
        list(GET h 3 d)
        list(GET h 4 e)
        list(GET h 5 f)
        list(GET h 6 g)
        list(GET h 7 hh)
        foreach(t RANGE 63)
            list(GET _sha256_k ${t} k)
            _sha256_rotr(r6 ${e} 6)
            _sha256_rotr(r11 ${e} 11)
            _sha256_rotr(r25 ${e} 25)
            math(EXPR t1 "(${hh} + (${r6} ^ ${r11} ^ ${r25}) + ((${e} & ${f}) ^ ((~${e}) & ${g}))
                          + 0x${k} + ${w${t}}) & 0xFFFFFFFF")
            _sha256_rotr(r2 ${a} 2)
            _sha256_rotr(r13 ${a} 13)
            _sha256_rotr(r22 ${a} 22)
            math(EXPR t2 "((${r2} ^ ${r13} ^ ${r22}) + ((${a} & ${b}) ^ (${a} & ${c}) ^ (${b} & ${c})))
                          & 0xFFFFFFFF")
            set(hh ${g})
            set(g ${f})
            set(f ${e})
            math(EXPR e "(${d} + ${t1}) & 0xFFFFFFFF")
            set(d ${c})
            set(c ${b})
            set(b ${a})
            math(EXPR a "(${t1} + ${t2}) & 0xFFFFFFFF")
        endforeach()

        set(next "")
        foreach(v a b c d e f g hh)
            list(POP_FRONT h old)
            math(EXPR sum "(${old} + ${${v}}) & 0xFFFFFFFF")
            list(APPEND next ${sum})
        endforeach()
        set(h ${next})
    endforeach()

    set(digest "")
    foreach(word IN LISTS h)
        _sha256_word_hex(${word} word_hex)
        string(APPEND digest "${word_hex}")
    endforeach()
    set(${out_var} "${digest}" PARENT_SCOPE)
endfunction()

# package_key_fingerprint(KEY_HEX IV_HEX OUT_VAR): 16 hex digits.
function(package_key_fingerprint key_hex iv_hex out_var)
    sha256_of_hex("${key_hex}${iv_hex}" digest)
    string(SUBSTRING "${digest}" 0 16 fingerprint)
    set(${out_var} "${fingerprint}" PARENT_SCOPE)
endfunction()
