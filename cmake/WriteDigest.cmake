# cmake -DFILE=<path> -P WriteDigest.cmake: writes <path>.sum, the file's
# digest, which ccache reads in place of a large precompiled header.
file(SHA1 "${FILE}" digest)
file(WRITE "${FILE}.sum" "${digest}\n")
